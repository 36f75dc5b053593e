#include "md_desktop/startup.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "md_desktop/documents/documents.h"
#include "md_desktop/page_file.h"
#include "md_desktop/store.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "render_md/common/common.h"

namespace fs = std::filesystem;

namespace lumarel {

bool _is_junk_root(const std::string& path) {
    std::string p = documents::lower_ascii(path);
    std::replace(p.begin(), p.end(), '/', '\\');
    for (const char* frag : {"\\temp", "\\appdata\\local\\temp", "\\windows", "\\system32"})
        if (p.find(frag) != std::string::npos) return true;
    return false;
}

json _welcome_doc(const fs::path& resources) {
    fs::path p = resources / WELCOME_FILE;
    std::string bytes;
    if (platform::read_bytes(p, bytes) != 0) return nullptr;
    if (!documents::valid_utf8(bytes) || bytes.find('\0') != std::string::npos) return nullptr;
    return json{{"path", normal_path(p)}, {"name", WELCOME_FILE}};
}

fs::path _icon_path(const fs::path& resources) {
    return resources / ICON_FILE;
}

Choice _choose_from_args(const std::vector<std::string>& args) {
    if (args.empty() || args[0].empty()) return {};
    std::error_code ec;
    fs::path p = fs::canonical(fs::absolute(platform::expand_user(args[0]), ec), ec);
    if (ec) return {};
    if (fs::is_regular_file(p, ec) && documents::_valid(p))
        return {p.parent_path().string(),
                json{{"path", p.string()}, {"name", p.filename().string()}}};
    if (fs::is_directory(p, ec)) return {p.string(), nullptr};
    return {};
}

std::string _arg_problem(const std::vector<std::string>& args) {
    if (args.empty() || args[0].empty() || !_choose_from_args(args).root.empty()) return {};
    std::error_code ec;
    fs::path p = fs::absolute(platform::expand_user(args[0]), ec);
    if (ec || !fs::exists(p, ec)) return args[0] + ": no such file or folder";
    std::string kinds;
    for (std::string_view ext : documents::ALLOWED_EXT)
        kinds += (kinds.empty() ? "" : ", ") + std::string(ext);
    return args[0] + ": not a document (" + kinds + ")";
}

CommandLine parse_command_line(int argc, const char* const* argv) {
    CommandLine cl;
    CLI::App app{"Lumarel: read and edit Markdown documents, typeset like a book."};
    app.name("lumarel");
    app.set_version_flag("--version", std::string("lumarel ") + LUMAREL_VERSION);
    app.add_option("path", cl.args,
                   "a document (.md, .mkd, .txt, .mdown, .markdown) to open, or a folder to "
                   "browse; without it the last folder opens again");
    // Options a launcher adds are not ours to refuse.
    app.allow_extras();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out, err;
        cl.status = app.exit(e, out, err);
        cl.out = out.str();
        cl.err = err.str();
        cl.exit = true;
    }
    return cl;
}

std::string _restored_root(const json& session) {
    std::error_code ec;
    if (session.is_object()) {
        auto it = session.find("root");
        if (it != session.end() && it->is_string()) {
            const std::string& saved = it->get_ref<const std::string&>();
            if (!saved.empty() && fs::is_directory(saved, ec) && !_is_junk_root(saved))
                return saved;
        }
    }
    fs::path home = platform::home_dir();
    if (fs::is_directory(home / DOCUMENTS_FOLDER, ec)) return normal_path(home / DOCUMENTS_FOLDER);
    return normal_path(home);
}

namespace {

// A stored number cut to an integer; nullopt when it is not a number. Values beyond what a
// window system can place are clamped.
std::optional<int> stored_int(const json& rec, const char* key) {
    auto it = rec.find(key);
    if (it == rec.end() || !it->is_number()) return std::nullopt;
    double v = it->get<double>();
    if (std::isnan(v)) return std::nullopt;
    constexpr double LIMIT = 32767;  // X11 coordinates and sizes are 16-bit
    return static_cast<int>(std::trunc(std::clamp(v, -LIMIT, LIMIT)));
}

// JSON text for the page; a file name that is not UTF-8 is shown with replacement characters
// rather than stopping start-up.
std::string to_text(const json& v) {
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string _first_document(const json& session, const json& init) {
    if (init.is_object() && init.contains("path") && init["path"].is_string())
        return init["path"].get<std::string>();
    std::vector<std::string> tabs;
    if (auto t = session.find("tabs"); t != session.end() && t->is_array())
        for (const auto& p : *t)
            if (p.is_string()) tabs.push_back(p.get<std::string>());
    if (tabs.empty()) return {};
    double at = 0;
    if (auto a = session.find("active"); a != session.end()) {
        if (a->is_number()) {
            at = a->get<double>();
        } else if (a->is_string()) {
            try {
                at = std::stod(a->get<std::string>());
            } catch (...) {
                at = 0;
            }
        }
    }
    at = std::trunc(at);
    if (!std::isfinite(at) || at < 0 || at >= static_cast<double>(tabs.size())) return tabs.back();
    return tabs[static_cast<std::size_t>(at)];
}

WindowParams _window_params(const json& window) {
    WindowParams wp;
    if (!window.is_object()) return wp;
    if (auto w = stored_int(window, "width"); w && *w > 0) wp.width = *w;
    if (auto h = stored_int(window, "height"); h && *h > 0) wp.height = *h;
    auto x = stored_int(window, "x"), y = stored_int(window, "y");
    if (x && y) {
        wp.x = x;
        wp.y = y;
    }
    return wp;
}

fs::path write_page(Api& api, const json& init, const std::vector<std::string>& notices) {
    json tree = documents::_tree_payload(api.root());
    std::string settings_notice;
    json settings = load_settings({}, &settings_notice);
    PageOptions page_options;
    page_options.notices = notices;
    page_options.link_fonts = true;
    if (!settings_notice.empty()) page_options.notices.push_back(settings_notice);
    return write_page_file(api.root(), _page(to_text(tree), to_text(init), to_text(settings),
                                             to_text(api.session()), page_options));
}

Startup prepare(const std::vector<std::string>& args, platform::Platform& platform,
                const fs::path& resources, std::unique_ptr<AiService> ai) {
    Startup s;
    // Writes cut by a crash in the last run: in-place saves get their old content back unless
    // the new one is whole, and temporary files of killed writes go.
    const fs::path state = platform::state_dir();
    platform::recover_in_place_writes(state / documents::JOURNAL_FOLDER);
    platform::remove_stale_temporaries(state);
    // Root folder and first document: the command line, else the saved root, else Documents.
    Choice c = _choose_from_args(args);
    s.root = c.root.empty() ? _restored_root(load_session()) : c.root;
    s.init = c.init;
    platform::remove_stale_temporaries(s.root);

    s.api = std::make_unique<Api>(s.root, platform, std::move(ai));
    // Sets the session's root and writes the session (a failed write is ignored).
    s.api->record_root();
    json session = s.api->session();

    // Welcome rule: only when there is nothing else to show and the last session had no tabs.
    if (s.init.is_null()) {
        auto tabs = session.find("tabs");
        bool no_tabs =
            tabs == session.end() || tabs->is_null() || (tabs->is_array() && tabs->empty());
        if (no_tabs) s.init = _welcome_doc(resources);
    }

    // Rendered while the window and its web process start.
    if (std::string first = _first_document(session, s.init); !first.empty())
        s.api->render_ahead(first);

    try {
        s.page_file = write_page(*s.api, s.init);
    } catch (const std::exception& e) {
        throw StartupError(std::string("Cannot write the page file: ") + e.what());
    }

    s.window = _window_params(session.contains("window") ? session["window"] : json());
    s.icon = _icon_path(resources);
    return s;
}

}  // namespace lumarel
