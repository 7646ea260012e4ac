// The window as a person sees it, on a real X server (Xvfb): every control's
// place, size and text read back from the widgets, captions that fit, the
// colours of the palette, the tooltips and the tab order; then a screenshot
// taken by another program (ImageMagick's import) whose pixels must show the
// red and silver boxes, the grey bar, the blue link and the window's edges
// where the layout puts them. CTest runs it once as is and once at twice the
// scale (QT_SCALE_FACTOR=2, a 192-dpi screen).

#include "MessageBoxWatcher.h"
#include "TestMain.h"
#include "TestWindow.h"

#include <acquisition/SimulatedBoard.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QtMath>

namespace {

// Exact colours that both palette reads and screenshot pixels must match unit for unit, so any
// blending or antialiasing at a sampled point fails the check.
const QColor kRed(255, 0, 0);
const QColor kSilver(192, 192, 192);
const QColor kGrey(128, 128, 128);

// One row of the expected layout: a widget, the rectangle its geometry must equal, and the text
// textOf must return. A null text skips the text check, since disposition tests isNull rather than
// isEmpty.
struct Control
{
    const char *name;
    QWidget *widget;
    QRect place; // in the parent's client area, at 96 dpi
    QString text;
};

// Built afresh on each call from the pointers in f, so f must already be set by initTestCase. The
// texts assume inputs 0xA5, binary 10100101: D7 to D0 read ON OFF ON OFF OFF ON OFF ON, 165 in
// decimal, A5 in hex.
QList<Control> controls(const Controls *f)
{
    // Entries written with {} leave the text unchecked: the group, the address box, the local
    // address box, the reply box and the gauge.
    return {
        {"inputsGroup", f->inputsGroup, {3, -2, 233, 108}, {}},
        {"portSelector", f->portSelector, {7, 16, 54, 21}, QStringLiteral("COM1")},
        {"portButton", f->portButton, {64, 16, 63, 22}, QStringLiteral("Fermer")},
        {"makerLink", f->makerLink, {148, 20, 75, 13}, QStringLiteral("Corvane")},
        {"input7Label", f->input7Label, {14, 40, 13, 14}, QStringLiteral("D7")},
        {"input6Label", f->input6Label, {41, 40, 13, 14}, QStringLiteral("D6")},
        {"input5Label", f->input5Label, {68, 40, 13, 14}, QStringLiteral("D5")},
        {"input4Label", f->input4Label, {95, 40, 13, 14}, QStringLiteral("D4")},
        {"input3Label", f->input3Label, {122, 40, 13, 14}, QStringLiteral("D3")},
        {"input2Label", f->input2Label, {149, 40, 13, 14}, QStringLiteral("D2")},
        {"input1Label", f->input1Label, {176, 40, 13, 14}, QStringLiteral("D1")},
        {"input0Label", f->input0Label, {203, 40, 13, 14}, QStringLiteral("D0")},
        {"input7Box", f->input7Box, {8, 53, 25, 22}, QStringLiteral("ON")},
        {"input6Box", f->input6Box, {35, 53, 25, 22}, QStringLiteral("OFF")},
        {"input5Box", f->input5Box, {62, 53, 25, 22}, QStringLiteral("ON")},
        {"input4Box", f->input4Box, {89, 53, 25, 22}, QStringLiteral("OFF")},
        {"input3Box", f->input3Box, {116, 53, 25, 22}, QStringLiteral("OFF")},
        {"input2Box", f->input2Box, {143, 53, 25, 22}, QStringLiteral("ON")},
        {"input1Box", f->input1Box, {170, 53, 25, 22}, QStringLiteral("OFF")},
        {"input0Box", f->input0Box, {197, 53, 25, 22}, QStringLiteral("ON")},
        {"decimalLabel", f->decimalLabel, {6, 85, 24, 13}, QStringLiteral("dec :")},
        {"decimalBox", f->decimalBox, {31, 82, 25, 22}, QStringLiteral("165")},
        {"hexLabel", f->hexLabel, {60, 86, 23, 13}, QStringLiteral("hex :")},
        {"hexBox", f->hexBox, {85, 82, 20, 22}, QStringLiteral("A5")},
        {"binaryLabel", f->binaryLabel, {110, 85, 20, 13}, QStringLiteral("bin :")},
        {"binaryBox", f->binaryBox, {132, 82, 54, 22}, QStringLiteral("10100101")},
        {"percentBox", f->percentBox, {192, 82, 24, 22}, QStringLiteral("64")},
        {"percentLabel", f->percentLabel, {218, 86, 8, 13}, QStringLiteral("%")},
        {"loginLabel", f->loginLabel, {5, 114, 32, 13}, QStringLiteral("Login :")},
        {"loginBox", f->loginBox, {50, 111, 72, 21}, QStringLiteral("pavure")},
        {"passwordLabel", f->passwordLabel, {129, 114, 29, 13}, QStringLiteral("Pass :")},
        {"passwordBox", f->passwordBox, {164, 111, 72, 21}, QStringLiteral("pavure")},
        {"addressLabel", f->addressLabel, {5, 136, 44, 13}, QStringLiteral("Adresse :")},
        {"addressBox", f->addressBox, {50, 136, 187, 32}, {}},
        {"localAddressLabel",
         f->localAddressLabel,
         {4, 176, 88, 13},
         QStringLiteral("Adresse IP locale :")},
        {"localAddressBox", f->localAddressBox, {146, 172, 90, 22}, {}},
        {"remoteAddressLabel",
         f->remoteAddressLabel,
         {4, 196, 129, 13},
         QStringLiteral("Adresse IP serveur distant :")},
        {"remoteAddressBox", f->remoteAddressBox, {146, 192, 90, 22}, QStringLiteral("inconnue")},
        {"periodicCheck",
         f->periodicCheck,
         {5, 219, 130, 17},
         QStringLiteral("Périodicité des envois :")},
        {"periodBox", f->periodBox, {145, 217, 53, 22}, QStringLiteral("60")},
        {"forceButton", f->forceButton, {199, 218, 37, 22}, QStringLiteral("Forcer")},
        {"replyBox", f->replyBox, {1, 244, 237, 34}, {}},
        {"gauge", f->gauge, {1, 280, 237, 8}, {}},
    };
}

// Tries each widget class in turn; push buttons and check boxes both fall into the QAbstractButton
// case. Any other widget, such as a progress bar or a plain-text edit, yields a null string, so
// wholeTexts leaves it out.
QString textOf(QWidget *w)
{
    if (auto *l = qobject_cast<QLabel *>(w))
        return l->text();
    if (auto *b = qobject_cast<QAbstractButton *>(w))
        return b->text();
    if (auto *e = qobject_cast<QLineEdit *>(w))
        return e->text();
    if (auto *c = qobject_cast<QComboBox *>(w))
        return c->currentText();
    return {};
}

// The width a caption has to be drawn in, from the style the window uses;
// -1 for a control without a caption.
qreal captionWidth(QWidget *w)
{
    // A label's caption may use its whole contents rectangle, that is its width less its frame and
    // contents margins.
    if (auto *l = qobject_cast<QLabel *>(w))
        return l->contentsRect().width();
    // Example: a button 63 wide whose style reports a frame of 2 leaves 59 pixels for "Fermer".
    if (auto *b = qobject_cast<QPushButton *>(w)) {
        QStyleOptionButton opt;
        opt.initFrom(b);
        opt.text = b->text();
        // The caption may use the button's face up to its frame.
        const int frame = b->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, b);
        return b->width() - 2 * frame;
    }
    // SE_CheckBoxContents is the area beside the indicator where the caption is drawn, so the
    // indicator's width is already taken off.
    if (auto *c = qobject_cast<QCheckBox *>(w)) {
        QStyleOptionButton opt;
        opt.initFrom(c);
        opt.text = c->text();
        return c->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, c).width();
    }
    // The edit field excludes the drop-down arrow, so "COM8" must fit to the left of it. Setting
    // editable lets the style compute the field for the combo's actual kind.
    if (auto *c = qobject_cast<QComboBox *>(w)) {
        QStyleOptionComboBox opt;
        opt.initFrom(c);
        opt.editable = c->isEditable();
        return c->style()
            ->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, c)
            .width();
    }
    // lineWidth lets the style take the frame off the contents rectangle; the edit's own text
    // margins are then subtracted too. Example: contents 21 wide with zero margins leave 17
    // pixels.
    if (auto *e = qobject_cast<QLineEdit *>(w)) {
        QStyleOptionFrame opt;
        opt.initFrom(e);
        opt.lineWidth = e->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, e);
        const QRect content = e->style()->subElementRect(QStyle::SE_LineEditContents, &opt, e);
        const QMargins margins = e->textMargins();
        // QLineEdit keeps two pixels on each side of its text.
        return content.width() - margins.left() - margins.right() - 2 * 2;
    }
    // With -1, any text set on such a control fails wholeTexts, because no advance, not even that
    // of an empty string, is at most -0.5.
    return -1;
}

// The screen pixel that holds a point.
QColor pixel(const QImage &image, QPointF p)
{
    // Flooring picks the pixel whose square contains the point. At scale 2 a logical 238.5 becomes
    // 477.0, which is pixel 477.
    return image.pixelColor(qFloor(p.x()), qFloor(p.y()));
}

} // namespace

// QtTest runs the private slots in declaration order against the one window made in initTestCase.
// Later slots rely on the state that earlier ones leave: the open port, the value 165 and the
// gauge at 50.
class TstWindow final : public QObject
{
    Q_OBJECT

    TestWindow t;
    // Set by t.create() in initTestCase; stays null if that slot skips.
    MainWindow *window = nullptr;
    const Controls *f = nullptr; // the window's controls, by their names
    MessageBoxWatcher boxes;

private Q_SLOTS:
    // Settings and board inputs are set before the window is created, so the window starts with
    // COM1 mapped to the simulation and 0xA5 on the inputs.
    void initTestCase()
    {
        if (QGuiApplication::platformName() != u"xcb")
            QSKIP("needs an X server: run under xvfb-run with QT_QPA_PLATFORM=xcb");
        t.writeSettings("[COM]\nCOM=COM1\nCOM1=simulation\n");
        SimulatedBoard::shared()->setInputs(0xA5);
        window = t.create();
        QVERIFY(window);
        f = t.c.get();
        // Opening the port gives the button its "Fermer" caption that the layout table expects.
        QTest::mouseClick(f->portButton, Qt::LeftButton);
        // QTRY_COMPARE keeps processing events until the value read from the board shows, or its
        // timeout expires.
        QTRY_COMPARE(f->decimalBox->text(), QStringLiteral("165"));
        // Fixes the remote address caption that the table and the width check expect, whatever the
        // window put there.
        f->remoteAddressBox->setText(QStringLiteral("inconnue"));
        // Half of 100, so the screenshot finds the bar's fill ending at mid-width.
        f->gauge->setMaximum(100);
        f->gauge->setValue(50);
    }

    // Geometry is read in logical pixels, so under QT_SCALE_FACTOR=2 the same 96-dpi numbers must
    // hold. geometry() excludes the window frame.
    void disposition()
    {
        QCOMPARE(window->windowTitle(), QStringLiteral("Tessivo"));
        QCOMPARE(window->geometry(), QRect(361, 214, 239, 297));
        QVERIFY(!(window->windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(window->windowFlags() & Qt::WindowMinimizeButtonHint);
        QVERIFY(!window->windowIcon().isNull());
        for (const Control &c : controls(f)) {
            QVERIFY2(c.widget->isVisible(), c.name);
            // A label may grow to the right to fit its caption, by a few pixels.
            QRect place = c.widget->geometry();
            // Example: a label expected 13 wide is accepted at 14 to 16 and compared as 13. At 17,
            // or at any width under 13, it fails.
            if (qobject_cast<QLabel *>(c.widget) && place.width() > c.place.width() &&
                place.width() <= c.place.width() + 3)
                place.setWidth(c.place.width());
            // The message shows the real geometry, not the clamped width.
            QVERIFY2(place == c.place, qPrintable(QStringLiteral("%1 at %2,%3 %4x%5")
                                                      .arg(QLatin1StringView(c.name))
                                                      .arg(c.widget->x())
                                                      .arg(c.widget->y())
                                                      .arg(c.widget->width())
                                                      .arg(c.widget->height())));
            // Null means unchecked; an empty expected text would still require an empty caption.
            if (!c.text.isNull())
                QVERIFY2(textOf(c.widget) == c.text,
                         qPrintable(QLatin1StringView(c.name) + u": " + textOf(c.widget)));
        }
    }

    // Every caption, and every value a box can hold, fits in its control.
    void wholeTexts()
    {
        // A box can appear twice: once with its current text and once with the widest value it may
        // hold.
        QList<QPair<QWidget *, QString>> toCheck;
        for (const Control &c : controls(f)) {
            // Controls with empty text are skipped, so captionWidth's -1 is never reached for
            // them.
            if (!textOf(c.widget).isEmpty())
                toCheck << qMakePair(c.widget, textOf(c.widget));
        }
        // The widest texts the program writes into its boxes.
        for (QLineEdit *e : {f->input0Box, f->input1Box, f->input2Box, f->input3Box, f->input4Box,
                             f->input5Box, f->input6Box, f->input7Box})
            toCheck << qMakePair<QWidget *, QString>(e, QStringLiteral("OFF"));
        // One byte's limits in each base, a full percentage, the longest dotted IPv4 address, and
        // the port name COM8.
        toCheck << qMakePair<QWidget *, QString>(f->decimalBox, QStringLiteral("255"))
                << qMakePair<QWidget *, QString>(f->hexBox, QStringLiteral("FF"))
                << qMakePair<QWidget *, QString>(f->binaryBox, QStringLiteral("11111111"))
                << qMakePair<QWidget *, QString>(f->percentBox, QStringLiteral("100"))
                << qMakePair<QWidget *, QString>(f->localAddressBox,
                                                 QStringLiteral("255.255.255.255"))
                << qMakePair<QWidget *, QString>(f->remoteAddressBox,
                                                 QStringLiteral("255.255.255.255"))
                << qMakePair<QWidget *, QString>(f->portSelector, QStringLiteral("COM8"));
        for (const auto &[w, text] : toCheck) {
            // Measured in the widget's own font, so the check follows the font at either scale.
            const qreal width = QFontMetricsF(w->font()).horizontalAdvance(text);
            const qreal availableWidth = captionWidth(w);
            // The half-pixel slack allows fractional advances: 17.3 needed against 17 available
            // passes, while 17.6 fails.
            QVERIFY2(width <= availableWidth + 0.5,
                     qPrintable(QStringLiteral("\"%1\" needs %2 px, has %3")
                                    .arg(text)
                                    .arg(width)
                                    .arg(availableWidth)));
            // The line's full height must also fit within the control.
            QVERIFY2(QFontMetricsF(w->font()).height() <= w->height() + 0.5, qPrintable(text));
        }
    }

    // Reads the palette roles set on the widgets, not drawn pixels; screenshot checks what is
    // actually painted.
    void colours()
    {
        for (QLineEdit *e : {f->decimalBox, f->hexBox, f->binaryBox, f->percentBox,
                             f->localAddressBox, f->remoteAddressBox})
            QCOMPARE(e->palette().color(QPalette::Base), kSilver);
        QCOMPARE(f->replyBox->palette().color(QPalette::Base), kSilver);
        QCOMPARE(f->periodBox->palette().color(QPalette::Base), QColor(Qt::white));
        QCOMPARE(f->makerLink->palette().color(QPalette::WindowText), QColor(0, 0, 255));
        QVERIFY(f->makerLink->font().underline());
        QCOMPARE(f->addressLabel->palette().color(QPalette::WindowText), QColor(Qt::black));
    }

    void toolTips()
    {
        // findChildren is recursive, so it also finds internal child widgets such as parts of a
        // combo box. Only the link and the Forcer button may carry a tooltip; any other widget
        // with one fails.
        const auto widgets = window->findChildren<QWidget *>();
        for (QWidget *w : widgets) {
            if (w == f->makerLink || w == f->forceButton)
                QVERIFY(!w->toolTip().isEmpty());
            else
                QVERIFY2(w->toolTip().isEmpty(), w->metaObject()->className());
        }
        QCOMPARE(f->forceButton->toolTip(), QStringLiteral("Forcer l'envoi"));
    }

    // What a person sees: a screenshot by another program, at the screen's
    // own scale.
    void screenshot()
    {
        // findExecutable searches PATH and returns an empty string when nothing is found.
        const QString import = QStandardPaths::findExecutable(QStringLiteral("import"));
        if (import.isEmpty())
            QSKIP("ImageMagick's import is not installed");
        QTest::qWait(200); // let the last paints reach the server
        // 1 normally and 2 under QT_SCALE_FACTOR=2; arg prints 2.0 as "2", so the two runs write
        // fenetre-x1.png and fenetre-x2.png side by side.
        const qreal scale = window->devicePixelRatio();
        const QString file = QStringLiteral("fenetre-x%1.png").arg(scale);
        QProcess capture;
        // "-window root" grabs the whole screen, so image coordinates are screen device pixels.
        capture.start(import, {QStringLiteral("-window"), QStringLiteral("root"), file});
        // waitForFinished returns false if import is still running after 30 seconds.
        QVERIFY(capture.waitForFinished(30000));
        QCOMPARE(capture.exitCode(), 0);
        QImage screen(file);
        QVERIFY(!screen.isNull());

        // A point of a control, in the screenshot's pixels.
        const auto toScreen = [&](QWidget *w, QPointF p) {
            return (QPointF(w->mapTo(window, QPoint(0, 0))) + p +
                    QPointF(window->geometry().topLeft())) *
                   scale;
        };
        const auto describe = [](const char *name, QColor c) {
            return QStringLiteral("%1: %2,%3,%4")
                .arg(QLatin1StringView(name))
                .arg(c.red())
                .arg(c.green())
                .arg(c.blue());
        };

        // The eight inputs of A5: red for ON, silver for OFF, below the text.
        const QList<QLineEdit *> inputs = {f->input0Box, f->input1Box, f->input2Box, f->input3Box,
                                           f->input4Box, f->input5Box, f->input6Box, f->input7Box};
        // Bit n of 0xA5 picks the colour: n=0 gives 1, so red; n=1 gives 0, so silver; n=7 gives
        // 1, so red.
        for (int n = 0; n < 8; ++n) {
            QLineEdit *e = inputs[n];
            // The 4-pixel offset is logical, so it becomes 8 device pixels at scale 2.
            const QColor c = pixel(screen, toScreen(e, {e->width() / 2.0, e->height() - 4.0}));
            QVERIFY2(c == ((0xA5 >> n) & 1 ? kRed : kSilver), qPrintable(describe("D", c)));
        }
        // The casts give the initializer list a single element type.
        for (QWidget *w :
             {static_cast<QWidget *>(f->binaryBox), static_cast<QWidget *>(f->replyBox),
              static_cast<QWidget *>(f->localAddressBox)}) {
            // Six pixels in from the left and four up from the bottom, which keeps the sample off
            // the frame and clear of the text.
            const QColor c = pixel(screen, toScreen(w, {6, w->height() - 4.0}));
            QVERIFY2(c == kSilver, qPrintable(describe(w->metaObject()->className(), c)));
        }
        // The bar at 50 %: grey on the left, silver on the right.
        const QColor full =
            pixel(screen, toScreen(f->gauge, {f->gauge->width() * 0.25, f->gauge->height() / 2.0}));
        const QColor emptyPart =
            pixel(screen, toScreen(f->gauge, {f->gauge->width() * 0.75, f->gauge->height() / 2.0}));
        QVERIFY2(full == kGrey, qPrintable(describe("barre pleine", full)));
        QVERIFY2(emptyPart == kSilver, qPrintable(describe("barre vide", emptyPart)));
        // The link is drawn in blue.
        int bluePixels = 0;
        // The label's rectangle, converted to device pixels.
        const QRectF link(toScreen(f->makerLink, {0, 0}), QSizeF(f->makerLink->size()) * scale);
        // Rounded bounds taken half-open, so no pixel outside the label is counted.
        for (int y = qRound(link.top()); y < qRound(link.bottom()); ++y) {
            for (int x = qRound(link.left()); x < qRound(link.right()); ++x) {
                const QColor c = screen.pixelColor(x, y);
                // The bool adds 0 or 1. The loose thresholds accept antialiased glyph pixels that
                // are only mostly blue.
                bluePixels += c.blue() > 200 && c.red() < 80 && c.green() < 80;
            }
        }
        // The threshold grows with the area: 20 pixels at scale 1 and 80 at scale 2.
        QVERIFY2(bluePixels > 20 * scale * scale, qPrintable(QString::number(bluePixels)));
        // The window's client area ends where the layout says: its last pixel
        // is the window's face, the next one the screen behind it.
        const QColor face = window->palette().color(QPalette::Window);
        // 238.5 is the centre of the last column of the 239-wide client area.
        const QPointF corner = toScreen(window, {238.5, 292.5});
        QCOMPARE(pixel(screen, corner), face);
        // Adding scale moves exactly one logical pixel to the right, just outside the window.
        QVERIFY(pixel(screen, corner + QPointF(scale, 0)) != face);
        // 296.5 is the centre of the last row of the 297-high area; one logical pixel below lies
        // outside.
        QVERIFY(pixel(screen, toScreen(window, {120, 296.5}) + QPointF(0, scale)) != face);
    }

    // Last, since it closes the port: the Tab key's round, open then closed.
    void tabOrder()
    {
        // Tab moves focus only while the window is active, so the test waits for activation first.
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        // Focuses origin, then presses Tab once per expected widget, sending each key to whichever
        // widget holds the focus. Each list ends at its origin, so a full round is checked.
        const auto tabCycle = [&](QWidget *origin, const QList<QWidget *> &expected) {
            origin->setFocus(Qt::TabFocusReason);
            // Focus may arrive only after pending events are processed, hence the retrying check.
            QTRY_VERIFY(origin->hasFocus());
            for (QWidget *next : expected) {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                QWidget *focus = QApplication::focusWidget();
                // A failing QVERIFY2 here returns only from the lambda, so the caller must check
                // for failure itself.
                QVERIFY2(focus == next,
                         focus ? focus->metaObject()->className() : "nothing has the focus");
            }
        };
        // Open: the selector is disabled, "Forcer" enabled.
        tabCycle(f->portButton, {f->loginBox, f->passwordBox, f->periodicCheck, f->periodBox,
                                 f->forceButton, f->replyBox, f->addressBox, f->portButton});
        // Stops before closing the port when the first round has already failed.
        if (QTest::currentTestFailed())
            return;
        // Clicking closes the port and the caption turns back to "Ouvrir".
        QTest::mouseClick(f->portButton, Qt::LeftButton);
        QCOMPARE(f->portButton->text(), QStringLiteral("Ouvrir"));
        // Closed: the selector leads the round and forceButton drops out of it.
        tabCycle(f->portSelector, {f->portButton, f->loginBox, f->passwordBox, f->periodicCheck,
                                   f->periodBox, f->replyBox, f->addressBox, f->portSelector});
    }

    // Releases the window the test case created, after tabOrder has closed its port.
    void cleanupTestCase() { t.window.reset(); }
};

// The generated meta-object code for TstWindow is included below, which is needed because this
// Q_OBJECT class is declared in a source file.
TESSIVO_TEST_MAIN(TstWindow)
#include "tst_window.moc"
