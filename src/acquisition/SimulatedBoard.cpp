#include "SimulatedBoard.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

std::shared_ptr<SimulatedBoard> SimulatedBoard::partagee()
{
    static const auto carte = std::make_shared<SimulatedBoard>();
    return carte;
}

std::shared_ptr<SimulatedBoard> SimulatedBoard::scriptee(const QString &chemin)
{
    auto carte = std::make_shared<SimulatedBoard>();
    carte->m_mode = Mode::Script;
    carte->m_script = chemin;
    carte->m_scriptPath = QFile::encodeName(chemin);
    return carte;
}

quint8 SimulatedBoard::Impulsions::valeur(qint64 ms, quint8 a, quint8 b) const
{
    if (ms < debut)
        return a;
    const qint64 cycle = haut + bas;
    const qint64 numero = (ms - debut) / cycle;
    if (numero >= nombre)
        return a;
    return (ms - debut) % cycle < haut ? b : a;
}

std::optional<QByteArray> SimulatedBoard::readScriptFile() const
{
#if defined(Q_OS_UNIX)
    // Read at every cycle, up to a thousand times a second: four system
    // calls, where QFileInfo and QFile make seven (a stat by path, then two
    // more of the open file). O_NONBLOCK keeps a named pipe from holding the
    // readings (and the program's stop) until a writer comes; it is then let
    // go unread, as anything but a plain file is.
    const int fd = ::open(m_scriptPath.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<QByteArray> text;
    struct stat st
    {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buffer[200];
        ssize_t n = -1;
        do {
            n = ::read(fd, buffer, sizeof buffer);
        } while (n < 0 && errno == EINTR);
        if (n >= 0)
            text = QByteArray(buffer, n);
    }
    ::close(fd);
    return text;
#else
    // A plain file only: opening a named pipe would wait for a writer, and
    // hold the readings (and the program's stop) until one comes.
    QFile f(m_script);
    if (QFileInfo(m_script).isFile() && f.open(QIODevice::ReadOnly))
        return f.read(200);
    return std::nullopt;
#endif
}

void SimulatedBoard::lireScript()
{
    if (const std::optional<QByteArray> read = readScriptFile()) {
        const QByteArray texte = read->trimmed();
        if (texte != m_texteScript) {
            m_texteScript = texte;
            interpreterScript(texte);
        } else if (m_changementsRestants > 0) {
            --m_changementsRestants;
            m_entreesFixees = m_entreesFixees == m_alterneA ? m_alterneB : m_alterneA;
        }
    }
    if (m_impulsions)
        m_entreesFixees =
            m_impulsions->valeur(QDateTime::currentMSecsSinceEpoch(), m_alterneA, m_alterneB);
}

void SimulatedBoard::interpreterScript(const QByteArray &texte)
{
    const QList<QByteArray> mots = texte.simplified().split(' ');
    const auto octet = [](const QByteArray &mot, bool *ok) {
        const uint v = mot.toUInt(ok);
        *ok = *ok && v <= 255;
        return static_cast<quint8>(v);
    };
    const auto nombre = [](const QByteArray &mot, bool *ok) {
        const qint64 v = mot.toLongLong(ok);
        *ok = *ok && v >= 0;
        return v;
    };
    // A new text ends the pattern before it; the inputs stay as they are
    // unless it sets them.
    m_changementsRestants = 0;
    m_impulsions.reset();
    bool ok = false;
    if (mots.size() == 1) {
        if (const quint8 v = octet(mots[0], &ok); ok)
            m_entreesFixees = v;
    } else if (mots.size() == 4 && mots[0] == "alterne") {
        bool okA = false, okB = false, okN = false;
        const quint8 a = octet(mots[1], &okA);
        const quint8 b = octet(mots[2], &okB);
        const qint64 n = nombre(mots[3], &okN);
        if (okA && okB && okN && a != b) {
            m_alterneA = a;
            m_alterneB = b;
            m_changementsRestants = n;
            m_entreesFixees = a;
        }
    } else if (mots.size() == 7 && mots[0] == "impulsions") {
        bool ok0 = false, okN = false, okH = false, okL = false, okA = false, okB = false;
        const Impulsions i{nombre(mots[1], &ok0), nombre(mots[2], &okN), nombre(mots[3], &okH),
                           nombre(mots[4], &okL)};
        const quint8 a = octet(mots[5], &okA);
        const quint8 b = octet(mots[6], &okB);
        if (ok0 && okN && okH && okL && okA && okB && i.haut > 0 && i.bas > 0 && a != b) {
            m_alterneA = a;
            m_alterneB = b;
            m_impulsions = i;
        }
    }
}

quint8 SimulatedBoard::entrees() const
{
    switch (m_mode) {
    case Mode::Fixees:
    case Mode::ChaqueCycle:
    case Mode::Script:
        return m_entreesFixees;
    case Mode::ChaqueSeconde:
        break;
    }
    if (!m_horloge.isValid())
        return 0;
    return static_cast<quint8>(m_horloge.elapsed() / 1000);
}

bool SimulatedBoard::etat(LigneEtat ligne) const
{
    if (!alimentee())
        return false;
    // Each status line carries one pair of inputs; the break picks the odd
    // input of DCD and DSR but the even one of CTS and RI.
    int entree = 0;
    switch (ligne) {
    case LigneEtat::DCD:
        entree = m_break ? 1 : 0;
        break;
    case LigneEtat::DSR:
        entree = m_break ? 3 : 2;
        break;
    case LigneEtat::CTS:
        entree = m_break ? 4 : 5;
        break;
    case LigneEtat::RI:
        entree = m_break ? 6 : 7;
        break;
    }
    return (entrees() >> entree) & 1;
}

SimulatedLine::SimulatedLine(std::shared_ptr<SimulatedBoard> carte)
    : m_carte(std::move(carte))
{}

SimulatedLine::~SimulatedLine()
{
    fermer();
}

bool SimulatedLine::ouvrir(qint32, quint8)
{
    if (m_ouverte || m_carte->m_occupee || !m_carte->m_branchee)
        return false;
    m_carte->m_occupee = true;
    m_carte->m_rts = m_carte->m_dtr = m_carte->m_break = false;
    if (!m_carte->m_horloge.isValid())
        m_carte->m_horloge.start();
    m_ouverte = true;
    return true;
}

void SimulatedLine::fermer()
{
    if (!m_ouverte)
        return;
    m_ouverte = false;
    m_carte->m_occupee = false;
    // A released port lets its outputs fall, as a real UART does.
    m_carte->m_rts = m_carte->m_dtr = m_carte->m_break = false;
}

bool SimulatedLine::break_(bool actif)
{
    if (!utilisable())
        return false;
    if (actif && !m_carte->m_break && m_carte->m_mode == SimulatedBoard::Mode::ChaqueCycle) {
        // A full-period step modulo 256 (multiplier 5, increment 1).
        m_carte->m_entreesFixees = static_cast<quint8>(m_carte->m_entreesFixees * 5 + 1);
    }
    if (actif && !m_carte->m_break && m_carte->m_mode == SimulatedBoard::Mode::Script)
        m_carte->lireScript();
    m_carte->m_break = actif;
    return true;
}

bool SimulatedLine::dtr(bool actif)
{
    if (!utilisable())
        return false;
    m_carte->m_dtr = actif;
    return true;
}

bool SimulatedLine::rts(bool actif)
{
    if (!utilisable())
        return false;
    m_carte->m_rts = actif;
    return true;
}

std::optional<bool> SimulatedLine::lire(LigneEtat ligne)
{
    if (!utilisable())
        return std::nullopt;
    m_carte->waitWhileHeld();
    return m_carte->etat(ligne);
}

void SimulatedBoard::holdReads()
{
    const std::lock_guard verrou(m_holdLock);
    m_readsHeld = true;
}

void SimulatedBoard::releaseReads()
{
    {
        const std::lock_guard verrou(m_holdLock);
        m_readsHeld = false;
    }
    m_holdReleased.notify_all();
}

void SimulatedBoard::waitWhileHeld()
{
    std::unique_lock verrou(m_holdLock);
    m_holdReleased.wait(verrou, [this] { return !m_readsHeld; });
}
