#include "Messages.h"

#include <QApplication>
#include <QMessageBox>

namespace {

void montrer(QMessageBox::Icon icone, const QString &texte)
{
    QMessageBox boite(icone, QApplication::applicationDisplayName(), texte, QMessageBox::Ok);
    boite.setObjectName(icone == QMessageBox::NoIcon ? QStringLiteral("messageSimple")
                                                     : QStringLiteral("boiteErreur"));
    boite.exec();
}

} // namespace

void ShowMessage(const QString &texte)
{
    montrer(QMessageBox::NoIcon, texte);
}

void afficherErreur(const QString &message)
{
    montrer(QMessageBox::Critical, texteBoiteErreur(message));
}
