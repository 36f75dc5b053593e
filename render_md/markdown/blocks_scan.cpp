/*
 * Recognises Markdown block constructs from a line of text: headings, code fences, HTML blocks,
 * definitions, admonitions and pipe tables. Most tests take a view and a position, look ahead
 * through at(), and report a match by return value with details in reference parameters. Nothing
 * is remembered here between calls; the caller holds the cursors inside BacktickRuns and the depth
 * counter of find_element_end, and both rely on text being visited from left to right. Table
 * parsing runs from table_delimiter_row into split_table_row, which asks BacktickRuns where code
 * spans close. For raw HTML, markdown_html_tag reads one opening tag with a markdown attribute,
 * and strip_markdown_attributes applies it across a longer text.
 */
#include "render_md/markdown/blocks_scan.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

namespace lumarel::md::scan {

namespace {

bool space_tab(char c) {
    return c == ' ' || c == '\t';
}
// Folds ASCII letters only; bytes of multi-byte UTF-8 characters pass through unchanged, whatever
// the locale.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
bool alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool digit(char c) {
    return c >= '0' && c <= '9';
}
bool alnum(char c) {
    return alpha(c) || digit(c);
}
// Reading past the end gives '\0', which matches none of the character classes above, so callers
// can look ahead without a bounds check.
char at(std::string_view s, std::size_t i) {
    return i < s.size() ? s[i] : '\0';
}

// True as well when i is at or past the end, so a last line without '\n' counts as blank there.
bool rest_blank(std::string_view s, std::size_t i) {
    for (; i < s.size(); ++i)
        if (!space_tab(s[i]) && s[i] != '\n') return false;
    return true;
}

// Only s is folded, so prefix must be given in lower case.
bool istarts_with(std::string_view s, std::size_t i, std::string_view prefix) {
    // The min keeps the unsigned subtraction from wrapping when i lies past the end.
    if (s.size() - std::min(i, s.size()) < prefix.size()) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k)
        if (lower(s[i + k]) != prefix[k]) return false;
    return true;
}

// Tries each offset in turn; needle must be lower case, as istarts_with demands.
bool icontains(std::string_view s, std::string_view needle) {
    if (needle.size() > s.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= s.size(); ++i)
        if (istarts_with(s, i, needle)) return true;
    return false;
}

// Tag names that open an HTML block of kind 6. The size is fixed at 63 and includes the empty last
// entry, which html_block_start skips.
constexpr std::array<std::string_view, 63> BLOCK_TAGS = {
    "address",  "article",  "aside",    "base",       "basefont", "blockquote", "body",   "caption",
    "center",   "col",      "colgroup", "dd",         "details",  "dialog",     "dir",    "div",
    "dl",       "dt",       "fieldset", "figcaption", "figure",   "footer",     "form",   "frame",
    "frameset", "h1",       "h2",       "h3",         "h4",       "h5",         "h6",     "head",
    "header",   "hr",       "html",     "iframe",     "legend",   "li",         "link",   "main",
    "menu",     "menuitem", "nav",      "noframes",   "ol",       "optgroup",   "option", "p",
    "param",    "search",   "section",  "summary",    "table",    "tbody",      "td",     "tfoot",
    "th",       "thead",    "title",    "tr",         "track",    "ul",         ""};

// Attributes and the end of an opening tag from s[i]; returns the position after '>' or 0.
std::size_t scan_attributes_and_end(std::string_view s, std::size_t i) {
    // Each round reads one attribute, and i then rests just after its name or value. A valid end
    // is always past a '>', so 0 is free to mean failure.
    while (true) {
        std::size_t ws = i;
        while (i < s.size() && (space_tab(s[i]) || s[i] == '\n')) ++i;
        char c = at(s, i);
        if (c == '>') return i + 1;
        if (c == '/' && at(s, i + 1) == '>') return i + 2;
        if (i == ws) return 0;  // attributes need leading white space
        if (!(alpha(c) || c == '_' || c == ':')) return 0;
        while (i < s.size() &&
               (alnum(s[i]) || s[i] == '_' || s[i] == '.' || s[i] == ':' || s[i] == '-'))
            ++i;
        // Looks past white space for '=' with j and leaves i at the end of the name. If there is
        // no '=', the next round still finds that white space, which it needs before another
        // attribute.
        std::size_t j = i;
        while (j < s.size() && (space_tab(s[j]) || s[j] == '\n')) ++j;
        if (at(s, j) != '=') continue;
        ++j;
        while (j < s.size() && (space_tab(s[j]) || s[j] == '\n')) ++j;
        c = at(s, j);
        if (c == '"' || c == '\'') {
            // A quoted value may hold any character but its own quote, including '>' and '\n'.
            std::size_t e = s.find(c, j + 1);
            if (e == std::string_view::npos) return 0;
            i = e + 1;
        } else {
            std::size_t e = j;
            while (e < s.size() && !space_tab(s[e]) && s[e] != '\n' && s[e] != '"' &&
                   s[e] != '\'' && s[e] != '=' && s[e] != '<' && s[e] != '>' && s[e] != '`')
                ++e;
            // An '=' with no value after it makes the whole tag invalid.
            if (e == j) return 0;
            i = e;
        }
    }
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Returns the distance from pos to the heading text, blanks included: "## Hi" at 0 gives level 2
// and returns 3. level is written only on success.
std::size_t atx_heading_start(std::string_view line, std::size_t pos, int& level) {
    std::size_t i = pos;
    while (at(line, i) == '#') ++i;
    std::size_t n = i - pos;
    if (n < 1 || n > 6) return 0;
    char c = at(line, i);
    // Without a blank or '\n' after the run it is plain text, so "#tag" is rejected. A bare "##"
    // is accepted only if its '\n' is part of the view.
    if (!space_tab(c) && c != '\n') return 0;
    while (space_tab(at(line, i))) ++i;
    level = static_cast<int>(n);
    return i - pos;
}

// Counts the run of whatever character stands at pos, so the caller must already have found a
// fence character there.
std::size_t open_code_fence(std::string_view line, std::size_t pos) {
    char f = at(line, pos);
    std::size_t i = pos;
    while (at(line, i) == f) ++i;
    std::size_t n = i - pos;
    if (n < 3) return 0;
    // An info string after backticks may not hold another backtick; otherwise inline code such as
    // three backticks, a word and three backticks on one line would open a fence. Other fence
    // characters have no such limit.
    if (f == '`' && line.find('`', i) != std::string_view::npos) return 0;
    return n;
}

// Returns the run length only. Comparing it, and the character, with the opening fence is up to
// the caller.
std::size_t close_code_fence(std::string_view line, std::size_t pos) {
    char f = at(line, pos);
    std::size_t i = pos;
    while (at(line, i) == f) ++i;
    std::size_t n = i - pos;
    if (n < 3 || !rest_blank(line, i)) return 0;
    return n;
}

// One character is enough. "---" gives 2 here and also passes thematic_break, so the order in
// which the caller asks decides between them; "- - -" passes only the latter.
int setext_heading_line(std::string_view line, std::size_t pos) {
    char f = at(line, pos);
    if (f != '=' && f != '-') return 0;
    std::size_t i = pos;
    while (at(line, i) == f) ++i;
    if (!rest_blank(line, i)) return 0;
    return f == '=' ? 1 : 2;
}

// fail is set only when a foreign character stops the scan: "* * a" from 0 sets it to 4. A run
// that is merely too short, such as "--", returns false and leaves fail alone.
bool thematic_break(std::string_view line, std::size_t pos, std::size_t& fail) {
    char f = at(line, pos);
    int count = 0;
    for (std::size_t i = pos; i < line.size() && line[i] != '\n'; ++i) {
        if (line[i] == f)
            ++count;
        else if (!space_tab(line[i])) {
            fail = i;
            return false;
        }
    }
    return count >= 3;
}

// Returns the CommonMark HTML block kind, 1 to 7, or 0 for none. The tests run from the most
// specific to the loosest, and html_block_end takes the same numbers.
int html_block_start(std::string_view line, std::size_t pos, bool in_paragraph) {
    if (at(line, pos) != '<') return 0;
    std::size_t i = pos + 1;
    for (std::string_view t : {"script", "pre", "style", "textarea"}) {
        if (istarts_with(line, i, t)) {
            // The character after the name must end it, so a tag called "prefix" is not taken for
            // "pre".
            char c = at(line, i + t.size());
            if (space_tab(c) || c == '>' || c == '\n' || c == '\0') return 1;
        }
    }
    // pos holds '<', so i is at most line.size() and substr cannot throw.
    if (line.substr(i, 3) == "!--") return 2;
    if (at(line, i) == '?') return 3;
    // The letter test keeps "![CDATA[" out of kind 4, so it reaches the test for kind 5.
    if (at(line, i) == '!' && alpha(at(line, i + 1))) return 4;
    if (line.substr(i, 8) == "![CDATA[") return 5;
    bool closing = at(line, i) == '/';
    // n is where the name starts, after the '/' of a closing tag. Closing tags count for kind 6
    // just like opening ones.
    std::size_t n = closing ? i + 1 : i;
    std::size_t e = n;
    while (e < line.size() && alnum(line[e])) ++e;
    if (e > n && alpha(line[n])) {
        std::string_view name = line.substr(n, e - n);
        char c = at(line, e);
        bool ends = space_tab(c) || c == '\n' || c == '>' || (c == '/' && at(line, e + 1) == '>');
        if (ends)
            for (std::string_view t : BLOCK_TAGS)
                if (!t.empty() && iequals(name, t)) return 6;
    }
    // Kind 7 may not interrupt a paragraph, while all kinds tested above may.
    if (in_paragraph || e == n || !alpha(line[n])) return 0;
    // kind 7: one complete opening or closing tag alone on the line
    while (e < line.size() && (alnum(line[e]) || line[e] == '-')) ++e;
    std::string_view name = line.substr(n, e - n);
    // Closing tags of these names get this far, because the kind 1 test sees their '/' first. They
    // must not open a block of kind 7.
    for (std::string_view t : {"script", "style", "pre", "textarea"})
        if (iequals(name, t)) return 0;
    std::size_t end;
    if (closing) {
        end = e;
        while (space_tab(at(line, end))) ++end;
        if (at(line, end) != '>') return 0;
        ++end;
    } else {
        // The view is cut at the first '\n' because the scanner takes a newline as white space and
        // would otherwise accept a tag running on past this line.
        end = scan_attributes_and_end(
            line.substr(0,
                        line.find('\n') == std::string_view::npos ? line.size() : line.find('\n')),
            e);
        if (end == 0) return 0;
    }
    return rest_blank(line, end) ? 7 : 0;
}

// Tells whether rest contains the text that ends a block of this kind.
bool html_block_end(int type, std::string_view rest) {
    switch (type) {
        case 1:
            // Any of the four closing tags ends the block, whichever of them opened it.
            return icontains(rest, "</script>") || icontains(rest, "</pre>") ||
                   icontains(rest, "</style>") || icontains(rest, "</textarea>");
        case 2:
            return rest.find("-->") != std::string_view::npos;
        case 3:
            return rest.find("?>") != std::string_view::npos;
        case 4:
            return rest.find('>') != std::string_view::npos;
        case 5:
            return rest.find("]]>") != std::string_view::npos;
        // Kinds 6 and 7 have no closing text; under CommonMark a blank line ends them, which is
        // for the caller to notice.
        default:
            return false;
    }
}

// Needs a colon, a blank and then some text, so a colon followed only by blanks is no marker.
bool definition_marker(std::string_view line, std::size_t pos) {
    return at(line, pos) == ':' && space_tab(at(line, pos + 1)) && !rest_blank(line, pos + 1);
}

// Reads "*[HTML]: Hyper Text" as word "HTML" and title "Hyper Text". Both outputs are left
// untouched when the result is false.
bool abbreviation_definition(std::string_view line, std::size_t pos, std::string& word,
                             std::string& title) {
    if (at(line, pos) != '*' || at(line, pos + 1) != '[') return false;
    // the term ends at the first `]` that a colon follows, with at most one space between
    std::size_t end = line.find('\n', pos);
    if (end == std::string_view::npos) end = line.size();
    // 0 can stand for "no colon found", since a real one lies at least three characters after pos.
    std::size_t close = pos + 2, colon = 0;
    // A ']' inside the term is passed over: in "*[a[0]]: x" the one at 5 is followed by ']', the
    // one at 6 by a colon, so the term is "a[0]". When find gives npos, the comparison with end
    // stops the loop.
    for (; (close = line.find(']', close)) < end; ++close) {
        std::size_t c = close + 1 + (at(line, close + 1) == ' ' ? 1 : 0);
        if (at(line, c) == ':') {
            colon = c;
            break;
        }
    }
    if (!colon) return false;
    std::string_view w = line.substr(pos + 2, close - pos - 2);
    while (!w.empty() && space_tab(w.front())) w.remove_prefix(1);
    while (!w.empty() && space_tab(w.back())) w.remove_suffix(1);
    if (w.empty()) return false;  // a blank term defines nothing
    std::size_t a = colon + 1;
    while (space_tab(at(line, a))) ++a;
    std::size_t z = line.size();
    while (z > a && (space_tab(line[z - 1]) || line[z - 1] == '\n')) --z;
    word.assign(w);
    title.assign(line.substr(a, z - a));
    if (title == "\"\"" || title == "''") title.clear();  // an empty quoted title clears the term
    return true;
}

// Parses "!!!", one or more kind words and an optional quoted title. The outputs are filled along
// the way, so they mean something only when the result is true.
bool admonition_start(std::string_view line, std::size_t pos, std::string& kind, std::string& title,
                      bool& has_title) {
    if (line.substr(pos, 3) != "!!!") return false;
    std::size_t i = pos + 3;
    if (at(line, i) == ' ') ++i;
    kind.clear();
    // Collects the kind words and joins them with single spaces, however many stood between them.
    // The loop stops at the first thing that cannot start a word, normally the title's quote or
    // the line end.
    while (true) {
        std::size_t s = i;
        while (i < line.size() && (alnum(line[i]) || line[i] == '_' || line[i] == '-')) ++i;
        if (i == s) return false;
        if (!kind.empty()) kind += ' ';
        kind.append(line.substr(s, i - s));
        std::size_t j = i;
        while (at(line, j) == ' ') ++j;
        if (j == i) break;
        i = j;
        if (alnum(at(line, i)) || at(line, i) == '_' || at(line, i) == '-') continue;
        break;
    }
    while (at(line, i) == ' ') ++i;
    // Separates an explicitly empty title, written as two quotes, from no title at all; title is
    // empty in both cases.
    has_title = false;
    title.clear();
    if (at(line, i) == '"') {
        // Searching from the right lets the title contain quotes itself. A lone quote finds
        // itself, so e equals i and the line is rejected.
        std::size_t e = line.rfind('"');
        if (e <= i) return false;
        title.assign(line.substr(i + 1, e - i - 1));
        has_title = true;
        i = e + 1;
    }
    return rest_blank(line, i);
}

namespace {

// Elements whose content is blocks: with markdown="1" they get block-level Markdown; every other
// element (p, li, td, headings, span, …) gets inline Markdown.
bool block_content_tag(std::string_view name) {
    // Compared exactly, so the name must be lower case; markdown_html_tag folds it first.
    static constexpr std::string_view TAGS[] = {
        "article",  "aside",      "blockquote", "body",   "colgroup", "details", "div",    "dl",
        "fieldset", "figcaption", "figure",     "footer", "form",     "header",  "hgroup", "iframe",
        "main",     "map",        "menu",       "nav",    "noscript", "object",  "ol",     "output",
        "section",  "table",      "tbody",      "tfoot",  "thead",    "tr",      "ul",     "video"};
    for (std::string_view t : TAGS)
        if (name == t) return true;
    return false;
}

}  // namespace

// Returns i itself when no name character stands there, which callers use to detect a missing
// name.
std::size_t tag_name_end(std::string_view s, std::size_t i) {
    while (i < s.size() && (alnum(s[i]) || s[i] == '-')) ++i;
    return i;
}

bool void_tag(std::string_view name) {
    static constexpr std::string_view TAGS[] = {"area",  "base",   "br",    "col",  "embed",
                                                "hr",    "img",    "input", "link", "meta",
                                                "param", "source", "track", "wbr"};
    for (std::string_view t : TAGS)
        if (iequals(name, t)) return true;
    return false;
}

// Matches an opening tag at the start of s that carries a markdown attribute. A div with
// markdown="1" and class="a" yields the same tag without the markdown part, and span false.
// tag.span can change even on failure, so tag is to be used only when the result is true.
bool markdown_html_tag(std::string_view s, MarkdownTag& tag) {
    if (at(s, 0) != '<' || !alpha(at(s, 1))) return false;
    // the tag ends on its line: a '\n' is no attribute character and ends no value
    std::size_t e = 1;
    while (e < s.size() && (alnum(s[e]) || s[e] == '-')) ++e;
    std::string name;
    for (char c : s.substr(1, e - 1)) name += lower(c);
    for (std::string_view t : {"script", "style", "pre", "textarea"})
        if (name == t) return false;
    // walk the attributes, cutting out markdown="…"
    std::string open(s.substr(0, e));
    std::size_t i = e;
    bool found = false;
    while (true) {
        // ws marks the white space before the attribute. It is copied or dropped together with the
        // attribute, so cutting one leaves no double space.
        std::size_t ws = i;
        while (i < s.size() && space_tab(s[i])) ++i;
        char c = at(s, i);
        if (c == '>' || (c == '/' && at(s, i + 1) == '>')) {
            if (c == '/') return false;  // self-closed: nothing inside
            open += '>';
            ++i;
            break;
        }
        if (i == ws || !(alpha(c) || c == '_' || c == ':')) return false;
        std::size_t ns = i;
        while (i < s.size() &&
               (alnum(s[i]) || s[i] == '_' || s[i] == '.' || s[i] == ':' || s[i] == '-'))
            ++i;
        std::string_view attr_name = s.substr(ns, i - ns);
        std::size_t j = i;
        std::string_view value;
        bool has_value = false;
        // Stricter than scan_attributes_and_end: '=' must touch both name and value. With a space
        // before it, the next round meets '=' where a name should start and fails.
        if (at(s, j) == '=') {
            ++j;
            char q = at(s, j);
            if (q == '"' || q == '\'') {
                std::size_t z = j + 1;
                while (z < s.size() && s[z] != q && s[z] != '\n') ++z;
                if (z >= s.size() || s[z] != q) return false;
                value = s.substr(j + 1, z - j - 1);
                j = z + 1;
            } else {
                std::size_t z = j;
                while (z < s.size() && !space_tab(s[z]) && s[z] != '\n' && s[z] != '"' &&
                       s[z] != '\'' && s[z] != '=' && s[z] != '<' && s[z] != '>' && s[z] != '`')
                    ++z;
                if (z == j) return false;
                value = s.substr(j, z - j);
                j = z;
            }
            has_value = true;
        }
        if (iequals(attr_name, "markdown")) {
            // a bare `markdown` is markdown="1"
            if (!has_value || value == "1")
                tag.span = !block_content_tag(name);
            else if (value == "block")
                tag.span = false;
            else if (value == "span")
                tag.span = true;
            else
                return false;
            found = true;
        } else {
            open.append(s.substr(ws, j - ws));
        }
        i = j;
    }
    if (!found) return false;
    tag.name = std::move(name);
    tag.open_tag = std::move(open);
    // i stands just past '>', so length covers the tag as written, not the shortened open_tag.
    tag.length = i;
    return true;
}

// Files the start of each backtick run in [from, to) under its length. The scan goes left to
// right, so every list is in ascending order, which closer() depends on. Positions are indexes
// into row, not offsets from from.
BacktickRuns::BacktickRuns(std::string_view row, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to;) {
        if (row[i] != '`') {
            ++i;
            continue;
        }
        std::size_t s = i;
        while (i < to && row[i] == '`') ++i;
        by_length_[i - s].starts.push_back(s);
    }
}

// Finds the first run of exactly this length starting at or after pos. The cursor of a length
// never moves back, so successive calls for one length must not use a smaller pos; in return, a
// whole row costs linear time. The run found is not consumed.
std::size_t BacktickRuns::closer(std::size_t length, std::size_t pos) {
    auto it = by_length_.find(length);
    if (it == by_length_.end()) return std::string_view::npos;
    Bucket& b = it->second;
    while (b.next < b.starts.size() && b.starts[b.next] < pos) ++b.next;
    return b.next < b.starts.size() ? b.starts[b.next] : std::string_view::npos;
}

// One outer pipe on either side is enough. The final pipe counts only when unescaped.
bool table_row_has_border(std::string_view row) {
    std::size_t a = 0, z = row.size();
    while (a < z && space_tab(row[a])) ++a;
    while (z > a && (space_tab(row[z - 1]) || row[z - 1] == '\n')) --z;
    if (a == z) return false;
    if (row[a] == '|') return true;
    if (row[z - 1] != '|') return false;
    // Backslashes pair up, so an even number before the pipe leaves it unescaped and an odd number
    // escapes it.
    std::size_t bs = 0;
    for (std::size_t k = z - 1; k > a && row[k - 1] == '\\'; --k) ++bs;
    return bs % 2 == 0;
}

// Splits at pipes that are neither escaped nor in a code span, and always yields at least one
// cell, empty for a blank row. With border set, "| a \| b | c |" gives "a | b" and "c".
void split_table_row(std::string_view row, std::vector<std::string>& cells, bool border) {
    cells.clear();
    std::size_t a = 0, z = row.size();
    while (a < z && space_tab(row[a])) ++a;
    while (z > a && (space_tab(row[z - 1]) || row[z - 1] == '\n')) --z;
    if (border && a < z && row[a] == '|') ++a;
    // a final unescaped pipe closes the row
    if (border && z > a && row[z - 1] == '|') {
        std::size_t bs = 0;
        for (std::size_t k = z - 1; k > a && row[k - 1] == '\\'; --k) ++bs;
        if (bs % 2 == 0) --z;
    }
    // [from, to) of the row is one cell; trimmed first (an escape never makes or takes the
    // spaces at its ends), then `\|` becomes `|` while every other escape stays as written
    auto push = [&](std::size_t from, std::size_t to, bool escaped_pipe) {
        while (from < to && space_tab(row[from])) ++from;
        while (to > from && space_tab(row[to - 1])) --to;
        std::string& cell = cells.emplace_back(row.substr(from, to - from));
        if (!escaped_pipe) return;
        // Rewrites in place: r reads and w writes, and w never passes r. In "a\|b" the backslash
        // at 1 is skipped and the pipe lands at 1.
        std::size_t w = 0;
        for (std::size_t r = 0; r < cell.size(); ++r, ++w) {
            if (cell[r] == '\\' && r + 1 < cell.size()) {
                if (cell[r + 1] == '|') {
                    ++r;
                } else {
                    // Copies both characters of any other escape at once, so the second backslash
                    // of a pair is not read as the start of a new escape.
                    cell[w++] = cell[r++];
                }
            }
            cell[w] = cell[r];
        }
        cell.resize(w);
    };
    std::optional<BacktickRuns> ticks;
    if (row.substr(a, z - a).find('`') != std::string_view::npos) ticks.emplace(row, a, z);
    std::size_t start = a;
    bool escaped_pipe = false;
    for (std::size_t i = a; i < z; ++i) {
        char c = row[i];
        if (c == '\\' && i + 1 < z) {
            // Only notes that the cell needs rewriting; push() does the work. Skipping the next
            // character also keeps an escaped backtick from opening a code span.
            escaped_pipe |= row[i + 1] == '|';
            ++i;
        } else if (c == '`') {
            // a code span is one piece of its cell; an unmatched run is plain text
            std::size_t e = i;
            while (e < z && row[e] == '`') ++e;
            // e grows through the row, which meets the left-to-right order closer() requires.
            std::size_t close = ticks->closer(e - i, e);
            if (close != std::string_view::npos) {
                // Pipes inside the span do not split the cell, but the backslash of an escaped one
                // must still be removed.
                for (std::size_t k = e; k < close; ++k) escaped_pipe |= row[k] == '|';
                e = close + (e - i);
            }
            i = e - 1;
        } else if (c == '|') {
            push(start, i, escaped_pipe);
            start = i + 1;
            escaped_pipe = false;
        }
    }
    push(start, z, escaped_pipe);
}

// Turns ":--|--:" into Left and Right. At least one pipe is required, so a plain "---" is not
// taken for a table. aligns may be partly filled when the result is false.
bool table_delimiter_row(std::string_view rest, std::vector<Align>& aligns) {
    std::size_t z = rest.size();
    while (z > 0 && (space_tab(rest[z - 1]) || rest[z - 1] == '\n')) --z;
    std::string_view row = rest.substr(0, z);
    if (row.find('|') == std::string_view::npos) return false;
    // With only these characters left there are no escapes or code spans, so the split below falls
    // purely on pipes.
    for (char c : row)
        if (c != '|' && c != '-' && c != ':' && !space_tab(c)) return false;
    std::vector<std::string> cells;
    split_table_row(row, cells);
    aligns.clear();
    for (const std::string& c : cells) {
        if (c.empty()) return false;
        bool left = c.front() == ':', right = c.back() == ':';
        std::string_view dashes(c);
        if (left) dashes.remove_prefix(1);
        // For a lone ":" the prefix removal already leaves nothing, and remove_suffix on an empty
        // view is undefined. Such a cell is then rejected for having no dashes.
        if (right && !dashes.empty()) dashes.remove_suffix(1);
        if (dashes.empty() || dashes.find_first_not_of('-') != std::string_view::npos) return false;
        aligns.push_back(left && right ? Align::Center
                         : left        ? Align::Left
                         : right       ? Align::Right
                                       : Align::None);
    }
    return !aligns.empty();
}

}  // namespace lumarel::md::scan

namespace lumarel::md::scan {

// Gives the lower-case name of an opening or closing tag. s must begin with its '<', or substr may
// be asked to start past the end.
std::string html_tag_name(std::string_view s) {
    std::size_t i = at(s, 1) == '/' ? 2 : 1;
    std::string name;
    for (char c : s.substr(i, tag_name_end(s, i) - i)) name += lower(c);
    return name;
}

// Looks for the closing tag of names[0], with depth counting open elements of that name. With
// depth 1, a nested opening raises it to 2, its closing lowers it to 1, and the next closing is
// the hit and sets 0. depth is kept by the caller, so the search can continue in a later piece of
// text. base is the offset of s in the row that ticks was built from.
ElementEnd find_element_end(std::string_view s, std::size_t base,
                            const std::vector<std::string_view>& names, int& depth, bool code,
                            BacktickRuns* ticks) {
    ElementEnd hit;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (code && c == '\\') {
            ++i;
        } else if (code && c == '`') {
            std::size_t e = i;
            while (e < s.size() && s[e] == '`') ++e;
            // ticks works in row positions, so base is added going in and taken off coming out. A
            // closing run beyond s is ignored and the opening run counts as plain text.
            std::size_t close = ticks ? ticks->closer(e - i, base + e) : std::string_view::npos;
            if (close != std::string_view::npos && close - base < s.size())
                e = close - base + (e - i);
            i = e - 1;
        } else if (c == '<' && at(s, i + 1) == '/') {
            std::size_t e = tag_name_end(s, i + 2);
            std::size_t gt = e;
            while (space_tab(at(s, gt))) ++gt;
            if (e == i + 2 || at(s, gt) != '>') continue;
            std::string_view name = s.substr(i + 2, e - i - 2);
            for (std::size_t k = 0; k < names.size(); ++k) {
                if (!iequals(name, names[k])) continue;
                // Only names[0] is counted. A closing tag of any other listed name is a hit at
                // once, whatever the depth.
                if (k == 0 && depth > 1) {
                    --depth;  // closes an element of the same name opened inside
                    break;
                }
                if (k == 0) depth = 0;
                hit.pos = i;
                hit.end = gt + 1;
                hit.index = k;
                return hit;
            }
        } else if (c == '<' && alpha(at(s, i + 1))) {
            std::size_t e = tag_name_end(s, i + 1);
            std::string_view name = s.substr(i + 1, e - i - 1);
            // Void elements never get a closing tag, so counting them would leave depth too high
            // for good.
            if (names.empty() || !iequals(name, names[0]) || void_tag(name)) continue;
            std::size_t gt = s.find('>', e);
            // A self-closed tag, or one whose '>' is not in s, opens nothing.
            if (gt != std::string_view::npos && s[gt - 1] != '/') ++depth;
        }
    }
    return hit;
}

// Replaces each tag that markdown_html_tag accepts with its shortened form. When nothing matches,
// out is left as it was and the caller keeps using html. html must not be a view into out, which
// is cleared at the first match.
bool strip_markdown_attributes(std::string_view html, std::string& out) {
    bool changed = false;
    std::size_t done = 0;
    for (std::size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
        if (!alpha(at(html, i + 1))) continue;
        MarkdownTag tag;
        if (!markdown_html_tag(html.substr(i), tag)) continue;
        if (!changed) out.clear();
        out.append(html.substr(done, i - done));
        out += tag.open_tag;
        // Everything before done has been handled. i goes one back because the loop searches from
        // i + 1, so a tag directly after this one is still found.
        done = i + tag.length;
        i = done - 1;
        changed = true;
    }
    if (changed) out.append(html.substr(done));
    return changed;
}

}  // namespace lumarel::md::scan
