// render_body / render_xhtml: the full conversion with its size rule and fallback chain.
#include "render_md/render.h"

#include <atomic>
#include <stdexcept>

#include "render_md/common/common.h"
#include "render_md/markdown/markdown.h"
#if __has_include("render_md/highlight/highlight.h") && defined(LUMAREL_HAVE_HIGHLIGHT)
#include "render_md/highlight/highlight.h"
#endif

namespace lumarel {

namespace {

std::atomic<bool> g_fail_full{false};

std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::string strip_final_newline(std::string s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

md::CodeHook highlighter() {
#ifdef LUMAREL_HAVE_HIGHLIGHT
    return [](std::string_view lang, std::string_view code) {
        return highlight::highlight_code(lang, code);
    };
#else
    return {};
#endif
}

// The full feature set: Markdown Extra, heading ids, the highlight wrapper; smart punctuation
// and highlighting unless the document is large.
std::string convert_full(const std::string& text, bool large, bool xhtml) {
    if (g_fail_full.load(std::memory_order_relaxed))
        throw std::runtime_error("feature could not be enabled");
    md::ParseOptions po;
    po.extra = true;
    po.smart = !large;
    auto doc = md::parse(text, po);
    md::WriteOptions wo;
    wo.xhtml = xhtml;
    if (!large) wo.code_hook = highlighter();
    return strip_final_newline(md::write_html(*doc, wo));
}

std::string convert_classic(const std::string& text) {
    md::ParseOptions po;
    po.extra = false;
    auto doc = md::parse(text, po);
    md::WriteOptions wo;
    wo.code_wrapper = false;
    return strip_final_newline(md::write_html(*doc, wo));
}

}  // namespace

std::string render_body(std::string_view text, bool plain) {
    if (plain) return "<pre class=\"plaintext\">" + html_escape(text) + "</pre>";
    std::string clean;
    try {
        clean = md::sanitize_input(text);
        bool large = code_points(clean) > LARGE_DOCUMENT;
        return convert_full(clean, large, false);
    } catch (...) {
    }
    try {
        return convert_classic(clean);
    } catch (...) {
    }
    try {
        return "<pre>" + html_escape(md::sanitize_input(text)) + "</pre>";
    } catch (...) {
        return "<pre></pre>";
    }
}

std::string render_xhtml(std::string_view text) {
    try {
        return convert_full(md::sanitize_input(text), false, true);
    } catch (const std::runtime_error&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    }
}

namespace render_testing {
void fail_full_conversion(bool on) {
    g_fail_full.store(on, std::memory_order_relaxed);
}
}  // namespace render_testing

}  // namespace lumarel
