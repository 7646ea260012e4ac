#include "TLectureThread.h"

#include "AcquisitionCycle.h"

#include "../shell/UnitTessivo_HTTP.h"

#include <QLineEdit>

#include <array>

namespace {

const QColor kRouge(255, 0, 0);
const QColor kArgent(192, 192, 192);

// Setting a field to what it already shows must not repaint it: an unchanged
// display costs nothing, however fast the cycles run.
void ecrireCouleur(QLineEdit *champ, const QColor &couleur)
{
    if (champ->palette().color(QPalette::Base) == couleur)
        return;
    QPalette p = champ->palette();
    p.setColor(QPalette::Base, couleur);
    champ->setPalette(p);
}

void ecrireTexte(QLineEdit *champ, const QString &texte)
{
    if (champ->text() != texte)
        champ->setText(texte);
}

} // namespace

TLectureThread::TLectureThread(bool CreateSuspended, QObject *parent)
    : QThread(parent)
{
    setObjectName(QStringLiteral("TLectureThread"));
    if (CreateSuspended)
        start(QThread::NormalPriority);
}

TLectureThread::~TLectureThread()
{
    Terminer();
}

void TLectureThread::Terminer()
{
    m_termine.store(true, std::memory_order_release);
    // Wake a thread waiting for a cycle that the window's thread will now never run.
    m_cycleFait.release();
    wait();
}

void TLectureThread::Execute()
{
    while (!Terminated())
        Synchronize();
}

void TLectureThread::Synchronize()
{
    // Queued to this object, which lives on the window's thread: a cycle still
    // queued when the object is destroyed is dropped with it.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!Terminated()) {
                LireEntrees();
                m_cycles.fetch_add(1, std::memory_order_relaxed);
            }
            m_cycleFait.release();
        },
        Qt::QueuedConnection);
    m_cycleFait.acquire();
}

void TLectureThread::LireEntrees()
{
    TForm1 *f = Form1;
    if (f == nullptr)
        return;
    const std::array<QLineEdit *, 8> champs{f->EditD0, f->EditD1, f->EditD2, f->EditD3,
                                            f->EditD4, f->EditD5, f->EditD6, f->EditD7};
    static const QString kOn = QStringLiteral("ON");
    static const QString kOff = QStringLiteral("OFF");

    const quint8 valeur = cycleAcquisition([&](int entree, bool actif) {
        QLineEdit *champ = champs[static_cast<size_t>(entree)];
        ecrireCouleur(champ, actif ? kRouge : kArgent);
        ecrireTexte(champ, actif ? kOn : kOff);
    });

    const TextesValeur textes = textesValeur(valeur);
    ecrireTexte(f->EditVALDEC, textes.dec);
    ecrireTexte(f->EditVALBIN, textes.bin);
    ecrireTexte(f->EditVALPOURCENT, textes.pourcent);
    ecrireTexte(f->EditVALHEX, textes.hex);
}
