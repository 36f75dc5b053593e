#include "md_desktop/page_file.h"

#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "md_desktop/export/export.h"
#include "md_desktop/store.h"
#include "page/page_assets.h"
#include "platform/fonts.h"
#include "platform/paths.h"
#include "render_md/common/common.h"
#include "render_md/theme/theme.h"

namespace lumarel {

std::string make_nonce() {
    std::random_device rd;
    std::string bytes(16, '\0');
    for (auto& b : bytes) b = static_cast<char>(rd() & 0xff);
    return base64_encode(bytes);
}

std::string page_csp(const PageOptions& opts) {
    // Only the page's own scripts run (no inline handlers, no javascript: addresses). Styles
    // allow inline: the page's own style elements and the style attributes that sanitised
    // documents keep.
    return "default-src 'none'; script-src 'nonce-" + opts.nonce +
           "'; style-src 'unsafe-inline'; img-src file: data: http: https:; "
           "media-src file: data: http: https:; font-src data:" +
           std::string(opts.link_fonts ? " file:" : "") + "; connect-src " + opts.connect_src +
           "; base-uri 'none'; form-action 'none'; object-src 'none'";
}

std::string script_safe_json(const std::string& json_text) {
    std::string out;
    out.reserve(json_text.size());
    for (char c : json_text) {
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
    return out;
}

namespace {

// The book stylesheet with its faces linked by file URL. Embedded, they are 2 MB of Base64 that
// every start reads and parses (about 150 ms to the first document). The files are on this
// disk, so the text waits for its face (font-display: block) instead of being laid out twice.
//
// Its font stacks are cut to the families this machine has: the web view looks each family of a
// list up for every size and weight it sets text in, and one the machine lacks (Segoe UI,
// Cascadia Code, ... on Linux) is the slow case: about 0.17 s of the first document's start.
// The stacks of exported pages stay whole, for the machines they are read on.
const std::string& linked_css() {
    static const std::string css = [] {
        std::string out = theme::compose_css(theme::font_face_rules(
            theme::font_dir(),
            [](const std::filesystem::path& file) -> std::optional<std::string> {
                std::error_code ec;
                if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
                return "url(\"" + _file_url(file) + "\")";
            },
            "block"));
        out += "\n:root{";
        const std::vector<std::string> own = theme::face_families();
        for (const auto& [name, stack] : theme::font_stacks())
            out += name + ":" + platform::fit_font_stack(stack, own) + ";";
        out += "}";
        return out;
    }();
    return css;
}

}  // namespace

std::string _page(const std::string& tree_json, const std::string& init_json,
                  const std::string& settings_json, const std::string& session_json,
                  const PageOptions& options) {
    PageOptions opts = options;
    if (opts.nonce.empty()) opts.nonce = make_nonce();
    const std::string nonce_attr = " nonce=\"" + opts.nonce + "\"";
    const std::string& css = opts.link_fonts ? linked_css() : CSS();
    const auto app_css = page::APP_CSS();
    const auto body = page::BODY_HTML();
    const auto app_js = page::APP_JS();
    const auto editor_js = page::EDITOR_JS();

    std::string out;
    out.reserve(css.size() + app_css.size() + body.size() + VIEW_CSS().size() + app_js.size() +
                editor_js.size() + tree_json.size() + settings_json.size() + session_json.size() +
                1024);
    out +=
        "<!doctype html><html lang='en'><head><meta http-equiv=\"Content-Security-Policy\" "
        "content=\"";
    out += page_csp(opts);
    out +=
        "\"><meta charset='utf-8'><meta name='viewport' content='width=device-width, "
        "initial-scale=1'><title>Lumarel</title><style>";
    out += css;
    out += app_css;
    out += "</style></head><body>";
    // The book stylesheet of the document views, cloned into each view's shadow root.
    out += "<template id=\"doc-css\"><style>";
    out += VIEW_CSS();
    out += "</style></template>";
    out += body;
    out += "<script" + nonce_attr + ">window.__TREE__=";
    out += script_safe_json(tree_json);
    out += ";window.__INIT__=";
    out += script_safe_json(init_json.empty() ? "null" : init_json);
    out += ";window.__SETTINGS__=";
    out += script_safe_json(settings_json);
    out += ";window.__SESSION__=";
    out += script_safe_json(session_json);
    out += ";window.__NOTICES__=";
    out += script_safe_json(nlohmann::json(opts.notices)
                                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    out += ";</script>";
    // The editor's library as text (a script of no type runs nothing): the page runs it when it
    // first uses the editor, so a document opened to be read paints without it.
    out += "<script type=\"text/plain\" id=\"editor-lib\">";
    out += editor_js;
    out += "</script><script" + nonce_attr + ">";
    out += app_js;
    out += "</script></body></html>";
    return out;
}

std::filesystem::path page_file_path(const std::string& root) {
    return platform::state_dir() / ("studio." + sha1_hex(root, 12) + ".html");
}

void place_diagram_script(const std::filesystem::path& folder) {
    // The page loads the diagram library from beside itself, and only for a document with a
    // diagram: the page file stays small. Copied when missing or changed; without it the page
    // shows diagrams as their source and says why.
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path from = platform::resource_dir() / DIAGRAM_SCRIPT;
    const fs::path to = folder / DIAGRAM_SCRIPT;
    auto size = fs::file_size(from, ec);
    if (ec) return;
    if (fs::file_size(to, ec) == size && !ec &&
        fs::last_write_time(to, ec) >= fs::last_write_time(from, ec) && !ec)
        return;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
}

std::filesystem::path write_page_file(const std::string& root, const std::string& page_html) {
    const std::filesystem::path target = page_file_path(root);
    // Replaced in one step, so a failed write leaves the previous page whole.
    const std::string error =
        write_state_file(target.parent_path(), target.filename().string(), page_html);
    if (!error.empty())
        throw std::runtime_error("Cannot write the page file " + target.string() + ": " + error);
    place_diagram_script(target.parent_path());
    return target;
}

}  // namespace lumarel
