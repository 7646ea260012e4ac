#include "IniFile.h"

#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>

namespace {

// Windows-1252 differs from Latin-1 only in 0x80..0x9F. Written out here
// because QStringDecoder knows this code page only when Qt is built with ICU.
constexpr char16_t kCp1252[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                  0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

QString depuisCp1252(const QByteArray &octets)
{
    QString texte(octets.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < octets.size(); ++i) {
        const auto o = static_cast<unsigned char>(octets[i]);
        texte[i] = QChar(o >= 0x80 && o < 0xA0 ? kCp1252[o - 0x80] : char16_t(o));
    }
    return texte;
}

QStringView sansBlancs(QStringView s)
{
    return s.trimmed();
}

// "[nom]" -> nom; nothing when the line is no section header.
std::optional<QStringView> nomSection(QStringView ligne)
{
    const QStringView l = sansBlancs(ligne);
    if (!l.startsWith(u'['))
        return std::nullopt;
    const qsizetype fin = l.indexOf(u']');
    return sansBlancs(fin < 0 ? l.mid(1) : l.mid(1, fin - 1));
}

// "cle = valeur" -> cle; nothing for comments, blank lines and lines without "=".
std::optional<QStringView> nomCle(QStringView ligne)
{
    const QStringView l = sansBlancs(ligne);
    if (l.isEmpty() || l.startsWith(u';'))
        return std::nullopt;
    const qsizetype egal = l.indexOf(u'=');
    if (egal < 0)
        return std::nullopt;
    return sansBlancs(l.left(egal));
}

bool memeNom(QStringView a, QStringView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

IniFile IniFile::depuisOctets(const QByteArray &octets)
{
    QByteArray donnees = octets;
    if (donnees.startsWith("\xEF\xBB\xBF"))
        donnees.remove(0, 3);

    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString texte = utf8.decode(donnees);
    if (utf8.hasError())
        texte = depuisCp1252(donnees);

    IniFile fichier;
    if (texte.isEmpty()) {
        return fichier;
    }
    const qsizetype premierLF = texte.indexOf(u'\n');
    if (premierLF > 0 && texte[premierLF - 1] == u'\r')
        fichier.m_finDeLigne = QStringLiteral("\r\n");
    fichier.m_finDeLigneFinale = texte.endsWith(u'\n');
    if (fichier.m_finDeLigneFinale)
        texte.chop(1);
    fichier.m_lignes = texte.split(u'\n');
    for (QString &ligne : fichier.m_lignes) {
        if (ligne.endsWith(u'\r'))
            ligne.chop(1);
    }
    return fichier;
}

IniFile IniFile::lire(const QString &chemin)
{
    QFile f(chemin);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return depuisOctets(f.readAll());
}

IniFile::Position IniFile::chercher(QStringView section, QStringView cle) const
{
    Position p;
    for (qsizetype i = 0; i < m_lignes.size(); ++i) {
        const QStringView ligne = m_lignes[i];
        if (const auto nom = nomSection(ligne)) {
            if (p.debutSection >= 0) {
                // The first section of that name is the one that counts.
                p.finSection = i;
                return p;
            }
            if (memeNom(*nom, section))
                p.debutSection = i;
            continue;
        }
        if (p.debutSection < 0 || p.ligneCle >= 0)
            continue;
        if (const auto nom = nomCle(ligne); nom && memeNom(*nom, cle))
            p.ligneCle = i;
    }
    if (p.debutSection >= 0)
        p.finSection = m_lignes.size();
    return p;
}

std::optional<QString> IniFile::valeur(QStringView section, QStringView cle) const
{
    const Position p = chercher(section, cle);
    if (p.ligneCle < 0)
        return std::nullopt;
    const QStringView ligne = m_lignes[p.ligneCle];
    QStringView v = sansBlancs(ligne.mid(ligne.indexOf(u'=') + 1));
    if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
        v = v.mid(1, v.size() - 2);
    return v.left(LongueurMax).toString();
}

QString IniFile::lireChaine(QStringView section, QStringView cle, const QString &defaut) const
{
    return valeur(section, cle).value_or(defaut.left(LongueurMax));
}

void IniFile::ecrire(const QString &section, const QString &cle, const QString &valeur)
{
    QString propre = valeur;
    propre.remove(u'\r');
    propre.remove(u'\n');
    // Reading trims blanks and removes one pair of matching quotes; a value
    // that reading would alter is written inside quotes so it comes back whole.
    const bool entreGuillemets = propre.size() >= 2 &&
                                 (propre.front() == u'"' || propre.front() == u'\'') &&
                                 propre.back() == propre.front();
    if (!propre.isEmpty() &&
        (propre.front().isSpace() || propre.back().isSpace() || entreGuillemets))
        propre = u'"' + propre + u'"';
    const QString ligneCle = cle + u'=' + propre;

    const Position p = chercher(section, cle);
    if (p.ligneCle >= 0) {
        m_lignes[p.ligneCle] = ligneCle;
        return;
    }
    if (p.debutSection >= 0) {
        // After the section's last non-blank line, so that a blank line that
        // separates it from the next section stays where it is.
        qsizetype ou = p.finSection;
        while (ou - 1 > p.debutSection && sansBlancs(m_lignes[ou - 1]).isEmpty())
            --ou;
        m_lignes.insert(ou, ligneCle);
        return;
    }
    m_lignes.append(u'[' + section + u']');
    m_lignes.append(ligneCle);
}

QByteArray IniFile::enOctets() const
{
    QString texte = m_lignes.join(m_finDeLigne);
    if (m_finDeLigneFinale && !m_lignes.isEmpty())
        texte += m_finDeLigne;
    return texte.toUtf8();
}

bool IniFile::enregistrer(const QString &chemin) const
{
    QSaveFile f(chemin);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray octets = enOctets();
    if (f.write(octets) != octets.size())
        return false;
    return f.commit();
}
