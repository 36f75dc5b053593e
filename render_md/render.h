// Markdown to HTML: the entry points used by the page bridge, the exports and the CLI.
#pragma once

#include <string>
#include <string_view>

namespace lumarel {

// HTML5 fragment of a document with the full feature set. `plain` shows the text literally in
// <pre class="plaintext">. Never fails: falls back to classic Markdown, then to an escaped <pre>.
std::string render_body(std::string_view text, bool plain = false);

// XHTML fragment (well-formed XML) for the EPUB book. Throws std::runtime_error on failure.
std::string render_xhtml(std::string_view text);

// Documents longer than this many code points are converted without smart punctuation and
// without code highlighting.
inline constexpr std::size_t LARGE_DOCUMENT = 400000;

namespace render_testing {
// Makes the full-feature conversion fail as if a feature could not be enabled (tests only).
void fail_full_conversion(bool on);
}  // namespace render_testing

}  // namespace lumarel
