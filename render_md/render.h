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

}  // namespace lumarel
