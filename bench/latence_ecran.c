/* How long a change of the board's inputs takes to reach the screen: the
 * scripted board's file (COM1=script:FILE) is replaced by "8" (D3 ON) or "0",
 * and the window's D3 box is read back from the X server every 0.2 ms until
 * it turns red, or no longer is. Prints each latency in microseconds, one a
 * line. Run under the same X server as the window (bench/cpu_fenetre.sh).
 *
 *   latence_ecran WINDOW_ID FILE CHANGES X Y W H
 *
 * X Y W H: the box, in the window's coordinates. */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long long now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void dormir(long long ns)
{
    struct timespec t = {.tv_sec = ns / 1000000000LL, .tv_nsec = ns % 1000000000LL};
    nanosleep(&t, NULL);
}

static int rouge(Display *d, Window w, int x, int y, int l, int h)
{
    XImage *im = XGetImage(d, w, x, y, (unsigned)l, (unsigned)h, AllPlanes, ZPixmap);
    if (!im)
        return -1;
    int n = 0;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < l; ++i)
            n += (XGetPixel(im, i, j) & 0xFFFFFF) == 0xFF0000;
    XDestroyImage(im);
    return n > (l * h) / 4;
}

static int write(const char *file, const char *text)
{
    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.tmp", file);
    FILE *f = fopen(tmp, "w");
    if (!f)
        return -1;
    fputs(text, f);
    fclose(f);
    return rename(tmp, file);
}

int main(int argc, char **argv)
{
    if (argc < 8) {
        fprintf(stderr, "latence_ecran WINDOW_ID FILE CHANGES X Y W H\n");
        return 2;
    }
    Display *d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "no display\n");
        return 1;
    }
    const Window w = (Window)strtoul(argv[1], NULL, 0);
    const int changes = atoi(argv[3]);
    const int x = atoi(argv[4]), y = atoi(argv[5]), l = atoi(argv[6]), h = atoi(argv[7]);
    srand(27);
    for (int n = 0; n < changes; ++n) {
        const int allume = n % 2 == 0;
        dormir((40 + rand() % 60) * 1000000LL);
        const long long t0 = now();
        if (write(argv[2], allume ? "8" : "0") != 0)
            return 1;
        for (;;) {
            const int r = rouge(d, w, x, y, l, h);
            if (r < 0)
                return 1;
            if (r == allume)
                break;
            if (now() - t0 > 5000000000LL) {
                fprintf(stderr, "no change on the screen after 5 s\n");
                return 1;
            }
            dormir(200000);
        }
        printf("%lld\n", (now() - t0) / 1000);
    }
    XCloseDisplay(d);
    return 0;
}
