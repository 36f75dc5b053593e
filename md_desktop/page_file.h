// The page file the window opens: the book stylesheet, the application stylesheet and markup,
// the four start-up values and the page script, under a Content-Security-Policy.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace lumarel {

struct PageOptions {
    // Nonce that admits the page's two script elements; empty: a fresh random one.
    std::string nonce;
    // Sources the page's script may fetch from (connect-src); the desktop page needs none.
    std::string connect_src = "'none'";
    // Messages the page shows once at boot (`__NOTICES__`), such as a settings file found damaged.
    std::vector<std::string> notices;
    // The book's faces linked by file URL instead of embedded: for the window's own page, opened
    // from this machine's disk (a page served over HTTP cannot load them so).
    bool link_fonts = false;
};

// A fresh random script nonce (Base64 of 16 random bytes).
std::string make_nonce();

// The Content-Security-Policy of the page, for the given script nonce.
std::string page_csp(const PageOptions& opts);

// The start-up value as it goes into the script element: every '<' written as \u003c.
std::string script_safe_json(const std::string& json_text);

// The full page text for the four JSON texts (the initial document is "null" when there is none)
// and the options' notices.
std::string _page(const std::string& tree_json, const std::string& init_json,
                  const std::string& settings_json, const std::string& session_json,
                  const PageOptions& opts = {});

// "studio." + the first 12 hex digits of SHA-1 of the root's path text + ".html", in the state
// folder.
std::filesystem::path page_file_path(const std::string& root);

// The diagram library's script, in the resource folder and beside every page file.
inline constexpr const char* DIAGRAM_SCRIPT = "mermaid.min.js";

// Copies the diagram library from the resource folder into `folder` when it is missing there
// or older; silent on failure.
void place_diagram_script(const std::filesystem::path& folder);

// Writes the page file of `root` (creating the state folder) and beside it the diagram
// library (place_diagram_script), and returns its path.
// Throws std::runtime_error with the reason when the folder or the file cannot be written.
std::filesystem::path write_page_file(const std::string& root, const std::string& page_html);

}  // namespace lumarel
