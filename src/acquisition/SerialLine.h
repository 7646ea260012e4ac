#pragma once

#include "PortResolver.h"

#include <QtGlobal>

#include <memory>
#include <utility>

class LineBackend;
enum class StatusLine;

// The program's only access to the serial port: one line at a time and
// twelve small operations on it. None raises or shows anything; every
// operation on a line that is not open returns false.
class SerialLine final
{
public:
    // Port numbers are turned into devices by the resolver, which must
    // outlive the line.
    explicit SerialLine(const PortResolver &resolver);
    ~SerialLine();
    SerialLine(const SerialLine &) = delete;
    SerialLine &operator=(const SerialLine &) = delete;

    bool open(qint32 portNumber, qint32 baudRate, quint8 parity);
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
    bool isHeld() const { return m_line != nullptr; }

    // Whether every status read since the last call really sampled the line;
    // a read that failed returned false, as an input that is off. Starts the
    // record afresh.
    bool readsSucceeded() { return !std::exchange(m_readFailed, false); }

private:
    template<typename Operation> bool withOpenLine(Operation &&operation);
    bool read(StatusLine line);

    const PortResolver &m_resolver;
    // Whatever backend the last successful opening gave, or none.
    std::unique_ptr<LineBackend> m_line;
    bool m_readFailed = false;
};
