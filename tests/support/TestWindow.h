/*
 * TestWindow owns a temporary folder holding Parametrage.ini, the MainWindow built over that file,
 * and a Controls lookup that is built again for each window. Tests call writeSettings, then
 * create, then act through the controls or force, then use close or readSettings to check what the
 * window kept. create and close drop the Controls before they replace or destroy the window, so no
 * Controls is left holding pointers into a window that is gone.
 */
#pragma once

#include <shell/Gauge.h>
#include <shell/MainWindow.h>
#include <shell/SpinBox.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// The window's controls, found by their names as a user's tools would find
// them: the window keeps them to itself.
struct Controls
{
    // Every control member below is filled in by its own initializer as soon as this constructor
    // runs.
    explicit Controls(MainWindow *f)
        : window(f)
    {}

    // findChild searches all descendants by object name. It gives nullptr when no widget of type T
    // has that name, so a renamed control shows up as a null member, not as an error here.
    template<typename T> T *find(const char *name) const
    {
        return window->findChild<T *>(QString::fromLatin1(name));
    }

    // Must stay declared above every control: members are initialized in declaration order, and
    // each initializer calls find through this pointer.
    MainWindow *window;
    // Each lookup runs once, when Controls is built. A widget the window creates later is only
    // seen by the Controls that create builds for the next window.
    QPlainTextEdit *replyBox = find<QPlainTextEdit>("replyBox");
    QLabel *remoteAddressLabel = find<QLabel>("remoteAddressLabel");
    QLabel *localAddressLabel = find<QLabel>("localAddressLabel");
    QLineEdit *localAddressBox = find<QLineEdit>("localAddressBox");
    QLineEdit *remoteAddressBox = find<QLineEdit>("remoteAddressBox");
    QLabel *addressLabel = find<QLabel>("addressLabel");
    QGroupBox *inputsGroup = find<QGroupBox>("inputsGroup");
    QLabel *decimalLabel = find<QLabel>("decimalLabel");
    QLabel *input0Label = find<QLabel>("input0Label");
    QLabel *input1Label = find<QLabel>("input1Label");
    QLabel *input3Label = find<QLabel>("input3Label");
    QLabel *input2Label = find<QLabel>("input2Label");
    QLabel *input5Label = find<QLabel>("input5Label");
    QLabel *input4Label = find<QLabel>("input4Label");
    QLabel *input7Label = find<QLabel>("input7Label");
    QLabel *input6Label = find<QLabel>("input6Label");
    QLineEdit *input7Box = find<QLineEdit>("input7Box");
    QPushButton *portButton = find<QPushButton>("portButton");
    QComboBox *portSelector = find<QComboBox>("portSelector");
    QLineEdit *decimalBox = find<QLineEdit>("decimalBox");
    QLineEdit *input5Box = find<QLineEdit>("input5Box");
    QLineEdit *input4Box = find<QLineEdit>("input4Box");
    QLineEdit *input3Box = find<QLineEdit>("input3Box");
    QLineEdit *input2Box = find<QLineEdit>("input2Box");
    QLineEdit *input1Box = find<QLineEdit>("input1Box");
    QLineEdit *input0Box = find<QLineEdit>("input0Box");
    QLineEdit *input6Box = find<QLineEdit>("input6Box");
    QLineEdit *hexBox = find<QLineEdit>("hexBox");
    QLabel *hexLabel = find<QLabel>("hexLabel");
    QLabel *binaryLabel = find<QLabel>("binaryLabel");
    QLineEdit *binaryBox = find<QLineEdit>("binaryBox");
    QLineEdit *percentBox = find<QLineEdit>("percentBox");
    QLabel *percentLabel = find<QLabel>("percentLabel");
    SpinBox *periodBox = find<SpinBox>("periodBox");
    QPushButton *forceButton = find<QPushButton>("forceButton");
    Gauge *gauge = find<Gauge>("gauge");
    QLabel *passwordLabel = find<QLabel>("passwordLabel");
    QLineEdit *passwordBox = find<QLineEdit>("passwordBox");
    QLabel *makerLink = find<QLabel>("makerLink");
    QCheckBox *periodicCheck = find<QCheckBox>("periodicCheck");
    QLabel *loginLabel = find<QLabel>("loginLabel");
    QLineEdit *loginBox = find<QLineEdit>("loginBox");
    QPlainTextEdit *addressBox = find<QPlainTextEdit>("addressBox");
};

// A real main window over a settings file of the test's own.
struct TestWindow
{
    // Holds the settings file. The folder and the file go away with the TestWindow.
    QTemporaryDir folder;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<Controls> c;

    QString path() const { return folder.filePath(QStringLiteral("Parametrage.ini")); }

    // WriteOnly truncates the file. If it cannot be opened, nothing is written and the file stays
    // absent or unchanged.
    void writeSettings(const QByteArray &content)
    {
        QFile f(path());
        if (f.open(QIODevice::WriteOnly))
            f.write(content);
    }

    // Empty when the file cannot be opened, as before any write.
    QByteArray readSettings() const
    {
        QFile f(path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Returns nullptr only when the window is shown but never exposed. With showWindow false, the
    // window is built but not shown, and no wait happens.
    MainWindow *create(bool showWindow = true)
    {
        c.reset();
        // The window reads and writes its settings at this path.
        window = std::make_unique<MainWindow>(path());
        c = std::make_unique<Controls>(window.get());
        if (showWindow) {
            window->show();
            if (!QTest::qWaitForWindowExposed(window.get()))
                return nullptr;
        }
        return window.get();
    }

    // Clicks "Forcer" and waits for the report's end; true when it completed
    // normally (reply shown).
    bool force()
    {
        // The spy must exist before the click, or an emission caused by the click would not be
        // recorded.
        QSignalSpy end(window.get(), &MainWindow::reportEnded);
        QTest::mouseClick(c->forceButton, Qt::LeftButton);
        // After 10 s without the signal, wait gives false, and && stops before first() is read on
        // an empty spy. Otherwise the result is the first argument of the first emission.
        return end.wait(10000) && end.first().first().toBool();
    }

    // Controls first, then the window, the same order create uses.
    void close()
    {
        c.reset();
        window.reset();
    }
};
