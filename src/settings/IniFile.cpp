#include "IniFile.h"

#include <common/Windows1252.h>

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

namespace {

QStringView trimmed(QStringView s)
{
    return s.trimmed();
}

// "[nom]" -> nom; nothing when the line is no section header.
std::optional<QStringView> sectionName(QStringView line)
{
    const QStringView l = trimmed(line);
    if (!l.startsWith(u'['))
        return std::nullopt;
    const qsizetype end = l.indexOf(u']');
    return trimmed(end < 0 ? l.mid(1) : l.mid(1, end - 1));
}

// "cle = valeur" -> cle; nothing for comments, blank lines and lines without "=".
std::optional<QStringView> keyName(QStringView line)
{
    const QStringView l = trimmed(line);
    if (l.isEmpty() || l.startsWith(u';'))
        return std::nullopt;
    const qsizetype equals = l.indexOf(u'=');
    if (equals < 0)
        return std::nullopt;
    return trimmed(l.left(equals));
}

bool sameName(QStringView a, QStringView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

IniFile IniFile::fromBytes(const QByteArray &bytes)
{
    QByteArrayView data = bytes;
    IniFile file;
    if (data.startsWith("\xEF\xBB\xBF")) {
        data = data.sliced(3);
        file.m_encoding = Encoding::Utf8;
    }

    if (data.isEmpty())
        return file;
    const qsizetype firstLf = data.indexOf('\n');
    if (firstLf > 0 && data[firstLf - 1] == '\r')
        file.m_lineEnd = QStringLiteral("\r\n");
    file.m_finalLineEnd = data.endsWith('\n');
    if (file.m_finalLineEnd)
        data.chop(1);
    // Each line decides its own encoding: a file kept in UTF-8 where one line
    // was typed in a Windows-1252 editor keeps every other line intact.
    for (qsizetype start = 0;;) {
        const qsizetype lf = data.indexOf('\n', start);
        QByteArrayView line = data.sliced(start, (lf < 0 ? data.size() : lf) - start);
        if (line.endsWith('\r'))
            line.chop(1);
        if (std::optional<QString> utf8 = fromValidUtf8(line)) {
            if (utf8->size() != line.size())
                file.m_encoding = Encoding::Utf8;
            file.m_lines.append(*std::move(utf8));
        } else {
            if (file.m_encoding == Encoding::Unknown)
                file.m_encoding = Encoding::Windows1252;
            file.m_lines.append(fromWindows1252(line));
        }
        if (lf < 0)
            break;
        start = lf + 1;
    }
    return file;
}

IniFile IniFile::read(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return fromBytes(f.readAll());
}

IniFile::Position IniFile::locate(QStringView section, QStringView key) const
{
    Position p;
    for (qsizetype i = 0; i < m_lines.size(); ++i) {
        const QStringView line = m_lines[i];
        if (const auto name = sectionName(line)) {
            if (p.sectionStart >= 0) {
                // The first section of that name is the one that counts.
                p.sectionEnd = i;
                return p;
            }
            if (sameName(*name, section))
                p.sectionStart = i;
            continue;
        }
        if (p.sectionStart < 0 || p.keyLine >= 0)
            continue;
        if (const auto name = keyName(line); name && sameName(*name, key))
            p.keyLine = i;
    }
    if (p.sectionStart >= 0)
        p.sectionEnd = m_lines.size();
    return p;
}

std::optional<QString> IniFile::value(QStringView section, QStringView key) const
{
    const Position p = locate(section, key);
    if (p.keyLine < 0)
        return std::nullopt;
    const QStringView line = m_lines[p.keyLine];
    QStringView v = trimmed(line.mid(line.indexOf(u'=') + 1));
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
        v = v.mid(1, v.size() - 2);
    return v.left(MaxLength).toString();
}

QString IniFile::readString(QStringView section, QStringView key, const QString &fallback) const
{
    return value(section, key).value_or(fallback.left(MaxLength));
}

QStringList IniFile::keys(QStringView section) const
{
    QStringList keys;
    const Position p = locate(section, {});
    for (qsizetype i = p.sectionStart + 1; p.sectionStart >= 0 && i < p.sectionEnd; ++i) {
        const auto name = keyName(m_lines[i]);
        if (name && !name->isEmpty() &&
            std::none_of(keys.cbegin(), keys.cend(),
                         [&](const QString &c) { return sameName(c, *name); }))
            keys.append(name->toString());
    }
    return keys;
}

void IniFile::write(const QString &section, const QString &key, const QString &value)
{
    QString clean = value;
    clean.remove(u'\r');
    clean.remove(u'\n');
    // Reading trims blanks and removes one pair of matching quotes; a value
    // that reading would alter is written inside quotes so it comes back whole.
    const bool quoted = clean.size() >= 2 && (clean.front() == u'"' || clean.front() == u'\'') &&
                        clean.back() == clean.front();
    if (!clean.isEmpty() && (clean.front().isSpace() || clean.back().isSpace() || quoted))
        clean = u'"' + clean + u'"';
    const QString keyLine = key + u'=' + clean;

    const Position p = locate(section, key);
    if (p.keyLine >= 0) {
        m_lines[p.keyLine] = keyLine;
        return;
    }
    if (p.sectionStart >= 0) {
        // After the section's last non-blank line, so that a blank line that
        // separates it from the next section stays where it is.
        qsizetype where = p.sectionEnd;
        while (where - 1 > p.sectionStart && trimmed(m_lines[where - 1]).isEmpty())
            --where;
        m_lines.insert(where, keyLine);
        return;
    }
    m_lines.append(u'[' + section + u']');
    m_lines.append(keyLine);
}

QByteArray IniFile::toBytes() const
{
    QString text = m_lines.join(m_lineEnd);
    if (m_finalLineEnd && !m_lines.isEmpty())
        text += m_lineEnd;
    if (writesWindows1252()) {
        // A character the code page lacks keeps the whole file in UTF-8,
        // which reading takes back as it was.
        if (std::optional<QByteArray> bytes = toWindows1252(text))
            return *std::move(bytes);
    }
    return text.toUtf8();
}

bool IniFile::writesWindows1252() const
{
#ifdef Q_OS_WIN
    return m_encoding != Encoding::Utf8;
#else
    return false;
#endif
}

bool IniFile::record(const QString &path) const
{
    const bool isNew = !QFileInfo::exists(path);
    QSaveFile f(path);
    // A folder that cannot take the temporary file (shared, or owned by
    // someone else) still lets a file the user may write be written in place.
    f.setDirectWriteFallback(true);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // A new file is for its owner only, since it holds a password in clear;
    // an existing one keeps the mode its owner chose.
    if (isNew)
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray bytes = toBytes();
    if (f.write(bytes) != bytes.size())
        return false;
    return f.commit();
}
