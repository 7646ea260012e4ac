#pragma once

#include <settings/Settings.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// Where each thing is published on the broker and what its message says: the
// byte, the eight inputs, the availability, and Home Assistant's discovery
// messages that make one device of them. Pure functions of the settings.
namespace MqttTopics {

inline const QByteArray Online = QByteArrayLiteral("online");
inline const QByteArray Offline = QByteArrayLiteral("offline");
inline const QByteArray On = QByteArrayLiteral("ON");
inline const QByteArray Off = QByteArrayLiteral("OFF");

// The board's name as a topic level and an id: lower-case ASCII letters and
// digits, accents dropped, every other run of characters one '_' ("Chaufferie
// n°2" gives "chaufferie_n_2"). A name that loses letters or digits of
// another script gets the first 8 hex digits of the SHA-256 of its UTF-8
// (NFC), after what is left ("中文 2" gives "2_d513f4b5") or alone ("中文");
// "tessivo" for an empty name.
QString slug(const QString &name);
// The name as an id no other name has, stable while the name is: the
// name's own id (above) when the name is that id but for letter case
// ("chaufferie", "Tessivo"), as it always was; otherwise the id, "-", and
// the name's UTF-8 (NFC) in lower-case base32 ("Chaufferie n°2" gives
// "chaufferie_n_2-mnugc…"), which tells every name from another, and which
// an id of the first kind, having no "-", never equals.
QString uniqueSlug(const QString &name);
// The device's unique id, stable while the board's name is:
// "tessivo_<uniqueSlug>", the root of its entities' unique ids.
QString deviceUniqueId(const Settings::Mqtt &m);

// <PREFIXE>/<id>: every topic of the board starts there.
QString base(const Settings::Mqtt &m);
QString availability(const Settings::Mqtt &m);   // <base>/disponibilite
QString byte(const Settings::Mqtt &m);           // <base>/octet: "0".."255"
QString input(const Settings::Mqtt &m, int bit); // <base>/D0..D7: "ON" / "OFF"
// <base>/impulsions_d3, <base>/marche_d5: the counter's value, as on the wire.
QString counter(const Settings::Mqtt &m, const Settings::Counter &c);

// One retained message.
struct Message
{
    QString subject;
    QByteArray content;
    friend bool operator==(const Message &, const Message &) = default;
};

// The state messages for the byte: the byte, then the inputs that differ
// from avant (all eight without it), D0 first.
QList<Message> state(const Settings::Mqtt &m, quint8 value, std::optional<quint8> before = {});

// The counters' values, each on its topic, in the order given; those equal
// to avant's (same order) are left out.
QList<Message> counterStates(const Settings::Mqtt &m, const QList<Settings::Counter> &counters,
                             const QList<qint64> &values, const QList<qint64> &before = {});

// Home Assistant's discovery: eight binary sensors, the byte and each
// counter as a sensor, one device; none when DECOUVERTE is empty. A counter
// never goes down (state_class total_increasing); time ON is a duration in
// seconds; a factor and unit are shown by Home Assistant, the state staying
// the count.
QList<Message> discovery(const Settings::Mqtt &m, const QList<Settings::Counter> &counters = {});

} // namespace MqttTopics
