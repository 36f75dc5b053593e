// render_body / render_xhtml: the full conversion with its size rule and fallback chain.
#include "render_md/render.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "render_md/common/common.h"
#include "render_md/markdown/markdown.h"
#if __has_include("render_md/highlight/highlight.h") && defined(LUMAREL_HAVE_HIGHLIGHT)
#include "render_md/highlight/highlight.h"
#endif
#ifdef LUMAREL_HAVE_MATH
#include "render_md/math/math.h"
#endif

namespace lumarel {

namespace {

// Relaxed order is enough, since the flag guards no other data.
std::atomic<bool> g_fail_full{false};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9, and only C3
// counts, giving 1.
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

#ifdef LUMAREL_HAVE_HIGHLIGHT
// Highlighted code blocks by language and text: a preview re-rendered after each pause in the
// typing highlights only the blocks that changed. Dropped whole when it outgrows its budget.
class HighlightCache {
  public:
    // The key joins language and code with a NUL, so that "a" + "bc" and "ab" + "c" stay apart. A
    // nullopt result is kept as well, which spares asking again for a block that cannot be
    // highlighted.
    std::optional<std::string> get(std::string_view lang, std::string_view code) {
        std::string key;
        key.reserve(lang.size() + 1 + code.size());
        key.append(lang).append(1, '\0').append(code);
        {
            std::lock_guard lock(mutex_);
            if (auto it = entries_.find(key); it != entries_.end()) return it->second;
        }
        // Runs without the lock, so a slow block does not hold up other threads. Two threads may
        // then highlight the same block; emplace keeps the entry that came first.
        auto html = highlight::highlight_code(lang, code);
        std::lock_guard lock(mutex_);
        bytes_ += key.size() + (html ? html->size() : 0);
        if (bytes_ > BUDGET) {
            entries_.clear();
            // The count restarts with the entry about to be inserted, so a single result above the
            // budget is still kept until the next miss.
            bytes_ = key.size() + (html ? html->size() : 0);
        }
        entries_.emplace(std::move(key), html);
        return html;
    }

  private:
    static constexpr std::size_t BUDGET = 32u << 20;
    std::mutex mutex_;
    std::unordered_map<std::string, std::optional<std::string>> entries_;
    std::size_t bytes_ = 0;
};
#endif

md::CodeHook highlighter() {
#ifdef LUMAREL_HAVE_HIGHLIGHT
    static HighlightCache cache;
    // The cache is static, so the lambda needs no capture and every hook made here shares the same
    // entries.
    return [](std::string_view lang, std::string_view code) { return cache.get(lang, code); };
#else
    return {};
#endif
}

md::MathHook math_renderer() {
#ifdef LUMAREL_HAVE_MATH
    return [](std::string_view tex, bool display) { return math::render_tex(tex, display); };
#else
    return {};
#endif
}

// The full feature set: Markdown Extra, heading ids, the highlight wrapper; smart punctuation
// and highlighting unless the document is large.
md::FenceHook diagram_drawings(const Diagrams* diagrams) {
    // The hook keeps the pointer, not a copy: the drawings must outlive the write_html call that
    // uses it. Lookup is by the exact code text, so a changed diagram no longer finds its old
    // drawing and stays a code block.
    if (!diagrams || diagrams->empty()) return {};
    return [diagrams](std::string_view lang, std::string_view code) -> std::optional<std::string> {
        if (lang != "mermaid") return std::nullopt;
        auto it = diagrams->find(code);
        if (it == diagrams->end()) return std::nullopt;
        auto svg = clean_svg(it->second);
        if (!svg) return std::nullopt;
        return "<div class=\"diagram\">" + *svg + "</div>";
    };
}

std::string convert_full(const std::string& text, bool large, bool xhtml, const Diagrams* diagrams,
                         std::vector<md::BlockSpan>* blocks = nullptr) {
    if (g_fail_full.load(std::memory_order_relaxed))
        throw std::runtime_error("feature could not be enabled");
    md::ParseOptions po;
    po.extra = true;
    po.smart = !large;
    po.math = true;
    auto doc = md::parse(text, po);
    md::WriteOptions wo;
    wo.xhtml = xhtml;
    wo.blocks = blocks;
    // A view and a book stop nesting boxes at 64 levels: past them each box only indents further
    // off the page, a hostile document of 100,000 nested quotations held a view for seconds, and
    // the book's XML reader gives up past 256 levels (the text inside was lost).
    if (blocks || xhtml) wo.max_nesting = 64;
    if (!large) wo.code_hook = highlighter();
    wo.math_hook = math_renderer();
    wo.fence_hook = diagram_drawings(diagrams);
    return strip_final_newline(md::write_html(*doc, wo));
}

// Sets no hooks and does not look at g_fail_full, so it still works when the full conversion is
// made to fail.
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
    return render_body(text, plain, Diagrams{});
}

std::string render_xhtml(std::string_view text) {
    return render_xhtml(text, Diagrams{});
}

// Each stage runs only if the one before threw, and the last returns a constant fragment. The text
// is sanitized inside the try blocks because that step may throw too.
std::string render_body(std::string_view text, bool plain, const Diagrams& diagrams) {
    if (plain) return "<pre class=\"plaintext\">" + html_escape(text) + "</pre>";
    std::string clean;
    try {
        clean = md::sanitize_input(text);
        bool large = code_points(clean) > LARGE_DOCUMENT;
        return convert_full(clean, large, false, &diagrams);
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

std::vector<RenderedBlock> render_blocks(std::string_view text, bool plain) {
    auto whole = [&] {
        const int lines = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
        return std::vector<RenderedBlock>{{render_body(text, plain), 1, lines}};
    };
    if (plain) return whole();
    std::vector<md::BlockSpan> spans;
    std::string html;
    try {
        const std::string clean = md::sanitize_input(text);
        // No drawings are passed, so diagram blocks come out as code here.
        html = convert_full(clean, code_points(clean) > LARGE_DOCUMENT, false, nullptr, &spans);
    } catch (...) {
        return whole();
    }
    std::vector<RenderedBlock> out;
    out.reserve(spans.size());
    // Clamping covers the final line feed that convert_full may have stripped after the spans were
    // recorded. Line feeds are trimmed at both ends, and a span with nothing left gives no block,
    // so the result can be shorter than spans.
    for (const auto& s : spans) {
        // A block's slice may open with the line feed that ends the one before it.
        std::size_t b = std::min(s.begin, html.size()), e = std::min(s.end, html.size());
        while (b < e && html[b] == '\n') ++b;
        while (e > b && html[e - 1] == '\n') --e;
        if (b == e) continue;
        out.push_back({html.substr(b, e - b), s.start_line, s.end_line});
    }
    return out;
}

// Passes large as false, so a book keeps smart punctuation and highlighting at any length. There
// is no fallback: a runtime_error goes on unchanged, and other standard exceptions are turned into
// one with the same message.
std::string render_xhtml(std::string_view text, const Diagrams& diagrams) {
    try {
        return convert_full(md::sanitize_input(text), false, true, &diagrams);
    } catch (const std::runtime_error&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    }
}

namespace render_testing {
// Acts on every thread and stays in force until it is called with false.
void fail_full_conversion(bool on) {
    g_fail_full.store(on, std::memory_order_relaxed);
}
}  // namespace render_testing

}  // namespace lumarel
