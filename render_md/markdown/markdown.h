// The Markdown engine: parse a document into a tree once, then write it as HTML5 or XHTML.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "render_md/markdown/node.h"

namespace lumarel::md {

struct ParseOptions {
    // Markdown Extra on top of the classic syntax: tables, footnotes, task lists, strikethrough,
    // definition lists, attribute lists, abbreviations, admonitions, Markdown in HTML blocks.
    bool extra = true;
    bool smart = false;       // smart punctuation
    bool heading_ids = true;  // with extra: id="…" on every heading (assign_heading_ids)
    // TeX math: $…$ and \(…\) inline, $$…$$ and \[…\] display, ```math fences; nothing inside
    // is Markdown.
    bool math = false;
};

// Turns any bytes into what the parser reads: valid UTF-8 (bad sequences become U+FFFD),
// NUL as U+FFFD, CR and CR LF line ends as LF.
std::string sanitize_input(std::string_view bytes);

// Parses sanitized text (see sanitize_input). Linear in the input size.
std::unique_ptr<Document> parse(std::string_view text, const ParseOptions& opts = {});

// Inside of <code> for a code block: highlighted HTML, or nullopt to write the code escaped.
using CodeHook =
    std::function<std::optional<std::string>(std::string_view lang, std::string_view code)>;

// Inside of the math element for a formula: rendered markup (MathML, or an error box), or
// nullopt to write the TeX source escaped.
using MathHook = std::function<std::optional<std::string>(std::string_view tex, bool display)>;

// The whole markup of a fenced block in place of the code block (a drawn diagram, say), or
// nullopt to write the block as code.
using FenceHook =
    std::function<std::optional<std::string>(std::string_view lang, std::string_view code)>;

// Where one top-level block stands in the written HTML, and its source lines (1-based,
// inclusive; 0 for the footnote list, which has no lines of its own).
struct BlockSpan {
    std::size_t begin = 0, end = 0;  // byte offsets into the HTML
    int start_line = 0, end_line = 0;
};

struct WriteOptions {
    bool xhtml = false;        // self-closed void elements
    bool code_wrapper = true;  // <div class="highlight"> around <pre>
    CodeHook code_hook;        // empty: code is always written escaped
    // Formulas are written in <span class="math inline|display"> (<div> for a display block);
    // empty: their TeX source is written escaped inside.
    MathHook math_hook;
    FenceHook fence_hook;  // empty: every fenced block is code

    // When set, receives one span per top-level block, in document order.
    std::vector<BlockSpan>* blocks = nullptr;
    // With `blocks`, a top-level block too long to take in at once is written in pieces, each
    // a block of its own: a list or table of more than `after` items or rows in pieces of
    // `piece`, a code block of more than `after` lines in pieces of `piece` lines, a paragraph
    // of more than `inline_after` inline nodes in pieces of about `inline_piece`.
    struct Cut {
        std::size_t after = 1000, piece = 64;
        std::size_t inline_after = 2000, inline_piece = 500;
    } cut;
    // Containers and inline spans nested deeper than this are written without their own markup
    // (their content stays); 0 writes every level.
    int max_nesting = 0;
};

// The HTML fragment of the document: blocks separated by '\n', ending with '\n' (empty for an
// empty document). Writing does not change the tree.
std::string write_html(const Document& doc, const WriteOptions& opts = {});

// Heading ids: slug of the heading text, unique in the document (`_1`, `_2` for repeats; never
// empty). Sets attrs->id on every heading that has no id from an attribute list, avoiding the ids
// in `used`. Called by parse when opts.extra and opts.heading_ids are set.
void assign_heading_ids(Document& doc, const std::vector<Node*>& headings,
                        std::unordered_set<std::string> used);

// The heading's slug alone (accents folded to ASCII, lower case, punctuation dropped, runs of
// spaces and hyphens as one hyphen); may be empty.
std::string slugify(std::string_view text);

// Plain text of a node's inline content (text, code, and image descriptions).
std::string plain_text(const Node* node);

}  // namespace lumarel::md
