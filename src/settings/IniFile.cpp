#include "IniFile.h"

#include <common/Windows1252.h>

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

namespace {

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
    QByteArrayView donnees = octets;
    IniFile fichier;
    if (donnees.startsWith("\xEF\xBB\xBF")) {
        donnees = donnees.sliced(3);
        fichier.m_encoding = Encoding::Utf8;
    }

    if (donnees.isEmpty())
        return fichier;
    const qsizetype premierLF = donnees.indexOf('\n');
    if (premierLF > 0 && donnees[premierLF - 1] == '\r')
        fichier.m_finDeLigne = QStringLiteral("\r\n");
    fichier.m_finDeLigneFinale = donnees.endsWith('\n');
    if (fichier.m_finDeLigneFinale)
        donnees.chop(1);
    // Each line decides its own encoding: a file kept in UTF-8 where one line
    // was typed in a Windows-1252 editor keeps every other line intact.
    for (qsizetype debut = 0;;) {
        const qsizetype lf = donnees.indexOf('\n', debut);
        QByteArrayView ligne = donnees.sliced(debut, (lf < 0 ? donnees.size() : lf) - debut);
        if (ligne.endsWith('\r'))
            ligne.chop(1);
        if (std::optional<QString> utf8 = depuisUtf8(ligne)) {
            if (utf8->size() != ligne.size())
                fichier.m_encoding = Encoding::Utf8;
            fichier.m_lignes.append(*std::move(utf8));
        } else {
            if (fichier.m_encoding == Encoding::Unknown)
                fichier.m_encoding = Encoding::Windows1252;
            fichier.m_lignes.append(depuisWindows1252(ligne));
        }
        if (lf < 0)
            break;
        debut = lf + 1;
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

QStringList IniFile::cles(QStringView section) const
{
    QStringList cles;
    const Position p = chercher(section, {});
    for (qsizetype i = p.debutSection + 1; p.debutSection >= 0 && i < p.finSection; ++i) {
        const auto nom = nomCle(m_lignes[i]);
        if (nom && !nom->isEmpty() &&
            std::none_of(cles.cbegin(), cles.cend(),
                         [&](const QString &c) { return memeNom(c, *nom); }))
            cles.append(nom->toString());
    }
    return cles;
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
    if (writesWindows1252()) {
        // A character the code page lacks keeps the whole file in UTF-8,
        // which reading takes back as it was.
        if (std::optional<QByteArray> octets = toWindows1252(texte))
            return *std::move(octets);
    }
    return texte.toUtf8();
}

bool IniFile::writesWindows1252() const
{
#ifdef Q_OS_WIN
    return m_encoding != Encoding::Utf8;
#else
    return false;
#endif
}

bool IniFile::enregistrer(const QString &chemin) const
{
    const bool nouveau = !QFileInfo::exists(chemin);
    QSaveFile f(chemin);
    // A folder that cannot take the temporary file (shared, or owned by
    // someone else) still lets a file the user may write be written in place.
    f.setDirectWriteFallback(true);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // A new file is for its owner only, since it holds a password in clear;
    // an existing one keeps the mode its owner chose.
    if (nouveau)
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray octets = enOctets();
    if (f.write(octets) != octets.size())
        return false;
    return f.commit();
}
