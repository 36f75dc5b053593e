// Line scanners of the block parser: each looks at one line (ending with '\n') from a position
// and reports whether a block marker is there. None reads past the line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "render_md/markdown/node.h"

namespace lumarel::md::scan {

bool iequals(std::string_view a, std::string_view b);         // ASCII case-insensitive
bool void_tag(std::string_view name);                         // an HTML element without an end tag
std::size_t tag_name_end(std::string_view s, std::size_t i);  // past an HTML tag name from i

std::size_t atx_heading_start(std::string_view line, std::size_t pos,
                              int& level);                            // bytes of `#…` and spaces
std::size_t open_code_fence(std::string_view line, std::size_t pos);  // fence length, 0 if none
std::size_t close_code_fence(std::string_view line,
                             std::size_t pos);  // fence length if only spaces follow
int setext_heading_line(std::string_view line, std::size_t pos);  // 1 for '=', 2 for '-', 0
// On a miss, `fail` is the first character that is neither the marker nor a space: a scan from
// any later start before it misses too.
bool thematic_break(std::string_view line, std::size_t pos, std::size_t& fail);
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
// An opening tag at the start of `s` carrying markdown="1" (or a bare `markdown`), "block" or
// "span". With "1", elements whose content is blocks (div, section, …) get block-level
// Markdown, every other element inline Markdown.
bool markdown_html_tag(std::string_view s, MarkdownTag& tag);

// The lower-case name of the tag at the start of `s` (`<name` or `</name`).
std::string html_tag_name(std::string_view s);

// Maximal backtick runs of a line, for finding where a code span closes: a run opens a span when
// a later run of the same length follows. Queries come in increasing position, so each length's
// cursor only moves forward and the line is read a bounded number of times.
class BacktickRuns {
  public:
    BacktickRuns(std::string_view line, std::size_t from, std::size_t to);
    // The start of the first run of exactly `length` backticks at or after `pos`, or npos.
    std::size_t closer(std::size_t length, std::size_t pos);

  private:
    struct Bucket {
        std::vector<std::size_t> starts;
        std::size_t next = 0;
    };
    std::unordered_map<std::size_t, Bucket> by_length_;
};

// Where the first of the open elements `names` (innermost first) closes in `s`: its closing tag
// `</name>` from `pos` to `end`, and its index in `names`. Openings of the innermost name count
// `depth` up (its own opening counts one), so that an element of the same name inside it is
// passed over; the count goes on from line to line. With `code`, backslash escapes and code spans
// are passed over (`ticks`: the runs of the line that `s` starts `base` bytes into).
struct ElementEnd {
    std::size_t pos = std::string_view::npos;
    std::size_t end = 0;
    std::size_t index = 0;
};
ElementEnd find_element_end(std::string_view s, std::size_t base,
                            const std::vector<std::string_view>& names, int& depth, bool code,
                            BacktickRuns* ticks);

// `html` with the markdown attribute taken out of every opening tag that has one; false (and
// `out` untouched) when none has.
bool strip_markdown_attributes(std::string_view html, std::string& out);

// `| :--- | ---: |`: at least one pipe, every cell dashes with optional colons.
bool table_delimiter_row(std::string_view rest, std::vector<Align>& aligns);
// Cells of a table row: split at unescaped pipes outside code spans, cells trimmed, `\|` as `|`.
// With `border` the row's leading and trailing pipes are dropped; without it they open and close
// cells of their own. Replaces the contents of `cells` (one vector for many rows keeps its room).
void split_table_row(std::string_view row, std::vector<std::string>& cells, bool border = true);
// Whether a row starts or ends with an unescaped pipe.
bool table_row_has_border(std::string_view row);

}  // namespace lumarel::md::scan
