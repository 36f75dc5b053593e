// The main window: a GTK window holding one WebKitGTK view on the page file, with the bridge to
// `Api` attached. Bridge calls run on worker threads; their answers and all GTK work happen on
// the main thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "md_desktop/startup.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace lumarel {

namespace platform {
class GtkPlatform;
}

// Name of the script message handler the bridge posts to.
inline constexpr const char* BRIDGE_HANDLER = "lumarel";

// The transport handed to Api::bridge_script: one call posted to the message handler as
// [method, JSON text of the arguments], answered with the JSON text of the result.
std::string webkit_transport();

class MainWindow {
  public:
    // Creates and shows the window and starts loading the page file. Main thread, after gtk_init.
    // `api` and `platform` must outlive every bridge call (see calls_in_flight).
    MainWindow(Api& api, platform::GtkPlatform& platform, const WindowParams& params,
               const std::filesystem::path& page_file, const std::filesystem::path& icon);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    GtkWindow* window() const { return window_; }
    WebKitWebView* view() const { return view_; }
    const std::string& page_uri() const { return page_uri_; }

    // Called on the main thread when the window has closed (after the session was written).
    void on_closed(std::function<void()> f) { on_closed_ = std::move(f); }
    // Called on the main thread as each bridge call arrives (tests and benchmarks watch the page).
    void on_call(std::function<void(const std::string& method)> f) { on_call_ = std::move(f); }

    // Asks the window to close as the window manager's close button would.
    void close();
    bool closed() const { return window_ == nullptr; }

    // Bridge calls that have started and not yet been answered.
    int calls_in_flight() const { return state_->in_flight.load(); }

    struct State {
        Api* api = nullptr;
        std::atomic<int> in_flight{0};
    };

  private:
    friend struct WindowSignals;  // the GTK and WebKit signal handlers (window.cpp)
    // Window events: a configure event reports the position and size as the window system
    // holds them (gtk_window_get_position / get_size), which round-trip through move / resize.
    void record_geometry();
    void _moved(int x, int y);
    void _resized(int w, int h);
    bool _closing();  // writes the session; true: the close goes ahead

    Api& api_;
    platform::GtkPlatform& platform_;
    std::shared_ptr<State> state_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::string page_uri_;
    int last_x_ = 0, last_y_ = 0, last_w_ = 0, last_h_ = 0;
    bool have_pos_ = false, have_size_ = false;
    std::function<void()> on_closed_;
    std::function<void(const std::string&)> on_call_;
};

// The desktop program: start-up, the window and its event loop. Answers the exit status.
int run_desktop(int argc, char** argv);

}  // namespace lumarel
