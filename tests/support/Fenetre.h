/*
 * Gives a test a real MainWindow built over a Parametrage.ini in a temporary folder of its own,
 * with its controls looked up by object name into Controles. A test writes the settings with
 * ecrireParametres, then calls creer, which replaces any earlier window and its Controles. fermer
 * tears both down, controls first. forcer clicks the force button and waits for the window's
 * reportEnded signal.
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
struct Controles
{
    explicit Controles(MainWindow *f)
        : fenetre(f)
    {}

    // Returns null when no child of that type has this name, so a renamed control shows up as a
    // null pointer in the test.
    template<typename T> T *trouver(const char *nom) const
    {
        return fenetre->findChild<T *>(QString::fromLatin1(nom));
    }

    // Declared before the control pointers so it is set first: each pointer below is filled at
    // construction by trouver, and members are initialised in declaration order. Controls made
    // after construction are not found.
    MainWindow *fenetre;
    QPlainTextEdit *replyBox = trouver<QPlainTextEdit>("replyBox");
    QLabel *remoteAddressLabel = trouver<QLabel>("remoteAddressLabel");
    QLabel *localAddressLabel = trouver<QLabel>("localAddressLabel");
    QLineEdit *localAddressBox = trouver<QLineEdit>("localAddressBox");
    QLineEdit *remoteAddressBox = trouver<QLineEdit>("remoteAddressBox");
    QLabel *addressLabel = trouver<QLabel>("addressLabel");
    QGroupBox *inputsGroup = trouver<QGroupBox>("inputsGroup");
    QLabel *decimalLabel = trouver<QLabel>("decimalLabel");
    QLabel *input0Label = trouver<QLabel>("input0Label");
    QLabel *input1Label = trouver<QLabel>("input1Label");
    QLabel *input3Label = trouver<QLabel>("input3Label");
    QLabel *input2Label = trouver<QLabel>("input2Label");
    QLabel *input5Label = trouver<QLabel>("input5Label");
    QLabel *input4Label = trouver<QLabel>("input4Label");
    QLabel *input7Label = trouver<QLabel>("input7Label");
    QLabel *input6Label = trouver<QLabel>("input6Label");
    QLineEdit *input7Box = trouver<QLineEdit>("input7Box");
    QPushButton *portButton = trouver<QPushButton>("portButton");
    QComboBox *portSelector = trouver<QComboBox>("portSelector");
    QLineEdit *decimalBox = trouver<QLineEdit>("decimalBox");
    QLineEdit *input5Box = trouver<QLineEdit>("input5Box");
    QLineEdit *input4Box = trouver<QLineEdit>("input4Box");
    QLineEdit *input3Box = trouver<QLineEdit>("input3Box");
    QLineEdit *input2Box = trouver<QLineEdit>("input2Box");
    QLineEdit *input1Box = trouver<QLineEdit>("input1Box");
    QLineEdit *input0Box = trouver<QLineEdit>("input0Box");
    QLineEdit *input6Box = trouver<QLineEdit>("input6Box");
    QLineEdit *hexBox = trouver<QLineEdit>("hexBox");
    QLabel *hexLabel = trouver<QLabel>("hexLabel");
    QLabel *binaryLabel = trouver<QLabel>("binaryLabel");
    QLineEdit *binaryBox = trouver<QLineEdit>("binaryBox");
    QLineEdit *percentBox = trouver<QLineEdit>("percentBox");
    QLabel *percentLabel = trouver<QLabel>("percentLabel");
    SpinBox *periodBox = trouver<SpinBox>("periodBox");
    QPushButton *forceButton = trouver<QPushButton>("forceButton");
    Gauge *gauge = trouver<Gauge>("gauge");
    QLabel *passwordLabel = trouver<QLabel>("passwordLabel");
    QLineEdit *passwordBox = trouver<QLineEdit>("passwordBox");
    QLabel *makerLink = trouver<QLabel>("makerLink");
    QCheckBox *periodicCheck = trouver<QCheckBox>("periodicCheck");
    QLabel *loginLabel = trouver<QLabel>("loginLabel");
    QLineEdit *loginBox = trouver<QLineEdit>("loginBox");
    QPlainTextEdit *addressBox = trouver<QPlainTextEdit>("addressBox");
};

// A real main window over a settings file of the test's own.
struct FenetreDeTest
{
    QTemporaryDir dossier;
    std::unique_ptr<MainWindow> fenetre;
    std::unique_ptr<Controles> c;

    QString chemin() const { return dossier.filePath(QStringLiteral("Parametrage.ini")); }

    void ecrireParametres(const QByteArray &contenu)
    {
        QFile f(chemin());
        if (f.open(QIODevice::WriteOnly))
            f.write(contenu);
    }

    QByteArray lireParametres() const
    {
        QFile f(chemin());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    MainWindow *creer(bool montrer = true)
    {
        // The old Controles point into the window that the next line destroys, so they are dropped
        // first.
        c.reset();
        fenetre = std::make_unique<MainWindow>(chemin());
        c = std::make_unique<Controles>(fenetre.get());
        // Passing false leaves the window hidden. A shown window that is not exposed within
        // qWaitForWindowExposed's timeout gives nullptr, while fenetre still owns it.
        if (montrer) {
            fenetre->show();
            if (!QTest::qWaitForWindowExposed(fenetre.get()))
                return nullptr;
        }
        return fenetre.get();
    }

    // Clicks "Forcer" and waits for the report's end; true when it completed
    // normally (reply shown).
    bool forcer()
    {
        // The spy exists before the click, so a report that ends during the click is still caught.
        // fin.first().first() is the first argument of the first emission: false there, or no
        // signal within 10000 ms, gives false.
        QSignalSpy fin(fenetre.get(), &MainWindow::reportEnded);
        QTest::mouseClick(c->forceButton, Qt::LeftButton);
        return fin.wait(10000) && fin.first().first().toBool();
    }

    void fermer()
    {
        // Same order as in creer: the control pointers are dropped before the window that owns
        // them.
        c.reset();
        fenetre.reset();
    }
};
