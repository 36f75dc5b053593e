// Placeholder until the converter lands: escaped text only.
#include "render_md/render.h"

#include "render_md/common/common.h"

namespace lumarel {

std::string render_body(std::string_view text, bool plain) {
    if (plain) return "<pre class=\"plaintext\">" + html_escape(text) + "</pre>";
    return "<pre>" + html_escape(text) + "</pre>";
}

std::string render_xhtml(std::string_view text) { return "<pre>" + html_escape(text) + "</pre>"; }

}  // namespace lumarel
