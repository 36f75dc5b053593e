#include "md_desktop/window.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/paths.h"

namespace fs = std::filesystem;

namespace lumarel {

MainWindow::MainWindow(Api& api, platform::Desktop& desktop, const WindowParams& params,
                       const fs::path& page_file, const fs::path& icon)
    : api_(api), desktop_(desktop) {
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
    // The close button with unsaved edits asks the user first (the page's own question).
    spec.may_close = "typeof confirmWindowClose !== 'function' || confirmWindowClose()";

    platform::WindowHandlers h;
    Api* a = &api;
    h.call = [a](const std::string& method, const std::string& args) {
        return a->call_json(method, args);
    };
    h.call_arrived = [this](const std::string& method) {
        // The page's first session report: its scripts run, documents asked for meanwhile open.
        if (method == "set_session" && !page_ready_) {
            page_ready_ = true;
            for (const std::string& p : std::exchange(pending_opens_, {})) open_document(p);
        }
        if (on_call_) on_call_(method);
    };
    h.moved = [a](int x, int y) { a->window_moved(x, y); };
    h.resized = [a](int w, int hgt) { a->window_resized(w, hgt); };
    h.closing = [a] { a->write_session(); };
    h.closed = [this] {
        if (on_closed_) on_closed_();
    };
    h.page_lost = [this] { reload_lost_page(); };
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

void MainWindow::reload_lost_page() {
    page_ready_ = false;
    // A page that keeps failing is not loaded over and over: after the third loss in a minute
    // the user is told instead.
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(losses_, [&](auto t) { return now - t > std::chrono::minutes(1); });
    losses_.push_back(now);
    if (losses_.size() > 2) {
        desktop_.show_error(WINDOW_TITLE,
                            "The window's page stopped working three times in a minute and is "
                            "not shown again. Unsaved edits are kept: start the program again "
                            "to get them back.");
        return;
    }
    try {
        web_->load(
            write_page(api_, nullptr, {"The window's page stopped working and was shown again."}));
    } catch (const std::exception& e) {
        desktop_.show_error(WINDOW_TITLE, std::string("Cannot write the page file: ") + e.what());
    }
}

void MainWindow::open_document(const std::string& path) {
    if (!page_ready_)
        pending_opens_.push_back(path);
    else
        api_.emit("open_document", json{{"path", path}});
    present();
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
    // The toolkit's options first, so that what is left is the program's own.
    platform::take_toolkit_options(argc, argv);
    CommandLine cl = parse_command_line(argc, argv);
    if (cl.exit) {
        std::cout << cl.out << std::flush;
        std::cerr << cl.err << std::flush;
        return cl.status;
    }
    // An argument that cannot be used is said, and start-up goes on as without it.
    if (std::string problem = _arg_problem(cl.args); !problem.empty())
        std::cerr << "lumarel: " << problem << std::endl;

    // No DPI step: the toolkit lays the window out at the monitor's scale by itself.
    std::string error;
    auto desktop = platform::connect_desktop(argc, argv, "lumarel", WINDOW_TITLE, error);
    if (!desktop) return fail(error, nullptr);

    // One process per user session owns the window and the state files: a second start hands
    // its document over and ends. What later starts hand to this one comes from the event loop,
    // which turns from now on: what comes before the window is there is kept for it.
    MainWindow* shown = nullptr;
    std::vector<std::string> early;
    Choice choice = _choose_from_args(cl.args);
    const std::string document =
        choice.init.is_object() ? choice.init["path"].get<std::string>() : std::string();
    auto instance = desktop->claim_instance(APPLICATION_ID, document, [&](const std::string& path) {
        if (!shown)
            early.push_back(path);
        else if (path.empty())
            shown->present();
        else
            shown->open_document(path);
    });
    if (instance == platform::Desktop::Instance::handed_over) return 0;

    // The window's state is got ready while the web engine's processes start.
    Startup s;
    try {
        desktop->warm_up(
            [&] { s = prepare(cl.args, desktop->services(), platform::resource_dir()); });
    } catch (const std::exception& e) {
        return fail(e.what(), desktop.get());
    }

    MainWindow win(*s.api, *desktop, s.window, s.page_file, s.icon);
    win.on_closed([&] { desktop->quit(); });
    shown = &win;
    for (const std::string& path : early) {
        if (path.empty())
            win.present();
        else
            win.open_document(path);
    }
    desktop->run();
    shown = nullptr;

    // Calls still running (an AI request, say) are abandoned with the program.
    if (win.calls_in_flight() > 0) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

}  // namespace lumarel
