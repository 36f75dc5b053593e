// The inline parser: CommonMark inline syntax plus strikethrough, footnote references,
// abbreviations, inline attribute lists and smart punctuation.
//
// One left-to-right pass over the leaf's text appends nodes to the leaf; delimiter runs
// (emphasis, strikethrough, smart quotes) go on a delimiter stack and brackets on a bracket
// stack, both resolved in place without re-scanning, so every input parses in linear time.
#include "render_md/markdown/inline.h"

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <unordered_map>

#include "render_md/markdown/attr_list.h"
#include "render_md/markdown/inline_text.h"

namespace lumarel::md {

// Abbreviations as a byte trie, built once per context: matching at a position walks at most
// the length of the longest abbreviation, whatever their number.
struct AbbrIndex {
    // Word and title are views, so they stay readable only as long as the document's store does.
    // abbr_index stores both strings there before it builds an entry.
    struct Entry {
        std::string_view word, title;  // in the document's store
        // Decoded once when the entry is built, so that match_abbreviation only has to look at the
        // neighbouring characters in the text.
        bool first_word, last_word;    // whether the first / last character is a word character
    };
    // Children are indices into `trie`, not pointers, because that vector may move its nodes as it
    // grows. An `entry` of -1 means that no abbreviation ends at this node.
    struct TrieNode {
        std::vector<std::pair<unsigned char, int>> next;
        int entry = -1;
    };
    std::vector<Entry> entries;
    // Node 0 is the root and exists from the start, so a lookup in an empty index simply finds no
    // child.
    std::vector<TrieNode> trie{1};
    // Lets mark_abbreviations pass over most positions with one array read, without walking the
    // trie.
    std::array<bool, 256> starts{};  // first bytes of some abbreviation
    // Number of abbreviations the index was built from. abbr_index compares it with the context's
    // present number to decide whether to rebuild.
    std::size_t source_size = 0;

    // Follows the edge for one byte by a linear look through the node's children; -1 ends the
    // match.
    int child(int node, unsigned char c) const {
        for (const auto& [b, n] : trie[static_cast<std::size_t>(node)].next)
            if (b == c) return n;
        return -1;
    }
    // Walks the word byte by byte and adds the nodes that are not there yet. With "HTML" present,
    // adding "HT" makes no node and only marks the second one as an end. The word must not be
    // empty, since its first byte is read below.
    void add(Entry e) {
        int node = 0;
        for (unsigned char c : e.word) {
            int n = child(node, c);
            if (n < 0) {
                // The new node's index is the size before growth, and the edge is written before
                // emplace_back, which may move the node the edge belongs to.
                n = static_cast<int>(trie.size());
                trie[static_cast<std::size_t>(node)].next.emplace_back(c, n);
                trie.emplace_back();
            }
            node = n;
        }
        starts[static_cast<unsigned char>(e.word[0])] = true;
        // The index is taken before push_back, so it is that of the entry about to be added.
        trie[static_cast<std::size_t>(node)].entry = static_cast<int>(entries.size());
        entries.push_back(std::move(e));
    }
};

// The delimiter and bracket stacks' storage, kept from one leaf to the next so that parsing a
// leaf allocates nothing for them once the pools have grown (deques: entries keep their
// addresses while the pools grow).
struct InlineScratch {
    // One run that may open or close something. The entries form a doubly linked list in text
    // order, with the parser's delims_ at its top. Removing an entry only unlinks it; its storage
    // stays in the pool until the next leaf.
    struct Delim {
        Node* node;
        char ch;
        // Falls as pairs are matched, in step with the length of the node's literal, while `orig`
        // stays fixed for the multiple-of-three rule.
        int num;   // delimiters left
        int orig;  // length of the run as written
        bool can_open, can_close;
        Delim* prev = nullptr;
        Delim* next = nullptr;
        Node* attr_text =
            nullptr;  // `{...}` right after this run: applied if it closes an emphasis
        std::unique_ptr<Attrs> attrs;  // parsed from attr_text
    };

    // An opening `[` or `![` still waiting for its `]`.
    struct Bracket {
        Node* node;
        std::size_t index;  // just after the bracket
        // Top of the delimiter stack when the bracket was opened. Everything above it lies inside
        // the brackets, so it serves as the stack bottom when the link's content is resolved.
        Delim* prev_delim;
        Bracket* prev;
        // Rises with each opener. Comparing it with links_below_ switches off all the earlier link
        // openers at once, without visiting them.
        std::size_t seq;
        bool image;
        // Set once another bracket opens after this one. The text between the brackets then cannot
        // serve as a reference label, because a label holds no unescaped bracket.
        bool bracket_after = false;
    };

    std::deque<Delim> delims;
    std::deque<Bracket> brackets;
};

namespace {

// U+FFFD in UTF-8, shown in place of a NUL byte.
constexpr const char* kReplacement = "\xEF\xBF\xBD";
// CommonMark's limit on a link label, in characters. scan_label_raw counts characters, while the
// callers that measure in bytes apply bounds of their own.
constexpr std::size_t kMaxLabel = 999;
constexpr int kMaxParenDepth =
    32;  // nesting limit of bare destinations (keeps `[a](b` repeated linear)

bool is_space_or_tab(char c) {
    return c == ' ' || c == '\t';
}
bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_alnum(char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c);
}
bool in_set(std::string_view set, char c) {
    return set.find(c) != std::string_view::npos;
}

// Remembers the last search for a terminator so that repeated unterminated openers
// (`<!--` repeated) do not search the rest of the text again and again.
struct FindMemo {
    // Where the remembered search began; npos means that none has been made yet.
    std::size_t from = std::string_view::npos;
    std::size_t at = std::string_view::npos;
    // The old answer holds for a later start as long as the hit is not behind it, and a miss holds
    // for every later start. After a search from 4 that hit 20, a query at 10 returns 20 at once,
    // while one at 21 searches again. Neither the text nor the needle is remembered, so each memo
    // must serve one pair of them.
    std::size_t find(std::string_view s, std::string_view needle, std::size_t start) {
        if (from != std::string_view::npos && start >= from &&
            (at == std::string_view::npos || at >= start))
            return at;
        from = start;
        at = s.find(needle, start);
        return at;
    }
};

// ---- Raw HTML ---------------------------------------------------------------------------

std::size_t skip_html_space(std::string_view s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    return i;
}

// Open tag at s[i] == '<'; returns its end or 0.
std::size_t scan_open_tag(std::string_view s, std::size_t i) {
    std::size_t j = i + 1;
    // A tag name begins with a letter, so `<3` is refused here and stays text.
    if (j >= s.size() || !is_ascii_alpha(s[j])) return 0;
    while (j < s.size() && (is_ascii_alnum(s[j]) || s[j] == '-')) ++j;
    // Each round takes one attribute or the end of the tag. On entry j is just after the previous
    // item, and k is the first byte after any white space.
    while (true) {
        std::size_t k = skip_html_space(s, j);
        if (k >= s.size()) return 0;
        if (s[k] == '>') return k + 1;
        // A slash counts only directly before `>`; anywhere else between attributes it makes the
        // whole tag invalid.
        if (s[k] == '/') return k + 1 < s.size() && s[k + 1] == '>' ? k + 2 : 0;
        if (k == j) return 0;  // attributes need white space before them
        char c = s[k];
        if (!(is_ascii_alpha(c) || c == '_' || c == ':')) return 0;
        while (k < s.size() &&
               (is_ascii_alnum(s[k]) || s[k] == '_' || s[k] == '.' || s[k] == ':' || s[k] == '-'))
            ++k;
        // j is set to the end of the name before the search for `=`. In `<a b c>` the look-ahead
        // from `b` reaches `c` and finds no `=`, so the next round starts again at the space and
        // still sees the white space that attribute `c` needs.
        j = k;
        std::size_t v = skip_html_space(s, k);
        if (v < s.size() && s[v] == '=') {
            v = skip_html_space(s, v + 1);
            if (v >= s.size()) return 0;
            if (s[v] == '"' || s[v] == '\'') {
                // A quoted value runs to the same quote character, whatever lies between, so it
                // may contain `>` and line ends.
                std::size_t e = s.find(s[v], v + 1);
                if (e == std::string_view::npos) return 0;
                j = e + 1;
            } else {
                std::size_t e = v;
                while (e < s.size() && !in_set(" \t\n\r\"'=<>`", s[e])) ++e;
                // An equals sign must be followed by a value: `<a b=>` is not a tag.
                if (e == v) return 0;
                j = e;
            }
        }
    }
}

// Expects `</` at s[i], which the caller has checked. A closing tag takes a name and white space
// but no attributes; the result is its end or 0.
std::size_t scan_close_tag(std::string_view s, std::size_t i) {
    std::size_t j = i + 2;
    if (j >= s.size() || !is_ascii_alpha(s[j])) return 0;
    while (j < s.size() && (is_ascii_alnum(s[j]) || s[j] == '-')) ++j;
    j = skip_html_space(s, j);
    return j < s.size() && s[j] == '>' ? j + 1 : 0;
}

// ---- Link parts -------------------------------------------------------------------------

// `<...>` or a bare destination at s[i]; returns the end or npos. *raw gets the text inside.
std::size_t scan_destination_raw(std::string_view s, std::size_t i, std::string_view* raw) {
    // The angle form may contain spaces and may be empty: `<>` succeeds with an empty *raw,
    // whereas an empty bare destination fails.
    if (i < s.size() && s[i] == '<') {
        std::size_t j = i + 1;
        while (j < s.size()) {
            char c = s[j];
            if (c == '>') {
                *raw = s.substr(i + 1, j - i - 1);
                return j + 1;
            }
            // A line end or a second `<` spoils the angle form, and the bare form is not tried
            // instead.
            if (c == '\n' || c == '\r' || c == '<') return std::string_view::npos;
            if (c == '\\' && j + 1 < s.size() &&
                text::is_ascii_punct(static_cast<unsigned char>(s[j + 1])))
                j += 2;
            else
                ++j;
        }
        return std::string_view::npos;
    }
    std::size_t j = i;
    // Open parentheses inside a bare destination. They must balance for the destination to be
    // accepted.
    int depth = 0;
    while (j < s.size()) {
        auto c = static_cast<unsigned char>(s[j]);
        if (c == '\\' && j + 1 < s.size() &&
            text::is_ascii_punct(static_cast<unsigned char>(s[j + 1]))) {
            // An escaped character is skipped as a pair, so `\(` and `\)` do not count towards the
            // depth.
            j += 2;
        } else if (c == '(') {
            if (++depth > kMaxParenDepth) return std::string_view::npos;
            ++j;
        } else if (c == ')') {
            // A `)` with nothing open belongs to the surrounding link syntax and is left for the
            // caller. In `a(b)c)` the scan stops at index 5 and *raw is `a(b)c`.
            if (depth == 0) break;
            --depth;
            ++j;
        } else if (c <= 0x20 || c == 0x7F) {
            break;
        } else {
            ++j;
        }
    }
    // Refuses an empty destination, and one that ended with a parenthesis still open, such as
    // `a(b` before a space.
    if (j == i || depth != 0) return std::string_view::npos;
    *raw = s.substr(i, j - i);
    return j;
}

// A title at s[i]; returns the end or npos. *raw gets the text inside the delimiters.
std::size_t scan_title_raw(std::string_view s, std::size_t i, std::string_view* raw) {
    if (i >= s.size()) return std::string_view::npos;
    char open = s[i];
    // Quotes close with the same character and only a parenthesis has a different partner. The
    // next line rejects every other opening byte.
    char close = open == '(' ? ')' : open;
    if (open != '"' && open != '\'' && open != '(') return std::string_view::npos;
    std::size_t j = i + 1;
    while (j < s.size()) {
        char c = s[j];
        if (c == '\\' && j + 1 < s.size() &&
            text::is_ascii_punct(static_cast<unsigned char>(s[j + 1]))) {
            // Skipping the pair keeps an escaped closing delimiter from ending the title. The
            // backslash stays in *raw for unescape_string to deal with.
            j += 2;
            continue;
        }
        if (c == close) {
            *raw = s.substr(i + 1, j - i - 1);
            return j + 1;
        }
        // A title in parentheses cannot hold another unescaped `(`, whereas quoted titles may
        // contain parentheses freely.
        if (open == '(' && c == '(') return std::string_view::npos;
        ++j;
    }
    return std::string_view::npos;
}

// `[label]` at s[i]; returns the end or npos; *raw gets the inside.
std::size_t scan_label_raw(std::string_view s, std::size_t i, std::string_view* raw) {
    if (i >= s.size() || s[i] != '[') return std::string_view::npos;
    std::size_t j = i + 1;
    // Counts characters, not bytes: UTF-8 continuation bytes (10xxxxxx) are passed over, and an
    // escaped pair counts once.
    std::size_t chars = 0;
    bool blank = true;
    while (j < s.size()) {
        auto c = static_cast<unsigned char>(s[j]);
        if (c == ']') {
            // A label of white space alone is no label. This also refuses `[]`, which
            // close_bracket then recognises by itself as the collapsed form.
            if (blank) return std::string_view::npos;
            *raw = s.substr(i + 1, j - i - 1);
            return j + 1;
        }
        // An unescaped `[` ends the attempt, so labels do not nest.
        if (c == '[') return std::string_view::npos;
        if ((c & 0xC0) != 0x80 && ++chars > kMaxLabel) return std::string_view::npos;
        if (c == '\\' && j + 1 < s.size() &&
            text::is_ascii_punct(static_cast<unsigned char>(s[j + 1]))) {
            blank = false;
            j += 2;
            continue;
        }
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') blank = false;
        ++j;
    }
    return std::string_view::npos;
}

// ---- The parser ---------------------------------------------------------------------------

using Delim = InlineScratch::Delim;
using Bracket = InlineScratch::Bracket;

// Parses one leaf. step() looks at the byte at pos_ and passes control to a handler, which must
// move pos_ forward or the loop in run() would not end. Handlers append to the leaf at once; links
// and emphasis are formed later by moving nodes already appended.
class InlineParser {
  public:
    InlineParser(Node* leaf, std::string_view s, const RefMap& refs, InlineContext& ctx,
                 InlineScratch& scratch)
        : leaf_(leaf),
          s_(s),
          refs_(refs),
          ctx_(ctx),
          delim_pool_(scratch.delims),
          bracket_pool_(scratch.brackets) {
        // The pools are shared through the context's scratch, so starting a new parser invalidates
        // every entry of the previous one. Two parsers must not be active on the same scratch.
        delim_pool_.clear();
        bracket_pool_.clear();
    }

    // Delimiters inside links are resolved as each link closes. The last call, with no stack
    // bottom, takes all that remain. Brackets still open at the end need no work, because their
    // nodes already show them as text.
    void run() {
        while (pos_ < s_.size()) step();
        process_emphasis(nullptr);
    }

  private:
    Node* leaf_;
    std::string_view s_;
    const RefMap& refs_;
    InlineContext& ctx_;
    std::size_t pos_ = 0;

    std::deque<Delim>& delim_pool_;
    // Top of the delimiter stack, that is, the run nearest to pos_; null when the stack is empty.
    Delim* delims_ = nullptr;
    std::deque<Bracket>& bracket_pool_;
    Bracket* brackets_ = nullptr;
    // Raised before use, so the first bracket gets 1 and the initial links_below_ of 0 leaves it
    // active.
    std::size_t bracket_seq_ = 0;
    std::size_t links_below_ =
        0;                 // link openers with seq below this are inactive (no links in links)
    int images_open_ = 0;  // image openers on the bracket stack

    Node* open_text_ = nullptr;  // the last Text node, while it may still be extended

    // Backtick runs after the first backtick, by length (positions ascending), with a cursor each.
    bool ticks_scanned_ = false;
    // For "`a``b`" this holds length 1 with starts 0 and 5, and length 2 with start 2. The second
    // part of the value is the index of the next start that has not been passed.
    std::unordered_map<std::size_t, std::pair<std::vector<std::size_t>, std::size_t>> ticks_;

    // One memo for each terminator, because FindMemo does not check which needle it is asked for.
    FindMemo comment_end_, pi_end_, decl_end_, cdata_end_;
    // The same idea as FindMemo, kept by attr_end for its two-character set.
    std::size_t attr_end_from_ = std::string_view::npos, attr_end_at_ = 0;

    // ---- nodes

    Node* make(NodeType t) {
        // Whatever is appended next must not be joined to text that stands before this node, so
        // the open Text node is given up first.
        open_text_ = nullptr;
        Node* n = ctx_.doc.make(t);
        leaf_->append_child(n);
        return n;
    }
    Document& doc() { return ctx_.doc; }
    TextStore& texts() { return ctx_.doc.texts; }
    // Text that lives as long as the document (a piece of s_, which is in the document's store,
    // or static text); continues the open Text node when there is one.
    Node* add_text(std::string_view t) {
        // The check against last_child guards against nodes that reached the leaf without going
        // through make(), since text may only be joined to the node directly before it.
        if (open_text_ && open_text_ == leaf_->last_child) {
            open_text_->literal = texts().extend(open_text_->literal, t);
            return open_text_;
        }
        Node* n = make(NodeType::Text);
        n->literal = t;
        // Set after make(), which clears it.
        open_text_ = n;
        return n;
    }
    // Text built here (decoded references, dashes): copied into the store.
    Node* add_built_text(std::string_view t) {
        // Unlike add_text, this accepts a temporary string, because the bytes are copied before
        // the node keeps a view of them.
        if (open_text_ && open_text_ == leaf_->last_child) {
            open_text_->literal = texts().append(open_text_->literal, t);
            return open_text_;
        }
        return add_text(texts().store(t));
    }
    // A Text node of its own (delimiter runs and brackets are spliced later).
    Node* add_separate_text(std::string_view t) {
        // open_text_ is left null, so following text starts a new node. That matters because
        // process_emphasis shortens or replaces this literal and close_bracket removes the whole
        // node, which must not take ordinary text along.
        Node* n = make(NodeType::Text);
        n->literal = t;
        return n;
    }

    // Bytes that may start something other than plain text, for each combination of options.
    using SpecialTable = std::array<bool, 256>;
    // The index has one bit per option: 1 for extra, 2 for smart, 4 for math. Extra and math
    // together give table 5. Each byte that step() handles specially must be marked here, or a
    // plain run would swallow it.
    static const SpecialTable& special_table(bool extra, bool smart, bool math) {
        static const std::array<SpecialTable, 8> tables = [] {
            std::array<SpecialTable, 8> t{};
            for (int k = 0; k < 8; ++k) {
                for (unsigned char c : std::string_view("\n\\`*_[]!<&\r")) t[k][c] = true;
                // NUL needs its own line, because a string_view made from a literal ends at the
                // first NUL.
                t[k][0] = true;
                if (k & 1) t[k]['~'] = t[k]['{'] = true;
                if (k & 2) t[k]['\''] = t[k]['"'] = t[k]['.'] = t[k]['-'] = true;
                if (k & 4) t[k]['$'] = true;
            }
            return t;
        }();
        return tables[(extra ? 1 : 0) | (smart ? 2 : 0) | (math ? 4 : 0)];
    }
    // This initialiser reads ctx_, so the member must stay declared after it; members are
    // initialised in the order of declaration.
    const SpecialTable& special_ = special_table(ctx_.extra, ctx_.smart, ctx_.math);
    bool special(char c) const { return special_[static_cast<unsigned char>(c)]; }

    // Bytes that are special in every configuration go through the switch, and those that depend
    // on an option are tested after it. With the option off they are not in the table either, and
    // become part of a plain run.
    void step() {
        char c = s_[pos_];
        switch (c) {
            case '\n':
                newline();
                return;
            case '\r':
                ++pos_;
                return;  // line ends arrive normalised; a stray CR is dropped
            case '\\':
                backslash();
                return;
            case '`':
                backticks();
                return;
            case '*':
            case '_':
                delimiter_run(c);
                return;
            case '[':
                open_bracket(false);
                return;
            case '!':
                // An exclamation mark has a meaning only directly before `[`; otherwise it is one
                // byte of text.
                if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '[') {
                    open_bracket(true);
                } else {
                    add_text(s_.substr(pos_, 1));
                    ++pos_;
                }
                return;
            case ']':
                close_bracket();
                return;
            case '<':
                angle();
                return;
            case '&':
                entity();
                return;
            case '\0':
                add_text(kReplacement);
                ++pos_;
                return;
            default:
                break;
        }
        if (c == '$' && ctx_.math) {
            dollars();
            return;
        }
        if (c == '~' && ctx_.extra) {
            tilde();
            return;
        }
        if (c == '{' && ctx_.extra) {
            brace();
            return;
        }
        if (ctx_.smart) {
            if (c == '\'' || c == '"') {
                delimiter_run(c);
                return;
            }
            if (c == '.') {
                dots();
                return;
            }
            if (c == '-') {
                dashes();
                return;
            }
        }
        // Starting one past pos_ ensures that at least one byte is consumed, whatever that byte
        // is.
        std::size_t end = pos_ + 1;
        while (end < s_.size() && !special(s_[end])) ++end;
        add_text(s_.substr(pos_, end - pos_));
        pos_ = end;
    }

    // ---- line ends, escapes, entities

    void newline() {
        ++pos_;
        Node* last = leaf_->last_child;
        bool hard = false;
        // Spaces before the line end are already in the last Text node, so they are judged and
        // trimmed there.
        if (last && last->type == NodeType::Text && !last->literal.empty() &&
            last->literal.back() == ' ') {
            std::string_view& l = last->literal;
            // For "ab" and two spaces, keep is 2 and the size 4, so the difference of 2 makes a
            // hard break. A single space is trimmed as well but leaves a soft line end. A node of
            // spaces alone gives npos and is cut to nothing.
            std::size_t keep = l.find_last_not_of(' ');
            keep = keep == std::string_view::npos ? 0 : keep + 1;
            hard = l.size() - keep >= 2;
            l = l.substr(0, keep);
        }
        // a soft line end stays in the text as '\n' (the writers show it as it stands)
        if (hard)
            make(NodeType::HardBreak);
        else
            add_text(s_.substr(pos_ - 1, 1));
        while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
    }

    void backslash() {
        // From here pos_ is on the byte after the backslash, which may be the end of the text.
        ++pos_;
        // Math has to be tried before the escapes, since `\(` is also a valid escape. When
        // backslash_math fails it leaves pos_ alone, and the bracket is then taken as an escaped
        // character below.
        if (ctx_.math && pos_ < s_.size() && (s_[pos_] == '(' || s_[pos_] == '[') &&
            backslash_math())
            return;
        if (pos_ < s_.size() && s_[pos_] == '\n') {
            ++pos_;
            make(NodeType::HardBreak);
            while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
        } else if (pos_ < s_.size() && text::is_ascii_punct(static_cast<unsigned char>(s_[pos_]))) {
            // Adding the byte directly keeps it away from step(), so `\*` never becomes a
            // delimiter.
            add_text(s_.substr(pos_, 1));
            ++pos_;
        } else {
            // Before any other byte, or at the end of the text, the backslash stands for itself
            // and the next byte is parsed as usual.
            add_text(s_.substr(pos_ - 1, 1));
        }
    }

    void entity() {
        std::string out;
        // A length of 0 means that no reference starts here, and the ampersand stays text. Decoded
        // characters go straight into a Text node, so `&#42;` gives a star that cannot open
        // emphasis.
        std::size_t n = text::decode_entity(s_, pos_, out);
        if (n) {
            add_built_text(out);
            pos_ += n;
        } else {
            add_text(s_.substr(pos_, 1));
            ++pos_;
        }
    }

    // ---- code spans

    void scan_ticks() {
        // Runs at most once per leaf, when the first backtick handled by step() is met; later
        // spans only consult the lists.
        ticks_scanned_ = true;
        std::size_t i = pos_;
        while (i < s_.size()) {
            if (s_[i] != '`') {
                std::size_t n = s_.find('`', i);
                if (n == std::string_view::npos) break;
                i = n;
                continue;
            }
            std::size_t j = i;
            while (j < s_.size() && s_[j] == '`') ++j;
            // Runs are filed by exact length, since a code span closes only at a run as long as
            // its opener.
            ticks_[j - i].first.push_back(i);
            i = j;
        }
    }

    void backticks() {
        if (!ticks_scanned_) scan_ticks();
        std::size_t start = pos_;
        std::size_t end = pos_;
        while (end < s_.size() && s_[end] == '`') ++end;
        std::size_t n = end - start;
        pos_ = end;
        auto it = ticks_.find(n);
        if (it != ticks_.end()) {
            // The cursor skips starts before the end of this opener. pos_ never moves back, so
            // those are of no use to later openers, and each list is walked once in all.
            auto& [list, cur] = it->second;
            while (cur < list.size() && list[cur] < end) ++cur;
            if (cur < list.size()) {
                // In "`a``b`" the opener ends at 1 and the next run of length 1 starts at 5, so
                // the body is "a``b" and parsing resumes at 6.
                std::size_t close = list[cur];
                std::string_view body = s_.substr(end, close - end);
                if (body.find('\n') != std::string_view::npos) {
                    // line ends inside a code span show as spaces
                    char* p = texts().room(body.size());
                    // The source text is only viewed, so the replacement is written to space in
                    // the store, and the body then refers to that copy.
                    std::replace_copy(body.begin(), body.end(), p, '\n', ' ');
                    body = texts().commit(body.size());
                }
                // Drops one space from each end so that a body can begin or end with a backtick.
                // It comes after the replacement above, so a line end at either edge counts as a
                // space. A body of spaces alone is kept as it is.
                if (body.size() >= 2 && body.front() == ' ' && body.back() == ' ' &&
                    body.find_first_not_of(' ') != std::string_view::npos)
                    body = body.substr(1, body.size() - 2);
                Node* code = make(NodeType::Code);
                code->literal = body;
                pos_ = close + n;
                return;
            }
        }
        // The entire run becomes text at once, so a run of three is not tried again as two or one.
        add_text(s_.substr(start, n));
    }

    // ---- math

    // A formula is a leaf: its source is taken as it stands, so nothing inside is Markdown.
    void add_math(std::string_view tex, bool display) {
        Node* m = make(NodeType::Math);
        m->literal = tex;
        m->display = display;
    }

    // `$` runs that can close a formula, found once per leaf: single `$` with no space before
    // and no digit after (so "$5 and $10" stays text), and `$$` runs. A `$` after a backslash
    // is escaped and closes nothing. Cursors only move forward, so the search stays linear.
    bool dollars_scanned_ = false;
    std::vector<std::size_t> single_closers_, double_runs_;
    std::size_t single_cur_ = 0, double_cur_ = 0;

    // Starts at pos_ because it is first called from there and dollars before it can close nothing
    // any more.
    void scan_dollars() {
        dollars_scanned_ = true;
        for (std::size_t i = s_.find('$', pos_); i != std::string_view::npos;) {
            std::size_t j = i;
            while (j < s_.size() && s_[j] == '$') ++j;
            // A backslash takes the first dollar out of the run, so in `\$$` only the second one
            // counts, as a single.
            std::size_t start = i > 0 && s_[i - 1] == '\\' ? i + 1 : i;
            // A dollar at index 0 has nothing before it to close; the test also keeps the read of
            // the previous byte in range.
            if (j - start == 1 && start > 0) {
                // The end of the text is treated like a line end, so a closing dollar may be the
                // last byte.
                char before = s_[start - 1], after = j < s_.size() ? s_[j] : '\n';
                if (before != ' ' && before != '\t' && before != '\n' && !is_ascii_digit(after))
                    single_closers_.push_back(start);
            } else if (j - start == 2) {
                double_runs_.push_back(start);
            }
            i = s_.find('$', j);
        }
    }

    // Returns the first listed position not before `from`, or npos. It relies on an ascending list
    // and on `from` never falling between calls, because the cursor does not go back.
    static std::size_t next_after(const std::vector<std::size_t>& list, std::size_t& cur,
                                  std::size_t from) {
        while (cur < list.size() && list[cur] < from) ++cur;
        return cur < list.size() ? list[cur] : std::string_view::npos;
    }

    void dollars() {
        std::size_t start = pos_, end = pos_;
        while (end < s_.size() && s_[end] == '$') ++end;
        std::size_t n = end - start;
        pos_ = end;
        // Runs of three or more, and a run that ends the text, open nothing.
        if (n <= 2 && end < s_.size()) {
            if (!dollars_scanned_) scan_dollars();
            // A single dollar must be followed directly by the formula, while `$$` may be followed
            // by a space or a line end.
            bool opens = n == 2 || (s_[end] != ' ' && s_[end] != '\t' && s_[end] != '\n');
            std::size_t close = !opens   ? std::string_view::npos
                                : n == 1 ? next_after(single_closers_, single_cur_, end)
                                         : next_after(double_runs_, double_cur_, end);
            if (close != std::string_view::npos) {
                std::string_view tex = s_.substr(end, close - end);
                // A formula of white space alone is refused and the dollars stay text. For `$x$`
                // the close is at 2, the body is "x" and parsing goes on at 3.
                if (tex.find_first_not_of(" \t\n") != std::string_view::npos) {
                    add_math(tex, n == 2);
                    pos_ = close + n;
                    return;
                }
            }
        }
        add_text(s_.substr(start, n));
    }

    // `\(…\)` inline and `\[…\]` display, with pos_ on the bracket. A body of punctuation
    // alone (`\[\\\]`) is a row of backslash escapes, not a formula.
    FindMemo paren_math_end_, bracket_math_end_;
    bool backslash_math() {
        bool display = s_[pos_] == '[';
        // Each closing pair has its own memo, so repeated openers without a partner do not rescan
        // the leaf.
        std::size_t close = (display ? bracket_math_end_ : paren_math_end_)
                                .find(s_, display ? "\\]" : "\\)", pos_ + 1);
        if (close == std::string_view::npos) return false;
        std::string_view tex = s_.substr(pos_ + 1, close - pos_ - 1);
        // Looks for at least one byte that is neither white space nor ASCII punctuation; a letter,
        // a digit or part of a non-ASCII character is enough.
        bool formula = std::any_of(tex.begin(), tex.end(), [](char c) {
            return c != ' ' && c != '\t' && c != '\n' &&
                   !text::is_ascii_punct(static_cast<unsigned char>(c));
        });
        if (!formula) return false;
        add_math(tex, display);
        pos_ = close + 2;
        return true;
    }

    // ---- delimiter runs

    void push_delim(Node* node, char ch, int n, bool can_open, bool can_close) {
        // The list links are plain pointers into this deque, which is sound because adding at the
        // end of a deque does not move its elements.
        Delim& d = delim_pool_.emplace_back();
        d.node = node;
        d.ch = ch;
        d.num = d.orig = n;
        d.can_open = can_open;
        d.can_close = can_close;
        d.prev = delims_;
        if (delims_) delims_->next = &d;
        delims_ = &d;
    }

    // Closes the gap in the list and lowers the top if d was the top. The entry itself is left
    // untouched, so a caller may hold on to it, but should read its neighbours before the call.
    void remove_delim(Delim* d) {
        if (d->prev) d->prev->next = d->next;
        if (d->next)
            d->next->prev = d->prev;
        else
            delims_ = d->prev;
    }

    // Flanking of the run s_[start, end): (left, right, before_punct, after_punct).
    std::array<bool, 4> flanking(std::size_t start, std::size_t end) const {
        std::uint32_t before = text::decode_before(s_, start);
        // The end of the text counts as white space, so a run there can close but not open.
        std::uint32_t after = end < s_.size() ? text::decode(s_, end) : '\n';
        bool before_ws = text::is_space(before), after_ws = text::is_space(after);
        bool before_p = text::is_punct(before), after_p = text::is_punct(after);
        // A run leans left when no space follows it. If punctuation follows, there must also be a
        // space or punctuation before it: in `a*"b"` the star sits between a letter and a quote,
        // and so cannot open.
        bool left = !after_ws && (!after_p || before_ws || before_p);
        bool right = !before_ws && (!before_p || after_ws || after_p);
        return {left, right, before_p, after_p};
    }

    // Settles whether the run can open, close or both, and shows it as text for now. Pairing waits
    // for process_emphasis.
    void delimiter_run(char c) {
        std::size_t start = pos_;
        if (c == '\'' || c == '"') {
            // Each quote character is a delimiter by itself, whereas stars and underscores are
            // taken as a whole run.
            ++pos_;
        } else {
            while (pos_ < s_.size() && s_[pos_] == c) ++pos_;
        }
        auto [left, right, before_p, after_p] = flanking(start, pos_);
        bool can_open, can_close;
        if (c == '_') {
            // Underscores inside a word do nothing. In `snake_case` the run leans both ways with
            // no punctuation beside it, so it can neither open nor close.
            can_open = left && (!right || before_p);
            can_close = right && (!left || after_p);
        } else if (c == '\'' || c == '"') {
            // A quote that leans both ways, as in `don't`, is only a closer, so no quote is ever
            // both.
            can_open = left && !right;
            can_close = right;
            // a decade ('90s) starts with an apostrophe, not an opening quote
            if (c == '\'' && pos_ + 2 < s_.size() && is_ascii_digit(s_[pos_]) &&
                is_ascii_digit(s_[pos_ + 1]) && s_[pos_ + 2] == 's' &&
                (pos_ + 3 == s_.size() || !text::is_word(text::decode(s_, pos_ + 3))))
                can_open = false;
        } else {
            can_open = left;
            can_close = right;
        }
        // What the run shows if it finds no partner: a lone single quote reads as an apostrophe
        // and a lone double quote as a left quote. process_emphasis replaces these where it knows
        // better.
        std::string_view shown = c == '\''  ? "\u2019"
                                 : c == '"' ? "\u201C"
                                            : s_.substr(start, pos_ - start);
        Node* node = add_separate_text(shown);
        // A run that can do neither is left as ordinary text and never reaches the stack.
        if (can_open || can_close)
            push_delim(node, c, static_cast<int>(pos_ - start), can_open, can_close);
    }

    // `~~` runs of exactly two open or close strikethrough; other runs are text.
    void tilde() {
        std::size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] == '~') ++pos_;
        if (pos_ - start != 2) {
            add_text(s_.substr(start, pos_ - start));
            return;
        }
        auto [left, right, before_p, after_p] = flanking(start, pos_);
        Node* node = add_separate_text("~~");
        // Plain flanking decides, without the underscore's restriction, so strikethrough also
        // works inside a word.
        if (left || right) push_delim(node, '~', 2, left, right);
    }

    // Index of the openers_bottom slot for a closer.
    static int bottom_slot(const Delim* closer) {
        switch (closer->ch) {
            case '\'':
                return 0;
            case '"':
                return 1;
            case '~':
                return 2;
            case '_':
                return 3 + (closer->can_open ? 3 : 0) + closer->orig % 3;
            default:
                return 9 + (closer->can_open ? 3 : 0) + closer->orig % 3;
        }
    }

    // Resolves the delimiters above stack_bottom into emphasis, strikethrough and curly quotes.
    void process_emphasis(Delim* stack_bottom) {
        // For each slot, the entry at which a search may stop, because earlier searches showed
        // that nothing at or below it matches.
        std::array<Delim*, 15> bottoms{};
        // A separate flag is needed because null is itself a valid bottom, namely that of the
        // whole stack.
        std::array<bool, 15> bottom_set{};
        // The next loop walks down to the lowest entry above stack_bottom. If nothing lies above
        // it, the walk runs off the list to null and no closer is handled.
        Delim* closer = delims_;
        while (closer && closer->prev != stack_bottom) closer = closer->prev;
        while (closer) {
            if (!closer->can_close) {
                closer = closer->next;
                continue;
            }
            int slot = bottom_slot(closer);
            if (!bottom_set[slot]) {
                bottoms[slot] = stack_bottom;
                bottom_set[slot] = true;
            }
            Delim* opener = closer->prev;
            bool found = false;
            while (opener && opener != stack_bottom && opener != bottoms[slot]) {
                // CommonMark's multiple-of-three rule: when either run could both open and close,
                // lengths that add up to a multiple of 3 do not pair unless both are multiples
                // themselves. In `*foo**bar*` the first star and the middle pair add up to 3, so
                // they are passed over. The original lengths count, not what is left of them.
                bool odd_match = (closer->can_open || opener->can_close) && closer->orig % 3 != 0 &&
                                 (opener->orig + closer->orig) % 3 == 0;
                if (opener->ch == closer->ch && opener->can_open &&
                    !(odd_match && (closer->ch == '*' || closer->ch == '_'))) {
                    found = true;
                    break;
                }
                opener = opener->prev;
            }
            // Kept because closer may move on below, while the bookkeeping for a failed search
            // still needs this entry.
            Delim* old_closer = closer;
            if (closer->ch == '*' || closer->ch == '_' || closer->ch == '~') {
                if (!found) {
                    closer = closer->next;
                } else {
                    // Takes two delimiters when both sides have them, otherwise one. `***a***`
                    // gives Strong in the first round, leaving one star on each side; the closer
                    // is kept, and the next round wraps an Emph around it.
                    int use =
                        closer->ch == '~' ? 2 : (closer->num >= 2 && opener->num >= 2 ? 2 : 1);
                    Node* o = opener->node;
                    Node* c = closer->node;
                    opener->num -= use;
                    closer->num -= use;
                    // Shortens the visible text with the count, so any delimiters left over are
                    // shown literally.
                    o->literal.remove_suffix(static_cast<std::size_t>(use));
                    c->literal.remove_suffix(static_cast<std::size_t>(use));
                    // Created through the document rather than make(), because it goes between the
                    // two runs and not at the end of the leaf.
                    Node* wrap = ctx_.doc.make(closer->ch == '~' ? NodeType::Strikethrough
                                               : use == 1        ? NodeType::Emph
                                                                 : NodeType::Strong);
                    for (Node* t = o->next; t && t != c;) {
                        // Read first, since append_child moves t and changes its sibling link.
                        Node* nx = t->next;
                        wrap->append_child(t);
                        t = nx;
                    }
                    o->insert_after(wrap);
                    // delimiters between the two are done with
                    for (Delim* d = closer->prev; d && d != opener;) {
                        // Delimiters between a matched pair found no partner there. They must go,
                        // or a later closer could reach into the new node and overlap it.
                        Delim* p = d->prev;
                        remove_delim(d);
                        d = p;
                    }
                    // A used-up run has no text left, so its node goes too. It leaves the tree and
                    // the stack before it is recycled, so nothing still refers to it.
                    if (opener->num == 0) {
                        o->unlink();
                        remove_delim(opener);
                        doc().recycle(o);
                    }
                    if (closer->num == 0) {
                        // Attributes wait until the closer is used up, so they land on the
                        // outermost node it closes: in `***a***{.x}` on the Emph. If delimiters
                        // are left over, the braces remain visible as text.
                        if (closer->attr_text && closer->attr_text->prev == c) {
                            closer->attr_text->unlink();
                            apply_attrs(wrap, std::move(*closer->attrs));
                        }
                        c->unlink();
                        // The successor is read before the entry is unlinked and its node
                        // recycled.
                        Delim* nx = closer->next;
                        remove_delim(closer);
                        doc().recycle(c);
                        closer = nx;
                    }
                }
            } else {
                // smart quotes: a closer is always a right quote; a matched opener becomes a left
                // one
                closer->node->literal = closer->ch == '\'' ? "\u2019" : "\u201D";
                Delim* nx = closer->next;
                // A matched quote pair is finished with and leaves the stack along with everything
                // between. Only literals change; no node is wrapped around quoted text.
                if (found) {
                    opener->node->literal = closer->ch == '\'' ? "\u2018" : "\u201C";
                    for (Delim* d = closer->prev; d && d != opener;) {
                        Delim* p = d->prev;
                        remove_delim(d);
                        d = p;
                    }
                    remove_delim(opener);
                    remove_delim(closer);
                }
                closer = nx;
            }
            if (!found) {
                // Later closers of this slot need not look at or below this point again. That
                // bound is what keeps many unmatched closers from costing quadratic time.
                bottoms[slot] = old_closer->prev;
                // A failed closer that cannot open is of no further use, but one that can open
                // stays as a possible opener for a later run.
                if (!old_closer->can_open) remove_delim(old_closer);
            }
        }
        while (delims_ && delims_ != stack_bottom) remove_delim(delims_);
    }

    // ---- smart dashes and ellipsis

    void dots() {
        // Takes exactly three dots, so four give an ellipsis and a full stop.
        if (s_.substr(pos_, 3) == "...") {
            add_text("\u2026");
            pos_ += 3;
        } else {
            add_text(s_.substr(pos_, 1));
            ++pos_;
        }
    }

    void dashes() {
        std::size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
        std::size_t n = pos_ - start;
        if (n == 1) {
            add_text(s_.substr(start, 1));
            return;
        }
        // Prefers em dashes alone, then en dashes alone, then em dashes with as few en dashes as
        // will fit. 6 gives two em; 4 gives two en; 5 gives one em and one en; 7 gives one em and
        // two en. A count of 1 has already returned, so the subtractions cannot go below zero.
        std::size_t em = 0, en = 0;
        if (n % 3 == 0) {
            em = n / 3;
        } else if (n % 2 == 0) {
            en = n / 2;
        } else if (n % 3 == 2) {
            en = 1;
            em = (n - 2) / 3;
        } else {
            en = 2;
            em = (n - 4) / 3;
        }
        std::string out;
        // Em dashes come first in a mixed run.
        for (std::size_t k = 0; k < em; ++k) out += "\u2014";
        for (std::size_t k = 0; k < en; ++k) out += "\u2013";
        add_built_text(out);
    }

    // ---- brackets, links, images, footnote references

    void open_bracket(bool image) {
        std::size_t len = image ? 2 : 1;
        Node* node = add_separate_text(s_.substr(pos_, len));
        pos_ += len;
        // Only the enclosing bracket needs the mark, since any bracket further out was marked when
        // that one opened.
        if (brackets_) brackets_->bracket_after = true;
        // pos_ has already moved past the bracket, so `index` is where its text begins.
        Bracket& b = bracket_pool_.emplace_back(
            Bracket{node, pos_, delims_, brackets_, ++bracket_seq_, image});
        brackets_ = &b;
        images_open_ += image;
    }

    // Skips spaces and tabs with at most one line end among them, so a blank line is never
    // crossed.
    std::size_t skip_spnl(std::size_t i) const {
        while (i < s_.size() && is_space_or_tab(s_[i])) ++i;
        if (i < s_.size() && s_[i] == '\n') {
            ++i;
            while (i < s_.size() && is_space_or_tab(s_[i])) ++i;
        }
        return i;
    }

    // `(dest "title")` at s_[i] == '('; returns the end or npos.
    std::size_t inline_link(std::size_t i, std::string& dest, std::string& title) const {
        std::size_t j = skip_spnl(i + 1);
        if (j >= s_.size()) return std::string_view::npos;
        std::string_view raw_dest, raw_title;
        bool has_title = false;
        // `()` is a valid link target with an empty destination and no title.
        if (s_[j] != ')') {
            std::size_t e = scan_destination_raw(s_, j, &raw_dest);
            if (e == std::string_view::npos) return e;
            j = skip_spnl(e);
            // j > e means that white space followed the destination, which a title requires.
            // Without it, anything but `)` makes the link fail.
            if (j > e && j < s_.size() && s_[j] != ')') {
                std::size_t t = scan_title_raw(s_, j, &raw_title);
                if (t == std::string_view::npos) return t;
                has_title = true;
                j = skip_spnl(t);
            }
        }
        if (j >= s_.size() || s_[j] != ')') return std::string_view::npos;
        // Results are written only once the whole form is valid, so after a failure the caller can
        // go on to try a reference with both strings still empty.
        dest = unescape_string(raw_dest);
        title = has_title ? unescape_string(raw_title) : std::string();
        return j + 1;
    }

    void remove_bracket() {
        images_open_ -= brackets_->image;
        brackets_ = brackets_->prev;
    }

    // Image openers stay usable after a link has closed inside them, since an image description
    // may contain links.
    bool active(const Bracket* b) const { return b->image || b->seq >= links_below_; }

    void close_bracket() {
        ++pos_;
        std::size_t after = pos_;
        Bracket* opener = brackets_;
        if (!opener) {
            add_text(s_.substr(after - 1, 1));
            return;
        }
        // A link has already closed inside this opener. Both brackets stay text, and the opener is
        // popped so that the next `]` meets the one outside it.
        if (!active(opener)) {
            remove_bracket();
            add_text(s_.substr(after - 1, 1));
            return;
        }
        // no note markers inside an image description: its text becomes the alt attribute
        if (!opener->image && images_open_ == 0 && ctx_.extra && footnote_reference(opener, after))
            return;

        std::string dest, title;
        bool matched = false;
        // The inline form has precedence; references are tried only if no valid `(...)` follows.
        if (pos_ < s_.size() && s_[pos_] == '(') {
            std::size_t e = inline_link(pos_, dest, title);
            if (e != std::string_view::npos) {
                pos_ = e;
                matched = true;
            }
        }
        if (!matched) {
            std::string_view label;
            bool have_label = false;
            std::string_view raw;
            // The full form `[text][label]`. If its label is not defined, the text is not tried as
            // a label instead: in `[a][b]` the first pair stays text and `[b]` gets its own turn.
            std::size_t e = scan_label_raw(s_, pos_, &raw);
            if (e != std::string_view::npos) {
                label = raw;
                have_label = true;
            } else if (pos_ + 1 < s_.size() && s_[pos_] == '[' && s_[pos_ + 1] == ']') {
                e = pos_ + 2;  // collapsed reference: the first label is the reference
            }
            // The collapsed and shortcut forms use the bracket's own text as the label. The bound
            // is in bytes, at up to four per UTF-8 character, and keeps overlong text from being
            // normalised.
            if (!have_label && !opener->bracket_after &&
                after - 1 - opener->index <= kMaxLabel * 4) {
                label = s_.substr(opener->index, after - 1 - opener->index);
                have_label = true;
            }
            if (have_label && !label.empty()) {
                auto it = refs_.find(normalize_label(label));
                if (it != refs_.end()) {
                    dest = it->second.dest;
                    title = it->second.title;
                    matched = true;
                    // For the shortcut form e is npos and pos_ already stands just after the `]`.
                    if (e != std::string_view::npos) pos_ = e;
                }
            }
        }
        if (!matched) {
            remove_bracket();
            pos_ = after;
            add_text(s_.substr(after - 1, 1));
            return;
        }
        Node* link = ctx_.doc.make(opener->image ? NodeType::Image : NodeType::Link);
        doc().more(link).dest = texts().store(dest);
        doc().more(link).title = texts().store(title);
        // Everything after the opener's node was parsed between the brackets, so all of it moves
        // into the link.
        for (Node* t = opener->node->next; t;) {
            Node* nx = t->next;
            link->append_child(t);
            t = nx;
        }
        // The link is appended without make(), so the open Text node, which may now be inside the
        // link, has to be given up here.
        open_text_ = nullptr;
        leaf_->append_child(link);
        // Resolves what was opened inside the brackets before anything outside can pair with it,
        // so emphasis cannot cross the edge of a link. It works on sibling links, so it does not
        // matter that the nodes have just moved.
        process_emphasis(opener->prev_delim);
        remove_bracket();
        opener->node->unlink();
        doc().recycle(opener->node);
        // Turns off every link opener up to this one. In `[a [b](c) d](e)` the inner bracket has
        // number 2, so the limit becomes 3: the outer opener, number 1, is now inactive, while the
        // next bracket gets 3 and is active.
        if (!opener->image) links_below_ = std::max(links_below_, opener->seq + 1);
    }

    // `[^label]` naming a defined footnote. The bracket's text must be the label alone.
    bool footnote_reference(Bracket* opener, std::size_t after) {
        // Length of the bracket's text including the caret, so at least 2 is needed for a label of
        // one character.
        std::size_t inner = after - 1 - opener->index;
        if (inner < 2 || s_[opener->index] != '^' || inner > kMaxLabel) return false;
        std::string_view label = s_.substr(opener->index + 1, inner - 1);
        if (label.find_first_of("[]") != std::string_view::npos) return false;
        auto it = ctx_.footnotes.find(normalize_label(label));
        // Without a definition the function returns before it changes anything, and close_bracket
        // carries on with the link forms.
        if (it == ctx_.footnotes.end() || !it->second) return false;
        Node* def = it->second;
        NodeMore& note = doc().more(def);
        // A note gets its number at its first reference, so numbers follow the order of references
        // in the text, not that of the definitions. Later references reuse it.
        if (note.number == 0) {
            ctx_.footnote_order.push_back(def);
            note.number = static_cast<int>(ctx_.footnote_order.size());
        }
        Node* ref = ctx_.doc.make(NodeType::FootnoteReference);
        NodeMore& r = doc().more(ref);
        r.info = note.info.empty() ? label : note.info;
        r.number = note.number;
        // Counts the references to the same note from 1, which tells them apart.
        r.ref_index = ++note.ref_index;
        // the label's own text and any delimiters in it are dropped
        while (delims_ && delims_ != opener->prev_delim) remove_delim(delims_);
        for (Node* t = opener->node->next; t;) {
            Node* nx = t->next;
            t->unlink();
            t = nx;
        }
        opener->node->unlink();
        remove_bracket();
        open_text_ = nullptr;
        leaf_->append_child(ref);
        // As after a link, earlier link openers are turned off, so a note reference never ends up
        // inside a link.
        links_below_ = std::max(links_below_, opener->seq + 1);
        return true;
    }

    // ---- autolinks and raw HTML

    std::size_t scan_autolink(std::string_view& dest, bool& email) const {
        std::size_t i = pos_ + 1;
        // URI: scheme of 2-32 characters, ':', then no space, control character, '<' or '>'
        std::size_t j = i;
        if (j < s_.size() && is_ascii_alpha(s_[j])) {
            ++j;
            // Reads up to 33 characters, one more than allowed, so that a scheme that is too long
            // can be told from one of exactly 32.
            while (j < s_.size() && j - i < 33 &&
                   (is_ascii_alnum(s_[j]) || s_[j] == '+' || s_[j] == '.' || s_[j] == '-'))
                ++j;
            // The minimum of two means that `<c:x>` is not taken as a URI.
            if (j - i >= 2 && j - i <= 32 && j < s_.size() && s_[j] == ':') {
                std::size_t k = j + 1;
                while (k < s_.size()) {
                    auto c = static_cast<unsigned char>(s_[k]);
                    if (c == '>') {
                        dest = s_.substr(i, k - i);
                        email = false;
                        return k + 1;
                    }
                    // Ends only the URI attempt; the e-mail form is still tried from the start.
                    if (c <= 0x20 || c == '<' || c == 0x7F) break;
                    ++k;
                }
            }
        }
        // e-mail address
        j = i;
        while (j < s_.size() && (is_ascii_alnum(s_[j]) || in_set(".!#$%&'*+/=?^_`{|}~-", s_[j])))
            ++j;
        // No local part, or no `@` after it: not an address.
        if (j == i || j >= s_.size() || s_[j] != '@') return 0;
        std::size_t k = j + 1;
        while (true) {
            std::size_t label = k;
            while (k < s_.size() && k - label < 63 && (is_ascii_alnum(s_[k]) || s_[k] == '-')) ++k;
            // A domain label must begin and end with a letter or digit. One longer than 63 stops
            // the loop early, and the next byte is then neither a dot nor `>`, so the address
            // fails.
            if (k == label || !is_ascii_alnum(s_[label]) || !is_ascii_alnum(s_[k - 1])) return 0;
            if (k < s_.size() && s_[k] == '.') {
                ++k;
                continue;
            }
            break;
        }
        if (k >= s_.size() || s_[k] != '>') return 0;
        dest = s_.substr(i, k - i);
        email = true;
        return k + 1;
    }

    // Returns the end of a tag, processing instruction, comment, CDATA section or declaration that
    // starts at pos_, or 0. The forms with a fixed terminator use the memos, so repeated
    // unterminated openers stay cheap.
    std::size_t scan_html() {
        std::size_t i = pos_;
        if (i + 1 >= s_.size()) return 0;
        char c = s_[i + 1];
        if (is_ascii_alpha(c)) return scan_open_tag(s_, i);
        if (c == '/') return scan_close_tag(s_, i);
        if (c == '?') {
            std::size_t e = pi_end_.find(s_, "?>", i + 2);
            return e == std::string_view::npos ? 0 : e + 2;
        }
        if (c != '!') return 0;
        std::string_view rest = s_.substr(i + 2);
        if (rest.starts_with("--")) {
            // `<!-->` and `<!--->` are complete comments of 5 and 6 bytes. The general search
            // starts after the first four and would miss their ends.
            if (rest.starts_with("-->")) return i + 5;
            if (rest.starts_with("--->")) return i + 6;
            std::size_t e = comment_end_.find(s_, "-->", i + 4);
            return e == std::string_view::npos ? 0 : e + 3;
        }
        if (rest.starts_with("[CDATA[")) {
            std::size_t e = cdata_end_.find(s_, "]]>", i + 9);
            return e == std::string_view::npos ? 0 : e + 3;
        }
        if (!rest.empty() && is_ascii_alpha(rest[0])) {
            std::size_t e = decl_end_.find(s_, ">", i + 3);
            return e == std::string_view::npos ? 0 : e + 1;
        }
        return 0;
    }

    void angle() {
        std::string_view dest;
        bool email = false;
        if (std::size_t e = scan_autolink(dest, email)) {
            Node* link = make(NodeType::Autolink);
            // Only the destination gets the scheme; the visible text below is the address as
            // written.
            doc().more(link).dest = email ? texts().append(texts().store("mailto:"), dest) : dest;
            link->append_child(ctx_.doc.make_text(dest));
            pos_ = e;
            return;
        }
        if (std::size_t e = scan_html()) {
            Node* html = make(NodeType::HtmlInline);
            // Raw HTML is kept exactly as it stands in the source, with nothing inside parsed.
            html->literal = s_.substr(pos_, e - pos_);
            pos_ = e;
            return;
        }
        add_text(s_.substr(pos_, 1));
        ++pos_;
    }

    // ---- inline attribute lists

    // `{...}` right after a link, image, code span or a closing emphasis run.
    void brace() {
        Node* last = leaf_->last_child;
        // The element must be the leaf's last child, so even one space before the brace prevents
        // it. After a list has been applied the element is still last, so a second list directly
        // behind it applies too.
        bool element = last && (last->type == NodeType::Link || last->type == NodeType::Image ||
                                last->type == NodeType::Code || last->type == NodeType::Autolink);
        // Emphasis does not exist as a node yet at this point; only its possible closing run does.
        // It must be the last node as well as the top of the stack.
        bool closer = last && delims_ && delims_->node == last && delims_->can_close &&
                      (delims_->ch == '*' || delims_->ch == '_' || delims_->ch == '~') &&
                      !delims_->attr_text;
        // The end is looked for only when there is something to attach to, so other braces cost
        // nothing more than a byte of text.
        std::size_t end = element || closer ? attr_end(pos_) : std::string_view::npos;
        if (end != std::string_view::npos) {
            Attrs attrs;
            std::size_t n = parse_attr_list(s_.substr(pos_, end + 1 - pos_), attrs);
            if (n) {
                if (element) {
                    apply_attrs(last, std::move(attrs));
                } else {
                    // Whether the run closes anything is not known yet. The source stays in the
                    // tree as text, to be removed only if process_emphasis applies the attributes.
                    delims_->attr_text = add_separate_text(s_.substr(pos_, n));
                    delims_->attrs = std::make_unique<Attrs>(std::move(attrs));
                }
                open_text_ = nullptr;
                pos_ += n;
                return;
            }
        }
        add_text(s_.substr(pos_, 1));
        ++pos_;
    }

    // Attributes the element writes itself (a link's href and title, an image's src, alt and
    // title) replace the element's own values, so that no attribute is written twice.
    void apply_attrs(Node* n, Attrs&& attrs) {
        bool link = n->type == NodeType::Link || n->type == NodeType::Autolink;
        bool image = n->type == NodeType::Image;
        auto& pairs = attrs.pairs;
        for (auto it = pairs.begin(); it != pairs.end();) {
            // The lower-case copy is for comparison only; attributes that are passed on keep their
            // spelling.
            std::string key = it->first;
            for (char& ch : key) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
            bool own = true;
            if ((link && key == "href") || (image && key == "src")) {
                doc().more(n).dest = texts().store(it->second);
            } else if ((link || image) && key == "title" && n->type != NodeType::Autolink) {
                doc().more(n).title = texts().store(it->second);
            } else if (image && key == "alt") {
                while (n->first_child) n->first_child->unlink();
                // The children of an image are its description, so a given alt text takes their
                // place.
                n->append_child(ctx_.doc.make_text(texts().store(it->second)));
            } else {
                own = false;
            }
            // erase returns the following element, so neither branch skips a pair.
            it = own ? pairs.erase(it) : it + 1;
        }
        // If the element's own values took up everything, no attribute record is created.
        if (attrs.empty()) return;
        Attrs& out = doc().attributes(n);
        // With several lists on one element the later id wins, classes add up, and a repeated name
        // takes the newer value.
        if (!attrs.id.empty()) out.id = std::move(attrs.id);
        for (auto& c : attrs.classes) out.classes.push_back(std::move(c));
        for (auto& kv : pairs) {
            auto same = std::find_if(out.pairs.begin(), out.pairs.end(),
                                     [&](const auto& o) { return o.first == kv.first; });
            if (same != out.pairs.end())
                same->second = std::move(kv.second);
            else
                out.pairs.push_back(std::move(kv));
        }
    }

    // Position of the first '}' or line end after i (npos when neither, or a line end first).
    std::size_t attr_end(std::size_t i) {
        // The remembered hit is valid for any i between the start of that search and the hit, and
        // a miss is valid for all later positions. Otherwise the search is made anew.
        if (attr_end_from_ == std::string_view::npos || i < attr_end_from_ ||
            (attr_end_at_ != std::string_view::npos && attr_end_at_ < i)) {
            attr_end_from_ = i;
            attr_end_at_ = s_.find_first_of("}\n", i);
        }
        // A line end found before any `}` counts as failure, which keeps inline lists on one line.
        if (attr_end_at_ == std::string_view::npos || s_[attr_end_at_] != '}')
            return std::string_view::npos;
        return attr_end_at_;
    }
};

// ---- post-passes ----------------------------------------------------------------------

void merge_texts(Node* root, TextStore& texts) {
    // Unmatched delimiters and brackets leave text in pieces. An abbreviation such as "A_B"
    // arrives as three nodes and could not be found until they are joined.
    Walker w(root);
    Node* n;
    bool entering;
    while (w.next(n, entering)) {
        if (!entering || n->type != NodeType::Text) continue;
        // The first node of a row absorbs its followers, so the walker's current node stays in the
        // tree.
        while (n->next && n->next->type == NodeType::Text) {
            n->literal = texts.extend(n->literal, n->next->literal);
            n->next->unlink();
        }
    }
}

const AbbrIndex& abbr_index(InlineContext& ctx) {
    // Builds the index on first use and again when the number of abbreviations has changed;
    // otherwise all leaves share it.
    if (!ctx.abbr_index || ctx.abbr_index->source_size != ctx.abbreviations.size()) {
        auto idx = std::make_shared<AbbrIndex>();
        idx->source_size = ctx.abbreviations.size();
        for (const auto& [word, title] : ctx.abbreviations) {
            // AbbrIndex::add reads the first byte, so an empty word must not reach it.
            if (word.empty()) continue;
            bool first = text::is_word(text::decode(word, 0));
            bool last = text::is_word(text::decode_before(word, word.size()));
            idx->add({ctx.doc.texts.store(word), ctx.doc.texts.store(title), first, last});
        }
        ctx.abbr_index = std::move(idx);
    }
    return *ctx.abbr_index;
}

// The longest abbreviation that stands as a whole word at s[i], or null.
const AbbrIndex::Entry* match_abbreviation(const AbbrIndex& idx, std::string_view s,
                                           std::size_t i) {
    // The start of the text counts as a non-word neighbour, and so does its end below.
    bool prev_word = i > 0 && text::is_word(text::decode_before(s, i));
    const AbbrIndex::Entry* hit = nullptr;
    int node = 0;
    for (std::size_t j = i; j < s.size();) {
        node = idx.child(node, static_cast<unsigned char>(s[j]));
        if (node < 0) break;
        ++j;
        int e = idx.trie[static_cast<std::size_t>(node)].entry;
        // A prefix of some abbreviation but not a whole one, so the walk goes on.
        if (e < 0) continue;
        const AbbrIndex::Entry& entry = idx.entries[static_cast<std::size_t>(e)];
        bool next_word = j < s.size() && text::is_word(text::decode(s, j));
        // Asks for a word boundary at both ends: of the two characters that meet there, exactly
        // one is a word character. "HTML" matches before a comma but not in "HTML5". The loop
        // continues after a hit, so a longer abbreviation replaces a shorter one.
        if (prev_word != entry.first_word && next_word != entry.last_word) hit = &entry;
    }
    return hit;
}

// Splits every Text node at whole-word occurrences of a defined abbreviation.
void mark_abbreviations(Node* root, InlineContext& ctx) {
    const AbbrIndex& idx = abbr_index(ctx);
    // Nodes are collected before any is split, so the walker never meets the nodes inserted below.
    std::vector<Node*> texts;
    Walker w(root);
    Node* n;
    bool entering;
    while (w.next(n, entering)) {
        if (!entering) continue;
        if (n->type == NodeType::Autolink) {
            w.skip_children(n);  // an autolink shows its address as written
        } else if (n->type == NodeType::Text && n->parent && n->parent->type != NodeType::Abbr) {
            texts.push_back(n);
        }
    }
    for (Node* t : texts) {
        // A view of the complete original text. It stays whole when t->literal is shortened, so
        // all offsets below refer to it.
        std::string_view s = t->literal;
        // End of the last abbreviation placed; text from here on has not been put into a node yet.
        std::size_t done = 0;
        // The node after which the next piece goes, which keeps the pieces in text order.
        Node* cursor = t;
        bool any = false;
        std::size_t i = 0;
        while (i < s.size()) {
            auto c = static_cast<unsigned char>(s[i]);
            // Both tests are cheap filters: some abbreviation begins with this byte, and the byte
            // is not in the middle of a UTF-8 character.
            const AbbrIndex::Entry* hit =
                idx.starts[c] && (c & 0xC0) != 0x80 ? match_abbreviation(idx, s, i) : nullptr;
            if (!hit) {
                ++i;
                continue;
            }
            if (!any) {
                // The existing node keeps what precedes the first hit, possibly nothing. In "Use
                // CSS now" it becomes "Use ", the abbreviation follows, and " now" is added as the
                // tail.
                t->literal = s.substr(0, i);
                any = true;
            } else {
                Node* before = ctx.doc.make_text(s.substr(done, i - done));
                cursor->insert_after(before);
                cursor = before;
            }
            Node* abbr = ctx.doc.make(NodeType::Abbr);
            ctx.doc.more(abbr).title = hit->title;
            abbr->append_child(ctx.doc.make_text(hit->word));
            cursor->insert_after(abbr);
            cursor = abbr;
            i += hit->word.size();
            done = i;
        }
        if (any && done < s.size()) {
            cursor->insert_after(ctx.doc.make_text(s.substr(done)));
        }
    }
}

}  // namespace

void parse_inlines(Node* leaf, std::string_view content, const RefMap& refs, InlineContext& ctx) {
    // Created for the first leaf and then kept in the context, so later leaves reuse the grown
    // pools.
    if (!ctx.scratch) ctx.scratch = std::make_shared<InlineScratch>();
    InlineParser(leaf, content, refs, ctx, *ctx.scratch).run();
    if (ctx.extra && !ctx.abbreviations.empty()) {
        // Abbreviations come after parsing because only then are the text pieces final. Merging
        // has to come first, since matching does not look beyond one node.
        merge_texts(leaf, ctx.doc.texts);
        mark_abbreviations(leaf, ctx);
    }
}

namespace {

// Runs a raw scanner from the start of s; *out gets the inside, unescaped when asked.
std::size_t scan_at_start(std::string_view s, std::string* out, bool unescape,
                          std::size_t (*scan)(std::string_view, std::size_t, std::string_view*)) {
    std::string_view raw;
    std::size_t e = scan(s, 0, &raw);
    // The raw scanners report failure as npos, the public functions as 0. Zero is free for that,
    // because each successful scan takes at least one byte. *out is left alone on failure.
    if (e == std::string_view::npos) return 0;
    if (out) *out = unescape ? unescape_string(raw) : std::string(raw);
    return e;
}

}  // namespace

std::size_t scan_link_label(std::string_view s, std::string* out) {
    // The label is returned as written, with its backslashes. Labels in the text are also looked
    // up without unescaping, so both sides compare alike.
    return scan_at_start(s, out, false, scan_label_raw);
}

std::size_t scan_link_destination(std::string_view s, std::string* out) {
    return scan_at_start(s, out, true, scan_destination_raw);
}

std::size_t scan_link_title(std::string_view s, std::string* out) {
    return scan_at_start(s, out, true, scan_title_raw);
}

// Makes the key under which labels are compared: case is folded and each run of white space
// becomes one space. Definitions must be stored under the same form for the lookups above to find
// them.
std::string normalize_label(std::string_view label) {
    std::string out;
    out.reserve(label.size());
    // A space is written only when another character follows, which drops trailing white space,
    // and only if there is output already, which drops leading white space. "  Foo  Bar " becomes
    // "foo bar".
    bool pending_space = false;
    std::size_t i = 0;
    while (i < label.size()) {
        std::size_t len = 1;
        std::uint32_t cp = text::decode(label, i, &len);
        i += len;
        if (text::is_space(cp)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        text::append_case_fold(out, cp);
    }
    return out;
}

std::string unescape_string(std::string_view s) {
    // Without a backslash or an ampersand there is nothing to replace, so the text is copied
    // whole.
    if (s.find_first_of("\\&") == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == '\\' && i + 1 < s.size() &&
            text::is_ascii_punct(static_cast<unsigned char>(s[i + 1]))) {
            // The escaped byte is copied and skipped together with its backslash, so it is not
            // looked at again: `\&amp;` gives the literal text `&amp;` and not a single ampersand.
            out += s[i + 1];
            i += 2;
        } else if (c == '&') {
            // On success the decoded characters have been appended to out, so only the position
            // has to move. A result of 0 leaves the ampersand as ordinary text.
            std::size_t n = text::decode_entity(s, i, out);
            if (n) {
                i += n;
            } else {
                out += '&';
                ++i;
            }
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

}  // namespace lumarel::md
