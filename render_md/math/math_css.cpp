// The stylesheet for Temml's MathML and the embedded math face.
#include <filesystem>

#include "render_md/common/common.h"
#include "render_md/math/math.h"

namespace lumarel::math {

std::string_view TEMML_CSS();  // Temml-Local.css, embedded at build time

namespace {

// Formulas in the book's own colours; a display formula is a centred block that scrolls
// sideways rather than overflow the column; a TeX error shows its source in a marked box.
constexpr std::string_view BOOK_RULES =
    "math{font-family:'TeX Gyre Pagella Math','Latin Modern Math','STIX Two "
    "Math','DejaVu Math TeX Gyre',math;color:inherit}\n"
    ".math.display{display:block;margin:1em 0 1.3em;overflow-x:auto;overflow-y:hidden;"
    "text-align:center;text-indent:0}\n"
    ".math.display math{display:block math}\n"
    ".math-error{font-family:var(--mono,monospace);font-size:.8em;white-space:pre-wrap;"
    "color:var(--fg);background:var(--code-bg);border:1px dashed #c0392b;border-radius:4px;"
    "padding:.1em .35em}\n";

}  // namespace

const std::string& MATH_CSS() {
    static const std::string css = [] {
        // Temml's own face (script capitals) would be a font file in every page and book;
        // the math face draws those letters too.
        std::string out(TEMML_CSS());
        for (std::size_t at; (at = out.find("@font-face")) != std::string::npos;) {
            std::size_t end = out.find('}', at);
            out.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
        }
        // Formulas are written left to right by Temml itself; EPUB forbids the property.
        for (std::string_view decl : {"direction: ltr;", "direction:ltr;"})
            for (std::size_t at; (at = out.find(decl)) != std::string::npos;)
                out.erase(at, decl.size());
        out += '\n';
        out += BOOK_RULES;
        return out;
    }();
    return css;
}

const std::string& MATH_FONT_CSS() {
    static const std::string css = []() -> std::string {
        std::string bytes;
        try {
            bytes = read_file_bytes(LUMAREL_MATH_FONT);
        } catch (const std::exception&) {
            return {};
        }
        return "@font-face{font-family:'TeX Gyre Pagella Math';src:url(data:font/otf;base64," +
               base64_encode(bytes) + ") format('opentype');}";
    }();
    return css;
}

}  // namespace lumarel::math
