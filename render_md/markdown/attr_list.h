// Attribute lists: `{: #id .class key="value" key='v' key=v flag}` (in quoted values a backslash
// escapes punctuation) and `{#id .class}` (a bare word
// is a boolean attribute: flag="flag").
// Used for block attribute lines, heading ends and (by the inline parser) after inline elements.
#pragma once

#include <cstddef>
#include <string_view>

#include "render_md/markdown/node.h"

namespace lumarel::md {

// Scans an attribute list at the start of `s` (which must begin with '{'). On success merges
// the attributes into `out` (a later id replaces an earlier one, classes add up, a repeated key
// replaces its value) and returns the bytes consumed including the closing brace; returns 0
// and leaves `out` unchanged when `s` does not start with a valid list. Never crosses a line end.
std::size_t parse_attr_list(std::string_view s, Attrs& out);

// Merges `got` into `out` as parse_attr_list does.
void merge_attrs(Attrs& out, Attrs&& got);

}  // namespace lumarel::md
