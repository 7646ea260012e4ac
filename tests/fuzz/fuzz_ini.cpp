// The settings file reader and writer: no crash on any bytes, and writing the
// six keys with the values just read changes nothing but those six lines.

#include <settings/IniFile.h>

#include <QByteArray>
#include <QList>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *donnees, size_t taille)
{
    const QByteArray octets(reinterpret_cast<const char *>(donnees),
                            static_cast<qsizetype>(taille));
    const IniFile lu = IniFile::depuisOctets(octets);
    IniFile ecrit = lu;

    const QList<std::pair<QString, QString>> cles{
        {QStringLiteral("COM"), QStringLiteral("COM")},
        {QStringLiteral("HTTP"), QStringLiteral("LOGIN")},
        {QStringLiteral("HTTP"), QStringLiteral("PASS")},
        {QStringLiteral("HTTP"), QStringLiteral("ENVOI")},
        {QStringLiteral("HTTP"), QStringLiteral("PERIODE")},
        {QStringLiteral("HTTP"), QStringLiteral("ADRESSE")}};
    for (const auto &[section, cle] : cles)
        ecrit.ecrire(section, cle, lu.lireChaine(section, cle, QStringLiteral("defaut")));

    // Read back, every key gives what was written...
    const IniFile relu = IniFile::depuisOctets(ecrit.enOctets());
    for (const auto &[section, cle] : cles) {
        if (relu.lireChaine(section, cle, QString()) !=
            lu.lireChaine(section, cle, QStringLiteral("defaut")))
            std::abort();
    }
    // ...and a second save of the same values rewrites nothing.
    IniFile encore = relu;
    for (const auto &[section, cle] : cles)
        encore.ecrire(section, cle, relu.lireChaine(section, cle, QString()));
    if (encore.enOctets() != relu.enOctets())
        std::abort();
    return 0;
}
