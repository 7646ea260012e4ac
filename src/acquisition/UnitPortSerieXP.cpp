/*
 * Keeps at most one open line, created by the resolver for a port number and owned through a
 * unique pointer. OuvrirPort replaces the line only once the new one has opened, and FermerPort
 * closes it and drops it. The six output switches go through surLigneOuverte, which gives false
 * when there is no line or it is not open. The four status reads go through lire, which turns a
 * failed or impossible read into false and records that failure in m_lectureEchouee.
 */
#include "UnitPortSerieXP.h"

#include "LineBackend.h"

UnitPortSerieXP::UnitPortSerieXP(const PortResolver &resolveur)
    : m_resolveur(resolveur)
{}

UnitPortSerieXP::~UnitPortSerieXP()
{
    FermerPort();
}

template<typename Operation> bool UnitPortSerieXP::surLigneOuverte(Operation &&operation)
{
    LineBackend *l = m_ligne.get();
    // Short-circuits: the operation runs only on a line that exists and is open, and its own
    // result is what is returned.
    return l != nullptr && l->estOuverte() && operation(*l);
}

bool UnitPortSerieXP::OuvrirPort(qint32 numeroPort, qint32 vitesse, quint8 parite)
{
    // Only called on a released line, but releasing first costs nothing and
    // keeps a stray second call from leaking the first device.
    FermerPort();
    std::unique_ptr<LineBackend> nouvelle = m_resolveur.creerLigne(numeroPort);
    // A port number the resolver cannot map gives null. A line that fails to open is destroyed
    // when nouvelle goes out of scope, so after any failure m_ligne is left empty.
    if (!nouvelle || !nouvelle->ouvrir(vitesse, parite))
        return false;
    m_ligne = std::move(nouvelle);
    return true;
}

void UnitPortSerieXP::FermerPort()
{
    if (m_ligne) {
        m_ligne->fermer();
        m_ligne.reset();
    }
}

bool UnitPortSerieXP::SetBreak()
{
    return surLigneOuverte([](LineBackend &l) { return l.break_(true); });
}
bool UnitPortSerieXP::ClrBreak()
{
    return surLigneOuverte([](LineBackend &l) { return l.break_(false); });
}
bool UnitPortSerieXP::SetDTR()
{
    return surLigneOuverte([](LineBackend &l) { return l.dtr(true); });
}
bool UnitPortSerieXP::ClrDTR()
{
    return surLigneOuverte([](LineBackend &l) { return l.dtr(false); });
}
bool UnitPortSerieXP::SetRTS()
{
    return surLigneOuverte([](LineBackend &l) { return l.rts(true); });
}
bool UnitPortSerieXP::ClrRTS()
{
    return surLigneOuverte([](LineBackend &l) { return l.rts(false); });
}

bool UnitPortSerieXP::lire(LigneEtat ligne)
{
    LineBackend *l = m_ligne.get();
    const std::optional<bool> lu =
        l != nullptr && l->estOuverte() ? l->lire(ligne) : std::optional<bool>();
    // A failed read returns false, the same as a low status line, so this flag is the only thing
    // that tells the two apart. It is set here and nowhere else in these operations.
    if (!lu)
        m_lectureEchouee = true;
    return lu.value_or(false);
}

bool UnitPortSerieXP::LireCTS()
{
    return lire(LigneEtat::CTS);
}
bool UnitPortSerieXP::LireDSR()
{
    return lire(LigneEtat::DSR);
}
bool UnitPortSerieXP::LireDCD()
{
    return lire(LigneEtat::DCD);
}
bool UnitPortSerieXP::LireRI()
{
    return lire(LigneEtat::RI);
}
