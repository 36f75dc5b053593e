// The document tree: one node type for every block and inline kind, allocated from the
// document's arena (stable addresses, freed all at once, no recursive destruction).
//
// Nodes are linked (parent, first/last child, prev/next sibling) so that the parser can
// splice and the writers can walk without recursion; very deep documents (50,000 nested
// quotes) stay safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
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
    Text,  // literal
    SoftBreak,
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
};

enum class Align : std::uint8_t { None, Left, Center, Right };

// `{: #id .class key="value"}`: written in this order: id, class (joined by spaces), the rest.
struct Attrs {
    std::string id;
    std::vector<std::string> classes;
    std::vector<std::pair<std::string, std::string>> pairs;  // in source order, keys unique
    bool empty() const { return id.empty() && classes.empty() && pairs.empty(); }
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

    std::unique_ptr<Attrs> attrs;  // null when the node has no attribute list

    // Text / Code / HtmlInline / HtmlBlock / CodeBlock body.
    std::string literal;
    // Link / Image / Autolink destination, unescaped and entity-decoded (the writer
    // percent-encodes it). Admonition: the kind word.
    std::string dest;
    // Link / Image title; Abbr title; Admonition title; HtmlElement tag name.
    std::string title;
    // CodeBlock info string (unescaped); FootnoteDefinition / FootnoteReference label;
    // HtmlElement: its opening tag as written, with the markdown attribute removed.
    std::string info;

    int number = 0;     // Footnote number (definition and reference)
    int ref_index = 0;  // FootnoteReference: 1 for the first reference to a note, 2, ...;
                        // FootnoteDefinition: count

    // Block parser state while the block is open (meaningless afterwards).
    bool last_line_blank = false;
    std::uint8_t html_type = 0;  // HtmlBlock: start condition 1..7
    char fence_char = 0;         // CodeBlock
    int fence_length = 0;
    int fence_offset = 0;
    int marker_offset = 0;  // Item / List: indentation of the marker
    int padding = 0;        // Item / List: marker width plus spaces up to the content

    Attrs& attributes() {
        if (!attrs) attrs = std::make_unique<Attrs>();
        return *attrs;
    }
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

// Owns every node of one parse. Nodes are never freed one by one: unlinked nodes just stay
// in the arena until the document goes.
class Document {
  public:
    Document() : root_(make(NodeType::Document)) {}
    ~Document() = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    Node* make(NodeType t) {
        if (used_ == CHUNK) {
            chunks_.push_back(std::make_unique<Node[]>(CHUNK));
            used_ = 0;
        }
        Node* n = &chunks_.back()[used_++];
        n->type = t;
        return n;
    }
    Node* make_text(std::string text) {
        Node* n = make(NodeType::Text);
        n->literal = std::move(text);
        return n;
    }
    Node* root() const { return root_; }

    // Footnote definitions in the order of their first reference (filled by the parse).
    std::vector<Node*> footnotes;
    // Every heading in document order, with its id (filled by the parse when ids are on).
    std::vector<Node*> headings;
    // Bytes of the parsed text (lets writers size their output).
    std::size_t source_size = 0;

  private:
    static constexpr std::size_t CHUNK = 512;
    std::vector<std::unique_ptr<Node[]>> chunks_;
    std::size_t used_ = CHUNK;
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
            case NodeType::SoftBreak:
            case NodeType::HardBreak:
            case NodeType::Code:
            case NodeType::HtmlInline:
            case NodeType::FootnoteReference:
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
