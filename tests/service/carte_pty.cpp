// The interface board behind a pseudo-terminal, for a program run with this
// library in LD_PRELOAD. A pseudo-terminal has no modem lines: it refuses
// every modem-status read and every DTR or RTS change. Here the calls on the
// device named by TESSIVO_CARTE_PTY act on a board wired the way the real
// one is (powered while RTS and DTR are both high, showing on DCD, DSR, CTS
// and RI the half of its eight inputs that the break selects), whose inputs
// are the byte written in decimal in the file TESSIVO_CARTE_OCTET, read
// again each time the break is set, where each reading of the board begins.
// Everything else, the break itself included, goes to the real device: a
// terminal hung up still fails as it does.
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace {

using Ioctl = int (*)(int, unsigned long, ...);

std::atomic<bool> g_dtr{false};
std::atomic<bool> g_rts{false};
std::atomic<bool> g_break{false};
std::atomic<unsigned> g_inputs{0};

Ioctl realIoctl()
{
    static const Ioctl f = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
    return f;
}

// Whether fd is the board's device, by its device number.
bool isTheBoard(int fd)
{
    static const dev_t board = [] {
        const char *path = std::getenv("TESSIVO_CARTE_PTY");
        struct stat s
        {};
        return path && stat(path, &s) == 0 ? s.st_rdev : dev_t(0);
    }();
    struct stat s
    {};
    return board != 0 && fstat(fd, &s) == 0 && S_ISCHR(s.st_mode) && s.st_rdev == board;
}

void readInputs()
{
    const char *path = std::getenv("TESSIVO_CARTE_OCTET");
    FILE *f = path ? std::fopen(path, "r") : nullptr;
    if (!f)
        return;
    unsigned v = 0;
    if (std::fscanf(f, "%u", &v) == 1 && v <= 255)
        g_inputs = v;
    std::fclose(f);
}

int lines()
{
    int bits = (g_dtr ? TIOCM_DTR : 0) | (g_rts ? TIOCM_RTS : 0);
    if (!g_dtr || !g_rts)
        return bits;
    const unsigned e = g_inputs;
    const bool b = g_break;
    const auto input = [e](int n) { return ((e >> n) & 1u) != 0; };
    if (input(b ? 1 : 0))
        bits |= TIOCM_CAR;
    if (input(b ? 3 : 2))
        bits |= TIOCM_DSR;
    if (input(b ? 4 : 5))
        bits |= TIOCM_CTS;
    if (input(b ? 6 : 7))
        bits |= TIOCM_RNG;
    return bits;
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (!realIoctl()) {
        errno = ENOSYS;
        return -1;
    }
    if (!isTheBoard(fd))
        return realIoctl()(fd, request, arg);
    switch (request) {
    case TIOCSBRK:
    case TIOCCBRK: {
        const int r = realIoctl()(fd, request, arg);
        if (r == 0) {
            if (request == TIOCSBRK && !g_break)
                readInputs();
            g_break = request == TIOCSBRK;
        }
        return r;
    }
    case TIOCMGET:
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC: {
        // The device itself first: a terminal hung up fails here, as a
        // serial port that went away does.
        int ignored = 0;
        if (realIoctl()(fd, TIOCMGET, &ignored) != 0 && errno != ENOTTY && errno != EINVAL)
            return -1;
        int *bits = static_cast<int *>(arg);
        if (request == TIOCMGET) {
            *bits = lines();
            return 0;
        }
        const bool dtr = (*bits & TIOCM_DTR) != 0;
        const bool rts = (*bits & TIOCM_RTS) != 0;
        if (request == TIOCMSET) {
            g_dtr = dtr;
            g_rts = rts;
        } else {
            const bool raised = request == TIOCMBIS;
            if (dtr)
                g_dtr = raised;
            if (rts)
                g_rts = raised;
        }
        return 0;
    }
    default:
        return realIoctl()(fd, request, arg);
    }
}
