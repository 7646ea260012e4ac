#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// An initialization file read and written the way the Windows profile
// functions do, since these files are also written by hand and on Windows:
// section and key names match without regard to letter case, blanks around
// names and values are trimmed, one pair of matching quotes around a value is
// removed, lines starting with ";" are comments, the first of two equal keys
// wins. Writing a key changes only its own line; every other line, comment and
// blank line stays as it was, with the file's own line endings.
class IniFile final
{
public:
    // The longest value a read returns, as the profile functions' 2048-character buffer.
    static constexpr qsizetype MaxLength = 2047;

    IniFile() = default;

    // Decodes a file's bytes line by line: a line that is valid UTF-8 is
    // UTF-8, any other is Windows-1252.
    static IniFile fromBytes(const QByteArray &bytes);
    // The file's content, or an empty file when it cannot be read.
    static IniFile read(const QString &path);

    std::optional<QString> value(QStringView section, QStringView key) const;
    QString readString(QStringView section, QStringView key, const QString &fallback) const;
    // The keys of the first section of that name, in the file's order, each
    // once (the first of two equal keys, as reading takes it).
    QStringList keys(QStringView section) const;

    // Sets a key, adding it at the end of its section, or the section at the
    // end of the file. Line breaks in the value are dropped: written raw they
    // would split the value and could inject a key or a section. A value that
    // reading would alter (blanks at its ends, a pair of quotes around it) is
    // written inside quotes.
    void write(const QString &section, const QString &key, const QString &value);

    QByteArray toBytes() const;

    // Replaces the file whole and atomically (a temporary file renamed over
    // it); where the folder cannot take the temporary file but the file is
    // writable, writes the file in place. A new file is readable by its owner
    // only, since it holds a password in clear; an existing one keeps its
    // mode. False when it could not be written; the old file is then
    // untouched, except when the write in place itself failed half way.
    bool record(const QString &path) const;

private:
    struct Position
    {
        qsizetype sectionStart = -1; // index of the section's header line
        qsizetype sectionEnd = -1;   // index after its last line
        qsizetype keyLine = -1;      // index of the key's line
    };
    Position locate(QStringView section, QStringView key) const;

    // What the file was written in, as far as its lines tell (lines of plain
    // ASCII tell nothing). On Windows a file is written back in the code
    // page it came in, Windows-1252 unless it holds UTF-8, as the profile
    // functions and Notepad's old default write it; elsewhere, in UTF-8.
    enum class Encoding
    {
        Unknown,
        Utf8,
        Windows1252
    };
    bool writesWindows1252() const;

    QStringList m_lines;
    Encoding m_encoding = Encoding::Unknown;
    // A new file takes the system's own line ends.
#ifdef Q_OS_WIN
    QString m_lineEnd = QStringLiteral("\r\n");
#else
    QString m_lineEnd = QStringLiteral("\n");
#endif
    bool m_finalLineEnd = true;
};
