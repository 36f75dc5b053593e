// Markdown to HTML: the entry points used by the page bridge, the exports and the CLI.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumarel {

// Drawings of diagram blocks (```mermaid) as SVG markup, by the block's source (the code as it
// stands between the fences, final line end included). The page draws them; exports pass them
// in so that a book or a PDF shows the same pictures as the read view.
using Diagrams = std::map<std::string, std::string, std::less<>>;

// HTML5 fragment of a document with the full feature set. `plain` shows the text literally in
// <pre class="plaintext">. Never fails: falls back to classic Markdown, then to an escaped <pre>.
std::string render_body(std::string_view text, bool plain = false);
// The same with the given drawings in place of their diagram blocks (cleaned: no script, no
// event handler, no foreign HTML; a drawing that is not well-formed SVG leaves its block as code).
std::string render_body(std::string_view text, bool plain, const Diagrams& diagrams);

// One top-level block of a rendered document: its HTML and its source lines (1-based,
// inclusive; 0 and 0 for a block of no particular lines, such as the footnote list).
struct RenderedBlock {
    std::string html;
    int start_line = 0;
    int end_line = 0;
};

// render_body's fragment cut at its top-level blocks (their HTML joined by line feeds is the
// fragment, except that a long list, table, footnote list, code block or paragraph comes in
// pieces, each a block of its own (md::WriteOptions::cut), and that containers nested more than
// 64 deep lose their own markup). A plain text, and a fallback rendering, is one block spanning
// every line.
std::vector<RenderedBlock> render_blocks(std::string_view text, bool plain = false);

// XHTML fragment (well-formed XML) for the EPUB book; containers nested more than 64 deep lose
// their own markup, as in render_blocks. Throws std::runtime_error on failure.
std::string render_xhtml(std::string_view text);
std::string render_xhtml(std::string_view text, const Diagrams& diagrams);

// A drawing made safe to embed: well-formed SVG without script, event handlers, foreign HTML or
// script addresses, serialised as XML; nullopt when it is not an SVG document.
std::optional<std::string> clean_svg(std::string_view svg);

// Documents longer than this many code points are converted without smart punctuation and
// without code highlighting.
inline constexpr std::size_t LARGE_DOCUMENT = 400000;

namespace render_testing {
// Makes the full-feature conversion fail as if a feature could not be enabled (tests only).
void fail_full_conversion(bool on);
}  // namespace render_testing

}  // namespace lumarel
