// Start-up benchmark: the time from process start to the page booted, and the page file's size.
//
//   startup_bench [--runs N]      (on a display; tests/gui/run_gui.sh gives one)
//
// Each run starts this program afresh (fork and exec, so loading the libraries counts) in a
// temporary home and state folder. The child does what the desktop program does before its
// event loop (start-up decisions, page file, window) and runs the loop until the page reports
// that it has booted: its first session report over the bridge, at the end of its boot. The
// page's own clock (performance.now() at that moment) is read back through the view. Two
// scenarios: the first start (the welcome document) and a restored session of five tabs.
// Prints one line per run and the medians.
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "md_desktop/startup.h"
#include "md_desktop/store.h"
#include "md_desktop/window.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/gtk_window.h"
#include "platform/paths.h"
#include "render_md/common/common.h"

namespace fs = std::filesystem;
using lumarel::json;

namespace {

double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The child: one start, measured from `t0` (taken by the parent just before fork).
int child(double t0) {
    int argc = 0;
    if (!gtk_init_check(&argc, nullptr)) return 2;
    lumarel::platform::GtkPlatform platform;
    lumarel::Startup s = lumarel::prepare({}, platform, lumarel::platform::resource_dir());
    double prepared = now_ms();
    lumarel::MainWindow win(*s.api, platform, s.window, s.page_file, s.icon);
    bool booted = false;
    double boot_at = 0;
    win.on_call([&](const std::string& m) {
        if (m == "set_session" && !booted) booted = true, boot_at = now_ms();
    });
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    guint idle = g_timeout_add(
        2,
        [](gpointer d) -> gboolean {
            auto* b = static_cast<std::pair<bool*, GMainLoop*>*>(d);
            if (*b->first) g_main_loop_quit(b->second);
            return G_SOURCE_CONTINUE;
        },
        new std::pair<bool*, GMainLoop*>(&booted, loop));
    guint limit = g_timeout_add_seconds(
        60,
        [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    g_source_remove(idle);
    if (!booted) return 3;
    g_source_remove(limit);

    // The page's clock at this moment, read back through the view.
    struct {
        double value = -1;
        bool done = false;
    } page;
    webkit_web_view_evaluate_javascript(
        static_cast<lumarel::platform::GtkWebWindow&>(win.web()).view(), "performance.now()", -1,
        nullptr, nullptr, nullptr,
        [](GObject* v, GAsyncResult* r, gpointer d) {
            auto* p = static_cast<decltype(page)*>(d);
            if (JSCValue* val =
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(v), r, nullptr)) {
                p->value = jsc_value_to_double(val);
                g_object_unref(val);
            }
            p->done = true;
        },
        &page);
    while (!page.done) g_main_context_iteration(nullptr, TRUE);
    double read_back = now_ms();
    std::error_code ec;
    std::printf(
        "{\"boot_ms\":%.1f,\"prepare_ms\":%.1f,\"page_now_ms\":%.1f,\"page_bytes\":%ju,\"readback_"
        "ms\":%.1f}\n",
        boot_at - t0, prepared - t0, page.value,
        static_cast<uintmax_t>(fs::file_size(s.page_file, ec)), read_back - boot_at);
    std::fflush(stdout);
    std::fflush(nullptr);
    _exit(0);  // leave the web processes to the system, as the program does at its end
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A document of about `kb` kilobytes of mixed Markdown.
std::string document(int n, int kb) {
    std::string out = "# Chapter " + std::to_string(n) + "\n\n";
    for (int i = 0; out.size() < static_cast<size_t>(kb) * 1024; ++i) {
        out += "## Section " + std::to_string(i) +
               "\n\nA paragraph with *emphasis*, **strong** words, `code` and a "
               "[link](https://example.org/). It goes on for a while so that the page has text to "
               "set, "
               "justify and hyphenate across several lines of the reading column.\n\n"
               "- one item\n- another item\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n"
               "```python\ndef f(x):\n    return x * 2\n```\n\n";
    }
    return out;
}

struct Result {
    double boot = -1, page_now = -1;
    uintmax_t bytes = 0;
};

Result run_once(const char* self, const fs::path& base, bool tabs) {
    fs::path home = base / "home", state = base / "local";
    fs::remove_all(state);
    if (tabs) {
        json list = json::array();
        for (int i = 1; i <= 5; ++i) {
            fs::path p = home / "Documents" / ("chapter" + std::to_string(i) + ".md");
            if (!fs::exists(p)) write(p, document(i, 40));
            list.push_back(p.string());
        }
        setenv("LOCALAPPDATA", state.c_str(), 1);
        lumarel::save_session(lumarel::overlay(
            lumarel::DEFAULT_SESSION(),
            json{{"root", (home / "Documents").string()}, {"tabs", list}, {"active", 4}}));
    }
    int out[2];
    if (pipe(out) != 0) return {};
    double t0 = now_ms();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        setenv("HOME", home.c_str(), 1);
        setenv("LOCALAPPDATA", state.c_str(), 1);
        std::string t = std::to_string(t0);
        execl(self, self, "--child", t.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) line.append(buf, n);
    close(out[0]);
    waitpid(pid, nullptr, 0);
    Result r;
    try {
        json j = json::parse(line);
        r.boot = j["boot_ms"];
        r.page_now = j["page_now_ms"];
        r.bytes = j["page_bytes"];
        std::printf("  %s", line.c_str());
    } catch (...) {
        std::printf("  run failed: %s\n", line.c_str());
    }
    return r;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--child") return child(std::stod(argv[2]));
    int runs = 7;
    if (argc == 3 && std::string(argv[1]) == "--runs") runs = std::max(1, std::atoi(argv[2]));
    char tmpl[] = "/tmp/lumarel-startup-bench-XXXXXX";
    fs::path base = mkdtemp(tmpl);
    fs::create_directories(base / "home" / "Documents");
    for (bool tabs : {false, true}) {
        std::printf("%s, %d runs:\n",
                    tabs ? "restored session of five 40 KB tabs" : "first start (welcome document)",
                    runs);
        std::vector<double> boot, page;
        uintmax_t bytes = 0;
        for (int i = 0; i < runs; ++i) {
            Result r = run_once(argv[0], base, tabs);
            if (r.boot < 0) continue;
            boot.push_back(r.boot);
            page.push_back(r.page_now);
            bytes = r.bytes;
        }
        std::printf(
            "  median: process start to page booted %.0f ms (page clock %.0f ms), page file %ju "
            "bytes\n",
            median(boot), median(page), bytes);
    }
    fs::remove_all(base);
    return 0;
}
