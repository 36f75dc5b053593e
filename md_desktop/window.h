// The main window: the page file in the platform's web window, with the bridge to `Api`
// attached. Bridge calls run on worker threads; their answers and all window work happen on
// the main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "md_desktop/startup.h"
#include "platform/window.h"

namespace lumarel {

class MainWindow {
  public:
    // Creates and shows the window and starts loading the page file. Main thread.
    // `api` and `desktop` must outlive every bridge call (see calls_in_flight).
    MainWindow(Api& api, platform::Desktop& desktop, const WindowParams& params,
               const std::filesystem::path& page_file, const std::filesystem::path& icon);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // The platform's window (tests reach the toolkit's objects through its backend type).
    platform::WebWindow& web() const { return *web_; }
    const std::string& page_uri() const { return web_->page_uri(); }

    // Called on the main thread when the window has closed (after the session was written).
    void on_closed(std::function<void()> f) { on_closed_ = std::move(f); }
    // Called on the main thread as each bridge call arrives (tests and benchmarks watch the page).
    void on_call(std::function<void(const std::string& method)> f) { on_call_ = std::move(f); }

    // Opens a document in a tab of the page (a second start asked for it) and raises the
    // window. Before the page has booted the document waits for it.
    void open_document(const std::string& path);
    // Brings the window to the front.
    void present() { web_->present(); }

    // Asks the window to close as the window manager's close button would: with unsaved edits
    // the page asks the user first, who may keep the window.
    void close() { web_->close(); }
    bool closed() const { return web_->closed(); }

    // Bridge calls that have started and not yet been answered.
    int calls_in_flight() const { return web_->calls_in_flight(); }

  private:
    // The page's web process is gone: the page is made anew from the state as it is now and
    // loaded again (its session brings the tabs back, the journal their unsaved edits).
    void reload_lost_page();

    Api& api_;
    platform::Desktop& desktop_;
    std::vector<std::chrono::steady_clock::time_point> losses_;  // of the page, most recent last
    bool page_ready_ = false;                 // the page has reported its session once
    std::vector<std::string> pending_opens_;  // documents to open once it has
    std::function<void()> on_closed_;
    std::function<void(const std::string&)> on_call_;
    std::unique_ptr<platform::WebWindow> web_;
};

// The desktop program: start-up, the window and its event loop. Answers the exit status.
int run_desktop(int argc, char** argv);

}  // namespace lumarel
