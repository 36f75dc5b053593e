#include "md_desktop/window.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/paths.h"

namespace fs = std::filesystem;

namespace lumarel {

MainWindow::MainWindow(Api& api, platform::Desktop& desktop, const WindowParams& params,
                       const fs::path& page_file, const fs::path& icon)
    : api_(api) {
    platform::WindowSpec spec;
    spec.title = WINDOW_TITLE;
    spec.min_width = MIN_WIDTH;
    spec.min_height = MIN_HEIGHT;
    spec.width = params.width;
    spec.height = params.height;
    spec.x = params.x;
    spec.y = params.y;
    spec.icon = icon;
    spec.bridge_script = [](const std::string& transport, const std::string& listen) {
        return Api::bridge_script(transport, listen);
    };

    platform::WindowHandlers h;
    Api* a = &api;
    h.call = [a](const std::string& method, const std::string& args) {
        return a->call_json(method, args);
    };
    h.call_arrived = [this](const std::string& method) {
        if (on_call_) on_call_(method);
    };
    h.moved = [a](int x, int y) { a->window_moved(x, y); };
    h.resized = [a](int w, int hgt) { a->window_resized(w, hgt); };
    h.closing = [a] { a->write_session(); };
    h.closed = [this] {
        if (on_closed_) on_closed_();
    };
    web_ = desktop.open_window(spec, std::move(h));
    // What the host sees on disk reaches the page (from the watch's thread).
    api_.set_event_sink([web = web_.get()](const std::string& name, const std::string& data) {
        web->push_event(name, data);
    });
    web_->load(page_file);
}

MainWindow::~MainWindow() {
    // Waits for an event being handed on: none reaches the window once it is gone.
    api_.set_event_sink(nullptr);
}

namespace {

// Start-up cannot go on: the reason on standard error and in a message box.
int fail(const std::string& message, platform::Desktop* desktop) {
    std::cerr << "lumarel: " << message << std::endl;
    if (desktop) desktop->show_error("Lumarel cannot start", message);
    return 1;
}

}  // namespace

int run_desktop(int argc, char** argv) {
    // No DPI step: the toolkit lays the window out at the monitor's scale by itself.
    std::string error;
    auto desktop = platform::connect_desktop(argc, argv, "lumarel", WINDOW_TITLE, error);
    if (!desktop) return fail(error, nullptr);

    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    Startup s;
    try {
        s = prepare(args, desktop->services(), platform::resource_dir());
    } catch (const std::exception& e) {
        return fail(e.what(), desktop.get());
    }

    MainWindow win(*s.api, *desktop, s.window, s.page_file, s.icon);
    win.on_closed([&] { desktop->quit(); });
    desktop->run();

    // Calls still running (an AI request, say) are abandoned with the program.
    if (win.calls_in_flight() > 0) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

}  // namespace lumarel
