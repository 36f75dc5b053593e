// The document tree: one node type for every block and inline kind, allocated from the
// document's arena (stable addresses, freed all at once, no recursive destruction). The texts
// of nodes are views into the document's text store (or into static text), so building the
// tree makes no allocation per node.
//
// Nodes are linked (parent, first/last child, prev/next sibling) so that the parser can
// splice and the writers can walk without recursion; very deep documents (50,000 nested
// quotes) stay safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumarel::md {

enum class NodeType : std::uint8_t {
    // Blocks
    Document,
    Paragraph,
    Heading,  // level 1..6; setext flag
    ThematicBreak,
    BlockQuote,
    List,         // ordered, start, tight, bullet/delimiter
    Item,         // task: -1 none, 0 unchecked, 1 checked
    CodeBlock,    // fenced or indented; info; literal = code
    HtmlBlock,    // literal = raw HTML, written unchanged
    HtmlElement,  // raw HTML block with markdown="1|block|span": tag + attributes, children
                  // converted
    Table,
    TableRow,            // header flag
    TableCell,           // align; header flag (from its row)
    FootnoteDefinition,  // label, number (0 while unreferenced)
    DefinitionList,
    DefinitionTerm,  // inline content like a paragraph
    DefinitionDescription,
    Admonition,       // kind, title, has_title
    TableOfContents,  // a paragraph of just "[TOC]": written as the list of the document's headings
    // Inlines
    Text,  // literal; a soft line end inside a paragraph stays in it as '\n'
    HardBreak,
    Code,  // literal
    Emph,
    Strong,
    Strikethrough,
    Link,               // dest, title
    Image,              // dest, title; children are the alt text
    Autolink,           // dest (already with "mailto:" for e-mail), children are the shown text
    HtmlInline,         // literal, written unchanged
    FootnoteReference,  // label, number, ref_index
    Abbr,               // title; children are the text
    Math,               // literal = TeX source; display flag
};

enum class Align : std::uint8_t { None, Left, Center, Right };

// `{: #id .class key="value"}`: written in this order: id, class (joined by spaces), the rest.
struct Attrs {
    std::string id;
    std::vector<std::string> classes;
    std::vector<std::pair<std::string, std::string>> pairs;  // in source order, keys unique
    bool empty() const { return id.empty() && classes.empty() && pairs.empty(); }
};

// What only some kinds of node carry, kept apart so that the node itself stays small: the
// attribute list and the second and third texts (views like Node::literal), footnote numbers,
// and the block parser's state of fences and list markers.
struct NodeMore {
    std::unique_ptr<Attrs> attrs;  // null when the node has no attribute list
    // Link / Image / Autolink destination, unescaped and entity-decoded (the writer
    // percent-encodes it). Admonition: the kind word.
    std::string_view dest;
    // Link / Image title; Abbr title; Admonition title; HtmlElement tag name (and that of a raw
    // HtmlBlock inside one).
    std::string_view title;
    // CodeBlock info string (unescaped); FootnoteDefinition / FootnoteReference label;
    // HtmlElement: its opening tag as written, with the markdown attribute removed.
    std::string_view info;

    int number = 0;     // Footnote number (definition and reference)
    int ref_index = 0;  // FootnoteReference: 1 for the first reference to a note, 2, ...;
                        // FootnoteDefinition: count

    // Block parser state while the block is open (meaningless afterwards).
    int fence_length = 0;   // CodeBlock
    int fence_offset = 0;   // CodeBlock
    int marker_offset = 0;  // Item / List: indentation of the marker
    int padding = 0;        // Item / List: marker width plus spaces up to the content
    int html_depth = 0;     // HtmlElement / raw HtmlBlock inside one: open tags of its name
};

struct Node {
    // The fields every walk reads come first, so that they share one cache line.
    NodeType type = NodeType::Document;
    std::int8_t task = -1;  // Item: -1 no task box, 0 unchecked, 1 checked
    char bullet = 0;        // List: '-', '+', '*' for bullet lists; '.' or ')' for ordered lists
    bool ordered = false;   // List
    bool tight = true;      // List; DefinitionDescription (false: paragraphs inside)
    bool fenced = false;    // CodeBlock
    bool setext = false;    // Heading
    bool header = false;    // TableRow / TableCell of the head row

    Node* parent = nullptr;
    Node* first_child = nullptr;
    Node* last_child = nullptr;
    Node* prev = nullptr;
    Node* next = nullptr;

    // Source lines of a block, 1-based, inclusive (0 for inlines).
    int start_line = 0;
    int end_line = 0;

    int level = 0;              // Heading level; List start number
    bool has_title = false;     // Admonition
    bool span = false;          // HtmlElement: markdown="span" (inline content)
    Align align = Align::None;  // TableCell
    bool open = false;          // block parser: the block is still open

    // Block parser state while the block is open (meaningless afterwards).
    bool last_line_blank = false;
    std::uint8_t html_type = 0;  // HtmlBlock: start condition 1..7
    char fence_char = 0;         // CodeBlock
    bool display = false;        // Math: display math ($$…$$, \[…\]) rather than inline

    // Text / Code / HtmlInline / HtmlBlock / CodeBlock body: a view into the document's text
    // store (TextStore) or into static text, valid as long as the document.
    std::string_view literal;

    NodeMore* more = nullptr;  // Document::more creates it; null while the node has none

    // The node's NodeMore, or an empty one when it has none (for reading).
    const NodeMore& data() const { return more ? *more : none(); }
    static const NodeMore& none() {
        static const NodeMore empty;
        return empty;
    }
    const Attrs* attrs() const { return more ? more->attrs.get() : nullptr; }

    bool is_block() const { return type < NodeType::Text; }

    void append_child(Node* c) {
        c->unlink();
        c->parent = this;
        c->prev = last_child;
        if (last_child)
            last_child->next = c;
        else
            first_child = c;
        last_child = c;
    }
    void prepend_child(Node* c) {
        c->unlink();
        c->parent = this;
        c->next = first_child;
        if (first_child)
            first_child->prev = c;
        else
            last_child = c;
        first_child = c;
    }
    void insert_after(Node* c) {  // c becomes this node's next sibling
        c->unlink();
        c->parent = parent;
        c->prev = this;
        c->next = next;
        if (next)
            next->prev = c;
        else if (parent)
            parent->last_child = c;
        next = c;
    }
    void insert_before(Node* c) {  // c becomes this node's previous sibling
        c->unlink();
        c->parent = parent;
        c->next = this;
        c->prev = prev;
        if (prev)
            prev->next = c;
        else if (parent)
            parent->first_child = c;
        prev = c;
    }
    void unlink() {
        if (prev)
            prev->next = next;
        else if (parent)
            parent->first_child = next;
        if (next)
            next->prev = prev;
        else if (parent)
            parent->last_child = prev;
        parent = prev = next = nullptr;
    }
};

// Bytes that stay in place until the store goes: texts are copied in once and handed out as
// views. The view handed out last can grow in place, so a text built piece by piece (a
// paragraph line by line) is copied about once.
class TextStore {
  public:
    // A copy of `s` that lives as long as the store.
    std::string_view store(std::string_view s) {
        if (s.empty()) return {};
        char* p = reserve(s.size());
        std::memcpy(p, s.data(), s.size());
        top_ += s.size();
        return {p, s.size()};
    }
    // `s` (a view from this store, or any view that lives as long) followed by `more`.
    std::string_view append(std::string_view s, std::string_view more) {
        if (more.empty()) return s;
        if (s.empty()) return store(more);
        if (s.data() + s.size() == top_ && static_cast<std::size_t>(end_ - top_) >= more.size()) {
            std::memcpy(top_, more.data(), more.size());
            top_ += more.size();
            return {s.data(), s.size() + more.size()};
        }
        // copied to fresh room with as much again to spare, so that growing it stays linear
        char* p = reserve(2 * (s.size() + more.size()));
        std::memcpy(p, s.data(), s.size());
        std::memcpy(p + s.size(), more.data(), more.size());
        top_ += s.size() + more.size();
        return {p, s.size() + more.size()};
    }
    // `s` followed by `more`, both living as long as the store: when `more` starts where `s`
    // ends (two pieces of one text), the view just widens.
    std::string_view extend(std::string_view s, std::string_view more) {
        if (!s.empty() && s.data() + s.size() == more.data())
            return {s.data(), s.size() + more.size()};
        return append(s, more);
    }
    // Writable room for `n` bytes, handed out as a view by commit(n) once filled.
    char* room(std::size_t n) { return reserve(n); }
    std::string_view commit(std::size_t n) {
        char* p = top_;
        top_ += n;
        return {p, n};
    }

  private:
    static constexpr std::size_t CHUNK = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> chunks_;
    char* top_ = nullptr;
    char* end_ = nullptr;

    char* reserve(std::size_t n) {
        if (static_cast<std::size_t>(end_ - top_) < n) {
            std::size_t size = std::max(n, CHUNK);
            chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
            top_ = chunks_.back().get();
            end_ = top_ + size;
        }
        return top_;
    }
};

// Owns every node of one parse. Nodes are never freed one by one: unlinked nodes just stay
// in the arena until the document goes.
class Document {
  public:
    Document() : root_(make(NodeType::Document)) {}
    ~Document() = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    Node* make(NodeType t) {
        if (Node* n = spare_) {
            spare_ = n->next;
            *n = Node();
            n->type = t;
            return n;
        }
        if (used_ == CHUNK) {
            chunks_.push_back(std::make_unique_for_overwrite<Slot[]>(CHUNK));
            used_ = 0;
        }
        Node* n = new (&chunks_.back()[used_++]) Node;
        n->type = t;
        return n;
    }
    // Takes back an unlinked node that nothing points to any more (a used-up delimiter run,
    // say): the next make() reuses it.
    void recycle(Node* n) {
        n->next = spare_;
        spare_ = n;
    }
    // The node's NodeMore, created on first use.
    NodeMore& more(Node* n) {
        if (!n->more) n->more = &mores_.emplace_back();
        return *n->more;
    }
    // The node's attribute list, created on first use.
    Attrs& attributes(Node* n) {
        NodeMore& m = more(n);
        if (!m.attrs) m.attrs = std::make_unique<Attrs>();
        return *m.attrs;
    }
    // A Text node showing `text`, which must live as long as the document (see texts).
    Node* make_text(std::string_view text) {
        Node* n = make(NodeType::Text);
        n->literal = text;
        return n;
    }
    Node* root() const { return root_; }

    // Footnote definitions in the order of their first reference (filled by the parse).
    std::vector<Node*> footnotes;
    // Every heading in document order, with its id (filled by the parse when ids are on).
    std::vector<Node*> headings;
    // Bytes of the parsed text (lets writers size their output).
    std::size_t source_size = 0;
    // Parsed with math on: fenced blocks of the language "math" are display formulas.
    bool math = false;
    // Where the nodes' texts live.
    TextStore texts;

  private:
    static constexpr std::size_t CHUNK = 512;
    // Nodes hold nothing to free (their texts are views, the rest is in mores_), so the
    // chunks are raw storage that a node is constructed in when made.
    static_assert(std::is_trivially_destructible_v<Node>);
    struct alignas(Node) Slot {
        unsigned char bytes[sizeof(Node)];
    };
    std::vector<std::unique_ptr<Slot[]>> chunks_;
    std::size_t used_ = CHUNK;
    Node* spare_ = nullptr;  // recycled nodes, linked through `next`
    std::deque<NodeMore> mores_;
    Node* root_;
};

// Depth-first walk without recursion: each node is seen on entering and, if it may have
// children, on leaving.
class Walker {
  public:
    explicit Walker(Node* root) : root_(root), next_(root) {}
    // Returns false at the end; otherwise sets node and entering.
    bool next(Node*& node, bool& entering) {
        if (!next_) return false;
        node = next_;
        entering = next_entering_;
        if (entering && node->first_child) {
            next_ = node->first_child;
            next_entering_ = true;
        } else if (entering && !leaf(node)) {
            next_entering_ = false;  // leave the empty container next
        } else if (node == root_) {
            next_ = nullptr;
        } else if (node->next) {
            next_ = node->next;
            next_entering_ = true;
        } else {
            next_ = node->parent;
            next_entering_ = false;
        }
        return true;
    }
    // Called right after entering `n`: its children are passed over, the next step leaves it.
    void skip_children(Node* n) {
        next_ = n;
        next_entering_ = false;
    }
    // Leaf kinds are only ever entered.
    static bool leaf(const Node* n) {
        switch (n->type) {
            case NodeType::ThematicBreak:
            case NodeType::CodeBlock:
            case NodeType::HtmlBlock:
            case NodeType::TableOfContents:
            case NodeType::Text:
            case NodeType::HardBreak:
            case NodeType::Code:
            case NodeType::HtmlInline:
            case NodeType::FootnoteReference:
            case NodeType::Math:
                return true;
            default:
                return false;
        }
    }

  private:
    Node* root_;
    Node* next_;
    bool next_entering_ = true;
};

}  // namespace lumarel::md
