/* The floor of reading the board: the acquisition cycle in a bare C loop
 * (break set, DCD DSR CTS RI read; break cleared, the four read again), at a
 * cadence, sleeping to absolute times with clock_nanosleep under SCHED_FIFO
 * when allowed. Counts the rising edges of one input and the cycles that
 * started more than half a period late, then prints them. What the program's
 * own reading thread is measured against (bench/bench_impulsions.py).
 *
 *   plancher_lecture DEVICE CADENCE SECONDS INPUT [RT_PRIORITY]
 *
 * Prints "pret" once the line is open and powered, and at the end
 * "fronts N cycles C retard L temps-reel 0|1". */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static long long now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int lit(int fd, int bit)
{
    int lines = 0;
    if (ioctl(fd, TIOCMGET, &lines) != 0)
        return 0;
    return (lines & bit) != 0;
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "plancher_lecture DEVICE CADENCE SECONDS INPUT [RT_PRIORITY]\n");
        return 2;
    }
    const long cadence = atol(argv[2]);
    const double seconds = atof(argv[3]);
    const int input = atoi(argv[4]);
    const int priorite = argc > 5 ? atoi(argv[5]) : 10;
    int fd = open(argv[1], O_RDWR | O_NOCTTY);
    if (fd < 0 || cadence <= 0 || input < 0 || input > 7) {
        perror(argv[1]);
        return 1;
    }
    int tempsReel = 0;
    if (priorite > 0) {
        struct sched_param p = {.sched_priority = priorite};
        tempsReel = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
    }
    int rts_dtr = TIOCM_RTS | TIOCM_DTR;
    ioctl(fd, TIOCSBRK);
    ioctl(fd, TIOCMBIS, &rts_dtr);
    printf("pret\n");
    fflush(stdout);

    const long long period = 1000000000LL / cadence;
    const long long end = now() + (long long)(seconds * 1e9);
    long long due = now();
    long long cycles = 0, retard = 0, fronts = 0;
    int before = -1;
    for (;;) {
        struct timespec t = {.tv_sec = due / 1000000000LL, .tv_nsec = due % 1000000000LL};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL) != 0) {
        }
        const long long start = now();
        if (start >= end)
            break;
        const long long derriere = start - due;
        if (derriere > period / 2)
            ++retard;
        due += (derriere / period + 1) * period;
        /* The cycle, in its order: D1 D3 D4 D6 with the break, D0 D2 D5 D7 without. */
        int value = 0;
        ioctl(fd, TIOCSBRK);
        value |= lit(fd, TIOCM_CAR) << 1;
        value |= lit(fd, TIOCM_DSR) << 3;
        value |= lit(fd, TIOCM_CTS) << 4;
        value |= lit(fd, TIOCM_RNG) << 6;
        ioctl(fd, TIOCCBRK);
        value |= lit(fd, TIOCM_CAR) << 0;
        value |= lit(fd, TIOCM_DSR) << 2;
        value |= lit(fd, TIOCM_CTS) << 5;
        value |= lit(fd, TIOCM_RNG) << 7;
        const int v = (value >> input) & 1;
        if (before == 0 && v == 1)
            ++fronts;
        before = v;
        ++cycles;
    }
    ioctl(fd, TIOCMBIC, &rts_dtr);
    close(fd);
    printf("fronts %lld cycles %lld retard %lld temps-reel %d\n", fronts, cycles, retard,
           tempsReel);
    return 0;
}
