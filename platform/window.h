// The application window: one web view showing the page file, the bridge that answers the
// page's calls, events pushed to the page. The backend (gtk/ on Linux) owns every call into the
// window system; the host sees only these interfaces.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace lumarel::platform {

struct WindowSpec {
    std::string title;
    int min_width = 0, min_height = 0;
    int width = 0, height = 0;
    std::optional<int> x, y;  // both set, or neither: the window system places the window
    std::filesystem::path icon;  // may not exist: the platform's default icon then
    // The page-side script defining the bridge, given this backend's transport, a JavaScript
    // function expression `(method, args) => Promise` that carries one call to the host, and its
    // listener, a function expression `(deliver) => void` that wires push_event to
    // `deliver(name, data)` in the page.
    std::function<std::string(const std::string& transport, const std::string& listen)>
        bridge_script;
    // A script expression the page answers before the close button closes the window: false
    // keeps the window (the page has asked the user). Empty, an answer that is not a boolean,
    // or a page that cannot answer (not loaded, its process gone) lets the close go ahead.
    std::string may_close;
};

struct WindowHandlers {
    // Answers one bridge call with its result's JSON text. Runs on a worker thread of its own,
    // so no call holds up the window or the others; an exception rejects the page's promise
    // with its what().
    std::function<std::string(const std::string& method, const std::string& args_json)> call;
    // The rest run on the main thread.
    std::function<void(const std::string& method)> call_arrived;  // as each call comes in
    std::function<void(int x, int y)> moved;                      // position changed
    std::function<void(int width, int height)> resized;           // size changed
    std::function<void()> closing;  // the window is about to close (geometry reported first)
    std::function<void()> closed;   // the window is gone
    // The page's web process ended without being asked to (a crash, or too much memory): the
    // window is empty until a page is loaded again.
    std::function<void()> page_lost;
};

class WebWindow {
  public:
    virtual ~WebWindow() = default;

    // Shows the page file. The view never navigates away from it nor opens other windows.
    virtual void load(const std::filesystem::path& page_file) = 0;
    // Sends an event to the page: `name` and the JSON text of its data. Any thread: events
    // reach the page on the main thread, in the order they were pushed; once the window is
    // gone they are dropped.
    virtual void push_event(const std::string& name, const std::string& data_json) = 0;
    // Asks the window to close as the window manager's close button would (the page is asked
    // first, see WindowSpec::may_close).
    virtual void close() = 0;
    // Brings the window to the front.
    virtual void present() = 0;
    virtual bool closed() const = 0;

    // Bridge calls that have started and not yet been answered.
    virtual int calls_in_flight() const = 0;
    // The address the view shows the page file under.
    virtual const std::string& page_uri() const = 0;
};

// The desktop: its services, its windows and its event loop.
class Desktop {
  public:
    virtual ~Desktop() = default;

    // Dialogs (on the open window), default applications, the file manager.
    virtual Platform& services() = 0;
    // Creates and shows a window; its dialogs belong to it. The handlers must stay callable
    // while calls are in flight (see calls_in_flight). Main thread.
    virtual std::unique_ptr<WebWindow> open_window(const WindowSpec& spec,
                                                   WindowHandlers handlers) = 0;
    // Runs `work` (the program getting the window's state ready) on a thread of its own while
    // the web engine's processes for the next window opened start, the event loop turning;
    // returns when both are done, with what `work` threw. Events that reach the program
    // meanwhile are handled on the main thread as usual. Main thread.
    virtual void warm_up(const std::function<void()>& work) { work(); }
    // Runs the event loop until quit().
    virtual void run() = 0;
    virtual void quit() = 0;
    // A message box for a failure that stops the program.
    virtual void show_error(const std::string& title, const std::string& message) = 0;

    // One running instance per user session, known on the session bus as `id`.
    enum class Instance {
        primary,      // this process is the one: later starts reach `opened`
        handed_over,  // another process runs: `document` went to it; end without state work
        alone,        // no session bus: this process goes on by itself
    };
    // Claims the instance. A later start's document (its path, or "" when it named none: only
    // raise the window) reaches the primary process's `opened` on its main thread, from the
    // event loop. Call once, before the window opens.
    virtual Instance claim_instance(const std::string& id, const std::string& document,
                                    std::function<void(const std::string& document)> opened) = 0;
};

// Takes the toolkit's own options (--display and the like) out of the command line, so that
// what is left is the program's; needs no display.
void take_toolkit_options(int& argc, char**& argv);

// The program name the window system groups windows under and the application's display name
// are set; then the desktop is connected. Null, with the reason in `error`, without a display.
std::unique_ptr<Desktop> connect_desktop(int& argc, char**& argv, const std::string& program,
                                         const std::string& display_name, std::string& error);

}  // namespace lumarel::platform
