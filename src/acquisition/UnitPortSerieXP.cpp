#include "UnitPortSerieXP.h"

#include "LineBackend.h"
#include "PortResolver.h"

#include <memory>

namespace {

// The line: whatever backend the last successful opening gave, or none.
std::unique_ptr<LineBackend> &ligne()
{
    static std::unique_ptr<LineBackend> instance;
    return instance;
}

template<typename Operation> bool surLigneOuverte(Operation &&operation)
{
    LineBackend *l = ligne().get();
    return l != nullptr && l->estOuverte() && operation(*l);
}

} // namespace

bool OuvrirPort(qint32 numeroPort, qint32 vitesse, quint8 parite)
{
    // Only called on a released line, but releasing first costs nothing and
    // keeps a stray second call from leaking the first device.
    FermerPort();
    std::unique_ptr<LineBackend> nouvelle = PortResolver::creerLigne(numeroPort);
    if (!nouvelle || !nouvelle->ouvrir(vitesse, parite))
        return false;
    ligne() = std::move(nouvelle);
    return true;
}

void FermerPort()
{
    if (auto &l = ligne()) {
        l->fermer();
        l.reset();
    }
}

bool SetBreak()
{
    return surLigneOuverte([](LineBackend &l) { return l.break_(true); });
}
bool ClrBreak()
{
    return surLigneOuverte([](LineBackend &l) { return l.break_(false); });
}
bool SetDTR()
{
    return surLigneOuverte([](LineBackend &l) { return l.dtr(true); });
}
bool ClrDTR()
{
    return surLigneOuverte([](LineBackend &l) { return l.dtr(false); });
}
bool SetRTS()
{
    return surLigneOuverte([](LineBackend &l) { return l.rts(true); });
}
bool ClrRTS()
{
    return surLigneOuverte([](LineBackend &l) { return l.rts(false); });
}

bool LireCTS()
{
    return surLigneOuverte([](LineBackend &l) { return l.lire(LigneEtat::CTS); });
}
bool LireDSR()
{
    return surLigneOuverte([](LineBackend &l) { return l.lire(LigneEtat::DSR); });
}
bool LireDCD()
{
    return surLigneOuverte([](LineBackend &l) { return l.lire(LigneEtat::DCD); });
}
bool LireRI()
{
    return surLigneOuverte([](LineBackend &l) { return l.lire(LigneEtat::RI); });
}
