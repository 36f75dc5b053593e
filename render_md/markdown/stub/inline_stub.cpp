// Stand-in for the inline parser while it is not in the tree: text and soft breaks only.
#include "render_md/markdown/inline.h"

namespace lumarel::md {

// Splits the content at line feeds: each non-empty run becomes one text node and each line feed
// one SoftBreak, so "a\n\nb" gives a, two breaks and b. The loop bound includes size() because e +
// 1 steps past the end and stops it.
void parse_inlines(Node* leaf, std::string_view content, const RefMap&, InlineContext& ctx) {
    std::size_t p = 0;
    while (p <= content.size()) {
        std::size_t e = content.find('\n', p);
        if (e == std::string_view::npos) e = content.size();
        if (e > p) leaf->append_child(ctx.doc.make_text(std::string(content.substr(p, e - p))));
        if (e < content.size()) leaf->append_child(ctx.doc.make(NodeType::SoftBreak));
        p = e + 1;
    }
}

// Returns the bytes consumed with both brackets, or 0 with out untouched: "[ab]" stores ab and
// returns 4.
std::size_t scan_link_label(std::string_view s, std::string* out) {
    if (s.empty() || s[0] != '[') return 0;
    std::size_t e = s.find(']');
    if (e == std::string_view::npos || e > 1000) return 0;
    *out = std::string(s.substr(1, e - 1));
    return e + 1;
}
// Stops at a space or line feed; an empty destination also returns 0.
std::size_t scan_link_destination(std::string_view s, std::string* out) {
    std::size_t e = 0;
    while (e < s.size() && s[e] != ' ' && s[e] != '\n') ++e;
    *out = std::string(s.substr(0, e));
    return e;
}
std::size_t scan_link_title(std::string_view s, std::string* out) {
    if (s.empty() || s[0] != '"') return 0;
    std::size_t e = s.find('"', 1);
    if (e == std::string_view::npos) return 0;
    *out = std::string(s.substr(1, e - 1));
    return e + 1;
}
std::string normalize_label(std::string_view label) { return std::string(label); }
std::string unescape_string(std::string_view s) { return std::string(s); }

}  // namespace lumarel::md
