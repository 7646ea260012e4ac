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

static long long maintenant(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void jusqua(long long du)
{
    struct timespec t = {.tv_sec = du / 1000000000LL, .tv_nsec = du % 1000000000LL};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL) != 0) {
    }
}

int main(int argc, char **argv)
{
    if (argc < 6 || argv[5][0] < '1' || argv[5][0] > '9' || argv[5][1]) {
        fprintf(stderr, "ecrivain_impulsions FILE PULSES ON_MS OFF_MS VALUE(1-9)\n");
        return 2;
    }
    const long impulsions = atol(argv[2]);
    const long long haut = atoll(argv[3]) * 1000000LL, bas = atoll(argv[4]) * 1000000LL;
    const char valeur = argv[5][0];
    int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    if (pwrite(fd, "0", 1, 0) != 1)
        return 1;
    long long du = maintenant() + 100000000LL;
    long tard = 0;
    for (long i = 0; i < impulsions; ++i) {
        jusqua(du);
        tard += maintenant() - du > 1000000LL;
        if (pwrite(fd, &valeur, 1, 0) != 1)
            return 1;
        du += haut;
        jusqua(du);
        tard += maintenant() - du > 1000000LL;
        if (pwrite(fd, "0", 1, 0) != 1)
            return 1;
        du += bas;
    }
    close(fd);
    printf("impulsions %ld fronts-en-retard %ld\n", impulsions, tard);
    return 0;
}
