// Source lines on blocks (the editor maps its lines to the preview with them): first and last
// line of every block, trailing blank lines excluded, lazy lines and closing fences included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render_md/markdown/markdown.h"

namespace {

using lumarel::md::Node;
using lumarel::md::NodeType;

// Lists the blocks in document order, one string each, indented two spaces per level, so that
// nesting and line ranges are compared together.
std::vector<std::string> block_lines(const std::string& text) {
    auto doc = lumarel::md::parse(lumarel::md::sanitize_input(text));
    std::vector<std::string> out;
    lumarel::md::Walker w(doc->root());
    Node* n;
    bool entering;
    int depth = 0;
    while (w.next(n, entering)) {
        // Inline nodes and the document are skipped both on entering and on leaving, so they do
        // not affect the depth and top-level blocks stay at 0.
        if (!n->is_block() || n->type == NodeType::Document) continue;
        if (!entering) {
            --depth;
            continue;
        }
        // Indexed by the numeric value of the node type, so the names must stand in the order of
        // the enum; a block type inserted there needs its name at the same place here.
        static const char* NAMES[] = {"doc",  "p",    "h",  "hr",    "quote", "list", "item",
                                      "code", "html", "el", "table", "row",   "cell", "note",
                                      "dl",   "dt",   "dd", "adm",   "toc"};
        out.push_back(std::string(2 * depth, ' ') + NAMES[static_cast<int>(n->type)] + " " +
                      std::to_string(n->start_line) + "-" + std::to_string(n->end_line));
        // A leaf gets no leaving step from the walker, so raising the depth for it would never be
        // undone and later blocks would be indented too far.
        if (!lumarel::md::Walker::leaf(n)) ++depth;
    }
    return out;
}

TEST(SourceLines, FirstAndLastLineOfEveryBlock) {
    const std::string doc =
        "# H\n\npara\nline2\n\n- a\n- b\n\n  more\n\n> q\n> q2\nlazy\n\n```\nc\n```\n\n    ind\n\n"
        "| a |\n|---|\n| 1 |\n\nTerm\n: def\n\n!!! note\n    body\n\n<div "
        "markdown=\"1\">\ninside\n</div>\n";
    const std::vector<std::string> expected = {
        "h 1-1",       "p 3-4",          "list 6-9",    "  item 6-6",  "    p 6-6",
        "  item 7-9",  "    p 7-7",      "    p 9-9",   "quote 11-13", "  p 11-13",
        "code 15-17",  "code 19-19",     "table 21-23", "  row 21-21", "    cell 21-21",
        "  row 23-23", "    cell 23-23", "dl 25-26",    "  dt 25-25",  "  dd 26-26",
        "    p 26-26", "adm 28-29",      "  p 28-28",   "  p 29-29",   "el 31-33",
        "  p 32-32",
    };
    EXPECT_EQ(block_lines(doc), expected);
}

// A block's containers reach its line even when nothing follows its marker (an empty item),
// and a fenced block left open reaches its last line, blank or not: a view's pieces of it
// take their lines from these.
TEST(SourceLines, EmptyItemsAndOpenFencesReachTheirLastLine) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"- a\n-\n\nd\n", {"list 1-2", "  item 1-1", "    p 1-1", "  item 2-2", "p 4-4"}},
        {"> - a\n> -\n",
         {"quote 1-2", "  list 1-2", "    item 1-1", "      p 1-1", "    item 2-2"}},
        {"```\nx\n\n\n", {"code 1-4"}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(block_lines(text), expected) << text;
}

}  // namespace
