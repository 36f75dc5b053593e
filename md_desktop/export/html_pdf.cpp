// Standalone HTML page and PDF export (printed by a headless Chromium-family browser).
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "md_desktop/export/export.h"
#include "md_desktop/export/markup.h"
#include "md_desktop/platform/process.h"
#include "render_md/common/common.h"
#include "render_md/math/math.h"
#include "render_md/render.h"
#include "render_md/theme/theme.h"

namespace fs = std::filesystem;

namespace lumarel {

using namespace exporting;

namespace {

// The print page shows a document that may come from anyone, in a browser that can read the
// user's files: it may load images and its own styles and fonts, but no script, frame or object
// (a frame pointed at a local file would copy that file into the PDF).
const char* PRINT_CSP =
    "<meta http-equiv='Content-Security-Policy' content=\"default-src 'none'; "
    "img-src file: data: http: https:; style-src 'unsafe-inline'; font-src data:\">";

const char* PRINT_CSS =
    "@page{size:A4;margin:22mm 20mm}html,body{background:#fff !important}"
    ".wrap{max-width:none !important;padding:0 !important}";

bool is_executable_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::string seconds_text(std::chrono::milliseconds limit) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return s >= 1 ? std::to_string(s) + " seconds" : std::to_string(limit.count()) + " ms";
}

// A fresh, private profile folder so that a headless start never hands its work over to a
// browser already running on the user's profile.
fs::path make_profile_dir() {
    std::string tmpl = (fs::temp_directory_path() / "lumarel-pdf-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), tmpl);
    return tmpl;
}

// Two documents of the same name share one print page: their PDF exports take turns, so that
// neither prints the other's page. Exports of differently named documents run side by side.
std::shared_ptr<std::mutex> print_page_lock(const fs::path& page) {
    static std::mutex guard;
    static std::map<fs::path, std::weak_ptr<std::mutex>> locks;
    std::lock_guard<std::mutex> g(guard);
    std::erase_if(locks, [](const auto& kv) { return kv.second.expired(); });
    auto& slot = locks[page];
    auto lock = slot.lock();
    if (!lock) slot = lock = std::make_shared<std::mutex>();
    return lock;
}

}  // namespace

const std::vector<std::string>& BROWSERS() {
    static const std::vector<std::string> list = {"/opt/microsoft/msedge/msedge",
                                                  "/usr/bin/microsoft-edge-stable",
                                                  "/usr/bin/microsoft-edge",
                                                  "/opt/google/chrome/chrome",
                                                  "/usr/bin/google-chrome-stable",
                                                  "/usr/bin/google-chrome",
                                                  "/usr/bin/chromium",
                                                  "/usr/bin/chromium-browser",
                                                  "/snap/bin/chromium",
                                                  "microsoft-edge-stable",
                                                  "microsoft-edge",
                                                  "google-chrome-stable",
                                                  "google-chrome",
                                                  "chromium",
                                                  "chromium-browser"};
    return list;
}

std::optional<std::string> _find_browser(const std::vector<std::string>& candidates) {
    const char* env = std::getenv("PATH");
    std::string path_var = env ? env : "";
    for (const auto& c : candidates) {
        if (c.empty()) continue;
        if (c.find('/') != std::string::npos) {
            if (is_executable_file(c)) return c;
            continue;
        }
        std::size_t start = 0;
        while (start <= path_var.size()) {
            std::size_t end = path_var.find(':', start);
            if (end == std::string::npos) end = path_var.size();
            std::string dir = path_var.substr(start, end - start);
            if (!dir.empty() && is_executable_file(fs::path(dir) / c))
                return (fs::path(dir) / c).string();
            start = end + 1;
        }
    }
    return std::nullopt;
}

fs::path _beside(const std::string& path, const std::string& ext) {
    fs::path p(path);
    if (p.filename().empty() || p.filename() == "." || p.filename() == "..")
        throw std::runtime_error("no file name in path: " + path);
    return p.replace_extension(ext);
}

std::string _file_url(const fs::path& abs) {
    std::string s = abs.generic_string();
    std::size_t i = s.find_first_not_of('/');
    return "file:///" + percent_encode_path(i == std::string::npos ? "" : s.substr(i));
}

std::string _standalone_html(const std::string& path, const std::string& text,
                             const Diagrams& diagrams) {
    std::string title = html_escape(_beside(path, "").filename().string());
    std::string body = mark_dropcap(render_body(text, false, diagrams));
    // A page with formulas carries the math face, so that it reads the same on any machine.
    std::string math_face =
        body.find("<math") != std::string::npos ? math::MATH_FONT_CSS() : std::string();
    return "<!doctype html><html><head><meta charset='utf-8'><title>" + title + "</title><style>" +
           math_face + CSS() + "</style></head><body><main class='wrap'>" + body +
           "</main></body></html>";
}

std::string _print_html(const std::string& path, const std::string& text,
                        const Diagrams& diagrams) {
    // The folder is percent-encoded so that any name (spaces, #, quotes) stays one valid URL.
    std::string folder =
        percent_encode_path(fs::absolute(fs::path(path)).parent_path().generic_string());
    std::string body = rewrite_tags(
        mark_dropcap(render_body(text, false, diagrams)), "img", "src", [&](const Tag& t) {
            if (has_remote_scheme(t.value, true)) return std::string(t.text);
            std::string src(t.value);
            for (char& c : src)
                if (c == '\\') c = '/';
            std::string joined = folder + "/" + src;
            std::size_t i = joined.find_first_not_of('/');
            return with_value(t, "file:///" + (i == std::string::npos ? "" : joined.substr(i)));
        });
    return std::string("<!doctype html><html><head><meta charset='utf-8'>") + PRINT_CSP +
           "<style>" + CSS() + PRINT_CSS + "</style></head><body><main class='wrap'>" + body +
           "</main></body></html>";
}

json export_html(const std::string& path, const std::string& text, platform::Platform& pf,
                 const Diagrams& diagrams) {
    try {
        fs::path out = _beside(path, ".html");
        write_file(out, _standalone_html(path, text, diagrams));
        return open_result(pf, out);
    } catch (const std::exception& e) {
        return {{"ok", false}, {"error", e.what()}};
    }
}

json export_pdf(const std::string& path, const std::string& text, platform::Platform& pf) {
    return export_pdf(path, text, pf, PdfOptions{});
}

json export_pdf(const std::string& path, const std::string& text, platform::Platform& pf,
                const PdfOptions& options) {
    try {
        auto browser = _find_browser(options.browsers);
        if (!browser) return {{"ok", false}, {"error", "no Edge/Chrome found"}};

        fs::path pdf = fs::absolute(_beside(path, ".pdf"));
        fs::path folder = options.state_folder.empty() ? state_dir() : options.state_folder;
        fs::create_directories(folder);
        fs::path page =
            fs::absolute(folder / (_beside(path, "").filename().string() + ".print.html"));
        auto page_lock = print_page_lock(page);
        std::lock_guard<std::mutex> turn(*page_lock);
        write_file(page, _print_html(path, text, options.diagrams));

        // A PDF left by an earlier export stays until overwritten; success needs a new one.
        std::error_code ec;
        auto before = fs::last_write_time(pdf, ec);
        bool existed = !ec;

        fs::path profile = make_profile_dir();
        std::vector<std::string> argv = {*browser, "--headless=new", "--disable-gpu",
                                         "--no-pdf-header-footer",
                                         "--print-to-pdf=" + pdf.string()};
        if (::geteuid() == 0) argv.push_back("--no-sandbox");
        argv.insert(argv.end(),
                    {"--user-data-dir=" + profile.string(), "--disable-background-networking",
                     "--disable-component-update", "--no-first-run", "--disable-sync"});
        argv.push_back(_file_url(page));
        platform::RunResult run = platform::run_process(argv, options.limit);
        fs::remove_all(profile, ec);

        if (!run.started) return {{"ok", false}, {"error", run.error}};
        if (run.timed_out)
            return {{"ok", false},
                    {"error", "command timed out after " + seconds_text(options.limit)}};
        auto after = fs::last_write_time(pdf, ec);
        bool fresh = !ec && (!existed || after != before) && fs::file_size(pdf, ec) > 0 && !ec;
        if (!fresh) return {{"ok", false}, {"error", "PDF not produced"}};
        return open_result(pf, pdf);
    } catch (const std::exception& e) {
        return {{"ok", false}, {"error", e.what()}};
    }
}

}  // namespace lumarel
