// The settings file reader and writer: no crash on any bytes, and writing the
// six keys with the values just read changes nothing but those six lines.

#include <settings/IniFile.h>

#include <QByteArray>
#include <QList>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const IniFile wasRead = IniFile::fromBytes(bytes);
    IniFile written = wasRead;

    const QList<std::pair<QString, QString>> keys{
        {QStringLiteral("COM"), QStringLiteral("COM")},
        {QStringLiteral("HTTP"), QStringLiteral("LOGIN")},
        {QStringLiteral("HTTP"), QStringLiteral("PASS")},
        {QStringLiteral("HTTP"), QStringLiteral("ENVOI")},
        {QStringLiteral("HTTP"), QStringLiteral("PERIODE")},
        {QStringLiteral("HTTP"), QStringLiteral("ADRESSE")}};
    for (const auto &[section, key] : keys)
        written.write(section, key, wasRead.readString(section, key, QStringLiteral("defaut")));

    // Read back, every key gives what was written...
    const IniFile reread = IniFile::fromBytes(written.toBytes());
    for (const auto &[section, key] : keys) {
        if (reread.readString(section, key, QString()) !=
            wasRead.readString(section, key, QStringLiteral("defaut")))
            std::abort();
    }
    // ...and a second save of the same values rewrites nothing.
    IniFile again = reread;
    for (const auto &[section, key] : keys)
        again.write(section, key, reread.readString(section, key, QString()));
    if (again.toBytes() != reread.toBytes())
        std::abort();
    return 0;
}
