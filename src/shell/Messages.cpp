/*
 * Builds each box on the stack and runs it with exec(), which blocks until it is closed. The
 * object name tells the plain box from the error box.
 */
#include "Messages.h"

#include <QApplication>
#include <QMessageBox>

namespace {

void show(QMessageBox::Icon icon, const QString &text)
{
    QMessageBox box(icon, QApplication::applicationDisplayName(), text, QMessageBox::Ok);
    box.setObjectName(icon == QMessageBox::NoIcon ? QStringLiteral("plainMessage")
                                                  : QStringLiteral("errorBox"));
    box.exec();
}

} // namespace

void showMessage(const QString &text)
{
    show(QMessageBox::NoIcon, text);
}

void showError(const QString &message)
{
    show(QMessageBox::Critical, errorBoxText(message));
}
