#include <server/storage/Records.h>

#include <QSqlQuery>
#include <QStringList>

namespace Records {

QVariant value(std::optional<int> v)
{
    return v ? QVariant(*v) : QVariant(QMetaType::fromType<int>());
}

std::optional<int> readValue(const QVariant &v)
{
    return v.isNull() ? std::nullopt : std::optional<int>(v.toInt());
}

QString text(const QString &t)
{
    return t.isNull() ? QStringLiteral("") : t;
}

const QString ReportColumns =
    QStringLiteral("recu, adresse, login, numero, valdec, date_rapport, instant, periode,"
                   " changement, decalage_instant");
const QString EventColumns = QStringLiteral(
    "id, login, genre, instant, enregistre, valeur, avant, periode, dernier_recu, adresse");
const QString NotificationColumns =
    QStringLiteral("id, evenement, login, regle, canal, cible, type, masque, etat, essais, bit,"
                   " du, prochain, fin, erreur");

const QString CounterColumns = [] {
    QStringList names;
    for (const char *name : {"impulsions_d", "marche_d"}) {
        for (int b = 0; b < 8; ++b)
            names << QLatin1String(name) + QString::number(b);
    }
    return names.join(u", ");
}();

void readCounters(const QSqlQuery &q, int first, std::array<std::optional<qint64>, 8> &pulses,
                  std::array<std::optional<qint64>, 8> &onTime)
{
    for (int b = 0; b < 8; ++b) {
        for (auto [values, column] :
             {std::pair{&pulses, first + b}, std::pair{&onTime, first + 8 + b}}) {
            const QVariant v = q.value(column);
            (*values)[b] = v.isNull() ? std::nullopt : std::optional<qint64>(v.toLongLong());
        }
    }
}

QVariantList counters(const ReceivedReport &r)
{
    QVariantList values;
    for (const auto *list : {&r.pulses, &r.onTime}) {
        for (const std::optional<qint64> &v : *list)
            values << (v ? QVariant(*v) : QVariant(QMetaType::fromType<qint64>()));
    }
    return values;
}

ReceivedReport report(const QSqlQuery &q)
{
    ReceivedReport r;
    r.received = q.value(0).toLongLong();
    r.address = q.value(1).toString();
    r.login = q.value(2).toString();
    r.number = q.value(3).toLongLong();
    r.valdec = readValue(q.value(4));
    r.date = q.value(5).toString();
    r.instant = q.value(6).toLongLong();
    r.period = q.value(7).toLongLong();
    if (!q.value(8).isNull())
        r.change = q.value(8).toLongLong();
    r.instantOffset = readValue(q.value(9));
    return r;
}

ServerEvent event(const QSqlQuery &q)
{
    ServerEvent e;
    e.id = q.value(0).toLongLong();
    e.login = q.value(1).toString();
    e.kind = q.value(2).toString();
    e.instant = q.value(3).toLongLong();
    e.recorded = q.value(4).toLongLong();
    e.value = readValue(q.value(5));
    e.before = readValue(q.value(6));
    e.period = q.value(7).toLongLong();
    e.lastReceived = q.value(8).toLongLong();
    e.address = q.value(9).toString();
    return e;
}

Notification notification(const QSqlQuery &q)
{
    Notification n;
    n.id = q.value(0).toLongLong();
    n.event = q.value(1).toLongLong();
    n.login = q.value(2).toString();
    n.rule = q.value(3).toString();
    n.channel = q.value(4).toString();
    n.target = q.value(5).toString();
    n.type = q.value(6).toString();
    n.mask = q.value(7).toInt();
    n.state = q.value(8).toString();
    n.attempts = q.value(9).toInt();
    n.bit = q.value(10).toInt();
    n.due = q.value(11).toLongLong();
    n.nextTry = q.value(12).toLongLong();
    n.end = q.value(13).toLongLong();
    n.error = q.value(14).toString();
    return n;
}

} // namespace Records
