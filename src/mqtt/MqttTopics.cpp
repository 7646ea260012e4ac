/*
 * Builds every topic name and retained message the publisher sends, from the broker settings
 * alone. slug() turns the board name into the topic level that base() puts in front of every
 * topic. uniqueSlug() and deviceUniqueId() give the id that discovery's unique ids are built on.
 * state() and counterStates() compare a new reading with the one before, so only changes go out.
 * discovery() builds one compact JSON config per input, per byte and per counter, each pointing
 * back at the state and availability topics built here.
 */
#include "MqttTopics.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace MqttTopics {

// Keeps only ASCII letters and digits after compatibility decomposition. Accents become
// non-spacing marks and are skipped, so "Été" gives "ete".
QString slug(const QString &name)
{
    QString id;
    bool separator = false;
    bool lettersLost = false;
    // By code point: a letter beyond the first plane (𠀀, 𐐀) is two UTF-16
    // units, neither of them a letter on its own.
    for (const char32_t c : name.normalized(QString::NormalizationForm_KD).toUcs4()) {
        if (QChar::category(c) == QChar::Mark_NonSpacing)
            continue;
        const char32_t l = QChar::toLower(c);
        if ((l >= U'a' && l <= U'z') || (l >= U'0' && l <= U'9')) {
            // The '_' is added only when a kept character follows and id is not empty. So "-a-b-"
            // gives "a_b", with no leading or trailing '_'.
            if (separator && !id.isEmpty())
                id += u'_';
            separator = false;
            id += QChar(l);
        } else {
            // Only a dropped letter or digit marks the name as lossy. Dropped spaces and
            // punctuation do not, so "n°2" keeps its plain id without a hash.
            lettersLost = lettersLost || QChar::isLetterOrNumber(c);
            separator = true;
        }
    }
    // Tested after the loop: a blank or all-space name gets the fixed default id, with no hash.
    if (name.trimmed().isEmpty())
        return QStringLiteral("tessivo");
    if (!id.isEmpty() && !lettersLost)
        return id;
    // Letters of another script are lost ("中文", "Ωμέγα", "中文 2"): a short
    // hash of the whole name keeps two such boards apart ("中文 2" and
    // "日本 2" would both be "2"), and stays the same from run to run. Of
    // its composed form, so that an editor that saves letters and accents
    // apart does not make a new device of the same name.
    const QString fingerprint = QString::fromLatin1(
        QCryptographicHash::hash(name.normalized(QString::NormalizationForm_C).toUtf8(),
                                 QCryptographicHash::Sha256)
            .toHex()
            .left(8));
    // When all characters are lost, only the 8 hex digits remain. Otherwise the kept part comes
    // first, joined to them by '_'.
    return id.isEmpty() ? fingerprint : id + u'_' + fingerprint;
}

namespace {

// RFC 4648 base32 in lower case, without padding: Qt has none, and its
// alphabet fits a topic level and an id as they are.
QString base32(const QByteArray &bytes)
{
    static constexpr char Alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    QString text;
    quint32 buffer = 0;
    int bits = 0;
    // Bits go in 8 at a time and come out 5 at a time from the top of what is pending. Only the
    // low bits of buffer are ever read, so older bits shifting out of it do no harm. Example: "a"
    // (0x61) gives index 12 ('m') with 3 bits left over; those 3 bits, padded with zeros, give
    // index 4 ('e'), so the result is "me".
    for (const char c : bytes) {
        buffer = (buffer << 8) | quint8(c);
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            text += QLatin1Char(Alphabet[(buffer >> bits) & 31]);
        }
    }
    if (bits > 0)
        text += QLatin1Char(Alphabet[(buffer << (5 - bits)) & 31]);
    return text;
}

} // namespace

QString uniqueSlug(const QString &name)
{
    const QString id = slug(name);
    // The comparison ignores case, so "Chaufferie" keeps its bare slug. Any name that the slug
    // alters gets the base32 suffix.
    if (id.compare(name, Qt::CaseInsensitive) == 0)
        return id;
    return id + u'-' + base32(name.normalized(QString::NormalizationForm_C).toUtf8());
}

QString deviceUniqueId(const Settings::Mqtt &m)
{
    return u"tessivo_" + uniqueSlug(m.name);
}

QString base(const Settings::Mqtt &m)
{
    return m.prefix + u'/' + slug(m.name);
}

QString availability(const Settings::Mqtt &m)
{
    return base(m) + u"/disponibilite";
}

QString byte(const Settings::Mqtt &m)
{
    return base(m) + u"/octet";
}

QString input(const Settings::Mqtt &m, int bit)
{
    return base(m) + u"/D" + QString::number(bit);
}

QString counter(const Settings::Mqtt &m, const Settings::Counter &c)
{
    return base(m) + u'/' + c.name().toLower();
}

QList<Message> counterStates(const Settings::Mqtt &m, const QList<Settings::Counter> &counters,
                             const QList<qint64> &values, const QList<qint64> &before)
{
    QList<Message> messages;
    // Stops at the shorter of counters and values. An index past the end of before counts as
    // changed, so an empty before sends every value. Example: before {5, 7} and values {5, 8, 2}
    // send indexes 1 and 2 only.
    for (qsizetype i = 0; i < counters.size() && i < values.size(); ++i) {
        if (i < before.size() && before[i] == values[i])
            continue;
        messages.append({counter(m, counters[i]), QByteArray::number(values[i])});
    }
    return messages;
}

QList<Message> state(const Settings::Mqtt &m, quint8 value, std::optional<quint8> before)
{
    // The byte itself always goes out, even when unchanged; only the inputs are filtered. Example:
    // before 4 and value 5 send the byte and D0 "ON".
    QList<Message> messages{{byte(m), QByteArray::number(value)}};
    for (int bit = 0; bit < 8; ++bit) {
        const bool active = (value >> bit) & 1;
        if (before && ((*before >> bit) & 1) == active)
            continue;
        messages.append({input(m, bit), active ? On : Off});
    }
    return messages;
}

QList<Message> discovery(const Settings::Mqtt &m, const QList<Settings::Counter> &counters)
{
    if (m.discovery.isEmpty())
        return {};
    const QString deviceId = deviceUniqueId(m);
    const QJsonObject device{
        {QStringLiteral("identifiers"), QJsonArray{deviceId}},
        {QStringLiteral("name"), m.name},
        {QStringLiteral("manufacturer"), QStringLiteral("Tessivo")},
        {QStringLiteral("model"), QStringLiteral("Carte 8 entrées")},
    };
    // unique_id and object_id are both the device id plus the object name. Each entity's ids
    // therefore stay stable as long as the board's name does.
    const auto commonFields = [&](const QString &name, const QString &object,
                                  const QString &subject) {
        return QJsonObject{
            {QStringLiteral("name"), name},
            {QStringLiteral("unique_id"), QString(deviceId + u'_' + object)},
            {QStringLiteral("object_id"), QString(deviceId + u'_' + object)},
            {QStringLiteral("state_topic"), subject},
            {QStringLiteral("availability_topic"), availability(m)},
            {QStringLiteral("payload_available"), QString::fromLatin1(Online)},
            {QStringLiteral("payload_not_available"), QString::fromLatin1(Offline)},
            {QStringLiteral("device"), device},
        };
    };
    QList<Message> messages;
    for (int bit = 0; bit < 8; ++bit) {
        const QString object = u"d" + QString::number(bit);
        QJsonObject config =
            commonFields(QString(u"D" + QString::number(bit)), object, input(m, bit));
        config.insert(QStringLiteral("payload_on"), QString::fromLatin1(On));
        config.insert(QStringLiteral("payload_off"), QString::fromLatin1(Off));
        messages.append({m.discovery + u"/binary_sensor/" + deviceId + u'/' + object + u"/config",
                         QJsonDocument(config).toJson(QJsonDocument::Compact)});
    }
    QJsonObject config = commonFields(QStringLiteral("Octet"), QStringLiteral("octet"), byte(m));
    config.insert(QStringLiteral("icon"), QStringLiteral("mdi:numeric"));
    messages.append({m.discovery + u"/sensor/" + deviceId + u"/octet/config",
                     QJsonDocument(config).toJson(QJsonDocument::Compact)});
    for (const Settings::Counter &c : counters) {
        const bool onTime = c.kind == Settings::Counter::Kind::OnTime;
        const QString object = c.name().toLower();
        const QString name = (onTime ? u"Marche D" : u"Impulsions D") + QString::number(c.input);
        QJsonObject counterConfig = commonFields(name, object, counter(m, c));
        counterConfig.insert(QStringLiteral("state_class"), QStringLiteral("total_increasing"));
        // Home Assistant shows factor × count in the unit given; a duration
        // only in a unit of time.
        const QString unit = c.unit.isEmpty() && onTime ? QStringLiteral("s") : c.unit;
        static const QStringList timeUnits{QStringLiteral("s"), QStringLiteral("min"),
                                           QStringLiteral("h"), QStringLiteral("d")};
        if (onTime && timeUnits.contains(unit))
            counterConfig.insert(QStringLiteral("device_class"), QStringLiteral("duration"));
        else if (!onTime)
            counterConfig.insert(QStringLiteral("icon"), QStringLiteral("mdi:counter"));
        if (!unit.isEmpty())
            counterConfig.insert(QStringLiteral("unit_of_measurement"), unit);
        // The state stays the raw count; the factor goes into a template with up to 15 significant
        // digits. Example: factor 0.5 gives "{{ value | int * 0.5 }}".
        if (c.factor != 1)
            counterConfig.insert(
                QStringLiteral("value_template"),
                QString(u"{{ value | int * " + QString::number(c.factor, 'g', 15) + u" }}"));
        messages.append({m.discovery + u"/sensor/" + deviceId + u'/' + object + u"/config",
                         QJsonDocument(counterConfig).toJson(QJsonDocument::Compact)});
    }
    return messages;
}

} // namespace MqttTopics
