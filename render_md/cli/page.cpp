/*
 * Turns one Markdown file into a complete HTML page, and derives the page file's name and a text
 * form of the source's modification time. build_html reads and cleans the file, renders the body
 * and joins it with the theme's CSS and the table script into one string. With `live` set it also
 * embeds the script that compares successive /__mtime answers, which is why mtime_text must give
 * equal text for equal times.
 */
#include "render_md/cli/page.h"

#include <cerrno>
#include <charconv>
#include <system_error>

#include "platform/files.h"
#include "platform/paths.h"
#include "render_md/common/common.h"
#include "render_md/markdown/markdown.h"
#include "render_md/render.h"
#include "render_md/theme/theme.h"

namespace fs = std::filesystem;

namespace lumarel::cli {

const char* const POST_JS =
    "document.querySelectorAll('table').forEach(function(t){"
    "var p=t.parentElement;if(p&&p.classList.contains('table-scroll'))return;"
    "var d=document.createElement('div');d.className='table-scroll';"
    "t.parentNode.insertBefore(d,t);d.appendChild(t);});";

// The first answer only sets the baseline. A failed poll leaves `last` alone, so the page stays up
// and the next poll tries again.
const char* const RELOAD_JS =
    "(function(){var last='';setInterval(function(){"
    "fetch('/__mtime',{cache:'no-store'}).then(function(r){if(!r.ok)throw new "
    "Error(r.status);return r.text();})"
    ".then(function(t){if(last===''){last=t;}else if(t!==last){last=t;location.reload();}})"
    ".catch(function(){});},700);})();";

std::string build_html(const std::string& path, bool live) {
    std::error_code ec;
    // With `ec` a missing path does not throw here but goes on to the read below.
    if (fs::is_directory(path, ec)) throw std::system_error(EISDIR, std::generic_category(), path);
    // The file as UTF-8 text: invalid bytes as U+FFFD, CR LF and CR as LF, a BOM kept.
    std::string body = render_body(md::sanitize_input(read_file_bytes(path)), false);
    std::string title = html_escape(fs::path(path).stem().string());
    std::string page;
    page.reserve(body.size() + CSS().size() + 1024);
    page += "<!doctype html>\n";
    page += "<html lang=\"en\">\n";
    page += "<head>\n";
    page += "<meta charset=\"utf-8\">\n";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    page += "<title>" + title + "</title>\n";
    page += "<style>" + CSS() + "</style>\n";
    page += "</head>\n";
    page += "<body>\n";
    page += "<main class=\"wrap\">\n";
    page += "<div class=\"doc-meta\">" + html_escape(path) + "</div>\n";
    page += body + "\n";
    page += "</main>\n";
    page += std::string("<script>") + POST_JS + "</script>\n";
    if (live) page += std::string("<script>") + RELOAD_JS + "</script>";
    page += "\n";
    page += "</body>\n";
    page += "</html>";
    return page;
}

fs::path cache_path(const std::string& path) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(path), ec);
    if (ec) resolved = normal_path(path);
    // The digits keep equal stems apart: a/notes.md and b/notes.md both start with "notes." but
    // hash differently. The stem is taken from the path as given, so a symlink with another name
    // gets its own page file.
    std::string name =
        fs::path(path).stem().string() + "." + sha1_hex(resolved.string(), 12) + ".html";
    return platform::state_dir() / name;
}

std::string mtime_text(const std::string& path) {
    platform::FileInfo st = platform::file_info(path);
    if (!st.exists) throw std::system_error(ENOENT, std::generic_category(), path);
    // The same double a seconds-plus-nanoseconds conversion gives.
    double t = static_cast<double>(st.mtime_sec) + static_cast<double>(st.mtime_nsec) * 1e-9;
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, t, std::chars_format::fixed);
    std::string s(buf, res.ptr);
    // A whole second such as 1700000000 is written without a point, so ".0" is added; 1700000000.5
    // stays as it is.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

}  // namespace lumarel::cli
