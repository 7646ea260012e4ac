#include "ReplyReader.h"

#include <common/Windows1252.h>

#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QStringDecoder>
#include <QTimeZone>

#include <algorithm>

namespace {

// The labels that browsers read as Windows-1252: servers often label text
// written on Windows as ISO-8859-1 or ASCII, and the two differ only where
// Windows-1252 has printable characters.
bool estWindows1252(QByteArrayView nom)
{
    static constexpr const char *kNoms[] = {
        "windows-1252", "x-cp1252",    "cp1252",   "iso-8859-1", "iso8859-1",       "iso88591",
        "iso_8859-1",   "iso-ir-100",  "latin1",   "l1",         "iso_8859-1:1987", "cp819",
        "ibm819",       "csisolatin1", "us-ascii", "ascii",      "ansi_x3.4-1968"};
    for (const char *n : kNoms) {
        if (nom.compare(QByteArrayView(n), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

bool ReplyReader::lire(QByteArrayView octets)
{
    while (!octets.isEmpty() && !m_enTetesLus) {
        const qsizetype lf = octets.indexOf('\n');
        const QByteArrayView morceau = lf < 0 ? octets : octets.first(lf);
        m_tailleEnTetes += morceau.size() + 1;
        if (m_tailleEnTetes > LimiteEnTetes)
            return false;
        m_ligne += morceau;
        if (lf < 0)
            return true;
        ligneLue(m_ligne);
        m_ligne.clear();
        octets = octets.sliced(lf + 1);
    }
    // Bytes past the announced length belong to no reply of ours.
    if (m_longueurAnnoncee >= 0)
        octets = octets.first(std::min<qint64>(octets.size(), m_longueurAnnoncee - m_tailleCorps));
    if (!octets.isEmpty()) {
        m_tailleCorps += octets.size();
        const qsizetype place = m_limiteCorps - m_corps.size();
        if (place > 0)
            m_corps += octets.first(std::min(place, octets.size()));
    }
    return true;
}

void ReplyReader::ligneLue(QByteArrayView ligne)
{
    if (m_premiereLigne) {
        m_premiereLigne = false;
        // The status code is the second word; 0 when it is no number.
        const QList<QByteArray> mots = ligne.toByteArray().split(' ');
        bool ok = false;
        m_statut = mots.size() > 1 ? mots[1].trimmed().toInt(&ok) : 0;
        if (!ok)
            m_statut = 0;
        return;
    }
    if (ligne.isEmpty() || ligne == "\r") {
        m_enTetesLus = true;
        return;
    }
    if (const qsizetype deuxPoints = ligne.indexOf(':'); deuxPoints > 0)
        enTeteLu(ligne.first(deuxPoints).trimmed(), ligne.sliced(deuxPoints + 1).trimmed());
}

void ReplyReader::enTeteLu(QByteArrayView nom, QByteArrayView valeur)
{
    const auto est = [nom](const char *attendu) {
        return nom.compare(QByteArrayView(attendu), Qt::CaseInsensitive) == 0;
    };
    // The first of two headers of the same name counts.
    if (est("Content-Length") && m_longueurAnnoncee < 0) {
        bool ok = false;
        const qint64 longueur = valeur.toLongLong(&ok);
        if (ok && longueur >= 0 && !valeur.startsWith('+'))
            m_longueurAnnoncee = longueur;
    } else if (est("Retry-After") && m_retryAfter < 0) {
        bool ok = false;
        const qint64 secondes = valeur.toLongLong(&ok);
        if (ok && secondes >= 0 && !valeur.startsWith('+')) {
            m_retryAfter = secondes;
        } else {
            // "Sun, 06 Nov 1994 08:49:37 GMT" (the one form servers must
            // send): from now, and a date past means at once.
            QString texte = QString::fromLatin1(valeur);
            QDateTime quand;
            if (texte.endsWith(QLatin1String(" GMT"))) {
                texte.chop(4);
                quand = QLocale::c().toDateTime(texte, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss"));
                quand.setTimeZone(QTimeZone::utc());
            }
            if (quand.isValid())
                m_retryAfter = std::max<qint64>(0, QDateTime::currentDateTimeUtc().secsTo(quand));
        }
    } else if (est("Location") && m_location.isEmpty()) {
        m_location = valeur.toByteArray();
    } else if (est("Content-Type") && m_charset.isEmpty()) {
        // text/plain; charset="ISO-8859-1"
        const QList<QByteArray> parametres = valeur.toByteArray().split(';');
        for (qsizetype i = 1; i < parametres.size(); ++i) {
            const QByteArray &p = parametres[i];
            const qsizetype egal = p.indexOf('=');
            if (egal < 0 || p.first(egal).trimmed().compare("charset", Qt::CaseInsensitive) != 0)
                continue;
            QByteArray nomJeu = p.sliced(egal + 1).trimmed();
            if (nomJeu.size() >= 2 && nomJeu.startsWith('"') && nomJeu.endsWith('"'))
                nomJeu = nomJeu.sliced(1, nomJeu.size() - 2);
            m_charset = nomJeu;
            break;
        }
    }
}

QString ReplyReader::decoderCorps(QByteArrayView corps, QByteArrayView charset, bool tronque)
{
    if (!charset.isEmpty()) {
        if (estWindows1252(charset))
            return depuisWindows1252(corps);
        const QByteArray nom = charset.toByteArray();
        // The flags of a decoder that drops a cut last character, as below.
        const auto drapeaux =
            tronque ? QStringDecoder::Flag::Default : QStringDecoder::Flag::Stateless;
        // Qt built with ICU knows many more code pages than those it names.
        QStringDecoder decodeur(nom.constData(), drapeaux);
        if (decodeur.isValid())
            return decodeur.decode(corps);
    }
    return depuisUtf8SinonWindows1252(corps, tronque);
}
