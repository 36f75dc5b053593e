// Syntax highlighting of code blocks with KSyntaxHighlighting, and the matching colour rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumarel::highlight {

// Token-span HTML for the inside of <code>: escaped text with <span class="kw">…</span> and the
// other short class names. `lang` is the first word of the fence's info string; it maps through
// the highlighter's definition names (any case), file extensions and a short alias table.
// Returns nullopt for an empty or unknown language, and for code with a line over 10000 bytes
// (too slow to highlight): the caller then writes the escaped code.
// Safe to call from several threads at once.
std::optional<std::string> highlight_code(std::string_view lang, std::string_view code);

// Name of the highlighter definition that `lang` maps to, or "" when none does.
std::string language_name(std::string_view lang);

// The code colour rules: the light style, then the dark style scoped to the dark palette,
// ending with `.highlight{background:transparent!important}`. Built once per process.
const std::string& hilite_css();

// One highlighter theme ("GitHub Light", "GitHub Dark") as rules under `scope`: the scope's own
// background first, then one rule per token class, separated by line feeds.
std::string theme_css(const std::string& theme_name, const std::string& scope);

}  // namespace lumarel::highlight
