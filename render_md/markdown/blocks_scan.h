// Line scanners of the block parser: each looks at one line (ending with '\n') from a position
// and reports whether a block marker is there. None reads past the line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "render_md/markdown/node.h"

namespace lumarel::md::scan {

bool iequals(std::string_view a, std::string_view b);  // ASCII case-insensitive

std::size_t atx_heading_start(std::string_view line, std::size_t pos,
                              int& level);                            // bytes of `#…` and spaces
std::size_t open_code_fence(std::string_view line, std::size_t pos);  // fence length, 0 if none
std::size_t close_code_fence(std::string_view line,
                             std::size_t pos);  // fence length if only spaces follow
int setext_heading_line(std::string_view line, std::size_t pos);  // 1 for '=', 2 for '-', 0
bool thematic_break(std::string_view line, std::size_t pos);
// Start condition 1..7 of a raw HTML block, 0 for none (7 cannot interrupt a paragraph).
int html_block_start(std::string_view line, std::size_t pos, bool in_paragraph);
// Whether the line (from its first non-space) ends a block of start condition 1..5.
bool html_block_end(int type, std::string_view rest);

// `: ` opening a definition.
bool definition_marker(std::string_view line, std::size_t pos);
// `*[WORD]: title` (also `*[WORD] : title`); the word may hold `]` and is trimmed, a blank one
// defines nothing; an empty title (or `""`) clears the word.
bool abbreviation_definition(std::string_view line, std::size_t pos, std::string& word,
                             std::string& title);
// `!!! kind other-class "Title"`: kind holds the class words separated by spaces.
bool admonition_start(std::string_view line, std::size_t pos, std::string& kind, std::string& title,
                      bool& has_title);

struct MarkdownTag {
    std::string name;      // lower case
    std::string open_tag;  // the opening tag without the markdown attribute
    std::size_t length = 0;
    bool span = false;  // markdown="span"
};
// An opening tag at the start of `s` carrying markdown="1", "block" or "span".
bool markdown_html_tag(std::string_view s, MarkdownTag& tag);
// `</name>` alone on the line.
bool is_closing_tag_line(std::string_view rest, std::string_view name);

// `| :--- | ---: |`: at least one pipe, every cell dashes with optional colons.
bool table_delimiter_row(std::string_view rest, std::vector<Align>& aligns);
// Cells of a table row: split at unescaped pipes outside code spans, cells trimmed, `\|` as `|`.
// With `border` the row's leading and trailing pipes are dropped; without it they open and close
// cells of their own. Replaces the contents of `cells` (one vector for many rows keeps its room).
void split_table_row(std::string_view row, std::vector<std::string>& cells, bool border = true);
// Whether a row starts or ends with an unescaped pipe.
bool table_row_has_border(std::string_view row);

}  // namespace lumarel::md::scan
