// render_md FILE [--watch] [--no-open]: renders one Markdown file to a themed page and opens it,
// or serves it with live reload.
#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "platform/files.h"
#include "platform/opener.h"
#include "platform/paths.h"
#include "render_md/cli/page.h"
#include "render_md/cli/watch.h"
#include "render_md/common/common.h"

namespace fs = std::filesystem;
using namespace lumarel;

namespace {

// Writes the page file and opens it when asked; returns the page file's path.
fs::path render_once(const std::string& path, bool open) {
    fs::path out = cli::cache_path(path);
    std::string page = cli::build_html(path, false);
    // The page goes to the state folder (the user's alone) by the one writer, which replaces a
    // link planted at its name instead of writing through it.
    std::string err = platform::ensure_private_dir(out.parent_path());
    if (err.empty()) {
        platform::WriteOptions opts;
        opts.private_file = true;
        err = platform::write_file_atomic(out, page, opts);
    }
    if (!err.empty()) throw std::runtime_error("cannot write " + out.string() + ": " + err);
    if (open) {
        if (std::string failed = platform::open_with_default_app(out.string()); !failed.empty())
            throw std::runtime_error(failed);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Render Markdown beautifully and open it."};
    app.name("render_md");
    std::string file;
    bool watch = false, no_open = false;
    app.add_option("file", file, "path to a .md / .markdown file")->required();
    app.add_flag("--watch", watch, "live-reload server (re-render on save)");
    app.add_flag("--no-open", no_open, "render to HTML only; do not open a browser");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << CLI::Formatter().make_usage(&app, app.get_name());
        std::cerr << "render_md: error: " << e.what() << "\n";
        return 2;
    }

    std::string path = platform::expand_user(file);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        std::cerr << "not a file: " << path << "\n";
        return 2;
    }
    try {
        if (watch) {
            cli::serve_watch(path);
            return 0;
        }
        std::cout << render_once(path, !no_open).string() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "render_md: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
