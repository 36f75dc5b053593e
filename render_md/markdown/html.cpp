// HTML5 and XHTML writer: one walk over the tree, no recursion.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "render_md/markdown/blocks_scan.h"
#include "render_md/markdown/markdown.h"

namespace lumarel::md {

namespace {

using namespace std::string_view_literals;
using namespace std::string_literals;

// Whether any byte of the eight in `v` is one of the four the escaping replaces.
inline bool has_special(std::uint64_t v) {
    // XOR with a character repeated eight times turns a matching byte into zero, and `zero_byte`
    // then sets the high bit of a byte that is zero. A borrow can also flag the byte above a true
    // zero, but without a true zero nothing is flagged. So the result tells whether there is a
    // match, not where, and the caller must look for the place byte by byte.
    constexpr std::uint64_t ONES = 0x0101010101010101ULL, HIGHS = 0x8080808080808080ULL;
    auto zero_byte = [](std::uint64_t x) { return (x - ONES) & ~x & HIGHS; };
    return zero_byte(v ^ (ONES * '&')) | zero_byte(v ^ (ONES * '<')) | zero_byte(v ^ (ONES * '>')) |
           zero_byte(v ^ (ONES * '"'));
}

// The entity for each byte that needs one (empty for the rest).
constexpr std::array<std::string_view, 256> ESCAPES = [] {
    // Entries left out are empty views, and `escape_html` takes an empty entry to mean that the
    // byte passes as it is.
    std::array<std::string_view, 256> t{};
    t['&'] = "&amp;";
    t['<'] = "&lt;";
    t['>'] = "&gt;";
    t['"'] = "&quot;";
    return t;
}();

// Appends to `out` without clearing it. Plain bytes are copied in runs: for `a<b` the run `a` goes
// out, then `&lt;`, and `b` is written by the append after the loop.
void escape_html(std::string& out, std::string_view s) {
    const char* p = s.data();
    const char* end = p + s.size();
    const char* run = p;  // start of the bytes not yet written
    while (p < end) {
        // skip eight plain bytes at a time, then find the special byte (or the end) one by one
        while (end - p >= 8) {
            std::uint64_t v;
            // memcpy, because `p` may stand at any address and reading it through a 64-bit pointer
            // would need alignment. The byte order does not matter, as only the presence of a
            // match is asked for.
            std::memcpy(&v, p, 8);
            if (has_special(v)) break;
            p += 8;
        }
        while (p < end && ESCAPES[static_cast<unsigned char>(*p)].empty()) ++p;
        // No special byte is left; the bytes since `run` are written after the loop, which also
        // covers text shorter than eight bytes.
        if (p == end) break;
        out.append(run, static_cast<std::size_t>(p - run));
        out += ESCAPES[static_cast<unsigned char>(*p)];
        // The special byte itself is stepped over, since its entity stands in for it. Leaving
        // `run` on it would write it a second time, unescaped.
        run = ++p;
    }
    out.append(run, static_cast<std::size_t>(end - run));
}

// Bytes that stand in a URL as they are.
constexpr std::array<bool, 256> URL_SAFE = [] {
    std::array<bool, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    // `%` is in the set so that `%20` stays `%20` and does not become `%2520`. `&` and `'` are
    // missing from it, which makes the copying loop of `escape_href` stop at them and write their
    // entities. The quote is missing too and comes out as `%22`, so it cannot end the attribute.
    for (unsigned char c : std::string_view("-_.!~*(),;/?:@=+$#%")) t[c] = true;
    return t;
}();

// Percent-encodes what may not stand in a URL, keeping existing escapes; & and ' as entities.
void escape_href(std::string& out, std::string_view s) {
    static const char* HEX = "0123456789ABCDEF";
    std::size_t i = 0, n = s.size();
    while (i < n) {
        std::size_t run = i;
        while (i < n && URL_SAFE[static_cast<unsigned char>(s[i])]) ++i;
        out.append(s.data() + run, i - run);
        if (i == n) break;
        // `i` moves past the byte here, so the next round starts a new run after it.
        auto c = static_cast<unsigned char>(s[i++]);
        if (c == '&') {
            out += "&amp;"sv;
        } else if (c == '\'') {
            out += "&#x27;"sv;
        } else {
            // Works on bytes, not characters: the UTF-8 letter é (C3 A9) becomes `%C3%A9`, a space
            // `%20`. The array has no terminating zero, hence the append with a length.
            const char hex[3] = {'%', HEX[c >> 4], HEX[c & 15]};
            out.append(hex, 3);
        }
    }
}

// Ends the current line if one is open. Repeated calls add nothing, and empty output stays empty,
// so block writers can call it before and after their tags without making blank lines.
void cr(std::string& out) {
    if (!out.empty() && out.back() != '\n') out += '\n';
}

// Turns a document into one string, kept in `out_` and only appended to. `run` goes over the
// top-level blocks; `write_tree` writes a whole subtree from the walker's enter and leave events,
// and the cut functions write a long block as several pieces. With `WriteOptions::blocks` set,
// byte ranges of `out_` and source lines are recorded along the way, so text already written must
// not change length before `run` returns.
class Writer {
  public:
    // Both arguments are kept by reference and must outlive the writer.
    Writer(const Document& doc, const WriteOptions& opts) : doc_(doc), o_(opts) {}

    // Good for one call per writer, as the output is moved out at the end.
    std::string run() {
        // HTML of prose runs to about one and a half times its source; room for twice that
        // avoids copying the output when it grows (untouched room costs no memory pages)
        out_.reserve(2 * doc_.source_size + 256);
        // Without `o_.blocks` no block is cut and no span recorded. When `write_cut` returns true
        // it has written the block and pushed the spans of its pieces, so pushing one here too
        // would list the block twice. A block that writes nothing, such as a footnote definition,
        // still gets a span, an empty one.
        for (const Node* block = doc_.root()->first_child; block; block = block->next) {
            if (o_.blocks && write_cut(block)) continue;
            const std::size_t begin = out_.size();
            write_tree(block, false);
            if (o_.blocks)
                o_.blocks->push_back({begin, out_.size(), block->start_line, block->end_line});
        }
        // The footnote list too comes in pieces for a view when it is long.
        const std::size_t notes = doc_.footnotes.size();
        // Without a view, or with few notes, the piece is the whole list and the loop runs once;
        // with no notes it does not run at all, so a zero step does no harm. With 120 notes and a
        // piece of 50 the ranges are 0 to 50, 50 to 100 and 100 to 120. Their spans carry 0 for
        // both source lines.
        const std::size_t piece = o_.blocks && notes > o_.cut.after ? piece_size() : notes;
        for (std::size_t at = 0; at < notes; at += piece) {
            const std::size_t begin = out_.size();
            write_footnotes(at, std::min(notes, at + piece));
            if (o_.blocks) o_.blocks->push_back({begin, out_.size(), 0, 0});
        }
        // The explicit move is needed: `out_` is a member, and returning it plainly would copy the
        // whole output.
        return std::move(out_);
    }

  private:
    const Document& doc_;
    const WriteOptions& o_;
    std::string out_;
    // set while writing a footnote body: where the back links go
    const Node* backref_target_ = nullptr;
    // Read only when the walk meets `backref_target_`, so it is enough to reset the target after a
    // note.
    const Node* backref_note_ = nullptr;
    int nest_ = 0;  // containers and spans open around the node being written (max_nesting)

    // The types counted in `nest_`. Each must reach `write_tree` once on entering and once on
    // leaving, or the count would drift for the rest of the document. Leaves and table parts are
    // not counted.
    static bool nests(NodeType t) {
        switch (t) {
            case NodeType::BlockQuote:
            case NodeType::List:
            case NodeType::Item:
            case NodeType::HtmlElement:
            case NodeType::DefinitionList:
            case NodeType::DefinitionDescription:
            case NodeType::Admonition:
            case NodeType::Emph:
            case NodeType::Strong:
            case NodeType::Strikethrough:
            case NodeType::Link:
            case NodeType::Abbr:
                return true;
            default:
                return false;
        }
    }

    // End of an element without content, to be written after its attributes.
    std::string_view void_end() const { return o_.xhtml ? " />"sv : ">"sv; }

    // A top-level block too long to take in one piece is written for a view in pieces (sizes in
    // WriteOptions::cut), each a block of its own with a block span of its own: the view then
    // sanitises, lays out and updates it piece by piece (whole, a table of 200,000 rows or a
    // paragraph of 50,000 links held the page for seconds, and a browser engine's list layout
    // grows with the square of the items). A paragraph is cut after a line end where one comes
    // soon. Pieces carry "runs-on" (another follows) and "continued" (one comes before); an
    // ordered list's pieces go on counting.
    std::size_t piece_size() const { return std::max<std::size_t>(1, o_.cut.piece); }

    // Tests `first` before `last`, so it is meant for blocks that really have more than one piece.
    static std::string_view piece_class(bool first, bool last) {
        return first ? "runs-on"sv : (last ? "continued"sv : "continued runs-on"sv);
    }

    // Returns false with nothing written when the block is of another type or within its limit,
    // and the caller then writes it whole. It needs `o_.blocks` to be set: the functions below
    // push to it without a test.
    bool write_cut(const Node* n) {
        switch (n->type) {
            case NodeType::List:
            case NodeType::Table:
                return cut_rows(n);
            case NodeType::CodeBlock:
                // Counts line ends, so a block with exactly `cut.after` of them still stays whole.
                if (static_cast<std::size_t>(
                        std::count(n->literal.begin(), n->literal.end(), '\n')) <= o_.cut.after)
                    return false;
                code_block(n, true);
                return true;
            case NodeType::Paragraph:
                return cut_paragraph(n);
            default:
                return false;
        }
    }

    bool cut_rows(const Node* n) {
        const bool list = n->type == NodeType::List;
        const Node* head = nullptr;
        std::vector<const Node*> parts;
        for (const Node* c = n->first_child; c; c = c->next) {
            // A table's header row is kept apart: it is not counted against the limit and goes
            // into the first piece alone.
            if (!list && c->header)
                head = c;
            else
                parts.push_back(c);
        }
        if (parts.size() <= o_.cut.after) return false;
        const std::size_t cut = piece_size();
        for (std::size_t at = 0; at < parts.size(); at += cut) {
            const std::size_t end = std::min(parts.size(), at + cut);
            const bool first = at == 0, last = end == parts.size();
            const std::size_t begin = out_.size();
            cr(out_);
            const std::string_view cls = piece_class(first, last);
            if (list) {
                out_ += n->ordered ? "<ol"sv : "<ul"sv;
                // For an ordered list `level` holds the number of its first item. A list that
                // starts at 3, cut by 50, gives pieces that start at 3, 53 and 103. The sum is
                // made in `long long` so that a large first number does not overflow an int.
                const long long start = n->level + static_cast<long long>(at);
                if (n->ordered && start != 1) out_ += " start=\"" + std::to_string(start) + '"';
            } else {
                out_ += "<table"sv;
            }
            // The block's own attributes go on the first piece only; repeating them would put the
            // same id into the page several times.
            attrs(first ? n->attrs() : nullptr, cls);
            out_ += ">\n"sv;
            // Walks the header row as a tree of its own, which writes the `<thead>` around it.
            if (!list && first && head) write_tree(head, false);
            // a body row right after the head opens the body itself
            if (!list && !(parts[at]->prev && parts[at]->prev->header)) out_ += "<tbody>\n"sv;
            // The items or rows are walked one at a time, so the tags of the list or table itself
            // come from this function and not from `write_tree`.
            for (std::size_t i = at; i < end; ++i) write_tree(parts[i], false);
            cr(out_);
            out_ += list ? (n->ordered ? "</ol>\n"sv : "</ul>\n"sv) : "</tbody>\n</table>\n"sv;
            // The outer pieces take the block's own first and last line, so that lines belonging
            // to no row or item are covered as well; between them the lines of the pieces' own
            // rows or items count.
            o_.blocks->push_back({begin, out_.size(), first ? n->start_line : parts[at]->start_line,
                                  last ? n->end_line : parts[end - 1]->end_line});
        }
        return true;
    }

    // The inline nodes under `n` (itself included) and the line ends among them.
    static void count_inlines(const Node* n, std::size_t& nodes, int& line_ends) {
        // The walker takes a non-const node; the tree is only read here.
        Walker w(const_cast<Node*>(n));
        Node* c;
        bool entering;
        while (w.next(c, entering)) {
            // Containers are met twice, on entering and on leaving, and must count once: a Strong
            // around one Text makes 2 nodes.
            if (!entering) continue;
            ++nodes;
            if (c->type == NodeType::HardBreak) ++line_ends;
            if (c->type == NodeType::Text)
                line_ends +=
                    static_cast<int>(std::count(c->literal.begin(), c->literal.end(), '\n'));
        }
    }

    // How a raw inline tag changes the depth of raw elements open around what follows: +1 for a
    // start tag of an element with an end tag, -1 for an end tag.
    static int raw_depth_change(const Node* n) {
        if (n->type != NodeType::HtmlInline) return 0;
        const std::string_view s = n->literal;
        // `</small>` gives -1, `<small>` +1, `<br>` and `<img/>` 0. A comment or declaration has
        // `!` after the bracket, so the letter test below gives 0 for it.
        const bool end = s.size() > 2 && s[1] == '/';
        const std::size_t from = end ? 2 : 1;
        const std::string_view name = s.substr(from, scan::tag_name_end(s, from) - from);
        if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) return 0;
        if (end) return -1;
        const bool closed = s.size() >= 2 && s.substr(s.size() - 2) == "/>"sv;
        return closed || scan::void_tag(name) ? 0 : 1;
    }

    static bool ends_line(const Node* n) {
        return n->type == NodeType::HardBreak ||
               (n->type == NodeType::Text && !n->literal.empty() && n->literal.back() == '\n');
    }

    // Works on the paragraph's direct children, so a link or an emphasis is never divided; only a
    // Text can be split, after a line end. The first pass counts nodes and line ends per child,
    // the second gathers children into pieces.
    bool cut_paragraph(const Node* p) {
        // These are not written with a `<p>` of their own, so they cannot become a row of `<p>`
        // pieces.
        if (math_paragraph(p) || tight_paragraph(p)) return false;
        struct Part {
            const Node* node;
            std::size_t nodes;
            int line_ends;
        };
        std::vector<Part> parts;
        std::size_t total = 0;
        for (const Node* c = p->first_child; c; c = c->next) {
            Part part{c, 0, 0};
            count_inlines(c, part.nodes, part.line_ends);
            total += part.nodes;
            parts.push_back(part);
        }
        if (total <= o_.cut.inline_after) return false;
        const std::size_t cut = std::max<std::size_t>(1, o_.cut.inline_piece);
        int line = p->start_line;
        // A soft line end stays in its text, with the next line's start: a cut there splits
        // the text, and the rest of it opens the next piece. No cut falls inside a raw element
        // (<small>…</small>) written around a stretch of the paragraph.
        std::string_view rest;
        int raw = 0;
        for (std::size_t at = 0; at < parts.size();) {
            // `split` is the offset in the last child's text where the piece ends, or npos when
            // the piece ends after a whole child.
            std::size_t end = at, nodes = 0, split = std::string_view::npos;
            int ends = 0;
            while (end < parts.size()) {
                const Node* c = parts[end].node;
                nodes += parts[end].nodes;
                ends += parts[end].line_ends;
                // Held at zero or above: a stray end tag would otherwise make the depth negative
                // and hide the next start tag.
                raw = std::max(0, raw + raw_depth_change(c));
                ++end;
                // Inside a raw element the size limits do not apply, so an element left open keeps
                // the rest of the paragraph in one piece.
                if (raw) continue;
                // With an `inline_piece` of 100, the first 100 nodes are taken without looking for
                // a cut, from then on the first line end is used, and at 200 the piece ends
                // wherever it stands. Since children are added whole, one with many nodes inside
                // can take a piece past that.
                if (nodes >= 2 * cut) break;
                if (nodes < cut) continue;
                if (ends_line(c)) break;
                // Takes the last line end in the text, `one\ntwo` being split into `one\n` and
                // `two`. Another child must follow: the tail is written by the next piece, and
                // after the last child there would be none. When the text has no line end, `split`
                // goes back to npos and gathering goes on.
                if (c->type == NodeType::Text && end < parts.size() &&
                    (split = c->literal.rfind('\n')) != std::string_view::npos) {
                    ++split;
                    break;
                }
            }
            const bool first = at == 0, last = end == parts.size();
            const std::size_t begin = out_.size();
            cr(out_);
            out_ += "<p"sv;
            attrs(first ? p->attrs() : nullptr, piece_class(first, last));
            out_ += '>';
            // The tail left by the previous piece's split comes first; it is empty if that piece
            // ended after a whole child. It was already counted there, and so is not in this
            // piece's `nodes`.
            escape_html(out_, rest);
            rest = {};
            for (std::size_t i = at; i < end; ++i) {
                if (i + 1 == end && split != std::string_view::npos) {
                    escape_html(out_, parts[i].node->literal.substr(0, split));
                    rest = parts[i].node->literal.substr(split);
                } else {
                    write_tree(parts[i].node, false);
                }
            }
            out_ += "</p>\n"sv;
            // a piece cut after a line end ends on the line before the next piece's
            const int next = std::min(p->end_line, line + ends);
            const bool at_line_end =
                split != std::string_view::npos || ends_line(parts[end - 1].node);
            const int own_end = at_line_end ? std::max(line, next - 1) : next;
            o_.blocks->push_back({begin, out_.size(), line, last ? p->end_line : own_end});
            line = next;
            at = end;
        }
        return true;
    }

    // Writes id, class and the other pairs, each with a leading space, so it must come between the
    // tag name and the `>`. `a` may be null, in which case just `extra_class` is written, and
    // nothing if that is empty too.
    void attrs(const Attrs* a, std::string_view extra_class = {}) {
        std::string_view id = a ? std::string_view(a->id) : std::string_view();
        if (!id.empty()) {
            out_ += " id=\""sv;
            escape_html(out_, id);
            out_ += '"';
        }
        if (!extra_class.empty() || (a && !a->classes.empty())) {
            out_ += " class=\""sv;
            bool first = true;
            // The writer's own class comes before those from the source, all in one attribute, as
            // a second `class` on a tag would be ignored by HTML and is an error in XML.
            if (!extra_class.empty()) {
                escape_html(out_, extra_class);
                first = false;
            }
            if (a)
                for (const auto& c : a->classes) {
                    if (!first) out_ += ' ';
                    escape_html(out_, c);
                    first = false;
                }
            out_ += '"';
        }
        if (a)
            for (const auto& kv : a->pairs) {
                out_ += ' ';
                escape_html(out_, kv.first);
                out_ += "=\""sv;
                escape_html(out_, kv.second);
                out_ += '"';
            }
    }

    // Whether the paragraph's content is written without `<p>`. The flag sits on the list for an
    // item's paragraph, two levels up, but on the description itself in a definition list.
    static bool tight_paragraph(const Node* p) {
        const Node* parent = p->parent;
        if (!parent) return false;
        if (parent->type == NodeType::Item) return parent->parent && parent->parent->tight;
        if (parent->type == NodeType::DefinitionDescription) return parent->tight;
        return false;
    }

    void task_box(const Node* para) {
        // `task` is negative for an ordinary item, 0 for an open task and positive for a done one.
        // Only the item's first paragraph gets the box, or an item of two paragraphs would show
        // two.
        const Node* item = para->parent;
        if (!item || item->type != NodeType::Item || item->task < 0 || item->first_child != para)
            return;
        out_ += item->task ? "<input type=\"checkbox\" disabled=\"disabled\" checked=\"checked\""sv
                           : "<input type=\"checkbox\" disabled=\"disabled\""sv;
        out_ += void_end();
        // Parts the box from the text; an empty paragraph needs no space.
        if (para->first_child) out_ += ' ';
    }

    void backrefs(const Node* note) {
        int n = note->data().number;
        // One link per reference, and at least one. The targets must match the ids written for
        // FootnoteReference: for note 3 they are `#fnref:3`, then `#fnref2:3`, the first without
        // an index.
        for (int i = 1; i <= std::max(1, note->data().ref_index); ++i) {
            out_ += "&#160;<a class=\"footnote-backref\" href=\"#fnref"sv;
            if (i > 1) out_ += std::to_string(i);
            out_ += ':' + std::to_string(n) + "\" title=\"Jump back to footnote " +
                    std::to_string(n) + " in the text\">&#8617;</a>";
        }
    }

    // A formula in its marked element: the hook's markup, or the escaped TeX source.
    void math(std::string_view tex, bool display, bool block) {
        std::optional<std::string> shown;
        // The hook gets the raw TeX, and what it returns is written unescaped. An empty optional
        // means it has no rendering, and the source is shown.
        if (o_.math_hook) shown = o_.math_hook(tex, display);
        // `block` chooses the element, `display` the class. A display formula in the middle of a
        // paragraph needs a span, since a `<div>` would end the `<p>` in HTML.
        out_ += block ? "<div"sv : "<span"sv;
        out_ += display ? " class=\"math display\">"sv : " class=\"math inline\">"sv;
        if (shown)
            out_ += *shown;
        else
            escape_html(out_, tex);
        out_ += block ? "</div>\n"sv : "</span>"sv;
    }

    // A paragraph that is one display formula is written as the formula's block alone.
    static bool math_paragraph(const Node* p) {
        const Node* c = p->first_child;
        // Written so that an empty paragraph gives false. Even a single text beside the formula
        // makes it an ordinary paragraph.
        return c && c == p->last_child && c->type == NodeType::Math && c->display;
    }

    // Writes a code block; with `cut`, a top-level one for a view, in pieces of cut.piece lines,
    // each with a block span of its own (a drawing or a formula stays one block).
    void code_block(const Node* n, bool cut = false) {
        // Taken before `cr`, so a line end added there belongs to this block's span.
        const std::size_t begin = out_.size();
        std::string_view info(n->data().info);
        std::size_t sp = info.find_first_of(" \t");
        // The language is the first word of the info string: `python linenos` gives `python`. With
        // no blank `sp` is npos and the whole string is taken.
        std::string_view lang = info.substr(0, sp);
        auto whole = [&] {
            if (cut) o_.blocks->push_back({begin, out_.size(), n->start_line, n->end_line});
        };
        cr(out_);
        // Comes before the math and highlighting branches, so this hook can take over any fenced
        // language, `math` included. An empty result passes the block on to them.
        if (o_.fence_hook && n->fenced && !lang.empty()) {
            if (auto shown = o_.fence_hook(lang, n->literal)) {
                out_ += *shown;
                cr(out_);
                return whole();
            }
        }
        if (doc_.math && lang == "math") {
            std::string_view tex = n->literal;
            // One line end goes, the one that closes the last source line; it is not part of the
            // formula.
            if (!tex.empty() && tex.back() == '\n') tex.remove_suffix(1);
            math(tex, true, true);
            return whole();
        }
        std::optional<std::string> hl;
        // With an empty result the literal is escaped below. `hl` must live to the end of the
        // function, because `text` may look into it.
        if (o_.code_hook && !lang.empty()) hl = o_.code_hook(lang, n->literal);
        // Highlighted code closes its spans at every line end, so it is cut at line ends too.
        const std::string_view text = hl ? std::string_view(*hl) : n->literal;
        // A fenced block's text starts on the line after its opening fence, an indented one's on
        // the block's first line.
        const int body_line = n->start_line + (n->fenced ? 1 : 0);
        const int cut_lines = static_cast<int>(piece_size());
        int line = 0;
        std::size_t at = 0;
        // Tested at the end, so that an empty code block still writes its empty `<pre><code>`.
        // Without `cut`, `end` is the end of the text and one round does it.
        do {
            std::size_t end = text.size();
            int lines = 0;
            if (cut) {
                // Moves `end` past up to `cut_lines` line ends. 120 lines with pieces of 50 come
                // out as 50, 50 and 20; a last line without a line end counts as a line as well.
                for (end = at; end < text.size() && lines < cut_lines; ++lines) {
                    end = text.find('\n', end);
                    end = end == std::string_view::npos ? text.size() : end + 1;
                }
            }
            const bool first = at == 0, last = end >= text.size();
            const std::size_t piece_begin = first ? begin : out_.size();
            const std::string_view cls = cut ? piece_class(first, last) : ""sv;
            const Attrs* a = first ? n->attrs() : nullptr;
            // With the wrapper the block's attributes go on the `<div>` and the `<pre>` stays
            // bare, so an id is written once.
            if (o_.code_wrapper) {
                out_ += "<div"sv;
                attrs(a, cls.empty() ? "highlight"s : "highlight "s + std::string(cls));
                out_ += '>';
            }
            out_ += "<pre"sv;
            if (!o_.code_wrapper) attrs(a, cls);
            out_ += "><code"sv;
            if (!lang.empty()) {
                out_ += " class=\"language-"sv;
                escape_html(out_, lang);
                out_ += '"';
            }
            out_ += '>';
            const std::string_view piece = text.substr(at, end - at);
            // Highlighted text is markup already, and escaping it would show its tags.
            if (hl)
                out_ += piece;
            else
                escape_html(out_, piece);
            out_ += "</code></pre>"sv;
            if (o_.code_wrapper) out_ += "</div>"sv;
            out_ += '\n';
            if (cut)
                o_.blocks->push_back(
                    {piece_begin, out_.size(),
                     first ? n->start_line : std::min(n->end_line, body_line + line),
                     last ? n->end_line : std::min(n->end_line, body_line + line + lines - 1)});
            line += lines;
            at = end;
        } while (at < text.size());
    }

    // Containers come by twice, with `entering` true and then false, which is what pairs the tags
    // without recursion. State that spans the two visits must be found again from the node or kept
    // in the members.
    void write_tree(const Node* root, bool skip_root) {
        Walker w(const_cast<Node*>(root));
        Node* n;
        bool entering;
        while (w.next(n, entering)) {
            // Drops the root's own two events and keeps its children. Footnotes need this, since
            // the switch below skips the content of a FootnoteDefinition.
            if (skip_root && n == root) continue;
            if (nests(n->type)) {
                // Pre-increment on entering and post-decrement on leaving yield the same level for
                // both visits, so a start tag and its end tag are written or dropped together.
                const int level = entering ? ++nest_ : nest_--;
                // Only the tags are dropped; the walk still goes into the children. With a limit
                // of 2, the text of a third nested quote lands in the second. A limit of 0 means
                // none.
                if (o_.max_nesting && level > o_.max_nesting) continue;
            }
            switch (n->type) {
                case NodeType::Document:
                    break;
                case NodeType::Paragraph: {
                    bool tight = tight_paragraph(n);
                    if (!tight && math_paragraph(n)) {
                        if (entering) {
                            cr(out_);
                            math(n->first_child->literal, true, true);
                            // The formula has just been written; without the skip the walk would
                            // write it again as an inline one.
                            w.skip_children(n);
                        } else if (n == backref_target_) {
                            // There is no `<p>` here to hold the links, so they follow the
                            // formula's block.
                            backrefs(backref_note_);
                        }
                        break;
                    }
                    if (entering) {
                        if (!tight) {
                            cr(out_);
                            out_ += "<p"sv;
                            attrs(n->attrs());
                            out_ += '>';
                        }
                        // After the `<p>`, if there is one, so that the box stands in the text's
                        // first line.
                        task_box(n);
                    } else {
                        // Before the closing tag, which puts the links at the end of the note's
                        // last line of text.
                        if (n == backref_target_) backrefs(backref_note_);
                        if (!tight) out_ += "</p>\n"sv;
                    }
                    break;
                }
                case NodeType::Heading: {
                    // One digit and a terminating zero, as the array is passed on as a string. The
                    // level must therefore be a single digit, and HTML knows just 1 to 6.
                    const char tag[3] = {'h', static_cast<char>('0' + n->level), 0};
                    block_tag(n, entering, tag, false);
                    break;
                }
                case NodeType::ThematicBreak:
                    cr(out_);
                    out_ += "<hr"sv;
                    attrs(n->attrs());
                    out_ += void_end();
                    out_ += '\n';
                    break;
                case NodeType::BlockQuote:
                    block_tag(n, entering, "blockquote", true);
                    break;
                case NodeType::List:
                    cr(out_);
                    if (entering) {
                        out_ += n->ordered ? "<ol"sv : "<ul"sv;
                        if (n->ordered && n->level != 1)
                            out_ += " start=\"" + std::to_string(n->level) + '"';
                        attrs(n->attrs());
                        out_ += ">\n"sv;
                    } else {
                        out_ += n->ordered ? "</ol>\n"sv : "</ul>\n"sv;
                    }
                    break;
                case NodeType::Item:
                    if (entering) {
                        cr(out_);
                        out_ += "<li"sv;
                        attrs(n->attrs(), n->task >= 0 ? "task-list-item" : "");
                        out_ += '>';
                        // Items that begin with something other than a paragraph, or are empty,
                        // get their box here, because `task_box` is reached only from a paragraph.
                        if (n->task >= 0 &&
                            (!n->first_child || n->first_child->type != NodeType::Paragraph)) {
                            out_ += n->task ? "<input type=\"checkbox\" disabled=\"disabled\" "
                                              "checked=\"checked\""
                                            : "<input type=\"checkbox\" disabled=\"disabled\"";
                            out_ += void_end();
                        }
                    } else {
                        out_ += "</li>\n"sv;
                    }
                    break;
                case NodeType::CodeBlock:
                    code_block(n);
                    break;
                case NodeType::HtmlBlock:
                    cr(out_);
                    // Raw HTML goes out as it stands, without escaping.
                    out_ += n->literal;
                    cr(out_);
                    break;
                case NodeType::HtmlElement:
                    if (entering) {
                        cr(out_);
                        // For this node `info` holds the whole opening tag and `title` the
                        // element's name for the closing one. With `span` the content follows on
                        // the same line, because a line end would become part of the inline text.
                        out_ += n->data().info;
                        if (!n->span) out_ += '\n';
                    } else {
                        if (!n->span) cr(out_);
                        out_ += "</"sv;
                        out_ += n->data().title;
                        out_ += ">\n"sv;
                    }
                    break;
                case NodeType::Table:
                    cr(out_);
                    if (entering) {
                        out_ += "<table"sv;
                        attrs(n->attrs());
                        out_ += ">\n"sv;
                    } else {
                        // The body is opened by the row after the header, so it is closed only
                        // when there is a second row. This test and the one in TableRow must
                        // change together.
                        if (n->first_child && n->first_child->next) out_ += "</tbody>\n"sv;
                        out_ += "</table>\n"sv;
                    }
                    break;
                case NodeType::TableRow:
                    if (entering) {
                        // The header row brings its own `<thead>`, and the row right behind it
                        // opens the body; later rows write neither. `cut_rows` depends on this
                        // when it decides whether to open a body itself.
                        if (n->header)
                            out_ += "<thead>\n"sv;
                        else if (n->prev && n->prev->header)
                            out_ += "<tbody>\n"sv;
                        out_ += "<tr>\n"sv;
                    } else {
                        out_ += "</tr>\n"sv;
                        if (n->header) out_ += "</thead>\n"sv;
                    }
                    break;
                case NodeType::TableCell:
                    if (entering) {
                        out_ += n->header ? "<th"sv : "<td"sv;
                        // Indexed by the value of Align, so the order here must follow the enum's,
                        // with None at 0.
                        static const std::string_view NAMES[] = {"", "left", "center", "right"};
                        if (n->align != Align::None) {
                            std::string_view a = NAMES[static_cast<int>(n->align)];
                            out_ += o_.xhtml ? " style=\"text-align: "sv : " align=\""sv;
                            out_ += a;
                            out_ += o_.xhtml ? ";\""sv : "\""sv;
                        }
                        out_ += '>';
                    } else {
                        out_ += n->header ? "</th>\n"sv : "</td>\n"sv;
                    }
                    break;
                case NodeType::FootnoteDefinition:
                    if (entering) w.skip_children(n);  // written in the notes section
                    break;
                case NodeType::DefinitionList:
                    block_tag(n, entering, "dl", true);
                    break;
                case NodeType::DefinitionTerm:
                    block_tag(n, entering, "dt", false);
                    break;
                case NodeType::DefinitionDescription:
                    // A tight description keeps its text on the line of the tags, as its
                    // paragraphs are written without `<p>`.
                    block_tag(n, entering, "dd", !n->tight);
                    break;
                case NodeType::Admonition:
                    // For an admonition `dest` holds its class words, which go into the class
                    // attribute behind `admonition`.
                    block_tag(n, entering, "div", true,
                              "admonition " + std::string(n->data().dest));
                    break;
                case NodeType::TableOfContents:
                    table_of_contents();
                    break;
                // ---- inlines
                case NodeType::Text:
                    escape_html(out_, n->literal);
                    break;
                case NodeType::HardBreak:
                    out_ += "<br"sv;
                    out_ += void_end();
                    out_ += '\n';
                    break;
                case NodeType::Math:
                    math(n->literal, n->display, false);
                    break;
                case NodeType::Code:
                    out_ += "<code"sv;
                    attrs(n->attrs());
                    out_ += '>';
                    escape_html(out_, n->literal);
                    out_ += "</code>"sv;
                    break;
                case NodeType::HtmlInline:
                    out_ += n->literal;
                    break;
                case NodeType::Emph:
                    inline_tag(n, entering, "em");
                    break;
                case NodeType::Strong:
                    inline_tag(n, entering, "strong");
                    break;
                case NodeType::Strikethrough:
                    inline_tag(n, entering, "del");
                    break;
                case NodeType::Abbr:
                    if (entering) {
                        out_ += "<abbr title=\""sv;
                        escape_html(out_, n->data().title);
                        out_ += "\">"sv;
                    } else {
                        out_ += "</abbr>"sv;
                    }
                    break;
                case NodeType::Link:
                case NodeType::Autolink:
                    if (entering) {
                        out_ += "<a href=\""sv;
                        // The two attributes are escaped differently: a space in the address
                        // becomes `%20`, while one in the title must stay a space.
                        escape_href(out_, n->data().dest);
                        out_ += '"';
                        if (!n->data().title.empty()) {
                            out_ += " title=\""sv;
                            escape_html(out_, n->data().title);
                            out_ += '"';
                        }
                        attrs(n->attrs());
                        out_ += '>';
                    } else {
                        out_ += "</a>"sv;
                    }
                    break;
                case NodeType::Image:
                    if (entering) {
                        out_ += "<img src=\""sv;
                        escape_href(out_, n->data().dest);
                        out_ += "\" alt=\""sv;
                        // An attribute cannot hold tags, so the description is reduced to its
                        // text: `*a* b` gives `a b`. The children are skipped below, or they would
                        // be written once more after the image.
                        escape_html(out_, plain_text(n));
                        out_ += '"';
                        if (!n->data().title.empty()) {
                            out_ += " title=\""sv;
                            escape_html(out_, n->data().title);
                            out_ += '"';
                        }
                        attrs(n->attrs());
                        out_ += void_end();
                        w.skip_children(n);
                    }
                    break;
                case NodeType::FootnoteReference: {
                    std::string num = std::to_string(n->data().number);
                    // The first reference to note 3 gets `fnref:3`, the second `fnref2:3`.
                    // `backrefs` builds its links by the same rule, and `#fn:3` is the id of the
                    // item in `write_footnotes`.
                    out_ += "<sup id=\"fnref"sv;
                    if (n->data().ref_index > 1) out_ += std::to_string(n->data().ref_index);
                    out_ += ':' + num + "\"><a class=\"footnote-ref\" href=\"#fn:" + num + "\">" +
                            num + "</a></sup>";
                    break;
                }
            }
        }
    }

    // A block element on a line of its own; `inner_newline` puts its content on lines between
    // the tags.
    void block_tag(const Node* n, bool entering, std::string_view tag, bool inner_newline,
                   std::string_view extra_class = {}) {
        if (entering) {
            cr(out_);
            out_ += '<';
            out_ += tag;
            attrs(n->attrs(), extra_class);
            out_ += inner_newline ? ">\n"sv : ">"sv;
        } else {
            // With empty content the opening tag has ended the line already, and this adds
            // nothing.
            if (inner_newline) cr(out_);
            out_ += "</"sv;
            out_ += tag;
            out_ += ">\n"sv;
        }
    }

    // Nested lists of links to the headings; a heading deeper than the one before opens a list
    // inside its item, a shallower one closes lists down to its level.
    void table_of_contents() {
        cr(out_);
        out_ += "<div class=\"toc\">\n"sv;
        std::vector<int> open;  // heading level of each open list
        for (const Node* h : doc_.headings) {
            int level = h->level;
            // Between two rounds the last `<li>` is left open, so that a deeper heading can put
            // its list inside it. Levels 2, 3, 2 give an item, a nested list with one item, and
            // then a second item in the outer list.
            if (open.empty()) {
                out_ += "<ul>\n<li>"sv;
                open.push_back(level);
            } else if (level > open.back()) {
                out_ += "\n<ul>\n<li>"sv;
                open.push_back(level);
            } else {
                out_ += "</li>\n"sv;
                // Closes a list when the heading belongs to the one around it or further out. The
                // outermost list is never closed here, so levels 3, 1 stay two items of one list.
                while (open.size() > 1 && level <= open[open.size() - 2]) {
                    out_ += "</ul>\n</li>\n"sv;
                    open.pop_back();
                }
                // For levels 1, 3, 2 the inner list was opened at 3 and 2 is still deeper than 1,
                // so the 2 becomes a sibling of the 3. The list now counts as level 2, and a
                // following 3 opens a list below it.
                open.back() = std::min(open.back(), level);  // a shallower sibling lowers its list
                out_ += "<li>"sv;
            }
            out_ += "<a href=\"#"sv;
            // A heading without attributes gives the bare link `#` instead of a read through null.
            escape_html(out_, h->attrs() ? std::string_view(h->attrs()->id) : std::string_view());
            out_ += "\">"sv;
            escape_html(out_, plain_text(h));
            out_ += "</a>"sv;
        }
        if (!open.empty()) {
            out_ += "</li>\n"sv;
            // One list, the outermost, has no item around it, hence the start at 1. Without
            // headings just the empty `<div>` is written.
            for (std::size_t i = 1; i < open.size(); ++i) out_ += "</ul>\n</li>\n"sv;
            out_ += "</ul>\n"sv;
        }
        out_ += "</div>\n"sv;
    }

    // Adds no line ends, since white space around inline tags would show in the text.
    void inline_tag(const Node* n, bool entering, std::string_view tag) {
        out_ += entering ? "<"sv : "</"sv;
        out_ += tag;
        if (entering) attrs(n->attrs());
        out_ += '>';
    }

    // The footnotes [from, to): the whole list, or one piece of it (with the rule only before
    // the first, numbered on from the one before).
    void write_footnotes(std::size_t from, std::size_t to) {
        cr(out_);
        out_ += "<div class=\"footnote\">\n"sv;
        if (from == 0) {
            out_ += "<hr"sv;
            out_ += void_end();
            out_ += '\n';
        }
        out_ += "<ol"sv;
        // The visible numbers come from the position in the list, the ids below from the note's
        // own number; they agree as long as `footnotes` is in numbering order.
        if (from > 0) out_ += " start=\"" + std::to_string(from + 1) + '"';
        if (from > 0 || to < doc_.footnotes.size())
            attrs(nullptr, piece_class(from == 0, to == doc_.footnotes.size()));
        out_ += ">\n"sv;
        for (std::size_t i = from; i < to; ++i) {
            const Node* note = doc_.footnotes[i];
            out_ += "<li id=\"fn:" + std::to_string(note->data().number) + "\">\n";
            const Node* last = note->last_child;
            // The links back join the last paragraph when there is one at the end. A note that
            // ends in another block, such as a list or code, or that is empty, gets a paragraph
            // for them alone.
            if (last && last->type == NodeType::Paragraph) {
                backref_target_ = last;
                backref_note_ = note;
                write_tree(note, true);
            } else {
                write_tree(note, true);
                cr(out_);
                out_ += "<p>"sv;
                backrefs(note);
                out_ += "</p>\n"sv;
            }
            // Ends the link state with the note, so that nothing written later takes a paragraph
            // for its target.
            backref_target_ = nullptr;
            cr(out_);
            out_ += "</li>\n"sv;
        }
        out_ += "</ol>\n</div>\n"sv;
    }
};

}  // namespace

// XML allows no C0 control characters besides tab and line ends, and not U+FFFE / U+FFFF: in
// XHTML output they become U+FFFD (wherever they stand, raw HTML included).
void replace_xml_forbidden(std::string& out) {
    static const char REPLACEMENT[] = "\xEF\xBF\xBD";
    std::string fixed;
    std::size_t run = 0;
    bool changed = false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        std::size_t len = 0;
        // A control character is one byte. U+FFFE and U+FFFF are the three bytes EF BF BE and EF
        // BF BF; the bounds test keeps a cut-off sequence at the end from being read past.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            len = 1;
        else if (c == 0xEF && i + 2 < out.size() &&
                 static_cast<unsigned char>(out[i + 1]) == 0xBF &&
                 (static_cast<unsigned char>(out[i + 2]) == 0xBE ||
                  static_cast<unsigned char>(out[i + 2]) == 0xBF))
            len = 3;
        if (!len) continue;
        if (!changed) fixed.reserve(out.size() + 16);
        changed = true;
        fixed.append(out, run, i - run);
        fixed += REPLACEMENT;
        run = i + len;
        // The loop's own increment adds the last step, so the scan goes on right behind the
        // replaced character.
        i += len - 1;
    }
    // Text without such characters is left as it was and nothing is allocated, which is the usual
    // case.
    if (!changed) return;
    fixed.append(out, run, std::string::npos);
    out.swap(fixed);
}

std::string write_html(const Document& doc, const WriteOptions& opts) {
    std::string out = Writer(doc, opts).run();
    if (!opts.xhtml) return out;
    if (!opts.blocks) {
        replace_xml_forbidden(out);
        return out;
    }
    // A replacement is longer than the character it replaces: the blocks' spans move with it.
    std::string fixed;
    // Everything before `from` has been moved over to `fixed`. It only goes forward, so the spans
    // must be in output order and must not overlap, as `run` pushes them.
    std::size_t from = 0;
    auto take = [&](std::size_t to) {
        std::string part = out.substr(from, to - from);
        replace_xml_forbidden(part);
        fixed += part;
        from = to;
    };
    // A control character grows from one byte to three: if one stands in the span 0 to 10, the
    // span becomes 0 to 12, and one that began at 10 begins at 12. Text between spans is taken as
    // well, before each `begin`, so nothing is lost.
    for (BlockSpan& b : *opts.blocks) {
        take(b.begin);
        b.begin = fixed.size();
        take(b.end);
        b.end = fixed.size();
    }
    take(out.size());
    return fixed;
}

// The text below `node`, without its own literal. The result is not escaped, so callers that put
// it into HTML must do that. Raw inline HTML and footnote references fall to the default case and
// leave no trace in an `alt` or in the table of contents, while the text inside links and emphasis
// is kept, since the walk goes into them.
std::string plain_text(const Node* node) {
    std::string s;
    Walker w(const_cast<Node*>(node));
    Node* n;
    bool entering;
    while (w.next(n, entering)) {
        if (!entering || n == node) continue;
        switch (n->type) {
            case NodeType::Text:
            case NodeType::Code:
            case NodeType::Math:
                s += n->literal;
                break;
            case NodeType::HardBreak:
                s += '\n';
                break;
            default:
                break;
        }
    }
    return s;
}

}  // namespace lumarel::md
