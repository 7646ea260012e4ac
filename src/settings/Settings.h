#pragma once

#include <QList>
#include <QMap>
#include <QString>

// The program's six settings, and the devices the settings file may name for
// the port numbers, as a plain value. Parametrage.ini holds them between runs.
struct Settings
{
    // The period's range, in seconds, wherever it is read or typed.
    static constexpr qint32 MinPeriod = 1;
    static constexpr qint32 MaxPeriod = 100000000;

    static inline const QString DefaultAddress =
        QStringLiteral("http://www.corvane.fr/~corvane/mesures/Tessivo.php");

    QString com = QStringLiteral("COM2");     // [COM] COM: the port selector's text
    QString login = QStringLiteral("pavure"); // [HTTP] LOGIN
    QString pass = QStringLiteral("pavure");  // [HTTP] PASS
    bool sending = true;                      // [HTTP] ENVOI: periodic sending
    qint32 period = 60;                       // [HTTP] PERIODE, in seconds
    QString address = DefaultAddress;         // [HTTP] ADRESSE
    QMap<int, QString> devices;               // [COM] COM1..COM9, read only
    // [HTTP] REPRISE=1, read only: reports that fail are kept on disk and
    // sent again, and the schedule never stops.
    bool retry = false;
    // [HTTP] CHANGEMENT=1, read only: every change of the byte read is
    // reported as it happens, besides the periodic reports.
    bool change = false;
    // [HTTP] ANTIREBOND, read only: how long, in milliseconds, a new byte
    // must hold before it counts as a change (0: at once).
    qint32 debounce = 0;
    // [HTTP] MAXCHANGEMENTS, read only: change reports a second at most;
    // changes beyond are merged into the next one.
    qint32 maxChanges = 10;

    // [MQTT], read only: a second, optional report target, a broker the
    // inputs are published to. Off (nothing is published, not a byte) while
    // ADRESSE is absent or empty.
    struct Mqtt
    {
        QString address;  // ADRESSE as written: mqtt://host[:port] or mqtts://...
        QString host;     // from the address
        quint16 port = 0; // from the address, or 1883 / 8883 by its scheme
        bool tls = false; // mqtts://: TLS, the broker's certificate verified
        QString ca;       // CA: a CA certificate file (PEM); empty for the system's
        QString login;    // LOGIN, empty for none
        QString pass;     // PASS
        QString prefix = QStringLiteral("tessivo");          // PREFIXE of the topics
        QString name = QStringLiteral("Tessivo");            // NOM: the board's name
        QString discovery = QStringLiteral("homeassistant"); // DECOUVERTE, empty for none

        bool active() const { return !host.isEmpty(); }
        friend bool operator==(const Mqtt &, const Mqtt &) = default;
    };
    Mqtt mqtt;

    // [COMPTEURS], read only: one key an input, "D3=impulsions" counting
    // the input's OFF to ON changes, "D5=marche" the time it is ON; a factor
    // and a unit for people may follow ("D3=impulsions 0.5 L"), the count
    // itself staying a count.
    struct Counter
    {
        enum class Kind
        {
            Pulses, // impulsions: OFF to ON changes
            OnTime, // marche: seconds ON
        };
        int input = 0; // 0..7, D0 the least significant bit
        Kind kind = Kind::Pulses;
        double factor = 1;
        QString unit; // empty when none was given

        // The field on the wire and the key of the kept value:
        // "IMPULSIONS_D3", "MARCHE_D5".
        QString name() const;
        friend bool operator==(const Counter &, const Counter &) = default;
    };
    // By input, D0 first.
    QList<Counter> counters;

    static constexpr qint32 MaxDebounce = 60'000;
    static constexpr qint32 MaxChangesLimit = 1'000;

    friend bool operator==(const Settings &, const Settings &) = default;
};

// Parametrage.ini: where it lives, and how the settings are read from it and
// written back to it.
namespace SettingsFile {

inline const QString FileName = QStringLiteral("Parametrage.ini");

// Beside the program file (from the running executable's real path, not the
// working folder) when that folder already holds the file, or is writable and
// not an installed copy's; otherwise in the user's configuration folder
// (~/.config/Tessivo), so that an installed copy keeps settings per user.
QString path();

// Reads the settings into s, key after key in the file's order of use; a
// missing file, section or key gives its default. The port devices COM1..COM9
// are read first. Raises Error when PERIODE does not convert: the keys before
// it are then in s, PERIODE and ADRESSE are not. PERIODE is brought into
// 1..100000000 as the period field does. CHANGEMENT, ANTIREBOND and
// MAXCHANGEMENTS come last (never written, so a save keeps them as they are);
// a number that does not convert raises Error with every other key read.
// ANTIREBOND is brought into 0..60000, MAXCHANGEMENTS into 1..1000.
// [COMPTEURS] is read after them; a line that names no input or no kind of
// counter raises Error naming it, the other lines being read.
void load(Settings &s, const QString &path);

// Whether the file's [HTTP] section gives ADRESSE itself, not empty: the
// default address belongs to a third party, and a program left unattended
// must not send it the login and password because a file lacks the key.
bool hasAddress(const QString &path);

// Writes the six settings, keeping everything else in the file. The address
// is left as stored when keepAddress is set. Raises
// Error("Impossible d'écrire dans <chemin>") when the file cannot be written;
// the old file is then untouched.
void record(const Settings &s, const QString &path, bool keepAddress);

} // namespace SettingsFile
