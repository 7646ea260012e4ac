#pragma once

#include "LineBackend.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

// A stand-in for the interface board, wired the way the real one is: powered
// only while RTS and DTR are both high, and showing on DCD, DSR, CTS and RI
// the half of its eight inputs that the break condition selects.
//
// Its inputs are either set (tests), changed at every acquisition cycle (the
// soak bench), read from a script file (tests, benchmarks and the demo, which
// make changes at chosen times from another process) or, by default, count up
// once a second so that someone without a board can watch the program work.
class SimulatedBoard final
{
public:
    // The board that the port devices named "simulation" are wired to.
    static std::shared_ptr<SimulatedBoard> partagee();

    // A board of its own whose inputs follow a script file, read again as
    // each acquisition cycle begins. The file holds either the byte in
    // decimal ("37"), or "alterne A B N": A, then B and A in turn, one value
    // a cycle, N changes in all, then the last value stays; or
    // "impulsions T0 N HAUT BAS A B": N pulses by the wall clock from T0
    // (milliseconds since 1970 UTC), each B for HAUT ms then A for BAS ms,
    // A before and after, so that whoever wrote the file knows every edge's
    // true time. A pattern starts when the file's text changes; a file that
    // is missing, is no plain file or holds anything else leaves the inputs
    // as they were.
    static std::shared_ptr<SimulatedBoard> scriptee(const QString &chemin);

    void fixerEntrees(quint8 entrees)
    {
        m_mode = Mode::Fixees;
        m_entreesFixees = entrees;
    }
    void compterChaqueSeconde() { m_mode = Mode::ChaqueSeconde; }
    // The inputs take a new value each time the break is set, which is where
    // every acquisition cycle begins; all 256 values come round in turn.
    void changerAChaqueCycle() { m_mode = Mode::ChaqueCycle; }
    quint8 entrees() const;

    // Pulls the board's cable out (or puts it back): an unplugged board is a
    // device that has gone away, and every operation on it fails.
    void brancher(bool branche) { m_branchee = branche; }
    bool estBranchee() const { return m_branchee; }

    // From now on a status read does not return until releaseReads(), as a
    // driver stuck in an ioctl: the cycle under way never ends, and nothing
    // says why. Called from any thread.
    void holdReads();
    void releaseReads();

    // What the board sees of the PC's outputs, for tests.
    bool rts() const { return m_rts; }
    bool dtr() const { return m_dtr; }
    bool enBreak() const { return m_break; }
    bool estOccupee() const { return m_occupee; }

private:
    friend class SimulatedLine;

    enum class Mode
    {
        ChaqueSeconde,
        Fixees,
        ChaqueCycle,
        Script
    };

    // Follows the script file, once a cycle.
    void lireScript();
    // The script file's first 200 bytes; nothing when it is missing or not
    // a plain file.
    std::optional<QByteArray> readScriptFile() const;
    void interpreterScript(const QByteArray &texte);

    bool alimentee() const { return m_rts && m_dtr; }
    // Where a status read waits while reads are held.
    void waitWhileHeld();
    bool etat(LigneEtat ligne) const;

    Mode m_mode = Mode::ChaqueSeconde;
    quint8 m_entreesFixees = 0;
    QString m_script;
    QByteArray m_texteScript;
    QByteArray m_scriptPath; // m_script in the system's encoding
    // "alterne A B N": the two values, the changes left to make.
    quint8 m_alterneA = 0;
    quint8 m_alterneB = 0;
    qint64 m_changementsRestants = 0;
    // "impulsions": the first pulse's start, the pulses, their two lengths.
    struct Impulsions
    {
        qint64 debut = 0;
        qint64 nombre = 0;
        qint64 haut = 0;
        qint64 bas = 0;
        quint8 valeur(qint64 ms, quint8 a, quint8 b) const;
    };
    std::optional<Impulsions> m_impulsions;
    QElapsedTimer m_horloge;
    bool m_branchee = true;
    bool m_occupee = false;
    bool m_rts = false;
    bool m_dtr = false;
    bool m_break = false;
    std::mutex m_holdLock;
    std::condition_variable m_holdReleased;
    bool m_readsHeld = false;
};

// The serial line of a simulated board.
class SimulatedLine final : public LineBackend
{
public:
    explicit SimulatedLine(std::shared_ptr<SimulatedBoard> carte);
    ~SimulatedLine() override;

    bool ouvrir(qint32 baud, quint8 parite) override;
    void fermer() override;
    bool estOuverte() const override { return m_ouverte; }
    bool break_(bool actif) override;
    bool dtr(bool actif) override;
    bool rts(bool actif) override;
    std::optional<bool> lire(LigneEtat ligne) override;

private:
    bool utilisable() const { return m_ouverte && m_carte->m_branchee; }

    std::shared_ptr<SimulatedBoard> m_carte;
    bool m_ouverte = false;
};
