// Block parser: the first phase of the conversion. Lines are fed one at a time; each line first
// walks the chain of open blocks (matching their continuation prefixes), then may open new
// blocks, then adds its remaining text to the deepest block. Once every line is in, the leaves
// with inline content are handed to the inline parser. Every step looks at each character a
// bounded number of times, so the whole parse is linear in the input.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "render_md/markdown/attr_list.h"
#include "render_md/markdown/blocks_scan.h"
#include "render_md/markdown/inline.h"
#include "render_md/markdown/markdown.h"

namespace lumarel::md {

namespace {

constexpr int TAB_STOP = 4;
// Four columns make an indented code block; the bodies of footnotes, admonitions and definitions
// use the same width for their prefix.
constexpr int CODE_INDENT = 4;
// Markdown elements carry no prefix on their lines, so every line walks all open ones: their
// nesting is capped to keep the parse linear; deeper ones stay raw HTML.
constexpr int MAX_HTML_ELEMENT_DEPTH = 32;
// Rows shorter than the head row are padded with empty cells, up to this many
// (plus the input's size) in a document: beyond it rows keep their own cells, so output stays
// linear.
constexpr std::size_t MAX_TABLE_PADDING = 65536;

bool is_space_or_tab(char c) {
    return c == ' ' || c == '\t';
}
// peek gives '\0' past the end of the line, so running off the line reads as its end.
bool is_line_end(char c) {
    return c == '\n' || c == '\0';
}

// Tells add_child which open blocks must close before a new one fits. Items, terms, definitions
// and table rows are refused by the general containers. Table and TableRow fall to the default
// because their children are attached directly with append_child and not through add_child.
bool can_contain(NodeType parent, NodeType child) {
    switch (parent) {
        case NodeType::Document:
        case NodeType::BlockQuote:
        case NodeType::Item:
        case NodeType::FootnoteDefinition:
        case NodeType::Admonition:
        case NodeType::DefinitionDescription:
        case NodeType::HtmlElement:
            return child != NodeType::Item && child != NodeType::DefinitionTerm &&
                   child != NodeType::DefinitionDescription && child != NodeType::TableRow;
        case NodeType::List:
            return child == NodeType::Item;
        case NodeType::DefinitionList:
            return child == NodeType::DefinitionTerm || child == NodeType::DefinitionDescription;
        default:
            return false;
    }
}

// Blocks that take the rest of a line as their own text. open_new_blocks stops once it has opened
// one, and add_text puts text for other containers into a new paragraph. Table and HtmlBlock are
// not listed, as add_text has cases of its own for them.
bool accepts_lines(const Node* n) {
    return n->type == NodeType::Paragraph || n->type == NodeType::Heading ||
           n->type == NodeType::CodeBlock || (n->type == NodeType::HtmlElement && n->span);
}

class BlockParser {
  public:
    // doc_, texts_ and opts_ are references, so the document and the options must outlive the
    // parser.
    BlockParser(Document& doc, const ParseOptions& opts) : doc_(doc), opts_(opts), ctx_(doc) {
        ctx_.smart = opts.smart;
        ctx_.extra = opts.extra;
        ctx_.math = opts.math;
        root_ = doc_.root();
        root_->open = true;
        root_->start_line = 1;
        tip_ = root_;
    }

    // Cuts the text into lines and runs each through process_line. Later steps count on line_
    // ending in '\n' (headings and thematic breaks work with size() - 1), so a last line without
    // one is copied and completed: "a\nb" gives a view of "a\n" and then the copy "b\n". Empty
    // text runs no line at all.
    void feed(std::string_view text) {
        input_size_ += text.size();
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t nl = text.find('\n', pos);
            std::size_t end = nl == std::string_view::npos ? text.size() : nl;
            if (nl != std::string_view::npos) {
                line_ = text.substr(pos, end + 1 - pos);  // with its '\n'
            } else {
                last_line_.assign(text.substr(pos, end - pos));
                last_line_ += '\n';
                line_ = last_line_;
            }
            process_line();
            pos = end + 1;
        }
    }

    // Closes the blocks still open, deepest first, and then runs the steps that need the whole
    // document. A list learns whether it is tight only when it closes, so the attributes are
    // lifted after that. Inline parsing comes later still, so that a link can use a definition
    // that stands further down.
    void finish() {
        while (tip_ != root_) tip_ = finalize(tip_);
        finalize(root_);
        lift_tight_paragraph_attrs();
        process_inlines();
        if (opts_.extra && opts_.heading_ids) {
            // headings in document order (leaves are finished in order) and the ids that block
            // attribute lists gave
            std::vector<Node*> headings;
            for (Node* leaf : inline_leaves_)
                if (leaf->type == NodeType::Heading && leaf->parent) headings.push_back(leaf);
            assign_heading_ids(doc_, headings, std::move(attr_ids_));
            doc_.headings = std::move(headings);
        }
        doc_.footnotes = ctx_.footnote_order;
    }

    // Lets a nested parser (one-line Markdown in HTML) share the definitions.
    InlineContext& context() { return ctx_; }
    RefMap& refs() { return refs_; }

  private:
    Document& doc_;
    TextStore& texts_ = doc_.texts;
    const ParseOptions& opts_;
    InlineContext ctx_;
    // Link definitions by normalised label. parse_reference inserts with emplace, so the first
    // definition of a label wins.
    RefMap refs_;
    Node* root_;
    Node* tip_;  // the deepest open block

    // The current line, ending with '\n': a view into the text being fed, or into line_buf_ for
    // a last line without one and a heading line cut short.
    std::string_view line_;
    std::string line_buf_;
    std::string last_line_;  // the document's last line, given a '\n'
    // Markdown in HTML: a line holding tags of elements is taken in pieces (after an opening
    // tag, up to a closing tag, after it), each run as a line of its own with the same number.
    std::string_view physical_;                        // the whole line
    std::size_t piece_base_ = 0;                       // where line_ starts in it
    std::size_t pending_at_ = std::string_view::npos;  // the next piece, if any
    Node* closing_ = nullptr;                  // the element whose closing tag ends this piece
    std::string piece_buf_;                    // a piece cut short before a closing tag
    std::optional<scan::BacktickRuns> ticks_;  // of physical_, made on first need
    bool ticks_looked_ = false;
    // element_chain fills both vectors together: names_[i] is the tag name of chain_[i], innermost
    // first. As members they keep their storage from line to line.
    std::vector<Node*> chain_;
    std::vector<std::string_view> names_;
    int line_number_ = 0;
    // offset_ counts bytes and column_ counts columns, with tabs widened to the next multiple of
    // TAB_STOP. Both mark the same place in line_, up to which prefixes have been consumed.
    std::size_t offset_ = 0;
    int column_ = 0;
    // Up to date for the current offset_ only after find_first_nonspace; indent_ is then the
    // distance in columns from column_ to this place.
    std::size_t first_nonspace_ = 0;
    int first_nonspace_column_ = 0;
    int indent_ = 0;
    // Whether only white space is left of the piece once the prefixes before offset_ are gone.
    bool blank_ = false;
    // Set when a prefix ended inside a tab: column_ has moved into the tab while offset_ still
    // points at it.
    bool partially_consumed_tab_ = false;
    bool prev_line_blank_ = false;
    bool has_admonition_ = false;
    // Blocks whose text goes to the inline parser, in the order in which they were finished or
    // made. A node can be unlinked after it was added, so the passes over this list check the
    // parent first.
    std::vector<Node*> inline_leaves_;

    char peek(std::size_t i) const { return i < line_.size() ? line_[i] : '\0'; }

    // Finds the next byte that is no space or tab and the columns before it. A position found
    // earlier is kept while offset_ has not reached it, and only indent_ and blank_ are worked out
    // again. After ">" and one column of the tab behind it, column_ is 2 and the tab still reaches
    // column 4, so indent_ is 2.
    void find_first_nonspace() {
        int chars_to_tab = TAB_STOP - (column_ % TAB_STOP);
        if (first_nonspace_ <= offset_) {
            first_nonspace_ = offset_;
            first_nonspace_column_ = column_;
            while (true) {
                char c = peek(first_nonspace_);
                if (c == ' ') {
                    ++first_nonspace_;
                    ++first_nonspace_column_;
                    if (--chars_to_tab == 0) chars_to_tab = TAB_STOP;
                } else if (c == '\t') {
                    ++first_nonspace_;
                    first_nonspace_column_ += chars_to_tab;
                    chars_to_tab = TAB_STOP;
                } else {
                    break;
                }
            }
        }
        indent_ = first_nonspace_column_ - column_;
        blank_ = is_line_end(peek(first_nonspace_));
    }

    // Consumes count bytes, or count columns when columns is true, and stops at the end of the
    // line. The two differ only for tabs: at column 1 a tab is three columns wide, so advancing by
    // one column moves column_ to 2, leaves offset_ on the tab and sets partially_consumed_tab_.
    // Advancing by one byte takes the whole tab to column 4.
    void advance_offset(std::size_t count, bool columns) {
        while (count > 0 && offset_ < line_.size()) {
            char c = line_[offset_];
            if (c == '\t') {
                int chars_to_tab = TAB_STOP - (column_ % TAB_STOP);
                if (columns) {
                    partially_consumed_tab_ = static_cast<std::size_t>(chars_to_tab) > count;
                    int adv = static_cast<int>(std::min<std::size_t>(count, chars_to_tab));
                    column_ += adv;
                    offset_ += partially_consumed_tab_ ? 0 : 1;
                    count -= adv;
                } else {
                    partially_consumed_tab_ = false;
                    column_ += chars_to_tab;
                    offset_ += 1;
                    count -= 1;
                }
            } else {
                partially_consumed_tab_ = false;
                offset_ += 1;
                column_ += 1;
                count -= 1;
            }
        }
    }

    void advance_to_first_nonspace() { advance_offset(first_nonspace_ - offset_, false); }

    // Appends the rest of the line (from offset) to the block's text.
    void add_line(Node* n) {
        // The unused columns of a half-consumed tab become spaces. In ">\t\tfoo" the quote takes
        // one column of the first tab and the code indent takes the next four, ending at column 6
        // inside the second tab; 4 - 6 % 4 = 2 spaces then go before "foo".
        if (partially_consumed_tab_) {
            offset_ += 1;
            int chars_to_tab = TAB_STOP - (column_ % TAB_STOP);
            n->literal = texts_.append(n->literal, std::string_view("    ", chars_to_tab));
        }
        if (offset_ < line_.size()) n->literal = texts_.append(n->literal, line_.substr(offset_));
    }

    Node* add_child(Node* parent, NodeType type) {
        while (!can_contain(parent->type, type)) parent = finalize(parent);
        Node* child = doc_.make(type);
        child->open = true;
        child->start_line = line_number_;
        child->end_line = line_number_;
        parent->append_child(child);
        // its containers reach this line too, even when nothing follows on it (an empty item);
        // one made on this line already does, and so do those around it
        for (Node* t = parent; t && t->end_line < line_number_; t = t->parent)
            t->end_line = line_number_;
        return child;
    }

    // ---- continuation prefixes ------------------------------------------------------------

    bool parse_block_quote_prefix() {
        // The marker is taken by columns, its indentation included. One column of white space
        // after it belongs to the marker, and further spaces count as indentation of the content.
        if (indent_ <= 3 && peek(first_nonspace_) == '>') {
            advance_offset(static_cast<std::size_t>(indent_) + 1, true);
            if (is_space_or_tab(peek(offset_))) advance_offset(1, true);
            return true;
        }
        return false;
    }

    bool parse_item_prefix(Node* item) {
        // The first line of the item fixes its content column: "- a" has marker offset 0 and
        // padding 2, so later lines need two columns. A blank line continues an item that already
        // has content, while an item that began empty ends there.
        const NodeMore& m = item->data();
        if (indent_ >= m.marker_offset + m.padding) {
            advance_offset(static_cast<std::size_t>(m.marker_offset + m.padding), true);
            return true;
        }
        if (blank_ && item->first_child) {
            advance_to_first_nonspace();
            return true;
        }
        return false;
    }

    // Body indented by four columns (footnotes, admonitions, definitions); blank lines stay in.
    bool parse_indented_body_prefix(Node* n) {
        if (indent_ >= CODE_INDENT) {
            advance_offset(CODE_INDENT, true);
            return true;
        }
        // Footnotes and admonitions go on over blank lines even while empty; a definition with
        // nothing in it yet ends at one.
        if (blank_ && (n->first_child || n->type != NodeType::DefinitionDescription)) {
            advance_to_first_nonspace();
            return true;
        }
        return false;
    }

    // Returns 0: not matched, 1: matched, 2: the line was consumed (closing fence).
    int parse_code_block_prefix(Node* code) {
        if (!code->fenced) {
            if (indent_ >= CODE_INDENT) {
                advance_offset(CODE_INDENT, true);
                return 1;
            }
            // Blank lines with too little indentation stay in the block for now; finalize drops
            // those at its end.
            if (blank_) {
                advance_to_first_nonspace();
                return 1;
            }
            return 0;
        }
        std::size_t matched = 0;
        if (indent_ <= 3 && peek(first_nonspace_) == code->fence_char)
            matched = scan::close_code_fence(line_, first_nonspace_);
        // The closing run must use the character of the opening fence and be at least as long. For
        // other lines matched stays 0, which is below the length of any fence that was opened.
        if (matched >= static_cast<std::size_t>(code->data().fence_length)) {
            extend_end_lines(code);
            tip_ = finalize(code);
            return 2;
        }
        // Content loses at most the indentation of its opening fence: with a fence indented by two
        // spaces, a line indented by three keeps one.
        int i = code->data().fence_offset;
        while (i > 0 && is_space_or_tab(peek(offset_))) {
            advance_offset(1, true);
            --i;
        }
        return 1;
    }

    // Walks the open blocks; returns the last one whose prefix matched, or null when the line is
    // fully consumed.
    Node* check_open_blocks(bool& all_matched) {
        all_matched = false;
        Node* container = root_;
        // Goes down through the open last children, consuming one prefix per block. A mismatch
        // returns the parent with all_matched false and leaves the deeper blocks open, because the
        // line may still be a lazy continuation of a paragraph in them.
        while (container->last_child && container->last_child->open) {
            container = container->last_child;
            find_first_nonspace();
            switch (container->type) {
                case NodeType::BlockQuote:
                    if (!parse_block_quote_prefix()) return container->parent;
                    break;
                case NodeType::Item:
                    if (!parse_item_prefix(container)) return container->parent;
                    break;
                case NodeType::CodeBlock: {
                    int r = parse_code_block_prefix(container);
                    if (r == 2) return nullptr;
                    if (r == 0) return container->parent;
                    break;
                }
                // A heading takes no further line, so whatever follows belongs to its parent.
                case NodeType::Heading:
                    return container->parent;
                // Kinds 6 and 7 end at a blank line. The others are left open here and end from
                // add_text or, for kind 8, at a closing tag as well.
                case NodeType::HtmlBlock:
                    if ((container->html_type == 6 || container->html_type == 7) && blank_)
                        return container->parent;
                    break;
                case NodeType::Paragraph:
                case NodeType::Table:
                    if (blank_) return container->parent;
                    break;
                case NodeType::FootnoteDefinition:
                case NodeType::Admonition:
                case NodeType::DefinitionDescription:
                    if (!parse_indented_body_prefix(container)) return container->parent;
                    break;
                case NodeType::DefinitionList: {
                    // Continues with another definition, or while its last definition continues.
                    if (!blank_ && indent_ <= 3 && scan::definition_marker(line_, first_nonspace_))
                        break;
                    Node* last = container->last_child;
                    // The definition's own prefix is tested in the next round of the loop. This
                    // condition mirrors that test, so the list stays open here exactly when its
                    // definition does.
                    if (last && last->open && last->type == NodeType::DefinitionDescription &&
                        (indent_ >= CODE_INDENT || (blank_ && last->first_child)))
                        break;
                    return container->parent;
                }
                case NodeType::HtmlElement:  // ends at its closing tag, wherever it stands
                    break;
                default:
                    break;
            }
        }
        all_matched = true;
        return container;
    }

    // ---- new blocks ---------------------------------------------------------------------

    // The previous block of `container` right before this line, if this line directly follows it.
    Node* adjacent_last_child(Node* container) const {
        if (prev_line_blank_) return nullptr;
        Node* last = container->last_child;
        return last && last->end_line == line_number_ - 1 ? last : nullptr;
    }

    bool try_attribute_line(Node*& container) {
        if (!opts_.extra || indent_ > 3 || peek(first_nonspace_) != '{') return false;
        std::string_view rest(line_);
        rest.remove_prefix(first_nonspace_);
        Attrs got;
        // A trial parse into got comes first, so a line with other text after the list, or with no
        // block to attach to, changes nothing. The attributes are merged by the second parse, once
        // the target is known.
        std::size_t n = parse_attr_list(rest, got);
        if (n == 0) return false;
        for (std::size_t i = n; i < rest.size(); ++i)
            if (!is_space_or_tab(rest[i]) && rest[i] != '\n') return false;
        Node* target = nullptr;
        // The open paragraph or table has first claim. Otherwise the list goes to the container's
        // last block, provided that it ended on the line just before.
        if (tip_->type == NodeType::Paragraph || tip_->type == NodeType::Table) {
            target = tip_;
        } else if (Node* last = adjacent_last_child(container)) {
            target = last;
        }
        if (!target) return false;
        Attrs& a = doc_.attributes(target);
        parse_attr_list(rest, a);
        // Collected so that assign_heading_ids gets the ids already given in the document.
        if (!a.id.empty()) attr_ids_.insert(a.id);
        if (target->type == NodeType::Paragraph) extend_end_lines(target);
        line_done_ = true;
        return true;
    }

    bool try_abbreviation_line(Node*& container) {
        if (!opts_.extra || indent_ > 3 || peek(first_nonspace_) != '*' ||
            peek(first_nonspace_ + 1) != '[')
            return false;
        std::string word, title;
        if (!scan::abbreviation_definition(line_, first_nonspace_, word, title)) return false;
        if (container->type == NodeType::Paragraph) {
            // the definition ends the paragraph it stands in: the text after it is a new one
            Node* para = container;
            // add_text closes blocks until tip_ meets last_matched_, so both must leave the closed
            // paragraph. Otherwise that loop would look for a node that is no longer above tip_
            // and climb past the root.
            container = finalize(para);
            tip_ = container;
            if (last_matched_ == para) last_matched_ = container;
        }
        // An empty title withdraws the word. Inline parsing starts after the last line, so the
        // final state of this table holds for the whole document, including text that stands
        // before the definition.
        if (title.empty())
            ctx_.abbreviations.erase(word);
        else
            ctx_.abbreviations[word] = title;
        return true;
    }

    // `: definition` after a term paragraph (or after a definition list).
    bool try_definition(Node*& container) {
        if (!opts_.extra || indent_ > 3 || !scan::definition_marker(line_, first_nonspace_))
            return false;
        Node* terms = nullptr;
        Node* list = nullptr;
        // A blank line before the marker makes the definition loose, and loosen_previous hands
        // that on to the one before it.
        bool loose = prev_line_blank_;
        // Terms come from the open paragraph or from a paragraph that ended before some blank
        // lines; a list comes from the container itself or its last child. Comparing with
        // last_nonblank_line_ allows any number of blank lines in between, but no other text.
        if (container->type == NodeType::Paragraph) {
            terms = container;
            container = container->parent;
        } else if (container->type == NodeType::DefinitionList) {
            list = container;
        } else if (prev_line_blank_ && container->last_child &&
                   container->last_child->type == NodeType::Paragraph &&
                   container->last_child->end_line == last_nonblank_line_) {
            terms = container->last_child;
        } else if (container->last_child &&
                   container->last_child->type == NodeType::DefinitionList &&
                   container->last_child->end_line == last_nonblank_line_) {
            list = container->last_child;
        } else {
            return false;
        }
        if (terms) {
            // A term paragraph must have text left after link reference definitions.
            std::string_view content = terms->literal;
            // Definitions entered here may be met again when the paragraph is closed. emplace
            // keeps the first entry, so the repeat has no effect.
            std::size_t used = consume_reference_definitions(content);
            if (content.find_first_not_of(" \t\n", used) == std::string_view::npos) return false;
            content.remove_prefix(used);
            Node* prev = terms->prev;
            // only blank lines stand between the list and these terms, however many
            if (prev && prev->type == NodeType::DefinitionList) {
                list = prev;
            } else {
                list = doc_.make(NodeType::DefinitionList);
                list->start_line = terms->start_line;
                terms->insert_before(list);
            }
            std::size_t p = 0;
            // Each line with text becomes a term: "Apple\nPear\n" gives two terms that share the
            // definition after them. They go straight to inline_leaves_ without passing through
            // finalize, and their text stays a view into the text of the paragraph.
            while (p < content.size()) {
                std::size_t e = content.find('\n', p);
                if (e == std::string_view::npos) e = content.size();
                std::string_view term(content.data() + p, e - p);
                while (!term.empty() && is_space_or_tab(term.back())) term.remove_suffix(1);
                if (!term.empty()) {
                    Node* t = doc_.make(NodeType::DefinitionTerm);
                    t->literal = term;
                    t->start_line = t->end_line = terms->start_line;
                    list->append_child(t);
                    inline_leaves_.push_back(t);
                }
                p = e + 1;
            }
            // Attributes given to the paragraph move to its last term. The content was checked to
            // hold text, so the loop above has added at least one.
            if (terms->attrs() && list->last_child)
                doc_.more(list->last_child).attrs = std::move(terms->more->attrs);
            // A paragraph closed by a blank line is already in inline_leaves_; unlinking it makes
            // the inline pass skip it, so its text is not written twice.
            terms->open = false;
            terms->unlink();
            if (tip_ == terms) tip_ = list;
            if (last_matched_ == terms) last_matched_ = list;
        }
        // The list may be newly made or already closed. It must be open for check_open_blocks to
        // reach the new definition on the next line.
        list->open = true;
        list->end_line = line_number_;
        // close an open definition before the new one
        if (list->last_child && list->last_child->open) {
            while (tip_ != list) tip_ = finalize(tip_);
        }
        advance_offset(first_nonspace_ + 1 - offset_, false);
        // the content starts after the spaces following the marker (at most three columns of them)
        std::size_t save_offset = offset_;
        int save_column = column_;
        bool save_tab = partially_consumed_tab_;
        while (column_ - save_column < 4 && is_space_or_tab(peek(offset_))) advance_offset(1, true);
        // One to three spaces after the marker are all taken. With four or more the position goes
        // back and just one is taken: after ":" and five spaces, four columns are left, which open
        // an indented code block.
        if (column_ - save_column >= 4) {
            offset_ = save_offset;
            column_ = save_column;
            partially_consumed_tab_ = save_tab;
            advance_offset(1, true);
        }
        container = add_child(list, NodeType::DefinitionDescription);
        container->tight = !loose;
        loosen_previous(container);
        return true;
    }

    bool try_admonition(Node*& container) {
        if (!opts_.extra || indent_ > 3 || peek(first_nonspace_) != '!') return false;
        std::string kind, title;
        bool has_title = false;
        if (!scan::admonition_start(line_, first_nonspace_, kind, title, has_title)) return false;
        container = add_child(container, NodeType::Admonition);
        doc_.more(container).dest = texts_.store(kind);
        doc_.more(container).title = texts_.store(title);
        container->has_title = has_title;
        has_admonition_ = true;
        // the title paragraph: the title given (inline content, so quotes turn typographic), or
        // the kind capitalised; an empty title "" gives none
        if (!has_title) {
            // Of a kind made of several words only the first becomes the title: "WARNING big"
            // gives "Warning".
            title = kind.substr(0, kind.find(' '));
            for (char& ch : title)
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
            if (!title.empty() && title[0] >= 'a' && title[0] <= 'z')
                title[0] = static_cast<char>(title[0] - 32);
        }
        if (!title.empty()) {
            // The title goes into the tree and into inline_leaves_ directly. finalize would look
            // for link definitions and a [TOC] marker in it.
            Node* t = doc_.make(NodeType::Paragraph);
            t->literal = texts_.store(title);
            doc_.attributes(t).classes.emplace_back("admonition-title");
            t->start_line = t->end_line = line_number_;
            container->append_child(t);
            inline_leaves_.push_back(t);
        }
        return true;
    }

    bool try_footnote_definition(Node*& container) {
        if (!opts_.extra || indent_ > 3 || peek(first_nonspace_) != '[' ||
            peek(first_nonspace_ + 1) != '^')
            return false;
        std::string_view rest(line_);
        rest.remove_prefix(first_nonspace_);
        std::string label;
        // For "[^1]: text" the label takes n = 4 bytes, the colon stands at 4 and label is "^1",
        // so the content is looked for from byte 5 on. "[^]:" is refused because its label is
        // shorter than two characters, and so is a label of white space only.
        std::size_t n = scan_link_label(rest, &label);
        if (n < 3 || n >= rest.size() || rest[n] != ':' || label.size() < 2 || label[0] != '^')
            return false;
        label.erase(0, 1);
        if (label.find_first_not_of(" \t\n") == std::string::npos) return false;
        advance_offset(first_nonspace_ + n + 1 - offset_, false);
        container = add_child(container, NodeType::FootnoteDefinition);
        doc_.more(container).info = texts_.store(label);
        // content of the first line starts after the spaces following the colon
        while (is_space_or_tab(peek(offset_))) advance_offset(1, true);
        return true;
    }

    // Markdown inside a raw HTML block whose opening tag asks for it. The rest of the line after
    // the tag is the element's first piece.
    bool try_html_element(Node*& container) {
        if (!opts_.extra || indent_ > 3 || peek(first_nonspace_) != '<') return false;
        std::string_view rest(line_);
        rest.remove_prefix(first_nonspace_);
        scan::MarkdownTag tag;
        if (!scan::markdown_html_tag(rest, tag)) return false;
        // Counts the Markdown elements already around the new one. At the cap the tag is refused
        // here and goes on to the raw HTML test in open_new_blocks.
        int depth = 0;
        for (Node* a = container; a; a = a->parent)
            if (a->type == NodeType::HtmlElement) ++depth;
        if (depth >= MAX_HTML_ELEMENT_DEPTH) return false;
        Node* el = add_child(container, NodeType::HtmlElement);
        doc_.more(el).info = texts_.store(tag.open_tag);
        doc_.more(el).title = texts_.store(tag.name);
        // The element's own opening tag counts as one. cut_at_element_end carries the count on
        // from piece to piece.
        doc_.more(el).html_depth = 1;
        el->span = tag.span;
        std::size_t after = first_nonspace_ + tag.length;
        // pending_at_ is a position in the whole line, hence the added piece_base_. If only white
        // space follows the tag, there is no further piece.
        if (line_.find_first_not_of(" \t\n", after) != std::string_view::npos)
            pending_at_ = piece_base_ + after;
        container = el;
        line_done_ = true;
        return true;
    }

    // The open elements whose closing tag may end text added to `from`, innermost first: the
    // Markdown elements holding it, and a raw HTML block inside one.
    void element_chain(Node* from) {
        chain_.clear();
        names_.clear();
        for (Node* n = from; n; n = n->parent) {
            if (n->type == NodeType::HtmlElement ||
                (n->type == NodeType::HtmlBlock && n->html_type == 8)) {
                chain_.push_back(n);
                names_.push_back(n->data().title);
            }
        }
    }

    bool inside_html_element(Node* n) const {
        for (; n; n = n->parent)
            if (n->type == NodeType::HtmlElement) return true;
        return false;
    }

    // Where the text of this piece for `from` ends, if an open element closes on the line: the
    // piece is cut there (a raw block keeps its closing tag), closing_ is set and the rest after
    // the tag becomes the next piece. With `at_start`, only a closing tag before any text counts.
    bool cut_at_element_end(Node* from, bool at_start) {
        if (!opts_.extra) return false;
        element_chain(from);
        if (chain_.empty()) return false;
        bool raw = chain_[0]->type == NodeType::HtmlBlock;
        std::size_t from_pos = at_start ? first_nonspace_ : offset_;
        if (from_pos >= line_.size()) return false;
        // The backtick runs cover the whole physical line and are made at most once for it;
        // piece_base_ lets every piece use the same ones. Raw HTML does not need them.
        if (!raw && !ticks_looked_) {
            ticks_looked_ = true;
            if (physical_.find('`') != std::string_view::npos)
                ticks_.emplace(physical_, 0, physical_.size());
        }
        int depth = chain_[0]->data().html_depth;
        scan::ElementEnd e = scan::find_element_end(line_.substr(from_pos), piece_base_ + from_pos,
                                                    names_, depth, !raw, ticks_opt());
        // Leaving before the depth is stored matters: add_text scans the same text again, and its
        // tags would be counted twice.
        if (at_start && e.pos != 0) return false;
        doc_.more(chain_[0]).html_depth = depth;  // the tags counted belong to this piece
        if (e.pos == std::string_view::npos) return false;
        closing_ = chain_[e.index];
        // In "text</div> more" the tag stands at 4 and ends at 10. For a Markdown element the
        // piece becomes "text\n" and the next one starts at 10. A raw block that is closed by its
        // own tag is cut at 10 instead, so the tag stays in its text.
        std::size_t cut = from_pos + (raw && e.index == 0 ? e.end : e.pos);
        std::size_t rest = from_pos + e.end;
        if (line_.find_first_not_of(" \t\n", rest) != std::string_view::npos)
            pending_at_ = piece_base_ + rest;
        std::string piece(line_.substr(0, cut));
        piece += '\n';
        piece_buf_.swap(piece);
        line_ = piece_buf_;
        return true;
    }
    scan::BacktickRuns* ticks_opt() { return ticks_ ? &*ticks_ : nullptr; }

    // The element whose closing tag ended the piece ends with everything open inside it.
    void close_element(Node* el) {
        // Adding the piece may already have closed the element. Unless it is open and holds tip_,
        // there is nothing to do, and the loop below would run past the root.
        bool open_above_tip = false;
        for (Node* t = tip_; t; t = t->parent) open_above_tip |= t == el;
        if (!el->open || !open_above_tip) return;
        while (tip_ != el) tip_ = finalize(tip_);
        extend_end_lines(el);
        tip_ = finalize(el);
    }

    int last_nonblank_line_ = 0;
    std::unordered_set<std::string> attr_ids_;  // ids given by block attribute lists
    std::size_t table_padding_ = 0;             // empty cells added to short rows so far
    std::vector<std::string> cells_;            // the cells of the current table row
    // Whether the open table's head row has outer pipes: then every row's outer pipes are
    // dropped; otherwise a row's leading pipe opens an empty first cell.
    bool table_border_ = true;
    std::size_t input_size_ = 0;
    Node* last_matched_ = nullptr;  // deepest open block whose prefix the current line matched
    bool line_done_ = false;  // the line was a marker only (attribute list, abbreviation, …)
    // No thematic break starts in this piece before this place (a scan of `- - - … x` nested
    // a hundred thousand lists deep would otherwise read the rest of the line at every level).
    std::size_t no_break_before_ = 0;

    bool try_table(Node*& container) {
        if (!opts_.extra || container->type != NodeType::Paragraph || indent_ > 3) return false;
        std::string_view rest(line_);
        rest.remove_prefix(first_nonspace_);
        std::vector<Align> aligns;
        if (!scan::table_delimiter_row(rest, aligns)) return false;
        Node* para = container;
        // the header is the paragraph's last line
        std::string_view content = para->literal;
        // With the paragraph "Intro\na | b\n" and the line "--|--", end is 11 and start is 6: "a |
        // b" becomes the head row and "Intro\n" stays a paragraph. If the two rows differ in their
        // number of cells, there is no table.
        std::size_t end = content.size();
        while (end > 0 && content[end - 1] == '\n') --end;
        std::size_t start = content.rfind('\n', end == 0 ? 0 : end - 1);
        start = start == std::string_view::npos ? 0 : start + 1;
        std::string_view header(content.data() + start, end - start);
        std::vector<std::string>& cells = cells_;
        scan::split_table_row(header, cells);
        if (cells.size() != aligns.size()) return false;
        table_border_ = scan::table_row_has_border(header);
        // what precedes the header line must not be only reference definitions making it empty
        Node* table = doc_.make(NodeType::Table);
        table->open = true;
        table->start_line = line_number_ - 1;
        table->end_line = line_number_;
        // The table goes in while the paragraph is still in the tree, since the steps below may
        // unlink it.
        para->insert_after(table);
        Node* row = doc_.make(NodeType::TableRow);
        row->header = true;
        row->start_line = row->end_line = line_number_ - 1;
        table->append_child(row);
        for (std::size_t i = 0; i < cells.size(); ++i) add_cell(row, cells[i], aligns[i], true);
        para->literal = content.substr(0, start);
        // Nothing before the head row means that the paragraph was only the head, and it is
        // removed. Otherwise it is closed here, so that its link definitions are taken out and it
        // reaches the inline parser.
        if (para->literal.find_first_not_of(" \t\n") == std::string_view::npos) {
            para->open = false;
            para->unlink();
        } else {
            para->end_line = line_number_ - 2;
            finalize(para);
        }
        // The paragraph is closed, so tip_ and last_matched_ move on together; add_text closes
        // blocks until the two are equal.
        tip_ = table;
        if (last_matched_ == para) last_matched_ = table;
        container = table;
        line_done_ = true;  // the delimiter row is used up
        return true;
    }

    void add_cell(Node* row, std::string_view text, Align align, bool header) {
        Node* cell = doc_.make(NodeType::TableCell);
        cell->align = align;
        cell->header = header;
        cell->literal = texts_.store(text);
        cell->start_line = cell->end_line = row->start_line;
        row->append_child(cell);
        inline_leaves_.push_back(cell);
    }

    void add_table_row(Node* table) {
        std::string_view rest(line_);
        rest.remove_prefix(first_nonspace_);
        while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
        std::vector<std::string>& cells = cells_;
        scan::split_table_row(rest, cells, table_border_);
        Node* head = table->first_child;
        Node* row = doc_.make(NodeType::TableRow);
        row->start_line = row->end_line = line_number_;
        table->append_child(row);
        std::size_t i = 0;
        // The head row decides the width: with three head cells, a row of one gets two empty cells
        // and a row of five loses its last two. At the padding limit the row simply ends short.
        for (Node* h = head->first_child; h; h = h->next, ++i) {
            if (i >= cells.size()) {
                if (table_padding_ >= MAX_TABLE_PADDING + input_size_) break;
                ++table_padding_;
            }
            add_cell(row, i < cells.size() ? std::string_view(cells[i]) : std::string_view(),
                     h->align, false);
        }
        table->end_line = line_number_;
    }

    void open_new_blocks(Node*& container, bool all_matched) {
        bool maybe_lazy = tip_->type == NodeType::Paragraph;
        while (container->type != NodeType::CodeBlock && container->type != NodeType::HtmlBlock &&
               !(container->type == NodeType::HtmlElement && container->span)) {
            find_first_nonspace();
            bool indented = indent_ >= CODE_INDENT;
            char c = peek(first_nonspace_);
            std::size_t matched = 0;
            int level = 0;
            ListMarker marker;
            if (!indented && c == '>') {
                advance_offset(first_nonspace_ + 1 - offset_, false);
                if (is_space_or_tab(peek(offset_))) advance_offset(1, true);
                container = add_child(container, NodeType::BlockQuote);
            } else if (!indented && c == '#' &&
                       (matched = scan::atx_heading_start(line_, first_nonspace_, level))) {
                advance_offset(first_nonspace_ + matched - offset_, false);
                container = add_child(container, NodeType::Heading);
                container->level = level;
            } else if (!indented && (c == '`' || c == '~') &&
                       (matched = scan::open_code_fence(line_, first_nonspace_))) {
                container = add_child(container, NodeType::CodeBlock);
                container->fenced = true;
                container->fence_char = c;
                doc_.more(container).fence_length = static_cast<int>(matched);
                doc_.more(container).fence_offset = static_cast<int>(first_nonspace_ - offset_);
                advance_offset(first_nonspace_ + matched - offset_, false);
            } else if (!indented && c == '<' && try_html_element(container)) {
                if (line_done_) return;
            } else if (!indented && c == '<' &&
                       (level = scan::html_block_start(line_, first_nonspace_,
                                                       container->type == NodeType::Paragraph))) {
                container = add_child(container, NodeType::HtmlBlock);
                container->html_type = static_cast<std::uint8_t>(level);
                // the HTML block keeps the line's indentation. Inside a Markdown element, raw HTML
                // (kind 8) lasts until its element closes, blank lines and all.
                if (opts_.extra && (level == 6 || level == 7) && inside_html_element(container)) {
                    container->html_type = 8;
                    doc_.more(container).title =
                        texts_.store(scan::html_tag_name(line_.substr(first_nonspace_)));
                }
            } else if (!indented && container->type == NodeType::Paragraph &&
                       (c == '=' || c == '-') &&
                       (level = scan::setext_heading_line(line_, first_nonspace_))) {
                std::size_t used = consume_reference_definitions(container->literal);
                if (used < container->literal.size() &&
                    container->literal.find_first_not_of(" \t\n", used) != std::string_view::npos) {
                    container->literal.remove_prefix(used);
                    container->type = NodeType::Heading;
                    container->level = level;
                    container->setext = true;
                    advance_offset(line_.size() - 1 - offset_, false);
                } else {
                    container->literal.remove_prefix(used);
                }
            } else if (!indented && container->type == NodeType::Paragraph &&
                       try_table(container)) {
                return;
            } else if (!indented && !(container->type == NodeType::Paragraph && !all_matched) &&
                       (c == '*' || c == '-' || c == '_') && first_nonspace_ >= no_break_before_ &&
                       scan::thematic_break(line_, first_nonspace_, no_break_before_)) {
                container = add_child(container, NodeType::ThematicBreak);
                advance_offset(line_.size() - 1 - offset_, false);
            } else if (!indented && c == '[' && try_footnote_definition(container)) {
            } else if (!indented && c == '!' && try_admonition(container)) {
                line_done_ = true;
                return;
            } else if (!indented && c == '*' && try_abbreviation_line(container)) {
                line_done_ = true;
                return;
            } else if (!indented && c == '{' && try_attribute_line(container)) {
                return;
            } else if (!indented && c == ':' && try_definition(container)) {
            } else if ((!indented || container->type == NodeType::List) && indent_ < 4 &&
                       (matched = parse_list_marker(
                            first_nonspace_, container->type == NodeType::Paragraph, marker))) {
                advance_offset(first_nonspace_ + matched - offset_, false);
                bool save_tab = partially_consumed_tab_;
                std::size_t save_offset = offset_;
                int save_column = column_;
                while (column_ - save_column <= 5 && is_space_or_tab(peek(offset_)))
                    advance_offset(1, true);
                int i = column_ - save_column;
                if (i >= 5 || i < 1 || is_line_end(peek(offset_))) {
                    marker.padding = static_cast<int>(matched) + 1;
                    offset_ = save_offset;
                    column_ = save_column;
                    partially_consumed_tab_ = save_tab;
                    if (i > 0) advance_offset(1, true);
                } else {
                    marker.padding = static_cast<int>(matched) + i;
                }
                marker.marker_offset = indent_;
                if (container->type != NodeType::List || container->ordered != marker.ordered ||
                    container->bullet != marker.bullet) {
                    container = add_child(container, NodeType::List);
                    container->ordered = marker.ordered;
                    container->bullet = marker.bullet;
                    container->level = marker.start;
                    doc_.more(container).marker_offset = marker.marker_offset;
                    doc_.more(container).padding = marker.padding;
                }
                container = add_child(container, NodeType::Item);
                doc_.more(container).marker_offset = marker.marker_offset;
                doc_.more(container).padding = marker.padding;
            } else if (indented && !maybe_lazy && !blank_) {
                advance_offset(CODE_INDENT, true);
                container = add_child(container, NodeType::CodeBlock);
            } else {
                break;
            }
            if (accepts_lines(container)) break;
            maybe_lazy = false;
        }
    }

    // What parse_list_marker read, together with the two widths that open_new_blocks fills in and
    // parse_item_prefix later adds up.
    struct ListMarker {
        bool ordered = false;
        char bullet = 0;
        int start = 1;
        int marker_offset = 0;
        int padding = 0;
    };

    // A list marker is followed by white space; one that interrupts a paragraph needs text after
    // it.
    bool marker_end_ok(std::size_t pos, bool interrupts_paragraph) const {
        char n = peek(pos);
        if (!(n == ' ' || n == '\t' || n == '\n')) return false;
        if (interrupts_paragraph) {
            while (is_space_or_tab(peek(pos))) ++pos;
            if (peek(pos) == '\n') return false;
        }
        return true;
    }

    // Returns the width of the marker without the space after it, or 0 if there is none. For
    // numbers the delimiter goes into bullet, so that "1." and "1)" do not share a list.
    std::size_t parse_list_marker(std::size_t pos, bool interrupts_paragraph, ListMarker& m) {
        std::size_t start = pos;
        char c = peek(pos);
        if (c == '*' || c == '-' || c == '+') {
            ++pos;
            if (!marker_end_ok(pos, interrupts_paragraph)) return 0;
            m.ordered = false;
            m.bullet = c;
            m.start = 0;
        } else if (c >= '0' && c <= '9') {
            int num = 0, digits = 0;
            // At most nine digits are read, which keeps num within an int. With a tenth, c is a
            // digit and no delimiter, so the marker is refused.
            do {
                num = 10 * num + (peek(pos) - '0');
                ++pos;
                ++digits;
            } while (digits < 9 && peek(pos) >= '0' && peek(pos) <= '9');
            // Only a list that starts at 1 can interrupt a paragraph, so a wrapped line such as
            // "1999. It was" stays text.
            if (interrupts_paragraph && num != 1) return 0;
            c = peek(pos);
            if (c != '.' && c != ')') return 0;
            ++pos;
            if (!marker_end_ok(pos, interrupts_paragraph)) return 0;
            m.ordered = true;
            m.bullet = c;
            m.start = num;
        } else {
            return 0;
        }
        return pos - start;
    }

    // ---- adding the rest of the line ----------------------------------------------------

    bool lazy_allowed(Node* last_matched) const {
        // A line that does not continue an open admonition ends it and is not drawn into a
        // paragraph inside it. The flag spares documents without admonitions the walk up from
        // tip_.
        if (!has_admonition_) return true;
        for (Node* t = tip_; t && t != last_matched; t = t->parent)
            if (t->type == NodeType::Admonition) return false;
        return true;
    }

    void add_text(Node* container, Node* last_matched) {
        if (line_done_) {
            // a marker line with no text of its own: only close what the line did not continue
            while (tip_ != last_matched) tip_ = finalize(tip_);
            tip_ = container;
            extend_end_lines(container);
            return;
        }
        if (container->type != NodeType::CodeBlock &&
            (container->type != NodeType::HtmlBlock || container->html_type == 8))
            cut_at_element_end(container, false);
        find_first_nonspace();
        if (blank_ && container->last_child) container->last_child->last_line_blank = true;
        bool last_line_blank = blank_ && container->type != NodeType::BlockQuote &&
                               container->type != NodeType::Heading &&
                               container->type != NodeType::ThematicBreak &&
                               !(container->type == NodeType::CodeBlock && container->fenced) &&
                               !(container->type == NodeType::Item && !container->first_child &&
                                 container->start_line == line_number_);
        container->last_line_blank = last_line_blank;
        for (Node* t = container; t->parent; t = t->parent) {
            if (!t->parent->last_line_blank) break;  // ancestors above are already clear
            t->parent->last_line_blank = false;
        }

        if (tip_ != last_matched && container == last_matched && !blank_ &&
            tip_->type == NodeType::Paragraph && lazy_allowed(last_matched)) {
            // lazy continuation line
            advance_to_first_nonspace();
            add_line(tip_);
            extend_end_lines(tip_);
            return;
        }
        while (tip_ != last_matched) tip_ = finalize(tip_);

        switch (container->type) {
            case NodeType::CodeBlock:
                add_line(container);
                break;
            case NodeType::HtmlBlock: {
                add_line(container);
                if (container->html_type == 8) {
                    // a void or self-closed tag, or a closing one: the block is this line
                    if (!closing_ && container->data().html_depth <= 0)
                        container = finalize(container);
                    break;
                }
                std::string_view rest(line_);
                rest.remove_prefix(std::min(first_nonspace_, line_.size()));
                if (scan::html_block_end(container->html_type, rest)) {
                    container = finalize(container);
                }
                break;
            }
            case NodeType::Table:
                if (!blank_) add_table_row(container);
                break;
            default:
                if (blank_) break;
                if (accepts_lines(container)) {
                    if (container->type == NodeType::Heading && !container->setext)
                        chop_trailing_hashes();
                    advance_to_first_nonspace();
                    add_line(container);
                } else {
                    container = add_child(container, NodeType::Paragraph);
                    advance_to_first_nonspace();
                    add_line(container);
                }
                break;
        }
        tip_ = container;
        // a blank line inside a fenced block is a line of its code
        if (!blank_ || (container->type == NodeType::CodeBlock && container->fenced))
            extend_end_lines(container);
    }

    // The blocks holding this line's text end here at least; blank lines extend nothing.
    void extend_end_lines(Node* from) {
        for (Node* t = from; t; t = t->parent) {
            // Only a block that began on an earlier line proves that its parents reach this line.
            // One opened on this line has the right end from the start, while the blocks around it
            // may still end earlier.
            if (t->end_line >= line_number_ && t->start_line < line_number_)
                break;  // the rest already reach here
            t->end_line = line_number_;
        }
    }

    // "# Title ##" loses its closing run, while "# C#" keeps the hash because no space stands
    // before it. The front of the line is unchanged, so offset_ stays valid for the shortened
    // copy.
    void chop_trailing_hashes() {
        std::size_t end = line_.size() - 1;  // the '\n'
        while (end > offset_ && is_space_or_tab(line_[end - 1])) --end;
        std::size_t n = end;
        while (n > offset_ && line_[n - 1] == '#') --n;
        if (n != end && (n == offset_ || is_space_or_tab(line_[n - 1]))) {
            end = n;
            while (end > offset_ && is_space_or_tab(line_[end - 1])) --end;
        }
        std::string cut(line_.substr(0, end));
        cut += '\n';
        line_buf_.swap(cut);
        line_ = line_buf_;
    }

    void start_piece() {
        offset_ = 0;
        column_ = 0;
        first_nonspace_ = 0;
        first_nonspace_column_ = 0;
        indent_ = 0;
        blank_ = false;
        partially_consumed_tab_ = false;
        line_done_ = false;
        no_break_before_ = 0;
    }

    // Matches the prefixes once per physical line and then takes it piece by piece: open blocks,
    // add text and, if a tag ended the piece, close its element. An element's opening tag followed
    // by "a</div>b" takes three rounds: the tag, "a" inside the element and "b" after it.
    void process_line() {
        ++line_number_;
        physical_ = line_;
        piece_base_ = 0;
        ticks_.reset();
        ticks_looked_ = false;
        // Taken from the whole line before any prefix is consumed, so a line holding only ">" does
        // not count as blank for the next line.
        bool blank_line = line_is_blank();
        start_piece();
        bool all_matched = false;
        last_matched_ = check_open_blocks(all_matched);
        // A null last_matched_ means that the line was a closing fence and is used up.
        while (last_matched_) {
            Node* container = last_matched_;
            pending_at_ = std::string_view::npos;
            closing_ = nullptr;
            bool closed_first = false;
            if (opts_.extra && container->type != NodeType::CodeBlock &&
                container->type != NodeType::HtmlBlock) {
                // A closing tag at the start of the text has to end its element before the tests
                // for new blocks run, since these could take the tag for the start of a raw HTML
                // block.
                find_first_nonspace();
                if (peek(first_nonspace_) == '<' && peek(first_nonspace_ + 1) == '/')
                    closed_first = cut_at_element_end(container, true);
            }
            if (!closed_first) {
                open_new_blocks(container, all_matched);
                add_text(container, last_matched_);
            }
            if (closing_) close_element(closing_);
            if (pending_at_ == std::string_view::npos) break;
            // the rest of the line after a tag: a line of its own in the element or after it
            piece_base_ = pending_at_;
            line_ = physical_.substr(piece_base_);
            start_piece();
            // The prefixes of the line are consumed already, so the next piece starts at the
            // deepest open block with everything matched.
            last_matched_ = tip_;
            all_matched = true;
        }
        prev_line_blank_ = blank_line;
        if (!prev_line_blank_) last_nonblank_line_ = line_number_;
    }

    // The line ends with its only '\n', so the first byte that is no space or tab decides.
    bool line_is_blank() const {
        std::size_t k = line_.find_first_not_of(" \t");
        return k == std::string_view::npos || line_[k] == '\n';
    }

    // ---- finishing blocks ---------------------------------------------------------------

    // Parses link reference definitions at the start of `content`; returns the bytes they use.
    std::size_t consume_reference_definitions(std::string_view content) {
        // Definitions may follow one another directly. The first that does not parse ends the run,
        // with pos at its opening bracket. Content that does not begin with a bracket uses 0
        // bytes.
        std::size_t pos = 0;
        while (pos < content.size() && content[pos] == '[') {
            std::size_t n = parse_reference(content.substr(pos));
            if (n == 0) break;
            pos += n;
        }
        return pos;
    }

    // Returns the bytes used, line end included, or 0 if no definition stands here. "[a]: /u
    // 't'\n" gives the label a, the destination /u and the title t, and returns 12.
    std::size_t parse_reference(std::string_view s) {
        std::string label;
        std::size_t p = scan_link_label(s, &label);
        if (p == 0 || p >= s.size() || s[p] != ':') return 0;
        // With the extensions on, a label that begins with ^ is left to the footnotes.
        if (opts_.extra && !label.empty() && label[0] == '^') return 0;
        ++p;
        p = skip_spaces_one_newline(s, p);
        std::string dest;
        std::size_t n = scan_link_destination(s.substr(p), &dest);
        if (n == 0) return 0;
        // a bare destination must not be empty (`<>` is allowed)
        if (s[p] != '<' && dest.empty()) return 0;
        p += n;
        std::size_t before_title = p;
        std::size_t q = skip_spaces_one_newline(s, p);
        std::string title;
        // A title must be set apart from the destination by white space; if q did not move, none
        // is looked for.
        std::size_t t = q != before_title ? scan_link_title(s.substr(q), &title) : 0;
        std::size_t end = 0;
        if (t) {
            std::size_t e = q + t;
            while (e < s.size() && is_space_or_tab(s[e])) ++e;
            if (e >= s.size() || s[e] == '\n') end = e < s.size() ? e + 1 : e;
        }
        // Without a title that reaches the end of its line, the definition must end right after
        // the destination. A failed title on the next line then stays paragraph text, while
        // leftover text on the destination's own line makes the whole definition invalid.
        if (!end) {
            title.clear();
            std::size_t e = before_title;
            while (e < s.size() && is_space_or_tab(s[e])) ++e;
            if (e < s.size() && s[e] != '\n') return 0;
            end = e < s.size() ? e + 1 : e;
        }
        std::string key = normalize_label(label);
        if (key.empty()) return 0;
        refs_.emplace(std::move(key), LinkRef{std::move(dest), std::move(title)});
        return end;
    }

    // Crosses at most one line end: from "  \n  x" it arrives at x, and with two line ends in a
    // row it stops at the second.
    static std::size_t skip_spaces_one_newline(std::string_view s, std::size_t p) {
        while (p < s.size() && is_space_or_tab(s[p])) ++p;
        if (p < s.size() && s[p] == '\n') {
            ++p;
            while (p < s.size() && is_space_or_tab(s[p])) ++p;
        }
        return p;
    }

    // Reads a task marker at the start of an item's first paragraph, sets task to 0 or 1 and cuts
    // the marker off: "[x] done" leaves "done". White space or the end of the text must follow the
    // bracket, so a link such as "[x](u)" is left alone.
    void detect_task(Node* para) {
        Node* item = para->parent;
        if (!opts_.extra || !item || item->type != NodeType::Item || item->first_child != para)
            return;
        std::string_view s = para->literal;
        if (s.size() < 3 || s[0] != '[' || s[2] != ']') return;
        char m = s[1];
        if (m != ' ' && m != 'x' && m != 'X') return;
        if (s.size() > 3 && s[3] != ' ' && s[3] != '\t' && s[3] != '\n') return;
        item->task = m == ' ' ? 0 : 1;
        std::size_t cut = 3;
        while (cut < s.size() && (s[cut] == ' ' || s[cut] == '\t')) ++cut;
        para->literal.remove_prefix(cut);
    }

    // Compares the whole paragraph without its outer white space, so [TOC] within a sentence stays
    // text.
    static bool is_toc_marker(std::string_view s) {
        std::size_t a = s.find_first_not_of(" \t\n");
        std::size_t z = s.find_last_not_of(" \t\n");
        return a != std::string_view::npos && s.substr(a, z - a + 1) == "[TOC]";
    }

    // "```{.python #id .more}": the first class names the language, the rest are attributes.
    // "``` .python" names it with a class's dot too.
    void fence_attributes(Node* code) {
        std::string_view info = code->data().info;
        if (!opts_.extra || info.empty()) return;
        if (info[0] == '.') {
            doc_.more(code).info = info.substr(1);
            return;
        }
        if (info[0] != '{') return;
        Attrs a;
        // Anything but white space after the list, or a list that does not parse, leaves the info
        // string as it was written.
        std::size_t n = parse_attr_list(info, a);
        if (n == 0 || info.find_first_not_of(" \t", n) != std::string_view::npos) return;
        std::string lang;
        // A list without a class, such as {#x}, leaves the language empty. One that holds only the
        // language puts no attributes on the block.
        if (!a.classes.empty()) {
            lang = std::move(a.classes.front());
            a.classes.erase(a.classes.begin());
        }
        if (!a.id.empty()) attr_ids_.insert(a.id);
        if (!a.empty()) doc_.more(code).attrs = std::make_unique<Attrs>(std::move(a));
        doc_.more(code).info = texts_.store(lang);
    }

    // Follows the last children through lists and items, so a blank line at the end of a nested
    // list also counts for the item around it.
    static bool ends_with_blank_line(Node* n) {
        while (n) {
            if (n->last_line_blank) return true;
            if (n->type == NodeType::List || n->type == NodeType::Item)
                n = n->last_child;
            else
                return false;
        }
        return false;
    }

    void strip_heading_attrs(Node* h, std::string_view& content) {
        std::size_t end = content.size();
        while (end > 0 &&
               (content[end - 1] == ' ' || content[end - 1] == '\t' || content[end - 1] == '\n'))
            --end;
        if (end == 0 || content[end - 1] != '}') return;
        std::size_t open = content.rfind('{', end - 1);
        if (open == std::string_view::npos) return;
        // The list must be set apart by white space unless it is the whole content, so "# a{b}"
        // keeps its braces.
        if (open > 0 && content[open - 1] != ' ' && content[open - 1] != '\t') return;
        // A trial parse that must end exactly at the last brace; the heading's own attributes are
        // touched only after it succeeds.
        Attrs a;
        if (parse_attr_list(content.substr(open, end - open), a) != end - open) return;
        Attrs& target = doc_.attributes(h);
        parse_attr_list(content.substr(open, end - open), target);
        if (!target.id.empty()) attr_ids_.insert(target.id);
        content = content.substr(0, open);
        // `# Title # {#id}`: closing hashes before the list go too
        std::size_t e = content.size();
        while (e > 0 && is_space_or_tab(content[e - 1])) --e;
        // chop_trailing_hashes left this run in place because the line ended in a brace. "Title #
        // " becomes "Title ", and the inline pass trims the last space. In a setext heading a
        // closing # is text.
        if (!h->setext) {
            std::size_t n = e;
            while (n > 0 && content[n - 1] == '#') --n;
            if (n != e && (n == 0 || is_space_or_tab(content[n - 1]))) e = n;
        }
        content = content.substr(0, e);
    }

    // Closes one block, settles what depends on its whole content and returns its parent, so
    // callers climb by assigning the result to tip_ or to the container. The parent is read first
    // because a paragraph may be unlinked here.
    Node* finalize(Node* b) {
        Node* parent = b->parent;
        b->open = false;
        switch (b->type) {
            case NodeType::Paragraph: {
                // Link definitions at the start are taken out first. A paragraph with nothing else
                // in it leaves the tree, and the later tests see only the text that remains.
                std::size_t used = consume_reference_definitions(b->literal);
                b->literal.remove_prefix(used);
                if (b->literal.find_first_not_of(" \t\n") == std::string_view::npos) {
                    b->unlink();
                    break;
                }
                if (opts_.extra && opts_.heading_ids && is_toc_marker(b->literal)) {
                    b->type = NodeType::TableOfContents;
                    b->literal = {};
                    break;
                }
                detect_task(b);
                inline_leaves_.push_back(b);
                break;
            }
            case NodeType::Heading:
                if (opts_.extra) strip_heading_attrs(b, b->literal);
                inline_leaves_.push_back(b);
                break;
            case NodeType::CodeBlock:
                if (b->fenced) {
                    // The first stored line is the rest of the opening fence line: "cpp\nint x;\n"
                    // splits into the info "cpp" and the text "int x;\n".
                    std::size_t nl = b->literal.find('\n');
                    std::string_view first = b->literal.substr(0, nl);
                    std::size_t a = first.find_first_not_of(" \t");
                    std::size_t z = first.find_last_not_of(" \t");
                    doc_.more(b).info =
                        a == std::string_view::npos
                            ? std::string_view()
                            : texts_.store(unescape_string(first.substr(a, z - a + 1)));
                    b->literal.remove_prefix(nl == std::string_view::npos ? b->literal.size()
                                                                          : nl + 1);
                    fence_attributes(b);
                } else {
                    // trailing blank lines are not part of an indented block
                    std::size_t end = b->literal.size();
                    std::size_t keep = 0;
                    std::size_t i = 0;
                    // keep ends up just past the last line with text. For "a\n\nb\n\n\n" it goes
                    // from 2 to 5, so the blank line between stays and the two at the end go.
                    while (i < end) {
                        std::size_t nl = b->literal.find('\n', i);
                        if (nl == std::string_view::npos) nl = end;
                        bool blank = b->literal.find_first_not_of(" \t", i) >= nl;
                        if (!blank) keep = nl + 1 <= end ? nl + 1 : end;
                        i = nl + 1;
                    }
                    b->literal = b->literal.substr(0, std::min(keep, end));
                    if (!b->literal.empty() && b->literal.back() != '\n')
                        b->literal = texts_.append(b->literal, "\n");
                }
                break;
            case NodeType::List: {
                bool tight = true;
                // A list is loose if a blank line stands between two of its items or between two
                // blocks of one item. A blank line after its very last block does not count.
                for (Node* item = b->first_child; item && tight; item = item->next) {
                    if (item->last_line_blank && item->next) {
                        tight = false;
                        break;
                    }
                    for (Node* sub = item->first_child; sub; sub = sub->next) {
                        if ((item->next || sub->next) && ends_with_blank_line(sub)) {
                            tight = false;
                            break;
                        }
                    }
                }
                b->tight = tight;
                break;
            }
            case NodeType::DefinitionDescription: {
                // try_definition may have cleared tight already, so the flag only ever goes from
                // true to false here.
                for (Node* sub = b->first_child; sub && b->tight; sub = sub->next)
                    if (sub->next && ends_with_blank_line(sub)) b->tight = false;
                loosen_previous(b);
                break;
            }
            case NodeType::FootnoteDefinition:
                // emplace keeps the first definition of a label, as for link definitions.
                ctx_.footnotes.emplace(normalize_label(b->data().info), b);
                break;
            case NodeType::HtmlElement:
                // Only a span element has text of its own; the others hold blocks, which are
                // closed one by one.
                if (b->span) inline_leaves_.push_back(b);
                break;
            case NodeType::HtmlBlock:
                if (b->html_type == 8) {
                    std::string out;
                    if (scan::strip_markdown_attributes(b->literal, out))
                        b->literal = texts_.store(out);
                }
                break;
            default:
                break;
        }
        return parent;
    }

    void process_inlines() {
        for (Node* leaf : inline_leaves_) {
            if (!leaf->parent && leaf != root_) continue;  // removed from the tree
            // the inline nodes' texts are views into the leaf's text, which stays in the store
            std::string_view content = leaf->literal;
            leaf->literal = {};
            std::size_t end = content.size();
            while (end > 0 && (content[end - 1] == ' ' || content[end - 1] == '\t' ||
                               content[end - 1] == '\n'))
                --end;
            content = content.substr(0, end);
            // These also lose the white space before their text. Content that is empty after the
            // trimming above stays empty.
            if (leaf->type == NodeType::Heading || leaf->type == NodeType::TableCell ||
                leaf->type == NodeType::DefinitionTerm) {
                std::size_t a = content.find_first_not_of(" \t");
                content.remove_prefix(a == std::string_view::npos ? content.size() : a);
            }
            parse_inlines(leaf, content, refs_, ctx_);
            if (opts_.extra && inside_html_element(leaf)) strip_inline_markdown_attributes(leaf);
        }
    }

    // Inline tags inside a Markdown element lose their markdown attribute too.
    void strip_inline_markdown_attributes(Node* leaf) {
        // Walks over the inline nodes that parse_inlines has just made for this leaf, so it has to
        // follow that call.
        Walker w(leaf);
        Node* n;
        bool entering;
        std::string out;
        while (w.next(n, entering))
            if (n->type == NodeType::HtmlInline && scan::strip_markdown_attributes(n->literal, out))
                n->literal = texts_.store(out);
    }

    // A paragraph written without <p> (in a tight list item or definition) gives its attribute
    // list to the item or definition.
    void lift_tight_paragraph_attrs() {
        // A class given to the only paragraph of a tight item ends up on the item. What the holder
        // already has is kept, apart from an id or a key that the paragraph gives too.
        for (Node* p : inline_leaves_) {
            Node* holder = p->parent;
            if (p->type != NodeType::Paragraph || !p->attrs() || !holder) continue;
            bool tight = holder->type == NodeType::Item
                             ? holder->parent && holder->parent->tight
                             : holder->type == NodeType::DefinitionDescription && holder->tight;
            if (!tight) continue;
            merge_attrs(doc_.attributes(holder), std::move(*p->more->attrs));
            p->more->attrs.reset();
        }
    }

    // A loose definition makes the definition before it loose too.
    static void loosen_previous(Node* dd) {
        if (!dd->tight && dd->prev && dd->prev->type == NodeType::DefinitionDescription)
            dd->prev->tight = false;
    }
};

}  // namespace

// The document is made first and holds the tree and its texts; the parser only borrows it and ends
// before the caller uses the result. Empty text gives a document without blocks.
std::unique_ptr<Document> parse(std::string_view text, const ParseOptions& opts) {
    auto doc = std::make_unique<Document>();
    doc->source_size = text.size();
    doc->math = opts.math;
    BlockParser p(*doc, opts);
    p.feed(text);
    p.finish();
    return doc;
}

}  // namespace lumarel::md
