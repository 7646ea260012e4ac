#include "SerialLine.h"

#include "LineBackend.h"

SerialLine::SerialLine(const PortResolver &resolveur)
    : m_resolveur(resolveur)
{}

SerialLine::~SerialLine()
{
    close();
}

template<typename Operation> bool SerialLine::surLigneOuverte(Operation &&operation)
{
    LineBackend *l = m_ligne.get();
    return l != nullptr && l->estOuverte() && operation(*l);
}

bool SerialLine::open(qint32 numeroPort, qint32 vitesse, quint8 parite)
{
    // Only called on a released line, but releasing first costs nothing and
    // keeps a stray second call from leaking the first device.
    close();
    std::unique_ptr<LineBackend> nouvelle = m_resolveur.creerLigne(numeroPort);
    if (!nouvelle || !nouvelle->ouvrir(vitesse, parite))
        return false;
    m_ligne = std::move(nouvelle);
    return true;
}

void SerialLine::close()
{
    if (m_ligne) {
        m_ligne->fermer();
        m_ligne.reset();
    }
}

bool SerialLine::setBreak()
{
    return surLigneOuverte([](LineBackend &l) { return l.break_(true); });
}
bool SerialLine::clearBreak()
{
    return surLigneOuverte([](LineBackend &l) { return l.break_(false); });
}
bool SerialLine::setDtr()
{
    return surLigneOuverte([](LineBackend &l) { return l.dtr(true); });
}
bool SerialLine::clearDtr()
{
    return surLigneOuverte([](LineBackend &l) { return l.dtr(false); });
}
bool SerialLine::setRts()
{
    return surLigneOuverte([](LineBackend &l) { return l.rts(true); });
}
bool SerialLine::clearRts()
{
    return surLigneOuverte([](LineBackend &l) { return l.rts(false); });
}

bool SerialLine::lire(LigneEtat ligne)
{
    LineBackend *l = m_ligne.get();
    const std::optional<bool> lu =
        l != nullptr && l->estOuverte() ? l->lire(ligne) : std::optional<bool>();
    if (!lu)
        m_lectureEchouee = true;
    return lu.value_or(false);
}

bool SerialLine::readCts()
{
    return lire(LigneEtat::CTS);
}
bool SerialLine::readDsr()
{
    return lire(LigneEtat::DSR);
}
bool SerialLine::readDcd()
{
    return lire(LigneEtat::DCD);
}
bool SerialLine::readRi()
{
    return lire(LigneEtat::RI);
}
