#include "gui_support.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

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
    std::ofstream(p, std::ios::binary) << text;
}

bool pump_until(const std::function<bool()>& pred, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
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
                o->error = err ? err->message : "unknown error";
                if (err) g_error_free(err);
            }
            o->done = true;
        },
        &out);
    if (!pump_until([&] { return out.done; }, timeout))
        throw std::runtime_error("script timed out: " + body);
    if (!out.error.empty()) throw std::runtime_error("script failed: " + out.error);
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
    if (!pump_until([&] { return s.done; }) || !s.surface) return false;
    fs::create_directories(out.parent_path());
    bool ok = cairo_surface_write_to_png(s.surface, out.c_str()) == CAIRO_STATUS_SUCCESS &&
              cairo_image_surface_get_width(s.surface) > 0;
    cairo_surface_destroy(s.surface);
    return ok;
}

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
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::future<std::string> in_background(std::string cmd) {
    return std::async(std::launch::async, [cmd] { return sh(cmd); });
}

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

void pointer(WebKitWebView* view, const std::string& selector, const std::string& action) {
    json r = page_value(view,
                        "let el = document; for (const part of " + json(selector).dump() +
                            ".split(' >>> ')) el = el && (el.shadowRoot || el).querySelector(part);"
                            " if (!el) return null; el.scrollIntoView({ block: 'nearest' });"
                            " const b = el.getBoundingClientRect();"
                            " return [Math.round(b.left + Math.min(b.width / 2, 40)), "
                            "Math.round(b.top + b.height / 2)];");
    if (r.is_null()) throw std::runtime_error("no element " + selector);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view)), &ox, &oy);
    xdotool("mousemove --sync " + std::to_string(ox + r[0].get<int>()) + " " +
            std::to_string(oy + r[1].get<int>()) + " " + action);
}

std::string answer_dialog(const std::string& title, const std::string& keys) {
    return "w=$(xdotool search --sync --onlyvisible --name " + quoted("^" + title + "$") +
           " | head -n1); sleep 0.5; xdotool windowactivate --sync $w; sleep 0.3; xdotool " + keys;
}

bool wait_page(WebKitWebView* view, const std::string& condition, double seconds) {
    return pump_until([&] { return page_value(view, "return !!(" + condition + ");").get<bool>(); },
                      seconds);
}

int run_window_suite(int argc, char** argv, const std::string& name, fs::path& home) {
    ::testing::InitGoogleTest(&argc, argv);
    std::string tmpl = "/tmp/lumarel-" + name + "-home-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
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
