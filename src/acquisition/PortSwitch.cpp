// The port switch: the window's handler that opens and closes the line.

#include "PortSwitch.h"
#include "TLectureThread.h"
#include "UnitPortSerieXP.h"

#include "../shell/Messages.h"
#include "../shell/StrToInt.h"
#include "../shell/UnitTessivo_HTTP.h"

#include <QComboBox>
#include <QPushButton>
#include <QTimer>

namespace {
// Set from the moment an opening starts until the next press closes,
// whether or not the opening succeeded.
bool drapeauOuverture = false;
} // namespace

bool PortOuvert()
{
    return drapeauOuverture;
}

void reinitialiserDrapeauOuverture()
{
    drapeauOuverture = false;
}

void TForm1::Button1Click()
{
    if (drapeauOuverture) {
        ComboCom->setEnabled(true);
        drapeauOuverture = false;
        Button1->setText(QStringLiteral("Ouvrir"));
        activerTimer(false);
        ClrRTS();
        ClrDTR();
        FermerPort();
        ButtonForcer->setEnabled(false);
        return;
    }

    drapeauOuverture = true;
    Button1->setText(QStringLiteral("Fermer"));
    // Only the fourth character names the port: "COM10" is COM1.
    const QString texte = ComboCom->currentText();
    const qint32 numero = StrToInt(texte.mid(3, 1));
    if (!OuvrirPort(numero, 9600, 0)) {
        ShowMessage(u"Impossible d'ouvrir " + texte);
        return;
    }
    ComboCom->setEnabled(false);
    // One acquisition thread serves every opening: after a closing it goes on
    // reading the released line (all off), and a new thread would only compete
    // with it for the window's thread.
    if (!m_thread)
        m_thread = std::make_unique<TLectureThread>(true);
    activerTimer(true);
    SetBreak();
    SetRTS();
    SetDTR();
    ButtonForcer->setEnabled(true);
}
