// Helpers for the tests that drive the real window: turning the main loop, running page script
// through the view, snapshots, and shell lines for xdotool.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWidget GtkWidget;

#include "md_desktop/startup.h"
#include "md_desktop/window.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/gtk_window.h"

namespace lumarel::gui {

// The toolkit's objects of the program's window (its backend is the GTK one here).
inline WebKitWebView* view_of(const MainWindow& w) {
    return static_cast<platform::GtkWebWindow&>(w.web()).view();
}
inline GtkWindow* window_of(const MainWindow& w) {
    return static_cast<platform::GtkWebWindow&>(w.web()).window();
}

using json = nlohmann::ordered_json;

// A file's bytes written (its folders made) and read back whole ("" when it cannot be read).
void write(const std::filesystem::path& p, const std::string& text);
std::string slurp(const std::filesystem::path& p);

// Turns the main loop until `pred` holds; false after `seconds`.
bool pump_until(const std::function<bool()>& pred, double seconds = 20);
void pump_for(double seconds);

// Runs `body` as the body of an async function in the page and answers its value (through
// JSON). Throws std::runtime_error when the script fails or takes longer than `timeout`.
json page_value(WebKitWebView* view, const std::string& body, double timeout = 60);

// A PNG of the visible part of the view; false when it could not be taken.
bool snapshot(WebKitWebView* view, const std::filesystem::path& out);

// Output of a shell command line (the tests' own fixed commands only).
std::string sh(const std::string& cmd);
// `s` quoted for the shell.
std::string quoted(const std::string& s);
// Runs a shell command line on a thread while the main loop keeps turning.
std::future<std::string> in_background(std::string cmd);

// Pointer and keys as from a user, through xdotool with fixed arguments; the main loop keeps
// turning meanwhile. Each throws std::runtime_error when it cannot be done.
void xdotool(const std::string& args);
// A left click in the first element matching `selector` (at most 40 px in from its left). A
// " >>> " in the selector steps into the shadow root of the element matched so far.
void click(WebKitWebView* view, const std::string& selector);
// The pointer moved to that same point, then the xdotool `action` there ("click 1",
// "click --repeat 8 5" for a wheel turned down eight notches, ...).
void pointer(WebKitWebView* view, const std::string& selector, const std::string& action);
// That point on the screen.
std::pair<int, int> screen_point(WebKitWebView* view, const std::string& selector);
// A window standing for a file manager: a box that offers `uris` as text/uri-list when dragged
// with the first button, shown near the screen's top right corner.
GtkWidget* file_source_window(const std::vector<std::string>& uris);
// A real drag with the first button from the source window's box to the point of `selector`.
// Answers what went wrong ("" once the page has taken the drag and the source has seen it end).
std::string drag_to(GtkWidget* source, WebKitWebView* view, const std::string& selector);
// A PNG of 240x80 pixels: a warm band shading from brown to sand.
std::string png_bytes();
// A shell line that waits for the dialog titled `title`, focuses it and then runs
// `xdotool <keys>` in it, as a user at the keyboard would.
std::string answer_dialog(const std::string& title, const std::string& keys);

// Opens the program's window into `win` as a user starts it, from `s` as prepared, and waits
// until the page has booted (its first session report); then the window is put on top and
// focused. The method of each bridge call is added to `calls` as it arrives. False when the
// page did not boot (the window is kept, for close_window).
bool open_window(std::unique_ptr<MainWindow>& win, Startup& s, platform::Desktop& desktop,
                 std::vector<std::string>& calls);
// Closes it as the window manager's close button would and waits until no bridge call is left;
// false when some were still running after a while. Unsaved edits go unasked (close_unasked).
bool close_window(std::unique_ptr<MainWindow>& win);

// Waits until the page expression `condition` is true; false after `seconds`.
bool wait_page(WebKitWebView* view, const std::string& condition, double seconds = 30);

// Closes the window as its close button does, with every tab marked saved first: edits a test
// leaves unsaved go without the question a user would be asked.
void close_unasked(MainWindow& w);

// A suite's fixture for one program window on a folder: the window opened on `s` by
// open(), closed without questions and the temporary folder `base` removed at the end, and the
// page reached through view(), page(), click() and wait_page().
class WindowFixture : public ::testing::Test {
  protected:
    void TearDown() override {
        EXPECT_TRUE(close_window(win));
        s.api.reset();
        if (!base.empty()) std::filesystem::remove_all(base);
    }
    // Opens the window on `s` (prepared by the suite) and waits for its page.
    void open() { ASSERT_TRUE(open_window(win, s, platform, calls)) << "the page did not boot"; }

    int count(const std::string& method) const {
        return int(std::count(calls.begin(), calls.end(), method));
    }
    WebKitWebView* view() { return view_of(*win); }
    json page(const std::string& body) { return page_value(view(), body); }
    void click(const std::string& selector) { gui::click(view(), selector); }
    bool wait_page(const std::string& condition, double seconds = 30) {
        return gui::wait_page(view(), condition, seconds);
    }

    platform::GtkPlatform platform;
    Startup s;
    std::unique_ptr<MainWindow> win;
    std::vector<std::string> calls;
    std::filesystem::path base, docs;
};

// The main of a suite that drives the window: one temporary home folder with a Documents folder
// for the whole run (GLib and WebKit's sandbox keep the first home they see), stored in `home`
// and removed at the end; GTK on the display run_gui.sh started; then every test. `name` names
// the suite in the folder and in the message when there is no display.
int run_window_suite(int argc, char** argv, const std::string& name, std::filesystem::path& home);

}  // namespace lumarel::gui
