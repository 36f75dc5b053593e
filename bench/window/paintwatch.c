// Watches rectangles of the X screen for a change of their pixels, as the user would see it.
//
//   paintwatch key KEYS TIMEOUT_MS X Y W H [X Y W H ...]
//                         press and release KEYS ("x", "BackSpace", "ctrl+b": through XTest, as
//                         xdotool does), print for
//                         each rectangle the ms until it first changed, on one line
//   paintwatch still X Y W H QUIET_MS TIMEOUT_MS
//                         wait until the rectangle stayed unchanged QUIET_MS, print the ms waited
//   paintwatch spawn X Y W H QUIET_MS TIMEOUT_MS -- COMMAND...
//                         start COMMAND, print the ms from its start to the first top-level
//                         window mapped (the window is on screen) and to the rectangle's last
//                         change before it stayed still QUIET_MS (the document painted)
//
// Prints -1 for what did not happen within the time limit.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { MAX_RECTS = 8 };

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

typedef struct {
    int x, y, w, h;
} Rect;

static Rect rect_at(char** argv) {
    Rect r = {atoi(argv[0]), atoi(argv[1]), atoi(argv[2]), atoi(argv[3])};
    return r;
}

static XImage* grab(Display* d, Rect r) {
    return XGetImage(d, DefaultRootWindow(d), r.x, r.y, (unsigned)r.w, (unsigned)r.h, AllPlanes,
                     ZPixmap);
}

static int same(XImage* a, XImage* b) {
    return memcmp(a->data, b->data, (size_t)a->bytes_per_line * (size_t)a->height) == 0;
}

// The key codes of a chord such as "x", "BackSpace" or "ctrl+b" (modifiers first); 0 on error.
static int chord(Display* d, const char* spec, KeyCode* codes, int max) {
    char buf[128];
    snprintf(buf, sizeof buf, "%s", spec);
    int n = 0;
    for (char* part = strtok(buf, "+"); part && n < max; part = strtok(NULL, "+")) {
        const char* name = strcmp(part, "ctrl") == 0    ? "Control_L"
                           : strcmp(part, "shift") == 0 ? "Shift_L"
                           : strcmp(part, "alt") == 0   ? "Alt_L"
                                                        : part;
        KeySym sym = XStringToKeysym(name);
        codes[n] = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
        if (!codes[n]) return 0;
        n++;
    }
    return n;
}

static int key(Display* d, int argc, char** argv) {
    if (argc < 8 || (argc - 4) % 4 != 0 || (argc - 4) / 4 > MAX_RECTS) return 2;
    KeyCode codes[4];
    int keys = chord(d, argv[2], codes, 4);
    if (!keys) {
        fprintf(stderr, "paintwatch: no key for %s\n", argv[2]);
        return 2;
    }
    double timeout = atof(argv[3]);
    int n = (argc - 4) / 4, left = n;
    Rect rects[MAX_RECTS];
    XImage* base[MAX_RECTS];
    double at[MAX_RECTS];
    for (int i = 0; i < n; i++) {
        rects[i] = rect_at(argv + 4 + 4 * i);
        base[i] = grab(d, rects[i]);
        at[i] = -1;
        if (!base[i]) return 2;
    }
    double t0 = now_ms();
    for (int k = 0; k < keys; k++) XTestFakeKeyEvent(d, codes[k], True, 0);
    for (int k = keys - 1; k >= 0; k--) XTestFakeKeyEvent(d, codes[k], False, 0);
    XFlush(d);
    while (left > 0 && now_ms() - t0 < timeout) {
        for (int i = 0; i < n; i++) {
            if (at[i] >= 0) continue;
            XImage* img = grab(d, rects[i]);
            int changed = img && !same(base[i], img);
            if (img) XDestroyImage(img);
            if (changed) {
                at[i] = now_ms() - t0;
                left--;
            }
        }
    }
    for (int i = 0; i < n; i++) printf(i ? " %.0f" : "%.0f", at[i]);
    printf("\n");
    return 0;
}

static int still(Display* d, int argc, char** argv) {
    if (argc < 8) return 2;
    Rect r = rect_at(argv + 2);
    double quiet = atof(argv[6]), timeout = atof(argv[7]);
    double t0 = now_ms(), since = t0;
    XImage* prev = grab(d, r);
    while (now_ms() - t0 < timeout) {
        XImage* img = grab(d, r);
        if (!same(prev, img)) {
            XDestroyImage(prev);
            prev = img;
            since = now_ms();
        } else {
            XDestroyImage(img);
            if (now_ms() - since >= quiet) {
                printf("%.0f\n", now_ms() - t0);
                return 0;
            }
        }
        usleep(5000);
    }
    printf("-1\n");
    return 0;
}

static int spawn(Display* d, int argc, char** argv) {
    if (argc < 10 || strcmp(argv[8], "--") != 0) return 2;
    Rect r = rect_at(argv + 2);
    double quiet = atof(argv[6]), timeout = atof(argv[7]);
    XImage* prev = grab(d, r);
    // The window counts as on screen when a top-level window is mapped (with a window manager:
    // the frame it puts round the program's window); menus and tooltips do not count.
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, True);
    double t0 = now_ms(), mapped = -1, last = -1, since = t0;
    if (fork() == 0) {
        // The program's own output goes nowhere: a reader of this watch's output (a pipe) gets
        // its end when the watch ends, not when the program does.
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        execvp(argv[9], argv + 9);
        _exit(127);
    }
    while (now_ms() - t0 < timeout) {
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == MapNotify && !ev.xmap.override_redirect && mapped < 0)
                mapped = now_ms() - t0;
        }
        XImage* img = grab(d, r);
        if (!same(prev, img)) {
            last = now_ms() - t0;
            since = now_ms();
            XDestroyImage(prev);
            prev = img;
        } else {
            XDestroyImage(img);
            if (last >= 0 && now_ms() - since >= quiet) break;
        }
    }
    printf("%.0f %.0f\n", mapped, last);
    return 0;
}

int main(int argc, char** argv) {
    Display* d = argc > 1 ? XOpenDisplay(NULL) : NULL;
    int rc = 2;
    if (d && strcmp(argv[1], "key") == 0) rc = key(d, argc, argv);
    if (d && strcmp(argv[1], "still") == 0) rc = still(d, argc, argv);
    if (d && strcmp(argv[1], "spawn") == 0) rc = spawn(d, argc, argv);
    if (rc == 2)
        fprintf(stderr,
                "usage: paintwatch key KEYS TIMEOUT_MS X Y W H [X Y W H ...]\n"
                "       paintwatch still X Y W H QUIET_MS TIMEOUT_MS\n"
                "       paintwatch spawn X Y W H QUIET_MS TIMEOUT_MS -- COMMAND...\n");
    return rc;
}
