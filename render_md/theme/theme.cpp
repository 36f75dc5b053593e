// The book stylesheet. Every part is built once, on first use, and never changes afterwards.
#include "render_md/theme/theme.h"

#include <algorithm>
#include <array>
#include <regex>
#include <system_error>

#include "platform/paths.h"
#include "render_md/common/common.h"
#include "render_md/highlight/highlight.h"
#include "render_md/math/math.h"

namespace fs = std::filesystem;

namespace lumarel {
namespace theme {
namespace {

struct Property {
    const char* name;
    const char* light;
    const char* dark;  // nullptr: one value for both palettes
};

// The order here is the order of the declarations in the stylesheet and of the pairs from
// font_stacks(). Keep the array size equal to the number of rows: a spare element would have a
// null name, which palette() would append.
constexpr std::array<Property, 16> PROPERTIES{{
    {"--maxw", "820px", nullptr},
    {"--body-size", "19px", nullptr},
    {"--body-lh", "1.5", nullptr},
    {"--bg", "#fdfcf9", "#201d18"},
    {"--fg", "#1b1a17", "#e8e2d6"},
    {"--muted", "#6b6357", "#a49a88"},
    {"--rule", "#e4ddce", "#3a352c"},
    {"--serif", R"("Vollkorn","EB Garamond",Georgia,Cambria,"Times New Roman",serif)", nullptr},
    {"--sans", R"(-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,Helvetica,Arial,sans-serif)",
     nullptr},
    {"--mono", R"("Cascadia Code","JetBrains Mono",Consolas,"Liberation Mono",monospace)", nullptr},
    {"--code-bg", "#f3efe6", "#2a261f"},
    {"--code-fg", "#2a2721", "#e8e2d6"},
    {"--quote-bg", "#f8f3e8", "#2b2419"},
    {"--quote-rule", "#785a3c", "#b08a5c"},
    {"--quote-fg", "#5a5040", "#cbbfa6"},
    {"--sel", "#f3e2b8", "#5a4a20"},
}};

// Light and Dark cover the same names, so either forced palette replaces all that the other one
// sets. AllLight adds the sizes and font stacks, which need stating only once.
enum class Palette { AllLight, Light, Dark };

// Declarations of one palette: every property (AllLight), or only those with a dark value.
std::string palette(Palette which) {
    std::string out;
    for (const Property& p : PROPERTIES) {
        if (which != Palette::AllLight && !p.dark) continue;
        // The semicolon goes before each declaration but the first, so the Dark list starts
        // "--bg:#201d18;--fg:#e8e2d6" and ends without one.
        if (!out.empty()) out += ';';
        out += p.name;
        out += ':';
        // dark cannot be null here: the check above has skipped such rows for every palette but
        // AllLight, which reads light.
        out += which == Palette::Dark ? p.dark : p.light;
    }
    return out;
}

// Palette colours are taken through var(), so switching palettes needs no second set of rules. The
// text must end with a line feed, because THEME_CSS() puts the next selector straight after it.
constexpr const char* READING_RULES = R"css(*{box-sizing:border-box}
html{-webkit-text-size-adjust:100%}
body{margin:0;background:var(--bg);color:var(--fg);font-family:var(--serif);font-size:var(--body-size);line-height:var(--body-lh);text-rendering:optimizeLegibility;-webkit-font-smoothing:antialiased;font-feature-settings:"kern","liga","onum","pnum"}
::selection{background:var(--sel)}
.wrap{max-width:var(--maxw);margin:0 auto;padding:3rem 2rem 6rem}
p{margin:0 0 1.05em;text-align:justify;hyphens:auto;-webkit-hyphens:auto}
p.dropcap::first-letter{float:left;font-family:var(--serif);font-weight:600;font-size:3.1em;line-height:.78;padding:.02em .09em 0 0}
h1,h2,h3,h4,h5,h6{font-family:var(--serif);color:var(--fg);line-height:1.22;font-weight:600}
h1{font-size:2rem;text-align:center;font-variant:small-caps;letter-spacing:.04em;margin:.2em 0 1.1em}
h2{font-size:1.5rem;font-variant:small-caps;letter-spacing:.02em;margin:1.9em 0 .5em}
h3{font-size:1.22rem;margin:1.7em 0 .4em}
h4{font-size:1.05rem;font-style:italic;margin:1.5em 0 .3em}
h5,h6{font-size:.98rem;color:var(--muted);margin:1.4em 0 .3em}
a{color:inherit;text-decoration:underline;text-decoration-thickness:.5px;text-underline-offset:2px}
a:hover{color:var(--quote-rule)}
strong{font-weight:600}
em{font-style:italic}
hr{border:0;text-align:center;margin:2.4em 0}
hr::before{content:"• • •";color:var(--muted);letter-spacing:.6em;font-size:.9em}
ul,ol{margin:0 0 1.05em;padding-left:1.5em}
li{margin:.35em 0}
li>ul,li>ol{margin:.3em 0}
input[type=checkbox]{margin-right:.5em;transform:translateY(1px)}
blockquote{margin:1.5em 0;padding:.7em 1.3em;color:var(--quote-fg);background:var(--quote-bg);border-left:3px solid var(--quote-rule);border-radius:0 4px 4px 0;font-style:italic}
blockquote p{margin-bottom:.5em;text-align:left;hyphens:none}
blockquote p:last-child{margin-bottom:0}
code,kbd,samp{font-family:var(--mono)}
:not(pre)>code{background:var(--code-bg);color:var(--code-fg);font-size:.8em;padding:.12em .4em;border-radius:4px}
pre{background:var(--code-bg);color:var(--code-fg);padding:1em 1.1em;border-radius:6px;overflow-x:auto;line-height:1.5;margin:0 0 1.3em;font-size:.8em}
pre code{background:none;padding:0;font-size:1em}
.table-scroll{overflow-x:auto;margin:0 0 1.3em}
table{border-collapse:collapse;width:100%;font-family:var(--sans);font-size:.88rem;line-height:1.45}
th,td{border-bottom:1px solid var(--rule);padding:.55em .8em;text-align:left;vertical-align:top}
th[align=center],td[align=center]{text-align:center}
th[align=right],td[align=right]{text-align:right}
thead th{border-bottom:2px solid var(--fg);font-weight:700}
img{max-width:100%;height:auto;display:block;margin:2rem auto;border-radius:3px}
.admonition{border-left:3px solid var(--quote-rule);background:var(--quote-bg);padding:.8em 1.1em;border-radius:0 4px 4px 0;margin:0 0 1.3em}
.admonition-title{font-weight:700;margin:0 0 .4em}
.doc-meta{color:var(--muted);font-size:.72rem;letter-spacing:.02em;font-family:var(--sans);margin-bottom:2rem;word-break:break-all}
.diagram{margin:1.5em 0 1.8em;text-align:center;overflow-x:auto}
.diagram svg{max-width:100%;height:auto}
.diagram-error{margin:0 0 1.3em;border-left:3px solid #c0392b;border-radius:0 4px 4px 0}
.diagram-error-message{font-family:var(--sans);font-size:.8rem;color:#c0392b;padding:.5em 1.1em 0;white-space:pre-wrap}
.diagram-error pre{margin:0}
)css";

// These win over the reading rules by specificity: the body class makes each selector stronger
// than the plain p or p.dropcap one. There is no final line feed, so whoever appends to
// THEME_CSS() adds its own.
constexpr const char* SETTING_RULES = R"css(body.no-justify p{text-align:left;hyphens:none}
body.no-dropcap p.dropcap::first-letter{float:none;font-size:inherit;padding:0;font-weight:inherit;line-height:inherit})css";

struct FontFace {
    const char* family;
    const char* weight;
    const char* style;
    const char* file;
};

// The family must match the name in --serif, or the faces are never picked. "600 700" is a weight
// range: one file serves headings at 600 and table heads at 700, so the browser need not
// synthesise a bolder face.
constexpr std::array<FontFace, 4> FONT_FACES{{
    {"Vollkorn", "400", "normal", "Vollkorn-Regular.ttf"},
    {"Vollkorn", "600 700", "normal", "Vollkorn-SemiBold.ttf"},
    {"Vollkorn", "400", "italic", "Vollkorn-Italic.ttf"},
    {"Vollkorn", "600 700", "italic", "Vollkorn-SemiBoldItalic.ttf"},
}};

}  // namespace

std::vector<std::pair<std::string, std::string>> font_stacks() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Property& p : PROPERTIES) {
        // As a string_view, the comparisons below look at the text and not at the pointers.
        std::string_view n = p.name;
        if (n == "--serif" || n == "--sans" || n == "--mono") out.emplace_back(p.name, p.light);
    }
    return out;
}

// Each family is listed once, in table order: the four faces above give just "Vollkorn".
std::vector<std::string> face_families() {
    std::vector<std::string> out;
    for (const FontFace& f : FONT_FACES)
        if (std::find(out.begin(), out.end(), f.family) == out.end()) out.emplace_back(f.family);
    return out;
}

// The forced palettes are set on body, below :root, so they replace the inherited values whatever
// the media query chose. With a dark system and force-light, html has --bg #201d18, but body and
// its content get #fdfcf9.
const std::string& THEME_CSS() {
    static const std::string css =
        ":root{" + palette(Palette::AllLight) + "}\n" +
        "@media (prefers-color-scheme: dark){:root{" + palette(Palette::Dark) + "}}\n" +
        READING_RULES + "body.force-light{" + palette(Palette::Light) + "}\n" + "body.force-dark{" +
        palette(Palette::Dark) + "}\n" + SETTING_RULES;
    return css;
}

fs::path font_dir() {
    fs::path dir = platform::resource_dir() / "fonts" / "vollkorn";
    // With an error code, a failed check counts as no directory instead of throwing. The system
    // directory is returned without a check; faces that cannot be read from it are left out later.
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return dir;
    return LUMAREL_SYSTEM_FONT_DIR;
}

// The source turns a file path into the src value, such as a url(...), without a format. The
// format is always given as truetype, so the source has to deliver that kind of font.
std::string font_face_rules(const fs::path& dir, const FaceSource& source,
                            std::string_view display) {
    std::string out;
    for (const FontFace& f : FONT_FACES) {
        // A missing or unreadable face is left out; text falls back along --serif.
        std::optional<std::string> src = source(dir / f.file);
        if (!src) continue;
        // Tests the output and not the index, so a skipped first face leaves no empty line at the
        // top.
        if (!out.empty()) out += '\n';
        out += "@font-face{font-family:'";
        out += f.family;
        out += "';font-weight:";
        out += f.weight;
        out += ";font-style:";
        out += f.style;
        out += ";font-display:";
        out += display;
        out += ";src:";
        out += *src;
        out += " format('truetype');}";
    }
    return out;
}

// Embeds each face as a data URL, so the CSS needs no font files beside it. Every call reads and
// encodes the files again; FONT_CSS() keeps the result. With no readable face the string is empty.
std::string font_face_css(const fs::path& dir) {
    return font_face_rules(
        dir,
        [](const fs::path& file) -> std::optional<std::string> {
            try {
                return "url(data:font/ttf;base64," + base64_encode(read_file_bytes(file)) + ")";
            } catch (const std::exception&) {
                return std::nullopt;
            }
        },
        "swap");
}

// Later parts win over earlier ones at equal specificity, so the math rules come last. They also
// use variables such as --mono and --code-bg, which the theme part defines.
std::string compose_css(std::string_view font_css) {
    std::string css(font_css);
    css += '\n';
    css += THEME_CSS();
    css += '\n';
    css += highlight::hilite_css();
    css += '\n';
    css += math::MATH_CSS();
    return css;
}

// Inside a shadow tree no body element matches, so its rules move to the host: "body{" becomes
// ":host{" and "body.no-justify p" becomes ":host(.no-justify) p". Other text passes unchanged,
// including tbody, --body-size and :root.
std::string host_selectors(std::string_view css) {
    // `body` as a whole selector word: after the start, a space, a comma or a brace, and
    // followed by a class chain and then a combinator, a pseudo-class, a comma or a brace.
    static const std::regex body(R"((^|[\s,{}])body((?:\.[-\w]+)*)(?=[\s,{:>+~]))");
    std::string out;
    std::string rest(css);
    std::smatch m;
    while (std::regex_search(rest, m, body)) {
        out += m.prefix();
        // The character before body belongs to the match and must be put back; the one after it is
        // only looked at, so it stays in the suffix.
        out += m[1];
        out += m[2].length() ? ":host(" + m[2].str() + ")" : std::string(":host");
        // The match points into rest, so everything needed from it must be in out before this
        // assignment. The new rest starts with the character after the selector, so ^ cannot take
        // the middle of a word for a start.
        rest = m.suffix();
    }
    out += rest;
    return out;
}

}  // namespace theme

// Holds neither the font faces nor the math rules; the highlight rules go through the same
// selector change as the theme.
const std::string& VIEW_CSS() {
    static const std::string css =
        theme::host_selectors(theme::THEME_CSS() + "\n" + highlight::hilite_css());
    return css;
}

// The directory is looked up and the fonts are read on the first call only, so fonts installed
// later show up after a restart.
const std::string& FONT_CSS() {
    static const std::string css = theme::font_face_css(theme::font_dir());
    return css;
}

// Keeps the body selectors as they are, for a document with a body of its own. Building it calls
// FONT_CSS() and THEME_CSS(), so neither may call back here while its static is being set up.
const std::string& CSS() {
    static const std::string css = theme::compose_css(FONT_CSS());
    return css;
}

}  // namespace lumarel
