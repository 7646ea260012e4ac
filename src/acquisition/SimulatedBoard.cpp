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

std::shared_ptr<SimulatedBoard> SimulatedBoard::shared()
{
    static const auto board = std::make_shared<SimulatedBoard>();
    return board;
}

std::shared_ptr<SimulatedBoard> SimulatedBoard::scripted(const QString &path)
{
    auto board = std::make_shared<SimulatedBoard>();
    board->m_mode = Mode::Script;
    board->m_script = path;
    board->m_scriptPath = QFile::encodeName(path);
    return board;
}

quint8 SimulatedBoard::Pulses::value(qint64 ms, quint8 a, quint8 b) const
{
    if (ms < start)
        return a;
    const qint64 cycle = high + low;
    const qint64 number = (ms - start) / cycle;
    if (number >= count)
        return a;
    return (ms - start) % cycle < high ? b : a;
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

void SimulatedBoard::readScript()
{
    if (const std::optional<QByteArray> read = readScriptFile()) {
        const QByteArray text = read->trimmed();
        if (text != m_scriptText) {
            m_scriptText = text;
            parseScript(text);
        } else if (m_changesLeft > 0) {
            --m_changesLeft;
            m_fixedInputs = m_fixedInputs == m_alternateA ? m_alternateB : m_alternateA;
        }
    }
    if (m_pulses)
        m_fixedInputs =
            m_pulses->value(QDateTime::currentMSecsSinceEpoch(), m_alternateA, m_alternateB);
}

void SimulatedBoard::parseScript(const QByteArray &text)
{
    const QList<QByteArray> words = text.simplified().split(' ');
    const auto byte = [](const QByteArray &word, bool *ok) {
        const uint v = word.toUInt(ok);
        *ok = *ok && v <= 255;
        return static_cast<quint8>(v);
    };
    const auto count = [](const QByteArray &word, bool *ok) {
        const qint64 v = word.toLongLong(ok);
        *ok = *ok && v >= 0;
        return v;
    };
    // A new text ends the pattern before it; the inputs stay as they are
    // unless it sets them.
    m_changesLeft = 0;
    m_pulses.reset();
    bool ok = false;
    if (words.size() == 1) {
        if (const quint8 v = byte(words[0], &ok); ok)
            m_fixedInputs = v;
    } else if (words.size() == 4 && words[0] == "alterne") {
        bool okA = false, okB = false, okN = false;
        const quint8 a = byte(words[1], &okA);
        const quint8 b = byte(words[2], &okB);
        const qint64 n = count(words[3], &okN);
        if (okA && okB && okN && a != b) {
            m_alternateA = a;
            m_alternateB = b;
            m_changesLeft = n;
            m_fixedInputs = a;
        }
    } else if (words.size() == 7 && words[0] == "impulsions") {
        bool ok0 = false, okN = false, okH = false, okL = false, okA = false, okB = false;
        const Pulses i{count(words[1], &ok0), count(words[2], &okN), count(words[3], &okH),
                       count(words[4], &okL)};
        const quint8 a = byte(words[5], &okA);
        const quint8 b = byte(words[6], &okB);
        if (ok0 && okN && okH && okL && okA && okB && i.high > 0 && i.low > 0 && a != b) {
            m_alternateA = a;
            m_alternateB = b;
            m_pulses = i;
        }
    }
}

quint8 SimulatedBoard::inputs() const
{
    switch (m_mode) {
    case Mode::Fixed:
    case Mode::EveryCycle:
    case Mode::Script:
        return m_fixedInputs;
    case Mode::EverySecond:
        break;
    }
    if (!m_clock.isValid())
        return 0;
    return static_cast<quint8>(m_clock.elapsed() / 1000);
}

bool SimulatedBoard::state(StatusLine line) const
{
    if (!isPowered())
        return false;
    // Each status line carries one pair of inputs; the break picks the odd
    // input of DCD and DSR but the even one of CTS and RI.
    int input = 0;
    switch (line) {
    case StatusLine::DCD:
        input = m_break ? 1 : 0;
        break;
    case StatusLine::DSR:
        input = m_break ? 3 : 2;
        break;
    case StatusLine::CTS:
        input = m_break ? 4 : 5;
        break;
    case StatusLine::RI:
        input = m_break ? 6 : 7;
        break;
    }
    return (inputs() >> input) & 1;
}

SimulatedLine::SimulatedLine(std::shared_ptr<SimulatedBoard> board)
    : m_board(std::move(board))
{}

SimulatedLine::~SimulatedLine()
{
    close();
}

bool SimulatedLine::open(qint32, quint8)
{
    if (m_open || m_board->m_inUse || !m_board->m_plugged)
        return false;
    m_board->m_inUse = true;
    m_board->m_rts = m_board->m_dtr = m_board->m_break = false;
    if (!m_board->m_clock.isValid())
        m_board->m_clock.start();
    m_open = true;
    return true;
}

void SimulatedLine::close()
{
    if (!m_open)
        return;
    m_open = false;
    m_board->m_inUse = false;
    // A released port lets its outputs fall, as a real UART does.
    m_board->m_rts = m_board->m_dtr = m_board->m_break = false;
}

bool SimulatedLine::break_(bool active)
{
    if (!isUsable())
        return false;
    if (active && !m_board->m_break && m_board->m_mode == SimulatedBoard::Mode::EveryCycle) {
        // A full-period step modulo 256 (multiplier 5, increment 1).
        m_board->m_fixedInputs = static_cast<quint8>(m_board->m_fixedInputs * 5 + 1);
    }
    if (active && !m_board->m_break && m_board->m_mode == SimulatedBoard::Mode::Script)
        m_board->readScript();
    m_board->m_break = active;
    return true;
}

bool SimulatedLine::dtr(bool active)
{
    if (!isUsable())
        return false;
    m_board->m_dtr = active;
    return true;
}

bool SimulatedLine::rts(bool active)
{
    if (!isUsable())
        return false;
    m_board->m_rts = active;
    return true;
}

std::optional<bool> SimulatedLine::read(StatusLine line)
{
    if (!isUsable())
        return std::nullopt;
    m_board->waitWhileHeld();
    return m_board->state(line);
}

void SimulatedBoard::holdReads()
{
    const std::lock_guard lock(m_holdLock);
    m_readsHeld = true;
}

void SimulatedBoard::releaseReads()
{
    {
        const std::lock_guard lock(m_holdLock);
        m_readsHeld = false;
    }
    m_holdReleased.notify_all();
}

void SimulatedBoard::waitWhileHeld()
{
    std::unique_lock lock(m_holdLock);
    m_holdReleased.wait(lock, [this] { return !m_readsHeld; });
}
