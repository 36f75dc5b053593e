// The window on GTK 3 + WebKitGTK: a GTK window holding one web view; the bridge is a script
// message handler with reply, exposed to the page by a user script injected at document start.
#pragma once

#include <atomic>
#include <memory>

#include "platform/window.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace lumarel::platform {

class GtkPlatform;

// Name of the script message handler the bridge posts to.
inline constexpr const char* BRIDGE_HANDLER = "lumarel";

// The transport handed to the bridge script: one call posted to the message handler as
// [method, JSON text of the arguments], answered with the JSON text of the result.
std::string webkit_transport();
// The listener handed to the bridge script: it keeps the page's `deliver` as a fixed, hidden
// property of the window, which push_event calls (see event_script).
std::string webkit_listen();
// The script that delivers one event to the page; `data_json` is parsed there.
std::string event_script(const std::string& name, const std::string& data_json);

class GtkWebWindow : public WebWindow {
  public:
    // Creates and shows the window; the page loads with load(). Main thread, after gtk_init.
    GtkWebWindow(GtkPlatform& owner, const WindowSpec& spec, WindowHandlers handlers);
    ~GtkWebWindow() override;
    GtkWebWindow(const GtkWebWindow&) = delete;
    GtkWebWindow& operator=(const GtkWebWindow&) = delete;

    void load(const std::filesystem::path& page_file) override;
    void push_event(const std::string& name, const std::string& data_json) override;
    void close() override;
    void present() override;
    bool closed() const override { return window_ == nullptr; }
    int calls_in_flight() const override { return state_->in_flight.load(); }
    const std::string& page_uri() const override { return page_uri_; }

    // The toolkit's objects, for tests that drive the real window. Null once closed.
    GtkWindow* window() const { return window_; }
    WebKitWebView* view() const { return view_; }

    // What a call on its worker thread needs after the window may be gone.
    struct State {
        std::function<std::string(const std::string&, const std::string&)> call;
        std::atomic<int> in_flight{0};
        WebKitWebView* view = nullptr;  // main thread only; null once the window is gone
        GtkWebWindow* window = nullptr;  // main thread only; null once the object is gone
    };

  private:
    friend struct GtkWindowSignals;  // the GTK and WebKit signal handlers
    // A configure event reports the position and size as the window system holds them
    // (gtk_window_get_position / get_size), which round-trip through move / resize.
    void record_geometry();

    GtkPlatform& owner_;
    WindowHandlers handlers_;
    std::shared_ptr<State> state_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::string page_uri_;
    std::string title_;
    std::string may_close_;
    bool close_asked_ = false;      // the page is being asked whether the window may close
    bool close_confirmed_ = false;  // it said yes: the next close goes ahead
    int last_x_ = 0, last_y_ = 0, last_w_ = 0, last_h_ = 0;
    bool have_pos_ = false, have_size_ = false;
};

}  // namespace lumarel::platform
