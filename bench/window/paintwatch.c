// Watches a rectangle of the X screen for a change of its pixels, as the user would see it.
//
//   paintwatch key KEYSYM X Y W H [TIMEOUT_MS]   press and release KEYSYM (through XTest, as
//                                                 xdotool does), print the ms until the rectangle
//                                                 changed
//   paintwatch spawn X Y W H QUIET_MS TIMEOUT_MS -- COMMAND...
//                                                 start COMMAND, print the ms from its start to
//                                                 the rectangle's first change (the window is
//                                                 on screen) and to its last change before it
//                                                 stayed still QUIET_MS (the document painted)
//
// Prints -1 when nothing changed within the time limit.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static XImage* grab(Display* d, int x, int y, int w, int h) {
    return XGetImage(d, DefaultRootWindow(d), x, y, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
}

static int same(XImage* a, XImage* b) {
    return memcmp(a->data, b->data, (size_t)a->bytes_per_line * (size_t)a->height) == 0;
}

int main(int argc, char** argv) {
    if (argc < 7) {
        fprintf(stderr, "usage: paintwatch key KEYSYM X Y W H [TIMEOUT_MS] | spawn X Y W H QUIET_MS TIMEOUT_MS -- CMD...\n");
        return 2;
    }
    Display* d = XOpenDisplay(NULL);
    if (!d) return 2;
    if (strcmp(argv[1], "key") == 0) {
        int x = atoi(argv[3]), y = atoi(argv[4]), w = atoi(argv[5]), h = atoi(argv[6]);
        double timeout = argc > 7 ? atof(argv[7]) : 10000;
        KeyCode code = XKeysymToKeycode(d, XStringToKeysym(argv[2]));
        XImage* base = grab(d, x, y, w, h);
        double t0 = now_ms();
        XTestFakeKeyEvent(d, code, True, 0);
        XTestFakeKeyEvent(d, code, False, 0);
        XFlush(d);
        while (now_ms() - t0 < timeout) {
            XImage* img = grab(d, x, y, w, h);
            int changed = !same(base, img);
            XDestroyImage(img);
            if (changed) {
                printf("%.0f\n", now_ms() - t0);
                return 0;
            }
        }
        printf("-1\n");
        return 0;
    }
    if (argc < 10 || strcmp(argv[8], "--") != 0) return 2;
    int x = atoi(argv[2]), y = atoi(argv[3]), w = atoi(argv[4]), h = atoi(argv[5]);
    double quiet = atof(argv[6]), timeout = atof(argv[7]);
    XImage* prev = grab(d, x, y, w, h);
    double t0 = now_ms(), first = -1, last = -1, since = t0;
    if (fork() == 0) {
        execvp(argv[9], argv + 9);
        _exit(127);
    }
    while (now_ms() - t0 < timeout) {
        XImage* img = grab(d, x, y, w, h);
        if (!same(prev, img)) {
            last = now_ms() - t0;
            if (first < 0) first = last;
            since = now_ms();
            XDestroyImage(prev);
            prev = img;
        } else {
            XDestroyImage(img);
            if (last >= 0 && now_ms() - since >= quiet) break;
        }
    }
    printf("%.0f %.0f\n", first, last);
    return 0;
}
