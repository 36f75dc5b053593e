// The book stylesheet: embedded fonts, reading theme and code colours.
#pragma once

#include <string>

namespace lumarel {

// @font-face rules with the Vollkorn faces as Base64 data URLs (missing files skipped).
const std::string& FONT_CSS();

// FONT_CSS, a line feed, the theme rules, a line feed, the highlight rules. Built once per process.
const std::string& CSS();

}  // namespace lumarel
