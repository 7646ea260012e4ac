// The window's acquisition and settings side, driven with real clicks: what
// the switch, the selector, "Forcer" and the live fields show of the port
// switch, the boxes a failed opening raises, the settings shown at creation
// and saved at close.

#include "MessageBoxWatcher.h"
#include "TestMain.h"
#include "TestWindow.h"
#include "UnpluggableDevice.h"

#include <acquisition/SimulatedBoard.h>

#include <QDir>
#include <QSaveFile>
#include <QScopeGuard>
#include <QSet>

#include <array>
#include <optional>

namespace {

// Counts the paint events of the fields it watches.
class PaintCounter final : public QObject
{
public:
    QMap<QObject *, int> repaints;

    bool eventFilter(QObject *object, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++repaints[object];
        return false;
    }

    // Waits until the fields go 100 ms without a paint (30 s at most), then
    // forgets what was counted.
    bool waitForQuiet()
    {
        for (int attempt = 0; attempt < 300; ++attempt) {
            repaints.clear();
            QTest::qWait(100);
            if (repaints.isEmpty())
                return true;
        }
        return false;
    }
};

std::array<QLineEdit *, 8> inputs(const Controls &c)
{
    return {c.input0Box, c.input1Box, c.input2Box, c.input3Box,
            c.input4Box, c.input5Box, c.input6Box, c.input7Box};
}

void waitForCycles(MainWindow *f, quint64 count)
{
    QCOMPARE(f->engine().portState(), Engine::PortState::Open);
    const quint64 origin = f->engine().readingCount();
    QTRY_VERIFY_WITH_TIMEOUT(f->engine().readingCount() >= origin + count, 20000);
}

const QColor kRed(255, 0, 0);
const QColor kSilver(192, 192, 192);

} // namespace

class TstWindowAcquisition final : public QObject
{
    Q_OBJECT

    std::shared_ptr<SimulatedBoard> board = SimulatedBoard::shared();
    // A window over a fresh folder for each test.
    std::optional<TestWindow> t;
    MessageBoxWatcher *boxes = nullptr;

    MainWindow *windowWith(const QByteArray &port)
    {
        t->writeSettings("[COM]\nCOM=" + port +
                         "\nCOM1=simulation\nCOM2=simulation\n"
                         "COM3=/dev/tessivo-absent\n");
        return t->create();
    }

    void checkState(const char *caption, bool selector, bool timer, bool force)
    {
        QCOMPARE(t->c->portButton->text(), QString::fromUtf8(caption));
        QCOMPARE(t->c->portSelector->isEnabled(), selector);
        QCOMPARE(t->window->engine().scheduleRunning(), timer);
        QCOMPARE(t->c->forceButton->isEnabled(), force);
    }

    // The eight fields, ON in red or OFF in silver, and the four value boxes.
    void checkDisplay(quint8 value, const char *dec, const char *bin, const char *percent,
                      const char *hex)
    {
        QCOMPARE(t->c->decimalBox->text(), QLatin1StringView(dec));
        QCOMPARE(t->c->binaryBox->text(), QLatin1StringView(bin));
        QCOMPARE(t->c->percentBox->text(), QLatin1StringView(percent));
        QCOMPARE(t->c->hexBox->text(), QLatin1StringView(hex));
        const auto fields = inputs(*t->c);
        for (int n = 0; n < 8; ++n) {
            const bool active = (value >> n) & 1;
            QCOMPARE(fields[n]->text(), active ? QStringLiteral("ON") : QStringLiteral("OFF"));
            QCOMPARE(fields[n]->palette().color(QPalette::Base), active ? kRed : kSilver);
        }
    }

    void clickPortButton() { QTest::mouseClick(t->c->portButton, Qt::LeftButton); }

private Q_SLOTS:
    void init()
    {
        board->setPlugged(true);
        board->setInputs(0);
        t.emplace();
        boxes = new MessageBoxWatcher(this);
    }
    void cleanup()
    {
        t.reset();
        delete boxes;
    }

    void openThenClose()
    {
        MainWindow *f = windowWith("COM2");
        checkState("Ouvrir", true, false, false);
        QVERIFY(t->c->input0Box->text().isEmpty());

        board->setInputs(0x5A);
        clickPortButton();
        checkState("Fermer", false, true, true);
        QVERIFY(board->rts() && board->dtr());

        QTRY_COMPARE(t->c->decimalBox->text(), QStringLiteral("90"));
        checkDisplay(0x5A, "90", "01011010", "35", "5A");

        board->setInputs(0xFF);
        QTRY_COMPARE(t->c->decimalBox->text(), QStringLiteral("255"));
        checkDisplay(0xFF, "255", "11111111", "100", "FF");

        clickPortButton();
        checkState("Ouvrir", true, false, false);
        QVERIFY(!board->isInUse() && !board->rts() && !board->dtr());
        // The released line reads all off, once; the cycles then stop.
        checkDisplay(0, "0", "00000000", "0", "00");
        const quint64 readings = f->engine().readingCount();
        QTest::qWait(100);
        QCOMPARE(f->engine().readingCount(), readings);

        // Opening again makes the display live again.
        clickPortButton();
        QTRY_COMPARE(t->c->decimalBox->text(), QStringLiteral("255"));
        QVERIFY(boxes->seen().isEmpty());
    }

    void selector_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("error"); // standard error box, else plain message
        QTest::newRow("absent") << "COM3"
                                << "Impossible d'ouvrir COM3" << false;
        QTest::newRow("COM0") << "COM0"
                              << "Impossible d'ouvrir COM0" << false;
        QTest::newRow("COM9 sans port") << "COM9"
                                        << "Impossible d'ouvrir COM9" << false;
        QTest::newRow("COM") << "COM"
                             << "'' n'est pas une valeur entière correcte." << true;
        QTest::newRow("COMX") << "COMX"
                              << "'X' n'est pas une valeur entière correcte." << true;
        QTest::newRow("vide") << ""
                              << "'' n'est pas une valeur entière correcte." << true;
        QTest::newRow("un caractere") << "C"
                                      << "'' n'est pas une valeur entière correcte." << true;
        QTest::newRow("non ascii") << "COMé"
                                   << "'é' n'est pas une valeur entière correcte." << true;
        QTest::newRow("300 caracteres") << QStringLiteral("COM") + QString(297, u'a')
                                        << "'a' n'est pas une valeur entière correcte." << true;
    }
    void selector()
    {
        QFETCH(QString, text);
        QFETCH(QString, message);
        QFETCH(bool, error);
        windowWith("COM2");
        t->c->portSelector->setEditText(text);

        clickPortButton();
        QTRY_COMPARE(boxes->seen().size(), 1);
        const MessageBoxWatcher::Box b = boxes->seen().first();
        QCOMPARE(b.text, message);
        QCOMPARE(b.title, QStringLiteral("Tessivo"));
        QCOMPARE(b.icon, error ? QMessageBox::Critical : QMessageBox::NoIcon);
        // Failed: the next press closes, without a message.
        checkState("Fermer", true, false, false);
        QVERIFY(t->c->input0Box->text().isEmpty()); // the display is left as it was

        clickPortButton();
        checkState("Ouvrir", true, false, false);
        QCOMPARE(boxes->seen().size(), 1);
    }

    void onlyTheFourthCharacterCounts()
    {
        windowWith("COM10"); // COM1 is the simulated board
        board->setInputs(3);
        clickPortButton();
        checkState("Fermer", false, true, true);
        QTRY_COMPARE(t->c->decimalBox->text(), QStringLiteral("3"));
    }

    void unchangedDisplayRepaintsNothing()
    {
        MainWindow *f = windowWith("COM2");
        clickPortButton();
        QTRY_COMPARE(t->c->decimalBox->text(), QStringLiteral("0"));
        waitForCycles(f, 5);

        PaintCounter counter;
        QList<QLineEdit *> fields;
        for (QLineEdit *e : inputs(*t->c))
            fields << e;
        fields << t->c->decimalBox << t->c->binaryBox << t->c->percentBox << t->c->hexBox;
        for (QLineEdit *e : fields)
            e->installEventFilter(&counter);
        // The first paints of the new texts go by, however slow the machine.
        QVERIFY(counter.waitForQuiet());

        waitForCycles(f, 500);
        QTest::qWait(50);
        QVERIFY2(counter.repaints.isEmpty(), "an unchanged field was painted");

        // One input changes: its field and the value fields that change, nothing else.
        board->setInputs(1);
        QTRY_COMPARE(t->c->decimalBox->text(), QStringLiteral("1"));
        waitForCycles(f, 50);
        QTRY_VERIFY(counter.repaints.value(t->c->input0Box) > 0);
        const QSet<QObject *> allowed{t->c->input0Box, t->c->decimalBox, t->c->binaryBox,
                                      t->c->hexBox};
        for (auto it = counter.repaints.cbegin(); it != counter.repaints.cend(); ++it)
            QVERIFY2(allowed.contains(it.key()), qPrintable(it.key()->objectName()));
    }

    // The window reads at its cadence on the line's thread and repaints at
    // the screen's pace, yet every reading reaches the sinks: 500 pulses on
    // D3, each one reading long (far shorter than a frame), are all counted;
    // after "Fermer" every reading the thread made was published, and one
    // more, the released line's. A value that holds is shown.
    void everyReadingReachesTheSinks()
    {
        const QByteArray stateHomeBefore = qgetenv("XDG_STATE_HOME");
        const auto restore = qScopeGuard([&] { qputenv("XDG_STATE_HOME", stateHomeBefore); });
        qputenv("XDG_STATE_HOME", t->folder.filePath(QStringLiteral("etat")).toUtf8());
        const QString script = t->folder.filePath(QStringLiteral("entrees"));
        const auto write = [&](const QByteArray &text) {
            QSaveFile f(script);
            return f.open(QIODevice::WriteOnly) && f.write(text) == text.size() && f.commit();
        };
        QVERIFY(write("0"));
        t->writeSettings("[COM]\nCOM=COM3\nCOM3=script:" + script.toUtf8() +
                         "\n[COMPTEURS]\nD3=impulsions\n");
        MainWindow *f = t->create();
        QVERIFY(f->engine().counterError().isEmpty());
        clickPortButton();
        QTRY_COMPARE(t->c->decimalBox->text(), QStringLiteral("0"));

        QVERIFY(write("alterne 0 8 1000"));
        // The count is 500 from the 999th change on, the input still ON: the
        // file written before the 1000th is read would end the train there,
        // and the rise to "8" would not be a rise. Off again, it has ended.
        QTRY_VERIFY_WITH_TIMEOUT(f->engine().counterValues() == QList<qint64>{500} &&
                                     f->engine().value() == std::optional<quint8>(0),
                                 20000);
        QVERIFY(write("8"));
        QTRY_COMPARE(t->c->decimalBox->text(), QStringLiteral("8"));
        checkDisplay(8, "8", "00001000", "3", "08");

        clickPortButton();
        checkDisplay(0, "0", "00000000", "0", "00");
        QCOMPARE(f->engine().counterValues(), QList<qint64>{501});
        QVERIFY(f->engine().cyclesRun() > 1000);
        QCOMPARE(f->engine().readingCount(), f->engine().cyclesRun() + 1);
        QVERIFY(boxes->seen().isEmpty());
    }

    // A device that goes away while the port is open: the fields read "OFF",
    // the switch still closes, and opening again fails with the usual message
    // until the device is back.
    void unplugging_data() { UnpluggableDevice::lines(); }
    void unplugging()
    {
        QFETCH(bool, pty);
        UnpluggableDevice device(pty);
        QVERIFY(device.valid());
        t->writeSettings("[COM]\nCOM=COM4\nCOM4=" + device.device().toUtf8() + "\n");
        MainWindow *f = t->create();
        board->setInputs(0xFF);
        clickPortButton();
        checkState("Fermer", false, true, true);
        QTRY_COMPARE(t->c->decimalBox->text(), pty ? QStringLiteral("0") : QStringLiteral("255"));

        device.unplug();
        waitForCycles(f, 3);
        QTRY_COMPARE(t->c->decimalBox->text(), QStringLiteral("0"));
        checkDisplay(0, "0", "00000000", "0", "00");
        checkState("Fermer", false, true, true);
        QVERIFY(boxes->seen().isEmpty());

        clickPortButton();
        checkState("Ouvrir", true, false, false);
        clickPortButton();
        QTRY_COMPARE(boxes->texts(), QStringList{QStringLiteral("Impossible d'ouvrir COM4")});
        checkState("Fermer", true, false, false);
        clickPortButton();
        checkState("Ouvrir", true, false, false);

        if (!pty) {
            // Plugged back, the board opens and the display is live again.
            board->setPlugged(true);
            clickPortButton();
            checkState("Fermer", false, true, true);
            QTRY_COMPARE(t->c->decimalBox->text(), QStringLiteral("255"));
        }
        QCOMPARE(boxes->seen().size(), 1);
    }

    void closingTheWindowReleasesTheLine()
    {
        MainWindow *f = windowWith("COM2");
        clickPortButton();
        QVERIFY(board->isInUse());
        QVERIFY(f->close());
        QVERIFY(!f->engine().scheduleRunning());
        QVERIFY(!board->isInUse() && !board->rts() && !board->dtr());
        // Destroying the window stops the acquisition before the fields go.
        t->close();
        QTest::qWait(20);
    }

    // What a file's settings show in the controls at creation, and what the
    // rest of start-up does with them. The file's rules themselves are
    // tst_settings' table; these rows are the ones the controls treat apart.
    void loading_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("com");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("pass");
        QTest::addColumn<bool>("sending");
        QTest::addColumn<QString>("period");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("error");

        const QString fallback = Settings::DefaultAddress;
        QTest::newRow("pas de fichier") << QByteArray() << "COM2"
                                        << "pavure"
                                        << "pavure" << true << "60" << fallback << "";
        QTest::newRow("complet") << QByteArray("[COM]\nCOM=COM5\n[HTTP]\nLOGIN=jean\nPASS=secret\n"
                                               "ENVOI=1\nPERIODE=120\nADRESSE=http://h/p.php\n")
                                 << "COM5"
                                 << "jean"
                                 << "secret" << true << "120"
                                 << "http://h/p.php"
                                 << "";
        QTest::newRow("valeurs vides") << QByteArray("[COM]\nCOM=\n[HTTP]\nLOGIN=\nPASS=\nENVOI=\n"
                                                     "ADRESSE=\n")
                                       << ""
                                       << ""
                                       << "" << false << "60"
                                       << ""
                                       << "";
        QTest::newRow("ENVOI 0") << QByteArray("[HTTP]\nENVOI=0\n") << "COM2"
                                 << "pavure"
                                 << "pavure" << false << "60" << fallback << "";
        QTest::newRow("PERIODE 0") << QByteArray("[HTTP]\nPERIODE=0\n") << "COM2"
                                   << "pavure"
                                   << "pavure" << true << "1" << fallback << "";
        QTest::newRow("PERIODE 100000001") << QByteArray("[HTTP]\nPERIODE=100000001\n") << "COM2"
                                           << "pavure"
                                           << "pavure" << true << "100000000" << fallback << "";
        // The keys before PERIODE are shown, the address box stays empty.
        const auto badPeriod =
            [&](const char *name, const QByteArray &value) {
                QTest::newRow(name)
                    << QByteArray("[COM]\nCOM=COM4\n[HTTP]\nLOGIN=jean\nENVOI=0\nPERIODE=" + value +
                                  "\nADRESSE=http://h/p.php\n")
                    << "COM4"
                    << "jean"
                    << "pavure" << false << "60"
                    << ""
                    << u"'" + QString::fromUtf8(value) +
                           u"' n'est pas une valeur entière correcte.";
            };
        badPeriod("PERIODE abc", "abc");
        badPeriod("PERIODE vide", "");
        QTest::newRow("Windows-1252")
            << QByteArray("[HTTP]\nLOGIN=Andr\xe9\nPASS=\x80uro\n") << "COM2"
            << "André"
            << "€uro" << true << "60" << fallback << "";
        QTest::newRow("3000 caracteres")
            << QByteArray("[HTTP]\nADRESSE=" + QByteArray(3000, 'a') + "\n") << "COM2"
            << "pavure"
            << "pavure" << true << "60" << QString(2047, u'a') << "";
        // Typing stops at 20 characters; a longer loaded login is kept whole.
        QTest::newRow("login de 25")
            << QByteArray("[HTTP]\nLOGIN=" + QByteArray(25, 'l') + "\n") << "COM2"
            << QString(25, u'l') << "pavure" << true << "60" << fallback << "";
    }
    void loading()
    {
        QFETCH(QByteArray, file);
        if (!file.isNull())
            t->writeSettings(file);
        t->create(false);
        const Controls &c = *t->c;

        QTEST(c.portSelector->currentText(), "com");
        QTEST(c.loginBox->text(), "login");
        QTEST(c.passwordBox->text(), "pass");
        QTEST(c.periodicCheck->isChecked(), "sending");
        QTEST(c.periodBox->text(), "period");
        QTEST(c.addressBox->toPlainText(), "address");
        QFETCH(QString, error);
        QCOMPARE(boxes->texts(), error.isEmpty() ? QStringList() : QStringList{error});
        if (!error.isEmpty())
            QCOMPARE(boxes->seen().first().icon, QMessageBox::Critical);

        if (error.isEmpty()) {
            QCOMPARE(c.gauge->maximum(), c.periodBox->value());
            QCOMPARE(c.remoteAddressBox->text(), c.addressBox->toPlainText().isEmpty()
                                                     ? QString()
                                                     : QStringLiteral("inconnue"));
            QTRY_VERIFY(!c.localAddressBox->text().isEmpty());
        } else {
            // The rest of start-up is skipped: the bar keeps its own maximum.
            QCOMPARE(c.gauge->maximum(), 100);
            QCOMPARE(c.remoteAddressBox->text(), QString());
            QTest::qWait(100);
            QCOMPARE(c.localAddressBox->text(), QString());
        }
    }

    // The port devices reach the port switch, even from a file whose load
    // stops at a bad PERIODE; the save keeps their lines as they are.
    void portDevices()
    {
        t->writeSettings("[COM]\nCOM2=/dev/ttyUSB0\ncom5=Simulation\nCOM9=\n");
        t->create(false);
        const Engine &engine = t->window->engine();
        QCOMPARE(engine.device(2), QStringLiteral("/dev/ttyUSB0"));
        QCOMPARE(engine.device(5), QStringLiteral("Simulation"));
        QCOMPARE(engine.device(9), QStringLiteral("/dev/ttyS8"));
        QVERIFY(t->window->close());
        QVERIFY(t->readSettings().contains("COM2=/dev/ttyUSB0\ncom5=Simulation\nCOM9=\n"));
        t->close();

        t->writeSettings("[COM]\nCOM=COM6\nCOM6=simulation\n[HTTP]\nPERIODE=abc\n");
        t->create();
        QCOMPARE(boxes->texts().size(), 1);
        board->setInputs(7);
        clickPortButton();
        checkState("Fermer", false, true, true);
        QTRY_COMPARE(t->c->decimalBox->text(), QStringLiteral("7"));
        QCOMPARE(boxes->texts().size(), 1);
    }

    // A first save, from the controls as they are: a period that is no
    // number is saved as 1.
    void firstSave()
    {
        MainWindow *f = t->create(false);
        t->c->periodBox->setText(QStringLiteral("abc"));
        QVERIFY(f->close());
        QCOMPARE(
            t->readSettings(),
            "[COM]\nCOM=COM2\n[HTTP]\nLOGIN=pavure\nPASS=pavure\nENVOI=1\nPERIODE=1\nADRESSE=" +
                Settings::DefaultAddress.toUtf8() + "\n");
    }

    // What the user changed in the controls is saved at close, and nothing else moves.
    void savingKeepsTheRest()
    {
        t->writeSettings("; mes reglages\r\n[Autre]\r\nX=1\r\n\r\n[http]\r\nlogin=jean\r\n"
                         "Inconnue = garde\r\n\r\n[COM]\r\nCOM=COM3\r\n");
        MainWindow *f = t->create(false);
        t->c->passwordBox->setText(QStringLiteral("nouveau"));
        t->c->periodicCheck->setChecked(false);
        t->c->addressBox->setPlainText(QStringLiteral("http://serveur/\nrapport.php"));
        QVERIFY(f->close());
        QCOMPARE(t->readSettings(),
                 QByteArray("; mes reglages\r\n[Autre]\r\nX=1\r\n\r\n[http]\r\nLOGIN=jean\r\n"
                            "Inconnue = garde\r\nPASS=nouveau\r\nENVOI=0\r\nPERIODE=60\r\n"
                            "ADRESSE=http://serveur/rapport.php\r\n\r\n[COM]\r\nCOM=COM3\r\n"));
    }

    void badPeriodKeepsTheAddress()
    {
        t->writeSettings("[HTTP]\nPERIODE=abc\nADRESSE=http://garde/moi.php\n");
        MainWindow *f = t->create(false);
        QCOMPARE(t->c->addressBox->toPlainText(), QString());
        QVERIFY(f->close());
        QVERIFY(t->readSettings().contains("ADRESSE=http://garde/moi.php\n"));
        QVERIFY(t->readSettings().contains("PERIODE=60\n"));

        // Once the user types an address, that one is saved.
        t->close();
        t->writeSettings("[HTTP]\nPERIODE=abc\nADRESSE=http://garde/moi.php\n");
        f = t->create(false);
        t->c->addressBox->setPlainText(QStringLiteral("http://nouvelle/a.php"));
        QVERIFY(f->close());
        QVERIFY(t->readSettings().contains("ADRESSE=http://nouvelle/a.php\n"));
    }

    void cannotSave()
    {
        const QString path = t->path();
        // A folder where the file should be: no write can replace it.
        QVERIFY(QDir().mkpath(path));
        MainWindow *f = t->create();
        const QString expected =
            u"Impossible d'écrire dans " + QDir::toNativeSeparators(path) + u'.';
        QVERIFY(!f->close());
        QCOMPARE(boxes->texts(), QStringList{expected});
        QCOMPARE(boxes->seen().first().icon, QMessageBox::Critical);
        QVERIFY(f->isVisible());
        // Every further close tries again.
        QVERIFY(!f->close());
        QCOMPARE(boxes->texts().size(), 2);
        QVERIFY(QDir().rmdir(path));
        QVERIFY(f->close());
        QVERIFY(QFile::exists(path));
    }
};

TESSIVO_TEST_MAIN(TstWindowAcquisition)
#include "tst_window_acquisition.moc"
