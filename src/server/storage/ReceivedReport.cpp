#include <server/storage/ReceivedReport.h>

#include <server/http/HttpRequest.h>

#include <common/Windows1252.h>

#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTimeZone>

namespace {

// A login is the sender's free text. One that starts like a formula gets a
// leading quote, so that a spreadsheet shows it instead of running it (as
// OWASP advises for CSV injection); one holding ';', '"' or a line break is
// quoted, the CSV way.
QString champCsv(QString texte)
{
    if (!texte.isEmpty() && QStringView(u"=+-@\t\r").contains(texte.front()))
        texte.prepend(u'\'');
    if (!texte.contains(u';') && !texte.contains(u'"') && !texte.contains(u'\r') &&
        !texte.contains(u'\n'))
        return texte;
    return u'"' + texte.replace(u'"', QStringLiteral("\"\"")) + u'"';
}

} // namespace

QString ReceivedReport::corpsLu() const
{
    QString corps = QStringLiteral("VALDEC=%1&DATE=%2&UPDATE=%3&NUMERO=%4")
                        .arg(valdec ? QString::number(*valdec) : QString(), date)
                        .arg(periode)
                        .arg(numero);
    if (changement)
        corps += QStringLiteral("&CHANGEMENT=%1&INSTANT=%2").arg(*changement).arg(instantEnvoye);
    for (const auto &[nom, valeurs] :
         {std::pair{"IMPULSIONS_D", &impulsions}, std::pair{"MARCHE_D", &marche}}) {
        for (int b = 0; b < 8; ++b) {
            if ((*valeurs)[b])
                corps +=
                    QStringLiteral("&%1%2=%3").arg(QLatin1String(nom)).arg(b).arg(*(*valeurs)[b]);
        }
    }
    return corps;
}

QString ReceivedReport::instantIso() const
{
    if (!decalageInstant)
        return {};
    return QDateTime::fromMSecsSinceEpoch(instant, Qt::OffsetFromUTC, *decalageInstant)
        .toString(Qt::ISODateWithMs);
}

QString ReceivedReport::ligneCsv() const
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
    while (debut <= texte.size()) {
        qsizetype fin = texte.indexOf('&', debut);
        if (fin < 0)
            fin = texte.size();
        const QByteArrayView paire = texte.sliced(debut, fin - debut);
        if (paire.size() > nom.size() && paire.startsWith(nom) && paire[nom.size()] == '=') {
            if (present)
                *present = true;
            return depuisUtf8SinonWindows1252(paire.sliced(nom.size() + 1));
        }
        debut = fin + 1;
    }
    return {};
}

bool lireInstantIso(const QString &texte, qint64 &instant, int &decalage)
{
    static const QRegularExpression forme(QRegularExpression::anchoredPattern(QStringLiteral(
        "([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(?:[.,]([0-9]{1,9}))?"
        "(?:(Z)|([+-])([0-9]{2}):([0-9]{2}))")));
    const QRegularExpressionMatch m = forme.match(texte);
    if (!m.hasMatch())
        return false;
    const auto partie = [&](int i) { return m.captured(i).toInt(); };
    const QDate jour(partie(1), partie(2), partie(3));
    const QTime heure(partie(4), partie(5), partie(6));
    if (partie(1) < 1 || !jour.isValid() || !heure.isValid())
        return false;
    const int ms = m.captured(7).leftJustified(3, u'0').left(3).toInt();
    int d = 0;
    if (m.captured(8).isEmpty()) {
        if (partie(10) > 14 || partie(11) > 59 || (partie(10) == 14 && partie(11) > 0))
            return false;
        d = (partie(10) * 3600 + partie(11) * 60) * (m.captured(9) == u"-" ? -1 : 1);
    }
    // The wall time's digits as UTC, less the offset.
    instant = QDateTime(jour, heure, Qt::UTC).toMSecsSinceEpoch() + ms - d * 1000LL;
    decalage = d;
    return true;
}

namespace {

enum class Nombre
{
    Lu,
    Illisible,
    TropGrand
};

// A whole number the page can show exactly: its JSON numbers are doubles,
// whole up to 2^53 - 1.
Nombre entier(const QString &texte, qint64 &valeur)
{
    static const QRegularExpression chiffres(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+")));
    if (!chiffres.match(texte).hasMatch())
        return Nombre::Illisible;
    bool ok = false;
    const qulonglong n = texte.toULongLong(&ok);
    if (!ok || n > static_cast<qulonglong>(nombreMax))
        return Nombre::TropGrand;
    valeur = static_cast<qint64>(n);
    return Nombre::Lu;
}

QString raisonNombre(Nombre n, const char *nom)
{
    if (n == Nombre::TropGrand)
        return QStringLiteral("%1 trop grand (au plus %2)").arg(QLatin1String(nom)).arg(nombreMax);
    return QStringLiteral("%1 n'est pas un nombre").arg(QLatin1String(nom));
}

// The counters a board sends after its other fields, those it has: each
// a whole number, or the report is refused (a count read wrong would show
// as a meter set back and then a leap).
QString lireCompteurs(QByteArrayView corps, ReceivedReport &r)
{
    for (const auto &[nom, valeurs] :
         {std::pair{"IMPULSIONS_D", &r.impulsions}, std::pair{"MARCHE_D", &r.marche}}) {
        for (int b = 0; b < 8; ++b) {
            const QByteArray cle = nom + QByteArray::number(b);
            bool present = false;
            const QString texte = champ(corps, cle, &present);
            if (!present)
                continue;
            qint64 n = 0;
            if (const Nombre lu = entier(texte, n); lu != Nombre::Lu)
                return raisonNombre(lu, cle.constData());
            (*valeurs)[b] = n;
        }
    }
    return {};
}

} // namespace

qint64 instantLocal(QDate jour, QTime heure)
{
    // The wall time's digits as if they were UTC; the instant is that minus
    // the offset in force. Around a change of offset (at most one within a
    // day either side) the offsets a day before and a day after are the
    // candidates.
    const qint64 mur = QDateTime(jour, heure, Qt::UTC).toMSecsSinceEpoch();
    constexpr qint64 jourMs = 86400000;
    const qint64 avant = decalageLocal(mur - jourMs) * 1000LL;
    const qint64 apres = decalageLocal(mur + jourMs) * 1000LL;
    const bool avantTient = decalageLocal(mur - avant) * 1000LL == avant;
    const bool apresTient = decalageLocal(mur - apres) * 1000LL == apres;
    if (avantTient && apresTient)
        return qMin(mur - avant, mur - apres); // shown twice: its first occurrence
    if (apresTient)
        return mur - apres;
    // Skipped by a jump forward: read with the offset from before, so 02:30
    // on a night that goes from 02:00 to 03:00 is 03:30.
    return mur - avant;
}

int decalageLocal(qint64 instant)
{
    return QDateTime::fromMSecsSinceEpoch(instant).offsetFromUtc();
}

QJsonObject zoneLocale(qint64 debut, qint64 fin)
{
    const QTimeZone zone = QTimeZone::systemTimeZone();
    QJsonArray decalages{QJsonArray{static_cast<double>(debut), decalageLocal(debut)}};
    QDateTime apres = QDateTime::fromMSecsSinceEpoch(debut, Qt::UTC);
    // Bounded: a period of centuries gets its first thousand changes, the
    // last offset holding after them.
    for (int n = 0; n < 1000; ++n) {
        const QTimeZone::OffsetData t = zone.nextTransition(apres);
        if (!t.atUtc.isValid() || t.atUtc <= apres || t.atUtc.toMSecsSinceEpoch() >= fin)
            break;
        decalages.append(
            QJsonArray{static_cast<double>(t.atUtc.toMSecsSinceEpoch()), t.offsetFromUtc});
        apres = t.atUtc;
    }
    return {{QStringLiteral("nom"), QString::fromUtf8(zone.id())},
            {QStringLiteral("decalages"), decalages}};
}

QString lireRapport(const HttpRequest &requete, ReceivedReport &r)
{
    const QByteArray query = requete.requete();
    r.login = champ(query, "LOGIN");
    r.pass = champ(query, "PASS");
    if (champ(query, "ACTION") != u"ECRITURE")
        return QStringLiteral("ACTION n'est pas ECRITURE");
    if (r.login.isEmpty())
        return QStringLiteral("LOGIN manquant");
    // PostgreSQL stores no NUL in text: one would fail the whole lot of
    // reports written with it, every time it is sent again.
    if (r.login.contains(QChar(u'\0')))
        return QStringLiteral("LOGIN contient un caractère nul");
    if (r.login.toUtf8().size() > maxLogin)
        return QStringLiteral("LOGIN trop long (%1 octets au plus)").arg(maxLogin);

    const QByteArray &corps = requete.corps;
    bool valdecPresent = false;
    const QString valdec = champ(corps, "VALDEC", &valdecPresent);
    r.date = champ(corps, "DATE");
    const QString update = champ(corps, "UPDATE");
    const QString numero = champ(corps, "NUMERO");
    if (!valdecPresent)
        return QStringLiteral("VALDEC manquant");
    qint64 v = 0;
    if (!valdec.isEmpty()) {
        if (entier(valdec, v) != Nombre::Lu || v > 255)
            return QStringLiteral("VALDEC n'est pas un nombre de 0 à 255");
        r.valdec = static_cast<int>(v);
    }
    static const QRegularExpression forme(QRegularExpression::anchoredPattern(
        QStringLiteral("([0-9]{4})-([0-9]{2})-([0-9]{2}) ([0-9]{2}):([0-9]{2}):([0-9]{2})")));
    const QRegularExpressionMatch m = forme.match(r.date);
    const auto partie = [&](int i) { return m.captured(i).toInt(); };
    const QDate jour = m.hasMatch() ? QDate(partie(1), partie(2), partie(3)) : QDate();
    const QTime heure = m.hasMatch() ? QTime(partie(4), partie(5), partie(6)) : QTime();
    if (!jour.isValid() || !heure.isValid())
        return QStringLiteral("DATE illisible (AAAA-MM-JJ HH:MM:SS attendu)");
    r.instant = instantLocal(jour, heure);
    if (const Nombre n = entier(update, r.periode); n != Nombre::Lu)
        return raisonNombre(n, "UPDATE");
    if (const Nombre n = entier(numero, r.numero); n != Nombre::Lu)
        return raisonNombre(n, "NUMERO");

    if (QString refus = lireCompteurs(corps, r); !refus.isEmpty())
        return refus;

    // A change report: both fields or neither. INSTANT comes
    // percent-encoded as a form value; a '+' left as is is read as '+', not
    // as a space, since no time holds a space.
    bool changementPresent = false;
    bool instantPresent = false;
    const QString changement = champ(corps, "CHANGEMENT", &changementPresent);
    r.instantEnvoye = champ(corps, "INSTANT", &instantPresent);
    if (!changementPresent && !instantPresent)
        return {};
    if (!changementPresent)
        return QStringLiteral("INSTANT sans CHANGEMENT");
    if (!instantPresent)
        return QStringLiteral("CHANGEMENT sans INSTANT");
    qint64 n = 0;
    if (const Nombre lu = entier(changement, n); lu == Nombre::TropGrand)
        return raisonNombre(lu, "CHANGEMENT");
    else if (lu != Nombre::Lu || n < 1)
        return QStringLiteral("CHANGEMENT n'est pas un nombre entier positif");
    qint64 exact = 0;
    int decalage = 0;
    if (!lireInstantIso(
            QString::fromUtf8(QByteArray::fromPercentEncoding(r.instantEnvoye.toUtf8())), exact,
            decalage))
        return QStringLiteral("INSTANT illisible (AAAA-MM-JJTHH:MM:SS.mmm+HH:MM attendu)");
    r.changement = n;
    r.instant = exact;
    r.decalageInstant = decalage;
    return {};
}
