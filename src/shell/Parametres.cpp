/*
 * Finds the settings file and moves the form's values between it and the file. charger fills the
 * controls and hands the COM device names to PortResolver. enregistrer rereads the file so that
 * keys it does not write are kept, writes the form's values over it, and throws Erreur when the
 * save fails.
 */
#include "Parametres.h"

#include "Erreur.h"
#include "IniFile.h"
#include "StrToInt.h"
#include "TSpinEdit.h"
#include "UnitTessivo_HTTP.h"

#include "../acquisition/PortResolver.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStandardPaths>

namespace Parametres {

namespace {
const QString kCOM = QStringLiteral("COM");
const QString kHTTP = QStringLiteral("HTTP");
} // namespace

QString chemin()
{
    const QDir dossier = QFileInfo(QCoreApplication::applicationFilePath()).absoluteDir();
    const QString aCote = dossier.filePath(NomFichier);
    // A file already beside the program is used, installed copy or not.
    if (QFileInfo::exists(aCote))
        return aCote;
    // An installed copy, its menu entry under share/ beside bin/, keeps one
    // file per user, even for an administrator who could write beside it.
    const bool installe = QFileInfo::exists(
        dossier.filePath(QStringLiteral("../share/applications/tessivo.desktop")));
    // Otherwise beside the program only when not installed and the folder is writable. Else the
    // user's configuration folder, created so that the later save can write there.
    if (!installe && QFileInfo(dossier.absolutePath()).isWritable())
        return aCote;
    const QString config = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    QDir().mkpath(config);
    return QDir(config).filePath(NomFichier);
}

void charger(TForm1 &f, const QString &cheminFichier)
{
    const IniFile ini = IniFile::lire(cheminFichier);

    QMap<int, QString> peripheriques;
    // Keys COM1..COM9: absent or empty names are left out of the map.
    for (int n = 1; n <= 9; ++n) {
        if (const auto nom = ini.valeur(kCOM, QStringLiteral("COM%1").arg(n));
            nom && !nom->isEmpty())
            peripheriques.insert(n, *nom);
    }
    PortResolver::definirPeripheriques(peripheriques);

    f.ComboCom->setEditText(ini.lireChaine(kCOM, kCOM, QStringLiteral("COM2")));
    f.EditLogin->setText(ini.lireChaine(kHTTP, QStringLiteral("LOGIN"), QStringLiteral("pavure")));
    f.EditPass->setText(ini.lireChaine(kHTTP, QStringLiteral("PASS"), QStringLiteral("pavure")));
    // Any text other than "1", such as "0" or "yes", leaves the box unchecked.
    f.CheckBoxEnvoi->setChecked(
        ini.lireChaine(kHTTP, QStringLiteral("ENVOI"), QStringLiteral("1")) == u"1");
    f.SpinEdit->setValue(
        StrToInt(ini.lireChaine(kHTTP, QStringLiteral("PERIODE"), QStringLiteral("60"))));
    const QString adresse = ini.lireChaine(kHTTP, QStringLiteral("ADRESSE"), AdresseParDefaut);
    // setPlainText would replace the document and emit textChanged even for equal text.
    if (adresse != f.EditHTTP->toPlainText())
        f.EditHTTP->setPlainText(adresse);
}

void enregistrer(const TForm1 &f, const QString &cheminFichier, bool garderAdresse)
{
    IniFile ini = IniFile::lire(cheminFichier);
    ini.ecrire(kCOM, kCOM, f.ComboCom->currentText());
    ini.ecrire(kHTTP, QStringLiteral("LOGIN"), f.EditLogin->text());
    ini.ecrire(kHTTP, QStringLiteral("PASS"), f.EditPass->text());
    ini.ecrire(kHTTP, QStringLiteral("ENVOI"),
               f.CheckBoxEnvoi->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
    ini.ecrire(kHTTP, QStringLiteral("PERIODE"), QString::number(f.SpinEdit->Value()));
    // With garderAdresse, the ADRESSE already in the file is left as it was.
    if (!garderAdresse)
        ini.ecrire(kHTTP, QStringLiteral("ADRESSE"), f.EditHTTP->toPlainText());
    if (!ini.enregistrer(cheminFichier))
        throw Erreur(u"Impossible d'écrire dans " + QDir::toNativeSeparators(cheminFichier));
}

} // namespace Parametres
