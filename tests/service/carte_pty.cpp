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
std::atomic<unsigned> g_entrees{0};

Ioctl reel()
{
    static const Ioctl f = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
    return f;
}

// Whether fd is the board's device, by its device number.
bool estLaCarte(int fd)
{
    static const dev_t carte = [] {
        const char *chemin = std::getenv("TESSIVO_CARTE_PTY");
        struct stat s
        {};
        return chemin && stat(chemin, &s) == 0 ? s.st_rdev : dev_t(0);
    }();
    struct stat s
    {};
    return carte != 0 && fstat(fd, &s) == 0 && S_ISCHR(s.st_mode) && s.st_rdev == carte;
}

void lireEntrees()
{
    const char *chemin = std::getenv("TESSIVO_CARTE_OCTET");
    FILE *f = chemin ? std::fopen(chemin, "r") : nullptr;
    if (!f)
        return;
    unsigned v = 0;
    if (std::fscanf(f, "%u", &v) == 1 && v <= 255)
        g_entrees = v;
    std::fclose(f);
}

int lignes()
{
    int bits = (g_dtr ? TIOCM_DTR : 0) | (g_rts ? TIOCM_RTS : 0);
    if (!g_dtr || !g_rts)
        return bits;
    const unsigned e = g_entrees;
    const bool b = g_break;
    const auto entree = [e](int n) { return ((e >> n) & 1u) != 0; };
    if (entree(b ? 1 : 0))
        bits |= TIOCM_CAR;
    if (entree(b ? 3 : 2))
        bits |= TIOCM_DSR;
    if (entree(b ? 4 : 5))
        bits |= TIOCM_CTS;
    if (entree(b ? 6 : 7))
        bits |= TIOCM_RNG;
    return bits;
}

} // namespace

extern "C" int ioctl(int fd, unsigned long requete, ...)
{
    va_list args;
    va_start(args, requete);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (!reel()) {
        errno = ENOSYS;
        return -1;
    }
    if (!estLaCarte(fd))
        return reel()(fd, requete, arg);
    switch (requete) {
    case TIOCSBRK:
    case TIOCCBRK: {
        const int r = reel()(fd, requete, arg);
        if (r == 0) {
            if (requete == TIOCSBRK && !g_break)
                lireEntrees();
            g_break = requete == TIOCSBRK;
        }
        return r;
    }
    case TIOCMGET:
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC: {
        // The device itself first: a terminal hung up fails here, as a
        // serial port that went away does.
        int rien = 0;
        if (reel()(fd, TIOCMGET, &rien) != 0 && errno != ENOTTY && errno != EINVAL)
            return -1;
        int *bits = static_cast<int *>(arg);
        if (requete == TIOCMGET) {
            *bits = lignes();
            return 0;
        }
        const bool dtr = (*bits & TIOCM_DTR) != 0;
        const bool rts = (*bits & TIOCM_RTS) != 0;
        if (requete == TIOCMSET) {
            g_dtr = dtr;
            g_rts = rts;
        } else {
            const bool pose = requete == TIOCMBIS;
            if (dtr)
                g_dtr = pose;
            if (rts)
                g_rts = pose;
        }
        return 0;
    }
    default:
        return reel()(fd, requete, arg);
    }
}
