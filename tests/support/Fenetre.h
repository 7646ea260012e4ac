#pragma once

#include <shell/Gauge.h>
#include <shell/SpinBox.h>
#include <shell/MainWindow.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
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

    template<typename T> T *trouver(const char *nom) const
    {
        return fenetre->findChild<T *>(QString::fromLatin1(nom));
    }

    MainWindow *fenetre;
    QPlainTextEdit *Memo1 = trouver<QPlainTextEdit>("Memo1");
    QLabel *Label1 = trouver<QLabel>("Label1");
    QLabel *Label2 = trouver<QLabel>("Label2");
    QLineEdit *EditLocalIP = trouver<QLineEdit>("EditLocalIP");
    QLineEdit *EditRemoteIP = trouver<QLineEdit>("EditRemoteIP");
    QLabel *LabelHTTP = trouver<QLabel>("LabelHTTP");
    QGroupBox *GroupBox2 = trouver<QGroupBox>("GroupBox2");
    QLabel *Label10 = trouver<QLabel>("Label10");
    QLabel *Label6 = trouver<QLabel>("Label6");
    QLabel *Label7 = trouver<QLabel>("Label7");
    QLabel *Label13 = trouver<QLabel>("Label13");
    QLabel *Label14 = trouver<QLabel>("Label14");
    QLabel *Label15 = trouver<QLabel>("Label15");
    QLabel *Label16 = trouver<QLabel>("Label16");
    QLabel *Label17 = trouver<QLabel>("Label17");
    QLabel *Label18 = trouver<QLabel>("Label18");
    QLineEdit *EditD7 = trouver<QLineEdit>("EditD7");
    QPushButton *Button1 = trouver<QPushButton>("Button1");
    QComboBox *ComboCom = trouver<QComboBox>("ComboCom");
    QLineEdit *EditVALDEC = trouver<QLineEdit>("EditVALDEC");
    QLineEdit *EditD5 = trouver<QLineEdit>("EditD5");
    QLineEdit *EditD4 = trouver<QLineEdit>("EditD4");
    QLineEdit *EditD3 = trouver<QLineEdit>("EditD3");
    QLineEdit *EditD2 = trouver<QLineEdit>("EditD2");
    QLineEdit *EditD1 = trouver<QLineEdit>("EditD1");
    QLineEdit *EditD0 = trouver<QLineEdit>("EditD0");
    QLineEdit *EditD6 = trouver<QLineEdit>("EditD6");
    QLineEdit *EditVALHEX = trouver<QLineEdit>("EditVALHEX");
    QLabel *Label4 = trouver<QLabel>("Label4");
    QLabel *Label5 = trouver<QLabel>("Label5");
    QLineEdit *EditVALBIN = trouver<QLineEdit>("EditVALBIN");
    QLineEdit *EditVALPOURCENT = trouver<QLineEdit>("EditVALPOURCENT");
    QLabel *Label8 = trouver<QLabel>("Label8");
    SpinBox *SpinEdit = trouver<SpinBox>("SpinEdit");
    QPushButton *ButtonForcer = trouver<QPushButton>("ButtonForcer");
    Gauge *gauge = trouver<Gauge>("Gauge");
    QLabel *Label11 = trouver<QLabel>("Label11");
    QLineEdit *EditPass = trouver<QLineEdit>("EditPass");
    QLabel *LabelCorvane = trouver<QLabel>("LabelCorvane");
    QCheckBox *CheckBoxEnvoi = trouver<QCheckBox>("CheckBoxEnvoi");
    QLabel *Label3 = trouver<QLabel>("Label3");
    QLineEdit *EditLogin = trouver<QLineEdit>("EditLogin");
    QPlainTextEdit *EditHTTP = trouver<QPlainTextEdit>("EditHTTP");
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
        c.reset();
        fenetre = std::make_unique<MainWindow>(chemin());
        c = std::make_unique<Controles>(fenetre.get());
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
        QSignalSpy fin(fenetre.get(), &MainWindow::rapportTermine);
        QTest::mouseClick(c->ButtonForcer, Qt::LeftButton);
        return fin.wait(10000) && fin.first().first().toBool();
    }

    void fermer()
    {
        c.reset();
        fenetre.reset();
    }
};
