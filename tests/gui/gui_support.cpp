/*
 * Drives the program's real window from a test on a single thread that must keep turning the GLib
 * main loop, because GTK and WebKit answer through callbacks run by that loop. Waiting therefore
 * goes through one polling loop, and page scripts, xdotool runs and drags are built on it. Page
 * script finds an element and its place, the view's origin turns that into a screen point, and
 * xdotool moves the real pointer there. The window helpers open the program, wait for its page to
 * report, and close it without a question, while the suite's main sets up the home folder before
 * GTK starts.
 */
#include "gui_support.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace lumarel::gui {

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the caller goes on.
    std::ofstream(p, std::ios::binary) << text;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The predicate is tested before the clock, so it runs at least once even with zero seconds, and a
// condition met on the last turn still counts.
bool pump_until(const std::function<bool()>& pred, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // The iteration does not block, as a blocking one could sleep past the deadline. The short
        // sleep comes only when nothing was dispatched, which avoids a busy loop without slowing a
        // burst of events.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
    }
    return true;
}

void pump_for(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    pump_until([&] { return std::chrono::steady_clock::now() > end; }, seconds + 1);
}

json page_value(WebKitWebView* view, const std::string& body, double timeout) {
    struct Out {
        bool done = false;
        std::string text, error;
    } out;
    // A promise cannot come back through the view: the value travels as JSON text.
    std::string fn = "return JSON.stringify(await (async () => {\n" + body + "\n})()) ?? 'null';";
    // This returns at once; the callback runs later from the main loop, during the pump below, and
    // fills `out` through the data pointer.
    webkit_web_view_call_async_javascript_function(
        view, fn.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            auto* o = static_cast<Out*>(data);
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(src), res, &err);
            if (v) {
                gchar* s = jsc_value_to_string(v);
                o->text = s;
                g_free(s);
                g_object_unref(v);
            } else {
                // The text must not be empty, because the code after the wait tells failure from
                // success by `error` alone.
                o->error = err ? err->message : "unknown error";
                if (err) g_error_free(err);
            }
            o->done = true;
        },
        &out);
    if (!pump_until([&] { return out.done; }, timeout))
        throw std::runtime_error("script timed out: " + body);
    if (!out.error.empty())
        throw std::runtime_error("script failed: " + out.error + " in: " + body.substr(0, 300));
    return json::parse(out.text);
}

bool snapshot(WebKitWebView* view, const fs::path& out) {
    struct S {
        bool done = false;
        cairo_surface_t* surface = nullptr;
    } s;
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            auto* st = static_cast<S*>(data);
            st->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
            st->done = true;
        },
        &s);
    // A finished call with no surface is a failure too, since the callback drops the error and
    // leaves the pointer null.
    if (!pump_until([&] { return s.done; }) || !s.surface) return false;
    fs::create_directories(out.parent_path());
    bool ok = cairo_surface_write_to_png(s.surface, out.c_str()) == CAIRO_STATUS_SUCCESS &&
              cairo_image_surface_get_width(s.surface) > 0;
    cairo_surface_destroy(s.surface);
    return ok;
}

// Blocks the calling thread until the command ends. Only standard output is collected; the exit
// status is dropped, and a command that could not be started gives the same empty string as one
// that printed nothing.
std::string sh(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::string quoted(const std::string& s) {
    std::string out = "'";
    // Inside single quotes the shell has no escape, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The command is taken by value because the thread outlasts this call. Keep the returned future:
// one from std::async waits in its destructor, so dropping it would block until the command ends.
std::future<std::string> in_background(std::string cmd) {
    return std::async(std::launch::async, [cmd] { return sh(cmd); });
}

// The command runs on another thread because this process has to handle the very events xdotool
// sends. A zero wait merely asks whether the thread is done.
void xdotool(const std::string& args) {
    auto done =
        std::async(std::launch::async, [args] { return std::system(("xdotool " + args).c_str()); });
    if (!pump_until([&] { return done.wait_for(0ms) == std::future_status::ready; }, 60))
        throw std::runtime_error("xdotool did not finish: " + args);
    if (done.get() != 0) throw std::runtime_error("xdotool failed: " + args);
}

void click(WebKitWebView* view, const std::string& selector) {
    pointer(view, selector, "click 1");
}

// The selector is split at each arrow and looked up step by step from the document, in the shadow
// root where the element has one. A step that finds nothing passes null on to the end. The element
// is scrolled into view before it is measured. Across, the point is the smaller of half the width
// and 40: 10 for a 20 px button, 40 for a 300 px row.
std::pair<int, int> screen_point(WebKitWebView* view, const std::string& selector) {
    json r = page_value(view,
                        "let el = document; for (const part of " + json(selector).dump() +
                            ".split(' >>> ')) el = el && (el.shadowRoot || el).querySelector(part);"
                            " if (!el) return null; el.scrollIntoView({ block: 'nearest' });"
                            " const b = el.getBoundingClientRect();"
                            " return [Math.round(b.left + Math.min(b.width / 2, 40)), "
                            "Math.round(b.top + b.height / 2)];");
    if (r.is_null()) throw std::runtime_error("no element " + selector);
    int ox = 0, oy = 0;
    // The rectangle counts from the view's top left corner, so the view's origin is added. This
    // holds while a page pixel and a GDK pixel are the same size.
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &ox, &oy);
    return {ox + r[0].get<int>(), oy + r[1].get<int>()};
}

void pointer(WebKitWebView* view, const std::string& selector, const std::string& action) {
    const auto [x, y] = screen_point(view, selector);
    // Move and action go in one xdotool command, so the action follows once the pointer has moved.
    xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " " + action);
}

GtkWidget* file_source_window(const std::vector<std::string>& uris) {
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "Files");
    gtk_window_set_default_size(GTK_WINDOW(win), 160, 120);
    gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
    // A label has no window of its own and gets no button presses; the event box around it does.
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new("Drag me"));
    gtk_container_add(GTK_CONTAINER(win), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    auto* list = new std::vector<std::string>(uris);
    // The box owns the list and deletes it when it is destroyed, so the URIs last as long as a
    // drag can ask for them.
    g_object_set_data_full(G_OBJECT(box), "uris", list,
                           [](gpointer p) { delete static_cast<std::vector<std::string>*>(p); });
    g_signal_connect(box, "drag-data-get",
                     G_CALLBACK(+[](GtkWidget* w, GdkDragContext*, GtkSelectionData* sd, guint,
                                    guint, gpointer) {
                         auto* l = static_cast<std::vector<std::string>*>(
                             g_object_get_data(G_OBJECT(w), "uris"));
                         std::vector<gchar*> v;
                         for (auto& u : *l) v.push_back(u.data());
                         // GTK reads the array up to a null pointer, so the terminator is
                         // required.
                         v.push_back(nullptr);
                         gtk_selection_data_set_uris(sd, v.data());
                     }),
                     nullptr);
    GdkRectangle area{};
    gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &area);
    // On a 1920 px wide monitor at 0,0 this gives 1720,40, which leaves 40 px to the right of the
    // 160 px window.
    const int x = area.x + area.width - 200, y = area.y + 40;
    gtk_window_move(GTK_WINDOW(win), x, y);
    gtk_widget_show_all(win);
    // Until the window manager has framed and placed it, the box's origin is a place the window
    // is not at (seen: 1,20 for 1721,60, after its frame was in place), and a press there begins
    // no drag.
    pump_until(
        [&] {
            if (!gtk_widget_get_mapped(box) || !gtk_widget_get_window(box)) return false;
            int ox = 0, oy = 0;
            gdk_window_get_origin(gtk_widget_get_window(box), &ox, &oy);
            // Not an equality, because the frame pushes the box right and down of the place asked
            // for: 1721,60 passes for 1720,40, while 1,20 does not.
            return ox >= x && oy >= y;
        },
        10);
    return win;
}

std::string drag_to(GtkWidget* source, WebKitWebView* view, const std::string& selector) {
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(source));
    // The middle of the box on the screen, read anew for each press.
    int sx = 0, sy = 0;
    auto find_box = [&] {
        gdk_window_get_origin(gtk_widget_get_window(box), &sx, &sy);
        GtkAllocation a;
        gtk_widget_get_allocation(box, &a);
        sx += a.x + a.width / 2, sy += a.y + a.height / 2;
    };
    // Measured once, before the press, so the page must not move the target while the drag is
    // under way.
    const auto [tx, ty] = screen_point(view, selector);
    auto move = [](int x, int y) {
        xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y));
    };
    // The drag's context from the source's side: it says when the drag has begun and which
    // action the target has last agreed to; and whether the source has seen the drag end.
    struct Seen {
        GdkDragContext* context = nullptr;
        bool ended = false;
    } seen;
    const gulong begin_id = g_signal_connect(
        box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gpointer out) {
            auto* s = static_cast<Seen*>(out);
            // The reference keeps the context usable for the later question about its action;
            // `done` gives it back.
            if (!s->context) s->context = GDK_DRAG_CONTEXT(g_object_ref(c));
        }),
        &seen);
    const gulong end_id = g_signal_connect(
        box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer out) {
            static_cast<Seen*>(out)->ended = true;
        }),
        &seen);
    // The handlers point at `seen` in this stack frame, so the returns below go through here to
    // disconnect them first.
    auto done = [&](std::string failure) {
        g_signal_handler_disconnect(box, begin_id);
        g_signal_handler_disconnect(box, end_id);
        if (seen.context) g_object_unref(seen.context);
        return failure;
    };
    // The listener is added once per page and the flag is cleared for each drag. It listens in the
    // capture phase on the window, ahead of handlers deeper in the page.
    page_value(view,
               "window.__dragOver = false; if (!window.__dragWatch) { window.__dragWatch = true;"
               " window.addEventListener('dragover', () => { window.__dragOver = true; }, true); }"
               " return true;");
    // Each step waits for the side it talks to: the source to begin its drag, the page to see
    // the pointer over it; only then does the button go up. A press that began no drag is let go
    // and made again.
    for (int press = 0; press < 3 && !seen.context; ++press) {
        find_box();
        move(sx, sy);
        xdotool("mousedown 1");
        for (int i = 1; i <= 3 && !seen.context; ++i) {
            // Steps of 8, 16 and 24 px to the left carry the pointer past the distance below which
            // GTK takes a press for a click.
            move(sx - 8 * i, sy);
            pump_until([&] { return seen.context != nullptr; }, 2);
        }
        if (!seen.context) xdotool("mouseup 1");
    }
    if (!seen.context) return done("the drag did not begin");
    // Multiplying before dividing makes the twelfth step land exactly on the target. From 1800 to
    // 600 across, the steps are 100 px each: 1700, 1600 and so on.
    for (int i = 1; i <= 12; ++i) move(sx + (tx - sx) * i / 12, sy + (ty - sy) * i / 12);
    bool over = false;
    // A resting pointer sends no motion, so each failed wait moves it one pixel, in turn to tx + 1
    // and back to tx.
    for (int nudge = 0; nudge < 10 && !(over = wait_page(view, "window.__dragOver", 3)); ++nudge)
        move(tx + (nudge % 2 ? 0 : 1), ty);
    // The button goes up only once the target's answer (a copy is allowed) has come back to the
    // source: the page sees the pointer before its window tells the source so.
    auto accepted = [&] {
        return gdk_drag_context_get_selected_action(seen.context) == GDK_ACTION_COPY;
    };
    bool agreed = false;
    for (int nudge = 0; over && nudge < 10 && !(agreed = pump_until(accepted, 3)); ++nudge)
        move(tx + (nudge % 2 ? 0 : 1), ty);
    // A drag the page did not take is called off, so that nothing is dropped.
    if (!agreed) xdotool("key Escape");
    // Released on both paths, or the button would stay held down for whatever the test does next.
    xdotool("mouseup 1");
    // The source's side of the drag is over before its window may go.
    pump_until([&] { return seen.ended; }, 10);
    if (!over) return done("the page saw no drag over " + selector);
    if (!agreed) return done("the page did not take the drag");
    return done("");
}

std::string png_bytes() {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 240, 80);
    const int stride = gdk_pixbuf_get_rowstride(pb);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 240; ++x) {
            // Rows are reached through the stride, as a row may be padded beyond its 720 bytes of
            // colour. The pixel at 120,40 comes out as 175, 140, 90.
            guchar* p = px + y * stride + x * 3;
            p[0] = guchar(120 + x * 110 / 240), p[1] = guchar(90 + x * 100 / 240),
            p[2] = guchar(60 + y * 60 / 80);
        }
    gchar* buf = nullptr;
    gsize len = 0;
    gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr);
    // The length is passed because PNG data holds zero bytes.
    std::string out(buf, len);
    g_free(buf);
    g_object_unref(pb);
    return out;
}

// Only builds the line. The title becomes an anchored pattern, so Save does not match Save as, and
// pattern characters in it keep their special meaning. `keys` is left unquoted so that the shell
// splits it into arguments.
std::string answer_dialog(const std::string& title, const std::string& keys) {
    return "w=$(xdotool search --sync --onlyvisible --name " + quoted("^" + title + "$") +
           " | head -n1); sleep 0.5; xdotool windowactivate --sync $w; sleep 0.3; xdotool " + keys;
}

bool wait_page(WebKitWebView* view, const std::string& condition, double seconds) {
    // While the page is still loading (a start, a reload) a script can fail or come back
    // without a value: that is "not yet", not an answer.
    std::string last_error;
    bool met = pump_until(
        [&] {
            try {
                // The double negation makes a plain boolean of whatever the condition yields, such
                // as an element or null. The script has its own time limit, so one slow call can
                // outlast `seconds`.
                return page_value(view, "return !!(" + condition + ");").get<bool>();
            } catch (const std::runtime_error& e) {
                last_error = e.what();
                return false;
            }
        },
        seconds);
    // Printed only on failure, to tell a condition that threw from one that was simply false.
    if (!met && !last_error.empty()) std::fprintf(stderr, "wait_page: %s\n", last_error.c_str());
    return met;
}

bool open_window(std::unique_ptr<MainWindow>& win, Startup& s, platform::Desktop& desktop,
                 std::vector<std::string>& calls) {
    win = std::make_unique<MainWindow>(*s.api, desktop, s.window, s.page_file, s.icon);
    // Set before the loop turns again, so early calls are recorded. The callback holds a
    // reference, so `calls` must outlive the window. It must also hold no set_session from an
    // earlier window, or the wait below ends at once.
    win->on_call([&calls](const std::string& m) { calls.push_back(m); });
    const auto booted = [&] {
        return std::find(calls.begin(), calls.end(), "set_session") != calls.end();
    };
    if (!pump_until(booted, 30)) return false;
    gtk_window_present(window_of(*win));
    // The result is ignored: a window that does not become active within five seconds does not
    // fail the opening.
    pump_until([&] { return gtk_window_is_active(window_of(*win)); }, 5);
    pump_for(0.5);
    return true;
}

void close_unasked(MainWindow& w) {
    if (w.closed()) return;
    try {
        page_value(view_of(w), "tabs.forEach((t) => { t.dirty = false; }); return null;", 10);
    } catch (const std::exception&) {
        // A page that cannot answer holds nothing that would ask.
    }
    w.close();
}

bool close_window(std::unique_ptr<MainWindow>& win) {
    // No window counts as closed, so a teardown passes after a test that has already closed its
    // own.
    if (!win) return true;
    close_unasked(*win);
    // Asked before the reset, while the window object still exists to answer; the object goes even
    // when the wait runs out.
    const bool ended = pump_until([&] { return win->closed() && win->calls_in_flight() == 0; });
    win.reset();
    return ended;
}

int run_window_suite(int argc, char** argv, const std::string& name, fs::path& home) {
    ::testing::InitGoogleTest(&argc, argv);
    std::string tmpl = "/tmp/lumarel-" + name + "-home-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    // Filled in before the tests run, as their SetUp builds folders under it. mkdtemp has replaced
    // the X characters in `tmpl` by now.
    home = tmpl;
    setenv("HOME", home.c_str(), 1);
    fs::create_directories(home / "Documents");
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "%s: no display (run it through tests/gui/run_gui.sh)\n",
                     name.c_str());
        return 1;
    }
    const int rc = RUN_ALL_TESTS();
    fs::remove_all(home);
    return rc;
}

}  // namespace lumarel::gui
