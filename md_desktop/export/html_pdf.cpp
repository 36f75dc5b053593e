// Standalone HTML page and PDF export (printed by a headless Chromium-family browser).
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "md_desktop/export/export.h"
#include "md_desktop/export/hyphenate.h"
#include "md_desktop/export/markup.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "render_md/common/common.h"
#include "render_md/math/math.h"
#include "render_md/render.h"
#include "render_md/theme/theme.h"

namespace fs = std::filesystem;

namespace lumarel {

using namespace exporting;

namespace {

// The language of a document's text where it names none, as in the window.
const char* PRINT_LANG = "en-US";

// The print page shows a document that may come from anyone, in a browser that can read the
// user's files: it may load images and its own styles and fonts, but no script, frame or object
// (a frame pointed at a local file would copy that file into the PDF). Nothing but images
// reaches the network: no prefetching of links either.
const char* PRINT_CSP =
    "<meta http-equiv='Content-Security-Policy' content=\"default-src 'none'; "
    "img-src file: data: http: https:; style-src 'unsafe-inline'; font-src data:; "
    "base-uri 'none'; form-action 'none'\"><meta http-equiv='x-dns-prefetch-control' "
    "content='off'>";

const char* PRINT_CSS =
    "@page{size:A4;margin:22mm 20mm}html,body{background:#fff !important}"
    ".wrap{max-width:none !important;padding:0 !important}";

std::string seconds_text(std::chrono::milliseconds limit) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return s >= 1 ? std::to_string(s) + " seconds" : std::to_string(limit.count()) + " ms";
}

// Start tags that fetch or navigate without being asked to by the policy's fetch rules
// (prefetch and preconnect links, refresh, a base address): their "<" is written as "&lt;", so
// they show as text. Tag names end at white space, "/" or ">".
std::string neutralise_fetching_tags(const std::string& html) {
    static const std::string_view names[] = {"link", "meta", "base"};
    std::string out;
    out.reserve(html.size());
    for (std::size_t i = 0; i < html.size(); ++i) {
        if (html[i] == '<') {
            bool hit = false;
            for (std::string_view n : names) {
                std::size_t end = i + 1 + n.size();
                if (end < html.size() && starts_with_ci(std::string_view(html).substr(i + 1), n)) {
                    char c = html[end];
                    hit = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
                          c == '/' || c == '>';
                }
                if (hit) break;
            }
            if (hit) {
                out += "&lt;";
                continue;
            }
        }
        out += html[i];
    }
    return out;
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
    for (const auto& c : candidates)
        if (auto found = platform::find_program(c)) return found;
    return std::nullopt;
}

fs::path _beside(const std::string& path, const std::string& ext) {
    fs::path p(path);
    if (platform::has_nul(path))
        throw std::runtime_error("Invalid path: it holds a NUL character.");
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
    body = neutralise_fetching_tags(body);
    // The printer has no hyphenation dictionaries of its own: the breaks come with the text.
    body = hyphenate_html(body, PRINT_LANG, platform::hyphenation_dir());
    return std::string("<!doctype html><html lang='") + PRINT_LANG +
           "'><head><meta charset='utf-8'>" + PRINT_CSP + "<style>" + CSS() + PRINT_CSS +
           "</style></head><body><main class='wrap'>" + body + "</main></body></html>";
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
        // A read-only earlier PDF is refused as the writer would refuse it, before printing.
        if (platform::FileInfo at = platform::file_info(pdf, false);
            at.exists && !at.link && !platform::can_write(pdf))
            return {{"ok", false}, {"error", pdf.string() + ": " + platform::error_text(EACCES)}};
        fs::path folder =
            options.state_folder.empty() ? platform::state_dir() : options.state_folder;
        fs::path page =
            fs::absolute(folder / (_beside(path, "").filename().string() + ".print.html"));
        auto page_lock = print_page_lock(page);
        std::lock_guard<std::mutex> turn(*page_lock);
        write_file(page, _print_html(path, text, options.diagrams), /*private_file=*/true);

        // A fresh, private profile folder so that a headless start never hands its work over
        // to a browser already running on the user's profile. The PDF is printed into it and
        // then put beside the document by the one writer (which replaces a link at its name).
        fs::path profile = platform::make_private_temp_dir("lumarel-pdf-");
        fs::path printed = profile / "print.pdf";
        std::vector<std::string> argv = {*browser, "--headless=new", "--disable-gpu",
                                         "--no-pdf-header-footer",
                                         "--print-to-pdf=" + printed.string()};
        if (platform::running_as_root()) argv.push_back("--no-sandbox");
        argv.insert(argv.end(),
                    {"--user-data-dir=" + profile.string(), "--disable-background-networking",
                     "--disable-component-update", "--no-first-run", "--disable-sync"});
        argv.push_back(_file_url(page));
        platform::RunResult run = platform::run_process(argv, options.limit);
        std::string bytes;
        int read_err = run.started && !run.timed_out ? platform::read_bytes(printed, bytes) : 0;
        std::error_code ec;
        fs::remove_all(profile, ec);

        if (!run.started) return {{"ok", false}, {"error", run.error}};
        if (run.timed_out)
            return {{"ok", false},
                    {"error", "command timed out after " + seconds_text(options.limit)}};
        if (read_err || bytes.empty()) return {{"ok", false}, {"error", "PDF not produced"}};
        write_file(pdf, bytes);
        return open_result(pf, pdf);
    } catch (const std::exception& e) {
        return {{"ok", false}, {"error", e.what()}};
    }
}

}  // namespace lumarel
