// The exact text of the book stylesheet: font rules, theme rules and the order of the parts.
#include "render_md/theme/theme.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "render_md/common/common.h"
#include "render_md/highlight/highlight.h"
#include "render_md/math/math.h"

namespace fs = std::filesystem;
using namespace lumarel;

namespace {

// A folder of its own for each object, removed with everything in it at the end of the scope. One
// test can hold several at once, as mkdtemp gives each a different name.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp writes the final name into its argument, hence a string of its own and the
        // non-const data().
        std::string tmpl = (fs::temp_directory_path() / "theme_test.XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
    void write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path / name, std::ios::binary) << bytes;
    }
};

// Builds the expected rule for a face embedded as base64. The weight is text because it may be a
// range such as "600 700", which lets one file serve both weights.
std::string face_rule(const char* weight, const char* style, const std::string& bytes) {
    return std::string("@font-face{font-family:'Vollkorn';font-weight:") + weight +
           ";font-style:" + style + ";font-display:swap;src:url(data:font/ttf;base64," +
           base64_encode(bytes) + ") format('truetype');}";
}

// Splits at line feeds and drops them. A line feed at the very end adds no empty line, so this
// cannot show whether one is there; a test that cares has to look at the last character itself.
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace

// The order of the rules is fixed (regular, semibold, italic, semibold italic) and does not follow
// the order in which files were written. A missing file leaves its rule out together with the line
// feed, so one file gives one bare rule. An empty folder and a missing one both give an empty
// text.
TEST(Theme, FontRulesWithAllOneAndNoFiles) {
    TempDir all, one, none;
    // The bytes 01 and FF are not printable text, so the regular face shows that the file is
    // encoded byte for byte.
    const std::string reg = "regular\x01\xff", semi = "semi", ital = "italic!", semital = "si";
    all.write("Vollkorn-SemiBoldItalic.ttf", semital);  // written out of order on purpose
    all.write("Vollkorn-Regular.ttf", reg);
    all.write("Vollkorn-Italic.ttf", ital);
    all.write("Vollkorn-SemiBold.ttf", semi);
    // A file with a similar name must be ignored: bold text is served by the semibold face through
    // its range.
    all.write("Vollkorn-Bold.ttf", "not one of the four");
    one.write("Vollkorn-Regular.ttf", reg);

    EXPECT_EQ(theme::font_face_css(all.path), face_rule("400", "normal", reg) + "\n" +
                                                  face_rule("600 700", "normal", semi) + "\n" +
                                                  face_rule("400", "italic", ital) + "\n" +
                                                  face_rule("600 700", "italic", semital));
    EXPECT_EQ(theme::font_face_css(one.path), face_rule("400", "normal", reg));
    EXPECT_EQ(theme::font_face_css(none.path), "");
    EXPECT_EQ(theme::font_face_css(none.path / "missing"), "");
}

TEST(Theme, FontRulesTakeTheirSourceAndDisplay) {
    TempDir dir;
    dir.write("Vollkorn-Italic.ttf", "i");
    dir.write("Vollkorn-Regular.ttf", "r");
    // The callback returns the whole url(...) for a face, and the rule adds the format after it.
    // nullopt means there is no such face: here the two semibold files are missing, and the two
    // rules that remain are joined by a single line feed.
    const auto source = [](const fs::path& f) -> std::optional<std::string> {
        if (!fs::exists(f)) return std::nullopt;
        return "url(" + f.filename().string() + ")";
    };
    EXPECT_EQ(theme::font_face_rules(dir.path, source, "block"),
              "@font-face{font-family:'Vollkorn';font-weight:400;font-style:normal;"
              "font-display:block;src:url(Vollkorn-Regular.ttf) format('truetype');}\n"
              "@font-face{font-family:'Vollkorn';font-weight:400;font-style:italic;"
              "font-display:block;src:url(Vollkorn-Italic.ttf) format('truetype');}");
}

// The separators stay even when a part is empty, so with no fonts the text starts with a line
// feed. Whoever looks for the theme's first rule can therefore rely on a line feed before it.
TEST(Theme, CssIsFontsThemeHighlightAndMathJoinedByLineFeeds) {
    EXPECT_EQ(theme::compose_css(""),
              "\n" + theme::THEME_CSS() + "\n" + highlight::hilite_css() + "\n" + math::MATH_CSS());
    EXPECT_EQ(CSS(), theme::compose_css(FONT_CSS()));
    EXPECT_EQ(&CSS(), &CSS());  // built once
}

// Needs the Vollkorn files in the system's font folder named below. The equality holds when the
// resource folder has the same faces with the same bytes, as the rules contain the encoded files.
TEST(Theme, BuildTreeCarriesTheFourFaces) {
    EXPECT_EQ(theme::font_dir(), platform::resource_dir() / "fonts" / "vollkorn");
    const std::string& fonts = FONT_CSS();
    // One rule per line, so four lines mean that no face is missing. The assertion comes first
    // because a later mismatch would print the whole encoded fonts.
    ASSERT_EQ(lines(fonts).size(), 4u);
    EXPECT_EQ(fonts, theme::font_face_css("/usr/share/fonts/truetype/vollkorn"));
    EXPECT_EQ(
        fonts.rfind("@font-face{font-family:'Vollkorn';font-weight:400;font-style:normal;", 0), 0u);
}

// The first line sets sizes, font stacks and the light colours; the dark blocks change colours
// alone. The forced blocks sit on body, so their values replace those inherited from :root,
// whichever palette the media query has chosen there.
TEST(Theme, PaletteBlocks) {
    std::vector<std::string> l = lines(theme::THEME_CSS());
    ASSERT_GT(l.size(), 4u);
    EXPECT_EQ(
        l[0],
        ":root{--maxw:820px;--body-size:19px;--body-lh:1.5;--bg:#fdfcf9;--fg:#1b1a17;--muted:#"
        "6b6357;"
        "--rule:#e4ddce;--serif:\"Vollkorn\",\"EB Garamond\",Georgia,Cambria,\"Times New "
        "Roman\",serif;"
        "--sans:-apple-system,BlinkMacSystemFont,\"Segoe UI\",Roboto,Helvetica,Arial,sans-serif;"
        "--mono:\"Cascadia Code\",\"JetBrains Mono\",Consolas,\"Liberation Mono\",monospace;"
        "--code-bg:#f3efe6;--code-fg:#2a2721;--quote-bg:#f8f3e8;--quote-rule:#785a3c;--quote-fg:#"
        "5a5040;"
        "--sel:#f3e2b8}");
    // One text serves both the media query and body.force-dark, so the two dark palettes have to
    // stay equal.
    const std::string dark =
        "--bg:#201d18;--fg:#e8e2d6;--muted:#a49a88;--rule:#3a352c;--code-bg:#2a261f;--code-fg:#"
        "e8e2d6;"
        "--quote-bg:#2b2419;--quote-rule:#b08a5c;--quote-fg:#cbbfa6;--sel:#5a4a20";
    EXPECT_EQ(l[1], "@media (prefers-color-scheme: dark){:root{" + dark + "}}");
    // The last four lines are force-light, force-dark, no-justify and no-dropcap. With the 51
    // rules listed in RulesInOrder, this is index 47.
    EXPECT_EQ(l[l.size() - 4],
              "body.force-light{--bg:#fdfcf9;--fg:#1b1a17;--muted:#6b6357;--rule:#e4ddce;--code-bg:"
              "#f3efe6;"
              "--code-fg:#2a2721;--quote-bg:#f8f3e8;--quote-rule:#785a3c;--quote-fg:#5a5040;--sel:#"
              "f3e2b8}");
    EXPECT_EQ(l[l.size() - 3], "body.force-dark{" + dark + "}");
}

// Order is part of the meaning of a stylesheet: between selectors of equal specificity the later
// rule wins. The rule for all headings, for example, must come before the one for h1, or it would
// override it. A new rule needs its selector added here at the right place.
TEST(Theme, RulesInOrder) {
    const std::vector<std::string> selectors = {":root",
                                                "@media (prefers-color-scheme: dark)",
                                                "*",
                                                "html",
                                                "body",
                                                "::selection",
                                                ".wrap",
                                                "p",
                                                "p.dropcap::first-letter",
                                                "h1,h2,h3,h4,h5,h6",
                                                "h1",
                                                "h2",
                                                "h3",
                                                "h4",
                                                "h5,h6",
                                                "a",
                                                "a:hover",
                                                "strong",
                                                "em",
                                                "hr",
                                                "hr::before",
                                                "ul,ol",
                                                "li",
                                                "li>ul,li>ol",
                                                "input[type=checkbox]",
                                                "blockquote",
                                                "blockquote p",
                                                "blockquote p:last-child",
                                                "code,kbd,samp",
                                                ":not(pre)>code",
                                                "pre",
                                                "pre code",
                                                ".table-scroll",
                                                "table",
                                                "th,td",
                                                "th[align=center],td[align=center]",
                                                "th[align=right],td[align=right]",
                                                "thead th",
                                                "img",
                                                ".admonition",
                                                ".admonition-title",
                                                ".doc-meta",
                                                ".diagram",
                                                ".diagram svg",
                                                ".diagram-error",
                                                ".diagram-error-message",
                                                ".diagram-error pre",
                                                "body.force-light",
                                                "body.force-dark",
                                                "body.no-justify p",
                                                "body.no-dropcap p.dropcap::first-letter"};
    std::vector<std::string> got;
    for (const std::string& l : lines(theme::THEME_CSS())) {
        EXPECT_EQ(l.back(), '}') << l;
        // The selector is the text before the first "{". For the media query that is the
        // condition, as its inner :root comes after the brace.
        got.push_back(l.substr(0, l.find('{')));
    }
    EXPECT_EQ(got, selectors);
    EXPECT_EQ(theme::THEME_CSS().back(), '}');  // no line feed after the last rule
}

// Most texts here start and end with a line feed, which ties them to a complete line: "pre code"
// cannot match inside a longer selector, and no declaration can be added unnoticed. The last text
// has no closing line feed because it is the last rule of the sheet.
TEST(Theme, RulesThatMatterWordForWord) {
    const std::string& css = theme::THEME_CSS();
    for (const char* rule : {
             "\nbody{margin:0;background:var(--bg);color:var(--fg);font-family:var(--serif);font-"
             "size:var(--body-size);"
             "line-height:var(--body-lh);text-rendering:optimizeLegibility;-webkit-font-smoothing:"
             "antialiased;"
             "font-feature-settings:\"kern\",\"liga\",\"onum\",\"pnum\"}\n",
             "\nhr::before{content:\"\u2022 \u2022 "
             "\u2022\";color:var(--muted);letter-spacing:.6em;font-size:.9em}\n",
             "\nblockquote p{margin-bottom:.5em;text-align:left;hyphens:none}\n",
             "\n:not(pre)>code{background:var(--code-bg);color:var(--code-fg);font-size:.8em;"
             "padding:.12em .4em;"
             "border-radius:4px}\n",
             "\npre code{background:none;padding:0;font-size:1em}\n",
             "\nbody.no-dropcap p.dropcap::first-letter{float:none;font-size:inherit;padding:0;"
             "font-weight:inherit;line-height:inherit}",
         })
        EXPECT_NE(css.find(rule), std::string::npos) << rule;
}
