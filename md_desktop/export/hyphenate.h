// Soft hyphens for the printed page: the PDF printer hyphenates only where the text says it
// may, so the words of a rendered fragment get U+00AD at the points the system's hyphenation
// dictionaries allow, in the language each element's lang attribute names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumarel {

// `html` with soft hyphens (as the entity &shy;) in the words of its paragraphs (the text the
// book's style hyphenates), outside code, scripts, styles, formulas and drawings. `lang` is the
// language of text that no lang attribute covers. Text whose language has no dictionary in
// `dictionaries` stays as it is.
std::string hyphenate_html(std::string_view html, std::string_view lang,
                           const std::filesystem::path& dictionaries);

}  // namespace lumarel
