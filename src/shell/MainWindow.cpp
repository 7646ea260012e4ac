#include "MainWindow.h"

#include "Appearance.h"
#include "Gauge.h"
#include "LinkLabel.h"
#include "Messages.h"
#include "SpinBox.h"
#include "ValueTexts.h"
#include "WindowLayout.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QUrl>
#include <QtMath>

#include <cstdio>

namespace {

const QColor Silver(192, 192, 192);
const QColor Red(255, 0, 0);

// Setting a box to what it already shows must not repaint it: an unchanged
// display costs nothing, however fast the cycles run.
void setColour(QLineEdit *box, const QColor &colour)
{
    if (box->palette().color(QPalette::Base) == colour)
        return;
    QPalette p = box->palette();
    p.setColor(QPalette::Base, colour);
    box->setPalette(p);
}

void setText(QLineEdit *box, const QString &text)
{
    if (box->text() != text)
        box->setText(text);
}

} // namespace

namespace {

Engine::Options windowOptions(int cadence)
{
    Engine::Options options;
    options.cadence = cadence;
    return options;
}

} // namespace

MainWindow::MainWindow(const QString &settingsPath, int cadence, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint)
    , m_settingsPath(settingsPath)
    , m_engine(windowOptions(cadence))
{
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QStringLiteral("Tessivo"));
    setFont(windowFont());
    setAutoFillBackground(true);
    // Outer size 247 by 324 less the frame: a 4-pixel sizing border each side
    // and a 19-pixel title bar.
    resize(239, 297);
    move(361, 214);
    buildControls(this);
    findControls();
    m_frame.setSingleShot(true);
    m_frame.setTimerType(Qt::PreciseTimer);
    connect(&m_frame, &QTimer::timeout, this, &MainWindow::showLatestInputs);
    showPortState(Engine::PortState::Closed);
    connectEvents();
    runHandler([this] { loadAtStart(); });
}

// The engine, a member, goes before the controls (children): its
// acquisition stops and its line is released before any box goes away.
MainWindow::~MainWindow() = default;

void MainWindow::findControls()
{
    const auto control = [this]<typename T>(T *&member, const char *name) {
        member = findChild<T *>(QString::fromLatin1(name));
        Q_ASSERT(member);
    };
    control(m_portSelector, "portSelector");
    control(m_portButton, "portButton");
    control(m_makerLink, "makerLink");
    for (size_t input = 0; input < m_inputBoxes.size(); ++input)
        control(m_inputBoxes[input],
                QStringLiteral("input%1Box").arg(input).toLatin1().constData());
    control(m_decimalBox, "decimalBox");
    control(m_hexBox, "hexBox");
    control(m_binaryBox, "binaryBox");
    control(m_percentBox, "percentBox");
    control(m_loginBox, "loginBox");
    control(m_passwordBox, "passwordBox");
    control(m_addressBox, "addressBox");
    control(m_localAddressBox, "localAddressBox");
    control(m_remoteAddressBox, "remoteAddressBox");
    control(m_periodicCheck, "periodicCheck");
    control(m_periodBox, "periodBox");
    control(m_forceButton, "forceButton");
    control(m_replyBox, "replyBox");
    control(m_gauge, "gauge");
}

void MainWindow::connectEvents()
{
    const auto handler = [this](void (MainWindow::*method)()) {
        return [this, method] { runHandler([&] { (this->*method)(); }); };
    };
    connect(m_portButton, &QPushButton::clicked, this, handler(&MainWindow::togglePort));
    connect(m_periodBox, &QLineEdit::textChanged, this, handler(&MainWindow::periodEdited));
    connect(m_makerLink, &LinkLabel::clicked, this, handler(&MainWindow::openMakerSite));
    connect(m_forceButton, &QPushButton::clicked, this, handler(&MainWindow::forceReport));
    connect(m_addressBox, &QPlainTextEdit::textChanged, this, handler(&MainWindow::addressEdited));

    // The settings the user edits are the engine's.
    connect(m_portSelector, &QComboBox::editTextChanged, this,
            [this](const QString &t) { editSettings([&](Settings &s) { s.com = t; }); });
    connect(m_loginBox, &QLineEdit::textChanged, this,
            [this](const QString &t) { editSettings([&](Settings &s) { s.login = t; }); });
    connect(m_passwordBox, &QLineEdit::textChanged, this,
            [this](const QString &t) { editSettings([&](Settings &s) { s.pass = t; }); });
    connect(m_periodicCheck, &QCheckBox::toggled, this,
            [this](bool checked) { editSettings([&](Settings &s) { s.sending = checked; }); });

    connect(&m_engine, &Engine::portStateChanged, this, &MainWindow::showPortState);
    connect(&m_engine, &Engine::inputsRead, this, &MainWindow::showInputs);
    connect(&m_engine, &Engine::countChanged, this, &MainWindow::showCount);
    connect(&m_engine, &Engine::error, this, &showError);
    connect(&m_engine, &Engine::missingCredentials, this, [] {
        showMessage(QStringLiteral("Vous devez indiquer un login et un mot de passe!"));
    });
    connect(&m_engine, &Engine::reportEnded, this, [this](const ReportEnd &end) {
        switch (end.kind) {
        case ReportEnd::Kind::Replied:
            showReply(end);
            break;
        case ReportEnd::Kind::Failed:
            showReportFailure(end.message);
            break;
        // With REPRISE=1, no box for a report that fails: it is kept and sent
        // again, and the reply box says so, with how many wait.
        case ReportEnd::Kind::Kept:
        case ReportEnd::Kind::Refused:
            showReportKeptOrRefused(end.message);
            break;
        }
    });
    connect(&m_engine, &Engine::localAddressFound, this, &MainWindow::localAddressFound);

    // A desktop session that ends while the program runs keeps the settings,
    // as a normal close would.
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::commitDataRequest, this, &MainWindow::saveForSession);
}

void MainWindow::loadAtStart()
{
    m_addressNotLoaded = true;
    // REPRISE is read before anything can stop the load: a window left to
    // run unattended keeps its reports even with a bad period; a queue that
    // cannot be opened is said once the boxes show what was read.
    const auto keptReports = qScopeGuard([this] {
        if (m_engine.settings().retry && !m_engine.keepsReports())
            showError(u"Les rapports ne peuvent pas être gardés : " + m_engine.keepError());
    });
    {
        // The keys read before a bad PERIODE are shown all the same; the
        // address, read after it, is not. What a load that stops half-way
        // leaves is what the controls show now.
        const auto show = qScopeGuard([this] { showSettings(!m_addressNotLoaded); });
        if (!m_engine.loadSettings(m_settingsPath, shownSettings()))
            return;
        m_addressNotLoaded = false;
    }
    m_engine.findLocalAddress();
}

Settings MainWindow::shownSettings() const
{
    Settings s = m_engine.settings();
    s.com = m_portSelector->currentText();
    s.login = m_loginBox->text();
    s.pass = m_passwordBox->text();
    s.sending = m_periodicCheck->isChecked();
    s.period = m_periodBox->value();
    s.address = m_addressBox->toPlainText();
    return s;
}

void MainWindow::showSettings(bool withAddress)
{
    const Settings s = m_engine.settings();
    m_portSelector->setEditText(s.com);
    m_loginBox->setText(s.login);
    m_passwordBox->setText(s.pass);
    m_periodicCheck->setChecked(s.sending);
    m_periodBox->setValue(s.period);
    if (withAddress && s.address != m_addressBox->toPlainText())
        m_addressBox->setPlainText(s.address);
}

void MainWindow::stopAndSave()
{
    m_engine.stop();
    saveSettings();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (runHandler([this] { stopAndSave(); }))
        event->accept();
    else
        event->ignore();
}

void MainWindow::saveForSession()
{
    // Also asked for checkpoints and for log-outs that are then cancelled:
    // the settings are saved, and the program goes on as it was.
    runHandler([this] { saveSettings(); });
}

void MainWindow::saveSettings()
{
    SettingsFile::record(m_engine.settings(), m_settingsPath, m_addressNotLoaded);
}

bool MainWindow::stopOnSignal()
{
    m_engine.stop();
    try {
        saveSettings();
        return true;
    } catch (const Error &e) {
        // Nobody may be at the screen to answer a box: the message goes to
        // the terminal or the session's log, and the program ends all the same.
        std::fprintf(stderr, "%s\n", qPrintable(errorBoxText(e.message())));
        return false;
    }
}

void MainWindow::togglePort()
{
    const QString port = m_portSelector->currentText();
    if (m_engine.pressPortSwitch(port) == Engine::PortState::Failed)
        showMessage(u"Impossible d'ouvrir " + port);
}

void MainWindow::forceReport()
{
    m_engine.forceReport();
}

void MainWindow::periodEdited()
{
    if (m_periodBox->value() <= 0)
        m_periodBox->setValue(1); // runs this handler again, nested
    const qint32 period = m_periodBox->value();
    editSettings([period](Settings &s) { s.period = period; });
}

void MainWindow::openMakerSite()
{
    // Without a browser this fails quietly, as intended.
    QDesktopServices::openUrl(QUrl(MakerSite));
}

void MainWindow::addressEdited()
{
    m_addressNotLoaded = false;
    const QString address = m_addressBox->toPlainText();
    editSettings([&address](Settings &s) { s.address = address; });
    m_remoteAddressBox->setText(QStringLiteral("inconnue"));
}

void MainWindow::showPortState(Engine::PortState state)
{
    // The all-off reading a closing makes is shown with the button's caption.
    if (m_frame.isActive()) {
        m_frame.stop();
        showLatestInputs();
    }
    m_portButton->setText(state == Engine::PortState::Closed ? QStringLiteral("Ouvrir")
                                                             : QStringLiteral("Fermer"));
    m_portSelector->setEnabled(state != Engine::PortState::Open);
    m_forceButton->setEnabled(state == Engine::PortState::Open);
}

int MainWindow::frameMs() const
{
    const QScreen *s = screen();
    const qreal hz = s ? s->refreshRate() : 0;
    return hz >= 20 ? qCeil(1000 / hz) : 16;
}

void MainWindow::showInputs(quint8 value)
{
    m_readValue = value;
    if (m_frame.isActive())
        return;
    const qint64 since = m_lastShown.isValid() ? m_lastShown.elapsed() : frameMs();
    if (since >= frameMs())
        showLatestInputs();
    else
        m_frame.start(int(frameMs() - since));
}

void MainWindow::showLatestInputs()
{
    const quint8 value = m_readValue;
    // Most readings hold the byte the boxes already show: nothing to build.
    if (m_shownValue == value)
        return;
    m_shownValue = value;
    m_lastShown.start();
    static const QString OnText = QStringLiteral("ON");
    static const QString OffText = QStringLiteral("OFF");
    for (size_t input = 0; input < m_inputBoxes.size(); ++input) {
        const bool on = (value >> input) & 1;
        setColour(m_inputBoxes[input], on ? Red : Silver);
        setText(m_inputBoxes[input], on ? OnText : OffText);
    }
    const ValueTexts texts = valueTexts(value);
    setText(m_decimalBox, texts.decimal);
    setText(m_binaryBox, texts.binary);
    setText(m_percentBox, texts.percent);
    setText(m_hexBox, texts.hex);
}

void MainWindow::showCount(qint32 count, qint32 maximum)
{
    m_gauge->setMaximum(maximum);
    m_gauge->setValue(count);
}

void MainWindow::showReply(const ReportEnd &reply)
{
    // The local address is this machine's as its name gives it, as at
    // start, not the address the connection went out from; looked up again
    // for the next report, since the network may change.
    m_localAddressBox->setText(m_localAddress);
    m_engine.findLocalAddress();
    m_remoteAddressBox->setText(reply.remoteAddress);
    // Decoded by its charset, else as UTF-8 when it is, else as Windows-1252.
    QString text = reply.text;
    // The box shows two lines; laying out a megabyte in it would freeze the
    // window for a minute. The start of a long reply is shown, and said so.
    if (text.size() > ShownReplyLength) {
        text.truncate(ShownReplyLength);
        text += QStringLiteral("\n[… réponse coupée : %1 octets reçus, les %2 premiers "
                               "caractères sont affichés]")
                    .arg(reply.bytesReceived)
                    .arg(ShownReplyLength);
    }
    if (const qint64 waiting = m_engine.pending(); waiting > 0)
        text += QStringLiteral("\n(%1 rapport(s) en attente)").arg(waiting);
    if (m_replyBox->toPlainText() != text)
        m_replyBox->setPlainText(text);
    Q_EMIT reportEnded(true);
}

void MainWindow::showReportKeptOrRefused(const QString &message)
{
    if (m_replyBox->toPlainText() != message)
        m_replyBox->setPlainText(message);
    Q_EMIT reportEnded(false);
}

void MainWindow::openPortAtStart()
{
    runHandler([this] { togglePort(); });
}

void MainWindow::localAddressFound(const QString &address)
{
    m_localAddress = address;
    // Shown at once when the box is empty (at start, or a first report
    // that ended before the lookup).
    if (m_localAddressBox->text().isEmpty())
        m_localAddressBox->setText(address);
}

void MainWindow::showReportFailure(const QString &message)
{
    showError(message);
    Q_EMIT reportEnded(false);
}
