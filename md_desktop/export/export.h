// Exports of a document beside it: standalone HTML page, PDF through a headless browser, EPUB 3.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "render_md/render.h"

namespace lumarel {

using json = nlohmann::ordered_json;

// Each answers a BridgeResult: {"ok":true,"path":...} or {"ok":false,"error":...}. `diagrams`
// are the page's drawings of the document's diagram blocks (see Diagrams).
json export_html(const std::string& path, const std::string& text, platform::Platform& pf,
                 const Diagrams& diagrams = {});
json export_pdf(const std::string& path, const std::string& text, platform::Platform& pf);
json export_epub(const std::string& path, const std::string& text, platform::Platform& pf,
                 const Diagrams& diagrams = {});

// Browsers tried for the PDF, in order: absolute paths are used when the file is an executable,
// bare names are looked up on PATH.
const std::vector<std::string>& BROWSERS();

// How the PDF export runs; the defaults are what the bridge uses.
struct PdfOptions {
    std::vector<std::string> browsers = BROWSERS();
    std::chrono::milliseconds limit{std::chrono::seconds(60)};
    std::filesystem::path state_folder;  // empty: the state folder
    Diagrams diagrams;                   // drawings of the document's diagram blocks
};
json export_pdf(const std::string& path, const std::string& text, platform::Platform& pf,
                const PdfOptions& options);

// The first usable browser of `candidates`, or nothing.
std::optional<std::string> _find_browser(const std::vector<std::string>& candidates = BROWSERS());

// The print page of a document at `path`: images pointed at its folder, A4 print rules.
std::string _print_html(const std::string& path, const std::string& text,
                        const Diagrams& diagrams = {});

// The standalone page of a document at `path` (what export_html writes).
std::string _standalone_html(const std::string& path, const std::string& text,
                             const Diagrams& diagrams = {});

// Writes the EPUB book of the document at `path` to `out`; throws on failure, leaving any
// earlier file at `out` as it was. Returns `out`.
std::string _build_epub(const std::string& path, const std::string& text, const std::string& out,
                        const Diagrams& diagrams = {});

// Book title: the first level-1 ATX heading of the Markdown, else the file name without extension.
std::string _epub_title(const std::string& text, const std::string& path);

// The navigation list items (<li>...</li>...) of an XHTML fragment.
std::string _nav_entries(const std::string& fragment);

// `path` with its last extension replaced by `ext` (".pdf"); throws when it has no file name.
std::filesystem::path _beside(const std::string& path, const std::string& ext);

// file: URL of an absolute path, percent-encoded except letters, digits, - . _ ~ and /.
std::string _file_url(const std::filesystem::path& abs);

}  // namespace lumarel
