// The inline parser's contract with the block parser.
//
// The block parser (blocks.cpp) builds the block tree, collects link reference definitions,
// footnote definitions and abbreviation definitions, then calls parse_inlines once for every
// leaf that holds inline content: Paragraph, Heading, TableCell, DefinitionTerm and an
// HtmlElement with `span` set. The writers (html.cpp) then walk the finished tree.
//
// Owner of inline.cpp (and inline_*.cpp/.h): you may add fields to InlineContext and to the
// inline node fields of node.h, add helpers here, and change anything below that only the
// inline parser uses; keep the signatures the block parser calls (parse_inlines, the four
// scan/normalize helpers, unescape_string) and the meaning of the fields it fills
// (refs, footnotes, abbreviations, smart).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "render_md/markdown/node.h"

namespace lumarel::md {

struct LinkRef {
    std::string dest;   // unescaped, entity-decoded (not yet percent-encoded)
    std::string title;  // unescaped, entity-decoded
};

// Keyed by normalize_label(label); the block parser keeps the first definition of a label.
using RefMap = std::unordered_map<std::string, LinkRef>;

struct AbbrIndex;      // the inline parser's lookup structure for abbreviations
struct InlineScratch;  // the inline parser's reusable working storage

struct InlineContext {
    explicit InlineContext(Document& d) : doc(d) {}

    Document& doc;       // allocate inline nodes with doc.make(...)
    bool smart = false;  // smart punctuation on (quotes, dashes, ellipsis)
    bool extra = true;  // false in classic mode: no strikethrough, footnotes, abbreviations, inline
                        // attribute lists
    bool math = false;  // $…$, $$…$$, \(…\), \[…\] are formulas (Math nodes)

    // Footnote definitions by normalize_label(label), filled by the block parser. On the first
    // reference to a defined label, the inline parser numbers the definition (number = next
    // free, counting from 1), appends it to footnote_order and sets the reference's number and
    // ref_index (1, 2, ... per reference to the same note; the definition's ref_index holds the
    // count). An undefined label stays literal text.
    std::unordered_map<std::string, Node*> footnotes;
    std::vector<Node*> footnote_order;

    // Abbreviations (`*[HTML]: Hyper Text Markup Language`), word -> title, filled by the block
    // parser (a later definition of a word replaces an earlier one). Every whole-word occurrence
    // in text (not in code, link destinations or raw HTML) becomes an Abbr node with the title
    // and a Text child.
    std::map<std::string, std::string> abbreviations;
    // Built by the inline parser from `abbreviations` on first use (so every definition must be
    // in place before the first parse_inlines call of the document).
    std::shared_ptr<AbbrIndex> abbr_index;
    // Created by the inline parser on first use and reused for every leaf.
    std::shared_ptr<InlineScratch> scratch;
};

// Parses `content` (the leaf's text: lines joined by '\n', leading indentation of each line
// already removed for paragraphs, final line end removed) and appends inline children to
// `leaf`. Must run in time linear in content.size().
void parse_inlines(Node* leaf, std::string_view content, const RefMap& refs, InlineContext& ctx);

// Link reference definition helpers. Each scans from the start of `s` and returns the number
// of bytes matched (0 for no match), storing the processed value in *out.
//   scan_link_label: `[` ... `]` per CommonMark (at most 999 characters inside, no unescaped
//     brackets, not blank); *out = the raw text between the brackets.
//   scan_link_destination: `<...>` or a bare destination with balanced parentheses;
//     *out = unescaped and entity-decoded destination. `<>` matches with an empty destination.
//   scan_link_title: "...", '...' or (...), may span lines; *out = unescaped, entity-decoded.
std::size_t scan_link_label(std::string_view s, std::string* out);
std::size_t scan_link_destination(std::string_view s, std::string* out);
std::size_t scan_link_title(std::string_view s, std::string* out);
// Case-folded (Unicode), inner white space collapsed to one space, trimmed.
std::string normalize_label(std::string_view label);

// Backslash escapes and entity / numeric character references resolved (fence info strings).
std::string unescape_string(std::string_view s);

}  // namespace lumarel::md
