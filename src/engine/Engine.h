#pragma once

#include "EngineTypes.h"

#include <settings/Settings.h>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

// The whole program without its face: the settings, the port switch with its
// line and acquisition, the reports and their schedule, the broker. The one
// owner of the program's state, and the one object its faces (the window,
// the program without a screen) talk to: they give it verbs and listen to its
// signals.
//
// Every reading becomes one event, published once to its sinks (the broker,
// change reports, periodic reports, the faces). Whatever the engine cannot
// do comes back one way: the error() signal, the verb's result then saying
// only that it did not happen.
class Engine final : public QObject
{
    Q_OBJECT

public:
    enum class PortState
    {
        Closed, // released: the switch offers "Ouvrir"
        Open,   // the line is held and powered, cycles read the board
        Failed, // an opening was asked and failed: the switch offers "Fermer"
    };
    Q_ENUM(PortState)

    // What error() is about, for a face that words it by its cause.
    enum class ErrorSource
    {
        Settings, // the settings file could not be read to its end
        Port,     // the selector's text names no port
        Report,   // a report could not be made (an address that cannot be used)
        Counters, // the counters' values cannot be kept in the state folder
    };
    Q_ENUM(ErrorSource)

    static constexpr qint64 DefaultCapacity = 100'000;

    // How the face runs the engine, beside the settings file.
    struct Options
    {
        TimeLimits timeLimits;
        // Board readings a second, on the line's own thread; 0 hands the
        // cycles to the engine's thread flat out, one after the other (a
        // whole core, for a display that wants it).
        int cadence = 0;
        // Where kept reports live; empty for the state folder.
        QString stateDirectory;
        qint64 capacity = DefaultCapacity;
        // Nobody at the screen: every report is kept on disk whatever REPRISE
        // says, and the schedule runs from the settings' application to the
        // stop, so that kept reports get their attempt each period even while
        // the board cannot be read.
        bool headless = false;
        // Cycles that do not end for this long are a stuck line (readingStalled).
        int stallMs = 3000;
    };

    explicit Engine(QObject *parent = nullptr);
    explicit Engine(Options options, QObject *parent = nullptr);
    ~Engine() override;

    // --- Verbs ---

    // Applies the settings in one place: the port devices, the period when it
    // changed (the schedule keeps its own count's maximum until a period is
    // given by a load or an edit), the change reports' limits, the broker,
    // and the unattended mode (REPRISE=1, or headless), which is tried once:
    // see keepsReports() and keepError(). The address, login, password and
    // ENVOI are read at each report.
    void applySettings(const Settings &settings);
    // Reads the settings file over the settings given (see
    // SettingsFile::load) and applies them, the period always. False when
    // the load stopped half-way (said by error()): what it read is kept and
    // the port devices and REPRISE, read first, are applied (headless starts
    // nothing); the period is not.
    bool loadSettings(const QString &path, const Settings &start);
    bool loadSettings(const QString &path);
    void setTimeLimits(const TimeLimits &limits);

    // One press of the port switch: opens the port the selector's text
    // names (its fourth character only: "COM10" is COM1), or closes it.
    // Returns the state reached; none when the text names no port (said by
    // error(); the switch then shows "Fermer", as after a failed opening).
    std::optional<PortState> pressPortSwitch(const QString &selector);
    // Releases the line and opens it again, the switch staying on "Fermer":
    // how a program with nobody at the screen gets its board back.
    std::optional<PortState> reopenPort(const QString &selector);
    // "Forcer": empties the count and sends at once, unless a report is under
    // way. An address that cannot be used is said by error().
    void forceReport();
    // What closing the program does to the engine: the timer stops, a report
    // under way is dropped (a kept one stays kept), RTS and DTR fall, the
    // line is released and the broker is told "offline".
    void stop();
    // Looks this machine's address up without blocking: localAddressFound().
    void findLocalAddress();

    // --- What it is ---

    const Settings &settings() const;
    PortState portState() const;
    // Whether the last cycle really read the board.
    bool readingValid() const;
    // The byte the last cycle read; none before the first cycle.
    std::optional<quint8> value() const;
    // Readings published since the engine was made.
    quint64 readingCount() const;
    // With a cadence: the cycles run on the line's thread, and those that
    // started late (more than half a period after their time), since the
    // first opening; 0 without a cadence.
    quint64 cyclesRun() const;
    quint64 lateCycles() const;
    // Whether the line's thread got its real-time priority (refused, the log
    // said so once).
    bool realTimeReading() const;
    // The schedule's count and its maximum (the period).
    qint32 progress() const;
    qint32 maxValue() const;
    // Whether the one-second timer of the schedule runs.
    bool scheduleRunning() const;
    bool reportUnderWay() const;
    // Reports that passed the credential check; the last one's NUMERO.
    qint32 reportCount() const;
    // The device a port number names, empty for the default.
    QString device(qint32 portNumber) const;
    // Whether a selector text names a port that may be opened, now or once
    // its device appears: false for one with no port number, or a number
    // with no device.
    bool namesAPort(const QString &selector) const;
    // Whether the settings file last loaded gives ADRESSE itself (the
    // address is otherwise the default one).
    bool fileGivesAddress() const;
    // The port of the settings as the log names it: "COM3 (/dev/ttyUSB0)", or
    // the selector's text alone when it names no device.
    QString portDescription() const;
    // Whether a broker of [MQTT] is being published to.
    bool publishesToBroker() const;
    // The values of the counters of [COMPTEURS] counted so far, in the
    // settings' order, as the wire carries them; empty while none counts.
    QList<qint64> counterValues() const;
    // Why the counters of the settings cannot be kept (and do not count);
    // empty when they can, or without counters.
    QString counterError() const;
    // The folder the counters' values are kept in.
    QString stateDirectory() const;

    // Reports are kept on disk and sent again until a server takes them.
    bool keepsReports() const;
    // Why the queue could not be opened, when the unattended mode was asked.
    QString keepError() const;
    // Reports kept and not yet delivered.
    qint64 pending() const;
    // The bodies of the oldest kept reports, at most max, as they will leave.
    QList<QByteArray> keptReports(qsizetype max) const;
    QString queuePath() const;

Q_SIGNALS:
    // After each cycle: the byte, D0 the least significant bit.
    void inputsRead(quint8 value);
    // The board stopped being read (its device went away) or is read again.
    void readingValidChanged(bool valid);
    void portStateChanged(Engine::PortState state);
    // The cycles stopped ending, without an error: a stuck line. Said once,
    // in French, for the log ("La carte ne répond plus depuis 3 s : ...").
    void readingStalled(const QString &message);
    // A cycle ended again after readingStalled().
    void readingResumed();
    // The schedule's count or its maximum changed.
    void countChanged(qint32 progress, qint32 maxValue);
    // The login or the password is empty: nothing is sent.
    void missingCredentials();
    // A report sent at once is under way.
    void reportStarted();
    // A report ended, however it left (see ReportEnd).
    void reportEnded(const ReportEnd &end);
    // The number of reports kept changed.
    void pendingChanged(qint64 count);
    // What the engine could not do: what a face's error box shows.
    void error(const QString &message, Engine::ErrorSource source);
    // The broker of [MQTT] took the connection: what the log says.
    void brokerConnected(const QString &message);
    // The first failure of an outage of the broker: what the log says.
    void brokerFailed(const QString &message);
    // This machine's address, as findLocalAddress() found it.
    void localAddressFound(const QString &address);

private:
    struct Parts;
    void connectParts();
    void apply(const Settings &settings, bool withPeriod, bool withKeeping = true);
    bool startKeeping();
    ReportEnd replied(const QString &message) const;
    std::optional<PortState> portVerb(const QString &selector, bool reopen);

    Options m_options;
    std::unique_ptr<Parts> m_parts;
};
