#pragma once

#include "PortResolver.h"

#include <QtGlobal>

#include <memory>
#include <utility>

class LineBackend;
enum class LigneEtat;

// The program's only access to the serial port: one line at a time and
// twelve small operations on it. None raises or shows anything; every
// operation on a line that is not open returns false.
class SerialLine final
{
public:
    // Port numbers are turned into devices by the resolver, which must
    // outlive the line.
    explicit SerialLine(const PortResolver &resolveur);
    ~SerialLine();
    SerialLine(const SerialLine &) = delete;
    SerialLine &operator=(const SerialLine &) = delete;

    bool open(qint32 numeroPort, qint32 vitesse, quint8 parite);
    void close();

    bool setBreak();
    bool clearBreak();
    bool setDtr();
    bool clearDtr();
    bool setRts();
    bool clearRts();

    bool readCts();
    bool readDsr();
    bool readDcd();
    bool readRi();

    // Whether a line is held (the last opening succeeded and no closing since).
    bool estTenue() const { return m_ligne != nullptr; }

    // Whether every status read since the last call really sampled the line;
    // a read that failed returned false, as an input that is off. Starts the
    // record afresh.
    bool lecturesReussies() { return !std::exchange(m_lectureEchouee, false); }

private:
    template<typename Operation> bool surLigneOuverte(Operation &&operation);
    bool lire(LigneEtat ligne);

    const PortResolver &m_resolveur;
    // Whatever backend the last successful opening gave, or none.
    std::unique_ptr<LineBackend> m_ligne;
    bool m_lectureEchouee = false;
};
