// The page's static parts, embedded into the program at build time from page/.
#pragma once

#include <string_view>

namespace lumarel::page {

// The static chrome: the body markup.
std::string_view BODY_HTML();
// The application stylesheet.
std::string_view APP_CSS();
// DOMPurify's browser build followed by the page scripts, in their fixed order.
std::string_view APP_JS();
// The editor's library (CodeMirror with the editor's extensions), which the page runs when it
// first uses the editor.
std::string_view EDITOR_JS();

}  // namespace lumarel::page
