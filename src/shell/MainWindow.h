#pragma once

#include <engine/Engine.h>

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <array>
#include <optional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class Gauge;
class LinkLabel;
class SpinBox;

// The main window: the controls, and the handlers that translate between
// them and the engine it owns.
class MainWindow final : public QWidget
{
    Q_OBJECT

public:
    // The board's readings a second, on the line's own thread: at 1,000 a
    // pulse of two milliseconds still reaches the counters, the change
    // reports and the broker, for a few percent of a core (most of it the
    // thread's wake-ups); the boxes are repainted at the screen's pace
    // whatever the cadence. 0 hands the
    // cycles to the window's thread flat out, as before the window had a
    // cadence (a whole core, for readings no sink needs).
    static constexpr int DefaultCadence = 1000;

    explicit MainWindow(const QString &settingsPath, int cadence = DefaultCadence,
                        QWidget *parent = nullptr);
    ~MainWindow() override;

    // How much of a reply's text the reply box shows.
    static constexpr qsizetype ShownReplyLength = 16 * 1024;

    const QString &settingsPath() const { return m_settingsPath; }
    Engine &engine() { return m_engine; }

    // The program is told to stop (session end, Ctrl+C, a service manager):
    // the line is released and the settings saved, with no box. A save that
    // fails is written to standard error. False when it failed.
    bool stopOnSignal();

    // A session manager asks for the user's data (at log-out, which may be
    // cancelled, or for a checkpoint): the settings are saved, nothing else.
    void saveForSession();

    // Presses "Ouvrir" as a user would, for a window started to run on its own.
    void openPortAtStart();

Q_SIGNALS:
    // A report reached its normal end (reply shown, addresses set) or failed
    // (error box closed). For tests and the demo's watchers.
    void reportEnded(bool succeeded);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void findControls();
    void connectEvents();

    // The handlers, each bound to its control's event.
    void loadAtStart();
    void stopAndSave();
    void togglePort();
    void forceReport();
    void periodEdited();
    void addressEdited();
    void openMakerSite();

    // What the engine tells, shown in the controls.
    void showSettings(bool withAddress);
    void showPortState(Engine::PortState state);
    // A reading: shown at once when the boxes last changed a screen frame
    // ago or more, else at the next frame, the latest reading then.
    void showInputs(quint8 value);
    void showLatestInputs();
    // A screen frame, in milliseconds: the boxes change at most this often.
    int frameMs() const;
    void showCount(qint32 count, qint32 maximum);
    // The reply in the reply box (its start, for a long one), the addresses,
    // and under it how many reports wait, when some do.
    void showReply(const ReportEnd &reply);
    void showReportFailure(const QString &message);
    // A kept report failed or was refused: no box, the reply box says so.
    void showReportKeptOrRefused(const QString &message);
    void localAddressFound(const QString &address);
    // The settings as the controls show them.
    Settings shownSettings() const;
    // One setting edited in a control: the engine applies the whole.
    template<typename Edit> void editSettings(Edit edit)
    {
        Settings s = m_engine.settings();
        edit(s);
        m_engine.applySettings(s);
    }
    void saveSettings();

    QString m_settingsPath;
    Engine m_engine;

    // Set when the load stopped before the address: the next save then leaves
    // the stored address alone instead of writing the empty box over it.
    bool m_addressNotLoaded = false;
    // The byte the input and value boxes show, once a cycle has shown one.
    std::optional<quint8> m_shownValue;
    // The last byte read, and the frame that shows it when it came too soon
    // after the boxes last changed (since m_lastShown).
    quint8 m_readValue = 0;
    QTimer m_frame;
    QElapsedTimer m_lastShown;
    // This machine's address by its name, as last looked up.
    QString m_localAddress;

    // The controls the handlers read or write; the window's layout table
    // makes them, with the labels, and names each by its objectName.
    QComboBox *m_portSelector = nullptr;
    QPushButton *m_portButton = nullptr;
    LinkLabel *m_makerLink = nullptr;
    std::array<QLineEdit *, 8> m_inputBoxes{}; // D0 first
    QLineEdit *m_decimalBox = nullptr;
    QLineEdit *m_hexBox = nullptr;
    QLineEdit *m_binaryBox = nullptr;
    QLineEdit *m_percentBox = nullptr;
    QLineEdit *m_loginBox = nullptr;
    QLineEdit *m_passwordBox = nullptr;
    QPlainTextEdit *m_addressBox = nullptr;
    QLineEdit *m_localAddressBox = nullptr;
    QLineEdit *m_remoteAddressBox = nullptr;
    QCheckBox *m_periodicCheck = nullptr;
    SpinBox *m_periodBox = nullptr;
    QPushButton *m_forceButton = nullptr;
    QPlainTextEdit *m_replyBox = nullptr;
    Gauge *m_gauge = nullptr;
};
