// Syntax highlighting of code blocks with KSyntaxHighlighting, and the matching colour rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumarel::highlight {

// Token-span HTML for the inside of <code>: escaped text with <span class="kw">…</span> and the
// other short class names. `lang` is the first word of the fence's info string; it maps through
// the highlighter's definition names (any case), file extensions and a short alias table.
// Returns nullopt for an empty or unknown language: the caller then writes the escaped code.
// Safe to call from several threads at once.
std::optional<std::string> highlight_code(std::string_view lang, std::string_view code);

// The code colour rules: the light style, then the dark style scoped to the dark palette,
// ending with `.highlight{background:transparent!important}`. Built once per process.
const std::string& hilite_css();

}  // namespace lumarel::highlight
