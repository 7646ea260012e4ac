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
QString csvField(QString text)
{
    if (!text.isEmpty() && QStringView(u"=+-@\t\r").contains(text.front()))
        text.prepend(u'\'');
    if (!text.contains(u';') && !text.contains(u'"') && !text.contains(u'\r') &&
        !text.contains(u'\n'))
        return text;
    return u'"' + text.replace(u'"', QStringLiteral("\"\"")) + u'"';
}

} // namespace

QString ReceivedReport::bodyAsRead() const
{
    QString body = QStringLiteral("VALDEC=%1&DATE=%2&UPDATE=%3&NUMERO=%4")
                       .arg(valdec ? QString::number(*valdec) : QString(), date)
                       .arg(period)
                       .arg(number);
    if (change)
        body += QStringLiteral("&CHANGEMENT=%1&INSTANT=%2").arg(*change).arg(instantAsSent);
    for (const auto &[name, values] :
         {std::pair{"IMPULSIONS_D", &pulses}, std::pair{"MARCHE_D", &onTime}}) {
        for (int b = 0; b < 8; ++b) {
            if ((*values)[b])
                body +=
                    QStringLiteral("&%1%2=%3").arg(QLatin1String(name)).arg(b).arg(*(*values)[b]);
        }
    }
    return body;
}

QString ReceivedReport::instantIso() const
{
    if (!instantOffset)
        return {};
    return QDateTime::fromMSecsSinceEpoch(instant, Qt::OffsetFromUTC, *instantOffset)
        .toString(Qt::ISODateWithMs);
}

QString ReceivedReport::csvLine() const
{
    return QStringList{QString::number(number), valdec ? QString::number(*valdec) : QString(), date,
                       QString::number(period), csvField(login)}
        .join(u';');
}

QString field(QByteArrayView text, QByteArrayView name, bool *present)
{
    if (present)
        *present = false;
    qsizetype start = 0;
    while (start <= text.size()) {
        qsizetype end = text.indexOf('&', start);
        if (end < 0)
            end = text.size();
        const QByteArrayView keyValue = text.sliced(start, end - start);
        if (keyValue.size() > name.size() && keyValue.startsWith(name) &&
            keyValue[name.size()] == '=') {
            if (present)
                *present = true;
            return fromUtf8OrWindows1252(keyValue.sliced(name.size() + 1));
        }
        start = end + 1;
    }
    return {};
}

bool readIsoInstant(const QString &text, qint64 &instant, int &offset)
{
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
        "([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(?:[.,]([0-9]{1,9}))?"
        "(?:(Z)|([+-])([0-9]{2}):([0-9]{2}))")));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch())
        return false;
    const auto datePart = [&](int i) { return m.captured(i).toInt(); };
    const QDate day(datePart(1), datePart(2), datePart(3));
    const QTime hour(datePart(4), datePart(5), datePart(6));
    if (datePart(1) < 1 || !day.isValid() || !hour.isValid())
        return false;
    const int ms = m.captured(7).leftJustified(3, u'0').left(3).toInt();
    int d = 0;
    if (m.captured(8).isEmpty()) {
        if (datePart(10) > 14 || datePart(11) > 59 || (datePart(10) == 14 && datePart(11) > 0))
            return false;
        d = (datePart(10) * 3600 + datePart(11) * 60) * (m.captured(9) == u"-" ? -1 : 1);
    }
    // The wall time's digits as UTC, less the offset.
    instant = QDateTime(day, hour, Qt::UTC).toMSecsSinceEpoch() + ms - d * 1000LL;
    offset = d;
    return true;
}

namespace {

enum class NumberParse
{
    Ok,
    Unreadable,
    TooLarge
};

// A whole number the page can show exactly: its JSON numbers are doubles,
// whole up to 2^53 - 1.
NumberParse integer(const QString &text, qint64 &value)
{
    static const QRegularExpression digits(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]+")));
    if (!digits.match(text).hasMatch())
        return NumberParse::Unreadable;
    bool ok = false;
    const qulonglong n = text.toULongLong(&ok);
    if (!ok || n > static_cast<qulonglong>(MaxNumber))
        return NumberParse::TooLarge;
    value = static_cast<qint64>(n);
    return NumberParse::Ok;
}

QString numberReason(NumberParse n, const char *name)
{
    if (n == NumberParse::TooLarge)
        return QStringLiteral("%1 trop grand (au plus %2)").arg(QLatin1String(name)).arg(MaxNumber);
    return QStringLiteral("%1 n'est pas un nombre").arg(QLatin1String(name));
}

// The counters a board sends after its other fields, those it has: each
// a whole number, or the report is refused (a count read wrong would show
// as a meter set back and then a leap).
QString readCounters(QByteArrayView body, ReceivedReport &r)
{
    for (const auto &[name, values] :
         {std::pair{"IMPULSIONS_D", &r.pulses}, std::pair{"MARCHE_D", &r.onTime}}) {
        for (int b = 0; b < 8; ++b) {
            const QByteArray key = name + QByteArray::number(b);
            bool present = false;
            const QString text = field(body, key, &present);
            if (!present)
                continue;
            qint64 n = 0;
            if (const NumberParse wasRead = integer(text, n); wasRead != NumberParse::Ok)
                return numberReason(wasRead, key.constData());
            (*values)[b] = n;
        }
    }
    return {};
}

} // namespace

qint64 localInstant(QDate day, QTime hour)
{
    // The wall time's digits as if they were UTC; the instant is that minus
    // the offset in force. Around a change of offset (at most one within a
    // day either side) the offsets a day before and a day after are the
    // candidates.
    const qint64 wallMs = QDateTime(day, hour, Qt::UTC).toMSecsSinceEpoch();
    constexpr qint64 dayMs = 86400000;
    const qint64 before = localOffset(wallMs - dayMs) * 1000LL;
    const qint64 after = localOffset(wallMs + dayMs) * 1000LL;
    const bool beforeHolds = localOffset(wallMs - before) * 1000LL == before;
    const bool afterHolds = localOffset(wallMs - after) * 1000LL == after;
    if (beforeHolds && afterHolds)
        return qMin(wallMs - before, wallMs - after); // shown twice: its first occurrence
    if (afterHolds)
        return wallMs - after;
    // Skipped by a jump forward: read with the offset from before, so 02:30
    // on a night that goes from 02:00 to 03:00 is 03:30.
    return wallMs - before;
}

int localOffset(qint64 instant)
{
    return QDateTime::fromMSecsSinceEpoch(instant).offsetFromUtc();
}

QJsonObject localZone(qint64 start, qint64 end)
{
    const QTimeZone zone = QTimeZone::systemTimeZone();
    QJsonArray offsets{QJsonArray{static_cast<double>(start), localOffset(start)}};
    QDateTime after = QDateTime::fromMSecsSinceEpoch(start, Qt::UTC);
    // Bounded: a period of centuries gets its first thousand changes, the
    // last offset holding after them.
    for (int n = 0; n < 1000; ++n) {
        const QTimeZone::OffsetData t = zone.nextTransition(after);
        if (!t.atUtc.isValid() || t.atUtc <= after || t.atUtc.toMSecsSinceEpoch() >= end)
            break;
        offsets.append(
            QJsonArray{static_cast<double>(t.atUtc.toMSecsSinceEpoch()), t.offsetFromUtc});
        after = t.atUtc;
    }
    return {{QStringLiteral("nom"), QString::fromUtf8(zone.id())},
            {QStringLiteral("decalages"), offsets}};
}

QString readReport(const HttpRequest &request, ReceivedReport &r)
{
    const QByteArray query = request.request();
    r.login = field(query, "LOGIN");
    r.pass = field(query, "PASS");
    if (field(query, "ACTION") != u"ECRITURE")
        return QStringLiteral("ACTION n'est pas ECRITURE");
    if (r.login.isEmpty())
        return QStringLiteral("LOGIN manquant");
    // PostgreSQL stores no NUL in text: one would fail the whole lot of
    // reports written with it, every time it is sent again.
    if (r.login.contains(QChar(u'\0')))
        return QStringLiteral("LOGIN contient un caractère nul");
    if (r.login.toUtf8().size() > maxLogin)
        return QStringLiteral("LOGIN trop long (%1 octets au plus)").arg(maxLogin);

    const QByteArray &body = request.body;
    bool valdecPresent = false;
    const QString valdec = field(body, "VALDEC", &valdecPresent);
    r.date = field(body, "DATE");
    const QString update = field(body, "UPDATE");
    const QString number = field(body, "NUMERO");
    if (!valdecPresent)
        return QStringLiteral("VALDEC manquant");
    qint64 v = 0;
    if (!valdec.isEmpty()) {
        if (integer(valdec, v) != NumberParse::Ok || v > 255)
            return QStringLiteral("VALDEC n'est pas un nombre de 0 à 255");
        r.valdec = static_cast<int>(v);
    }
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("([0-9]{4})-([0-9]{2})-([0-9]{2}) ([0-9]{2}):([0-9]{2}):([0-9]{2})")));
    const QRegularExpressionMatch m = pattern.match(r.date);
    const auto datePart = [&](int i) { return m.captured(i).toInt(); };
    const QDate day = m.hasMatch() ? QDate(datePart(1), datePart(2), datePart(3)) : QDate();
    const QTime hour = m.hasMatch() ? QTime(datePart(4), datePart(5), datePart(6)) : QTime();
    if (!day.isValid() || !hour.isValid())
        return QStringLiteral("DATE illisible (AAAA-MM-JJ HH:MM:SS attendu)");
    r.instant = localInstant(day, hour);
    if (const NumberParse n = integer(update, r.period); n != NumberParse::Ok)
        return numberReason(n, "UPDATE");
    if (const NumberParse n = integer(number, r.number); n != NumberParse::Ok)
        return numberReason(n, "NUMERO");

    if (QString refusal = readCounters(body, r); !refusal.isEmpty())
        return refusal;

    // A change report: both fields or neither. INSTANT comes
    // percent-encoded as a form value; a '+' left as is is read as '+', not
    // as a space, since no time holds a space.
    bool changePresent = false;
    bool instantPresent = false;
    const QString change = field(body, "CHANGEMENT", &changePresent);
    r.instantAsSent = field(body, "INSTANT", &instantPresent);
    if (!changePresent && !instantPresent)
        return {};
    if (!changePresent)
        return QStringLiteral("INSTANT sans CHANGEMENT");
    if (!instantPresent)
        return QStringLiteral("CHANGEMENT sans INSTANT");
    qint64 n = 0;
    if (const NumberParse wasRead = integer(change, n); wasRead == NumberParse::TooLarge)
        return numberReason(wasRead, "CHANGEMENT");
    else if (wasRead != NumberParse::Ok || n < 1)
        return QStringLiteral("CHANGEMENT n'est pas un nombre entier positif");
    qint64 exact = 0;
    int offset = 0;
    if (!readIsoInstant(
            QString::fromUtf8(QByteArray::fromPercentEncoding(r.instantAsSent.toUtf8())), exact,
            offset))
        return QStringLiteral("INSTANT illisible (AAAA-MM-JJTHH:MM:SS.mmm+HH:MM attendu)");
    r.change = n;
    r.instant = exact;
    r.instantOffset = offset;
    return {};
}
