// The smallest Qt window: the reference that Tessivo's start-up under Wine is
// measured against. It quits as soon as its window has been painted once,
// or, given --rester, stays until it is closed (so that its window can be
// seen on the X server, as Tessivo's is).
#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

namespace {

class EmptyWindow : public QWidget
{
public:
    explicit EmptyWindow(bool stay)
        : stay_(stay)
    {
        setWindowTitle("fenetre-vide");
    }

protected:
    bool event(QEvent *e) override
    {
        const bool handled = QWidget::event(e);
        // Quitting from the event loop rather than here lets the paint
        // reach the screen first.
        if (e->type() == QEvent::Paint && !stay_ && !quitting_) {
            quitting_ = true;
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        }
        return handled;
    }

private:
    bool stay_;
    bool quitting_ = false;
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    EmptyWindow window(app.arguments().contains(QStringLiteral("--rester")));
    window.resize(320, 200);
    window.show();
    return app.exec();
}
