/*
 * Reads and checks one report from an HTTP request, and writes a report as a CSV line.
 * lireRapport() takes LOGIN, PASS and ACTION from the query string and VALDEC, DATE, UPDATE and
 * NUMERO from the body through champ(), which does no decoding. It checks them in a fixed order
 * and returns the first refusal. ligneCsv() joins the fields with ';', passing only the login
 * through champCsv().
 */
#include "Rapport.h"

#include "LecteurHttp.h"

#include <QDateTime>
#include <QRegularExpression>

namespace {

// A login is the sender's free text. One that starts like a formula gets a
// leading quote, so that a spreadsheet shows it instead of running it (as
// OWASP advises for CSV injection); one holding ';', '"' or a line break is
// quoted, the CSV way.
QString champCsv(QString texte)
{
    // E.g. "=1+1" becomes "'=1+1".
    if (!texte.isEmpty() && QStringView(u"=+-@\t\r").contains(texte.front()))
        texte.prepend(u'\'');
    if (!texte.contains(u';') && !texte.contains(u'"') && !texte.contains(u'\r') &&
        !texte.contains(u'\n'))
        return texte;
    // Inner quotes are doubled, e.g. a"b;c becomes "a""b;c".
    return u'"' + texte.replace(u'"', QStringLiteral("\"\"")) + u'"';
}

} // namespace

QString Rapport::ligneCsv() const
{
    return QStringList{QString::number(numero), valdec ? QString::number(*valdec) : QString(), date,
                       QString::number(periode), champCsv(login)}
        .join(u';');
}

QString champ(QByteArrayView texte, QByteArrayView nom, bool *present)
{
    if (present)
        *present = false;
    qsizetype debut = 0;
    // <= so the last pair, after the final '&', is read too. For "A=1&B=2" the pairs are "A=1" and
    // then "B=2"; after that, debut is size+1 and the loop ends. An empty text gives one empty
    // pair, which never matches.
    while (debut <= texte.size()) {
        qsizetype fin = texte.indexOf('&', debut);
        if (fin < 0)
            fin = texte.size();
        const QByteArrayView paire = texte.sliced(debut, fin - debut);
        // The name must be followed by '=', so "VALDECX=1" does not match VALDEC, and a bare
        // "VALDEC" counts as absent. "VALDEC=" matches with an empty value. With a name given
        // twice, the first one wins.
        if (paire.size() > nom.size() && paire.startsWith(nom) && paire[nom.size()] == '=') {
            if (present)
                *present = true;
            return QString::fromUtf8(paire.sliced(nom.size() + 1));
        }
        debut = fin + 1;
    }
    return {};
}

namespace {

// A whole number of at most 15 digits, so that it fits every column.
bool entier(const QString &texte, qint64 &valeur)
{
    // No sign is allowed, so negatives are refused. At most 15 digits keeps the value below 10^15,
    // well inside qint64.
    static const QRegularExpression chiffres(QStringLiteral("^[0-9]{1,15}$"));
    if (!chiffres.match(texte).hasMatch())
        return false;
    valeur = texte.toLongLong();
    return true;
}

} // namespace

QString lireRapport(const RequeteHttp &requete, Rapport &r)
{
    const QByteArray query = requete.requete();
    r.login = champ(query, "LOGIN");
    r.pass = champ(query, "PASS");
    // ACTION is checked before LOGIN, so a request lacking both is refused for ACTION.
    if (champ(query, "ACTION") != u"ECRITURE")
        return QStringLiteral("ACTION n'est pas ECRITURE");
    if (r.login.isEmpty())
        return QStringLiteral("LOGIN manquant");

    const QByteArray &corps = requete.corps;
    bool valdecPresent = false;
    const QString valdec = champ(corps, "VALDEC", &valdecPresent);
    r.date = champ(corps, "DATE");
    const QString update = champ(corps, "UPDATE");
    const QString numero = champ(corps, "NUMERO");
    // VALDEC must be present but may be empty ("VALDEC=&…"), which leaves r.valdec unset.
    if (!valdecPresent)
        return QStringLiteral("VALDEC manquant");
    qint64 v = 0;
    if (!valdec.isEmpty()) {
        // "256" is refused, "007" is read as 7.
        if (!entier(valdec, v) || v > 255)
            return QStringLiteral("VALDEC n'est pas un nombre de 0 à 255");
        r.valdec = static_cast<int>(v);
    }
    static const QRegularExpression forme(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"));
    const QDateTime quand = QDateTime::fromString(r.date, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // Both checks are needed. The pattern demands the exact zero-padded layout that fromString
    // alone would not enforce, and isValid() refuses layouts that are not real dates, such as
    // month 13.
    if (!forme.match(r.date).hasMatch() || !quand.isValid())
        return QStringLiteral("DATE illisible (AAAA-MM-JJ HH:MM:SS attendu)");
    r.instant = quand.toMSecsSinceEpoch();
    // UPDATE and NUMERO need at least one digit, so empty or missing fields are refused here.
    if (!entier(update, r.periode))
        return QStringLiteral("UPDATE n'est pas un nombre");
    if (!entier(numero, r.numero))
        return QStringLiteral("NUMERO n'est pas un nombre");
    return {};
}
