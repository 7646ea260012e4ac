/* The board's pulses, written where the preloaded board (carte_pty) reads its
 * inputs: a file holding the byte in decimal, one character rewritten in
 * place, at absolute times (clock_nanosleep), so that run under a real-time
 * priority (chrt -f) its edges are where they are meant to be.
 *
 *   ecrivain_impulsions FILE PULSES ON_MS OFF_MS VALUE
 *
 * The file holds "0", then VALUE (one digit) for ON_MS and "0" for OFF_MS,
 * PULSES times; prints the edges that were written more than 1 ms late. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static long long now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void until(long long due)
{
    struct timespec t = {.tv_sec = due / 1000000000LL, .tv_nsec = due % 1000000000LL};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL) != 0) {
    }
}

int main(int argc, char **argv)
{
    if (argc < 6 || argv[5][0] < '1' || argv[5][0] > '9' || argv[5][1]) {
        fprintf(stderr, "ecrivain_impulsions FILE PULSES ON_MS OFF_MS VALUE(1-9)\n");
        return 2;
    }
    const long pulses = atol(argv[2]);
    const long long high = atoll(argv[3]) * 1000000LL, low = atoll(argv[4]) * 1000000LL;
    const char value = argv[5][0];
    int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    if (pwrite(fd, "0", 1, 0) != 1)
        return 1;
    long long due = now() + 100000000LL;
    long latecomer = 0;
    for (long i = 0; i < pulses; ++i) {
        until(due);
        latecomer += now() - due > 1000000LL;
        if (pwrite(fd, &value, 1, 0) != 1)
            return 1;
        due += high;
        until(due);
        latecomer += now() - due > 1000000LL;
        if (pwrite(fd, "0", 1, 0) != 1)
            return 1;
        due += low;
    }
    close(fd);
    printf("impulsions %ld fronts-en-retard %ld\n", pulses, latecomer);
    return 0;
}
