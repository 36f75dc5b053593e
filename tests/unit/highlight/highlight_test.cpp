// Language mapping, token spans, escaping, colour rules and concurrent use of the highlighter.
#include "render_md/highlight/highlight.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using lumarel::highlight::highlight_code;
using lumarel::highlight::language_name;

namespace {

// Markup removed: every <...> tag dropped, entities kept.
std::string strip_tags(const std::string& html) {
    std::string out;
    bool in_tag = false;
    // A '>' outside a tag is kept as text, while a '<' opens a tag wherever it stands. Code
    // written out with a raw '<' would therefore lose the text after it and no longer compare
    // equal to its source.
    for (char c : html) {
        if (c == '<')
            in_tag = true;
        else if (c == '>' && in_tag)
            in_tag = false;
        else if (!in_tag)
            out += c;
    }
    return out;
}

// The text a reader sees: tags removed, entities decoded in one pass.
std::string visible_text(const std::string& html) {
    // Tags must go before entities are decoded: once "&lt;b&gt;" has become "<b>", it could not be
    // told from markup.
    std::string s = strip_tags(html), out;
    const std::pair<std::string, char> entities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#x27;", '\''}, {"&amp;", '&'}};
    // Decoded output is not scanned again. From "&amp;lt;" the first step takes "&amp;" and moves
    // on five bytes, then "lt;" is copied as it is, giving "&lt;" and not "<".
    for (std::size_t i = 0; i < s.size();) {
        bool hit = false;
        for (const auto& [from, to] : entities)
            if (s.compare(i, from.size(), from) == 0) {
                out += to;
                i += from.size();
                hit = true;
                break;
            }
        // A byte that starts no listed entity is copied alone, so UTF-8 sequences pass through
        // unchanged and an unexpected entity stays visible as a mismatch.
        if (!hit) out += s[i++];
    }
    return out;
}

// The class names of all spans, in order.
std::vector<std::string> span_classes(const std::string& html) {
    std::vector<std::string> out;
    const std::string open = "<span class=\"";
    // After a match, at is moved past the opening text to the first letter of the class name. For
    // a span of class kw that is 13 bytes on, and the next quote ends a two-letter substring. The
    // next search starts from there, so the same span is not found twice.
    for (std::size_t at = 0; (at = html.find(open, at)) != std::string::npos;) {
        at += open.size();
        out.push_back(html.substr(at, html.find('"', at) - at));
    }
    return out;
}

// Pairs of fence name and code. The order matters: tests below take index 0 as the Python sample
// and index 1 as the C++ one, and look for tokens such as "def" and "# note" in them. New samples
// belong at the end, and their language must be a known one, because results are dereferenced
// unchecked.
const std::vector<std::pair<std::string, std::string>> SAMPLES = {
    {"python",
     "import os\n\ndef f(x: int) -> str:\n    \"\"\"Doc.\"\"\"\n    return f'{x}' + \"<&>\"  # "
     "note\n"},
    {"cpp",
     "#include <vector>\nint main() { std::vector<int> v{1, 0x2A, 3.5}; return v[0] < 2 && true; "
     "}\n"},
    {"js", "const a = `t${1}` /* c */; function g() { return a === 'x' ? null : /re/g; }"},
    {"rust", "fn main() {\n    let s: &str = \"é\";\n    println!(\"{}\", s); // done\n}\n"},
    {"yaml", "key: value\nlist:\n  - 1\n  - \"two\"  # c\n"},
    {"html", "<p class=\"x\">a &amp; b<!-- c --></p>\n<script>if (a < b) {}</script>\n"},
    {"bash", "for f in *.md; do echo \"$f\" > /dev/null; done\n"},
};

}  // namespace

TEST(Highlight, LanguageMapping) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // definition names, any case
        {"Python", "Python"},
        {"python", "Python"},
        {"PYTHON", "Python"},
        {"c++", "C++"},
        {"JavaScript", "JavaScript"},
        {"rust", "Rust"},
        {"Go", "Go"},
        {"json", "JSON"},
        // file extensions
        {"py", "Python"},
        {"js", "JavaScript"},
        {"ts", "TypeScript"},
        {"sh", "Bash"},
        {"cpp", "C++"},
        {"rs", "Rust"},
        {"yml", "YAML"},
        {"md", "Markdown"},
        {"RB", "Ruby"},
        // aliases
        {"shell", "Bash"},
        {"console", "Bash"},
        {"golang", "Go"},
        {"python3", "Python"},
        {"csharp", "C#"},
        {"objc", "Objective-C"},
        {"patch", "Diff"},
        {"docker", "Dockerfile"},
        // no language: empty, unknown, plain-text names, glob or path characters
        {"", ""},
        {"klingon", ""},
        {"text", ""},
        {"plaintext", ""},
        {"none", ""},
        {"*", ""},
        {"../py", ""},
        {"x/py", ""},
        {"p?", ""},
    };
    // An empty expected name means that no language was found. The last rows would go wrong if a
    // fence name were used as a file pattern or path: "p?" would match the extension "py".
    for (const auto& [lang, name] : cases)
        EXPECT_EQ(language_name(lang), name) << "fence name: " << lang;
}

// The result is tested for presence, not content. No value means that the block cannot be
// highlighted, which differs from the empty string that a known language gives for empty code.
TEST(Highlight, UnknownLanguageGivesNothing) {
    EXPECT_FALSE(highlight_code("", "x = 1\n"));
    EXPECT_FALSE(highlight_code("klingon", "x = 1\n"));
    EXPECT_TRUE(highlight_code("py", "x = 1\n"));
}

TEST(Highlight, OverlongLinesAreLeftPlain) {
    // A single line of hostile text would take seconds; such a block is written plain.
    std::string line(10000, '(');
    // The limit is checked at its edge: a line of 10000 characters is still highlighted, and one
    // more bracket makes 10001 and refuses the whole block, including its short first line.
    EXPECT_TRUE(highlight_code("python", "x = 1\n" + line + "\n"));
    EXPECT_FALSE(highlight_code("python", "x = 1\n" + line + "(\n"));
    EXPECT_FALSE(highlight_code("python", std::string(400000, '"')));
}

TEST(Highlight, TokenClassesPresent) {
    std::string py = *highlight_code("python", SAMPLES[0].second);
    EXPECT_NE(py.find("<span class=\"kw\">def</span>"), std::string::npos) << py;
    EXPECT_NE(py.find("<span class=\"co\"># note</span>"), std::string::npos) << py;
    EXPECT_NE(py.find("<span class=\"st\">"), std::string::npos) << py;
    std::string cpp = *highlight_code("cpp", SAMPLES[1].second);
    // The C++ sample has to keep a token for each of these classes; simplifying it can break this
    // loop.
    for (const char* cls : {"pp", "dt", "dv", "bn", "fl", "cf"})
        EXPECT_NE(cpp.find(std::string("<span class=\"") + cls + "\">"), std::string::npos)
            << cls << ": " << cpp;
    // Only the short class names appear.
    const std::string known =
        " kw dt dv bn fl ch st co ot al fu er wa cn sc vs ss im va cf op bu ex pp at do an cv in "
        "re ";
    // The list has a space around every name so that whole names are compared: a class "k" is
    // looked up as " k " and is not found inside " kw ".
    for (const auto& [lang, code] : SAMPLES) {
        std::string html = *highlight_code(lang, code);
        for (const std::string& cls : span_classes(html))
            EXPECT_NE(known.find(" " + cls + " "), std::string::npos) << cls << " in " << lang;
    }
}

TEST(Highlight, TextIsEscapedAndKeptExactly) {
    for (const auto& [lang, code] : SAMPLES) {
        std::string html = *highlight_code(lang, code);
        EXPECT_EQ(visible_text(html), code) << lang;
        // Entities are still encoded here, so a quote from the code must show up as an entity and
        // not as a bare character.
        std::string outside = strip_tags(html);
        EXPECT_EQ(outside.find('<'), std::string::npos) << lang << ": " << html;
        EXPECT_EQ(outside.find('"'), std::string::npos) << lang;
    }
    // Spans never cross a line end; empty code and lone line ends survive.
    std::string html = *highlight_code("python", "\"\"\"a\nb\"\"\"\n\n");
    // The string runs over a line end, so the highlighter has to carry its state to the second
    // line while closing the span on the first.
    EXPECT_EQ(visible_text(html), "\"\"\"a\nb\"\"\"\n\n");
    EXPECT_EQ(html.find("\n</span>"), std::string::npos) << html;
    EXPECT_EQ(*highlight_code("python", ""), "");
    // Invalid UTF-8 in code does not break the output.
    EXPECT_EQ(visible_text(*highlight_code("python", "x = '\xff'")), "x = '\xef\xbf\xbd'");
}

TEST(Highlight, AnyTextSurvivesInEveryCommonLanguage) {
    // Non-ASCII (a surrogate pair in the highlighter's UTF-16 among it), stray quotes, brackets,
    // tabs and CR: whatever the rules do, the visible text is the input, byte for byte.
    const std::string hostile =
        "\"unterminated 'q \xF0\x9F\x98\x80 \xE6\xBC\xA2\xE5\xAD\x97 /* <b>&amp;</b> ${x\n"
        "\t#!{[(\\\r\n--> ]]> \xC3\xA9\xF0\x9F\x98\x80\xF0\x9F\x98\x80 ``` */ \"\"\"\n\n  end";
    // The text also has a CR before one line feed and no line feed at its end, so neither may be
    // normalised or added.
    for (const char* lang :
         {"python", "cpp",  "c",    "js",         "ts",       "rust", "go",      "java",
          "bash",   "yaml", "json", "html",       "xml",      "css",  "sql",     "markdown",
          "latex",  "diff", "ruby", "perl",       "php",      "lua",  "haskell", "kotlin",
          "swift",  "toml", "ini",  "dockerfile", "makefile", "cmake"}) {
        auto html = highlight_code(lang, hostile);
        // ASSERT stops the test here, because the next line dereferences the result.
        ASSERT_TRUE(html) << lang;
        // The literal "&amp;" in the input must come out as "&amp;amp;", which one decoding pass
        // turns back into "&amp;".
        EXPECT_EQ(visible_text(*html), hostile) << lang;
    }
}

TEST(Highlight, ColourRulesInOrder) {
    using lumarel::highlight::theme_css;
    const std::string& css = lumarel::highlight::hilite_css();
    std::string light = theme_css("GitHub Light", ".highlight");
    std::string dark = theme_css("GitHub Dark", ".highlight");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(light.rfind(".highlight{background:#", 0), 0u) << light;
    EXPECT_NE(light.find("\n.highlight .kw{color:#"), std::string::npos) << light;
    EXPECT_NE(dark.find("\n.highlight .co{color:#"), std::string::npos) << dark;
    EXPECT_NE(light, dark);
    // The sheet is compared as a whole, order included. The forced blocks have a more specific
    // selector than the plain ones, so they win over the media query whatever the system prefers.
    // The closing rule uses !important to cancel the background set by a theme.
    EXPECT_EQ(css, light + "\n@media (prefers-color-scheme:dark){\n" + dark + "\n}\n" +
                       theme_css("GitHub Light", "body.force-light .highlight") + "\n" +
                       theme_css("GitHub Dark", "body.force-dark .highlight") + "\n" +
                       ".highlight{background:transparent!important}\n");
    // Every rule of a scoped block carries the scope.
    std::string forced = theme_css("GitHub Dark", "body.force-dark .highlight");
    // The block has one rule per line and no final line feed, hence the added one: two line feeds
    // mean three rules, and the scope must then occur three times.
    std::size_t lines = 1 + std::count(forced.begin(), forced.end(), '\n');
    std::size_t scoped = 0;
    for (std::size_t at = 0;
         (at = forced.find("body.force-dark .highlight", at)) != std::string::npos; ++at)
        ++scoped;
    EXPECT_EQ(scoped, lines);
}

TEST(Highlight, ConcurrentUseGivesIdenticalResults) {
    std::vector<std::string> expected;
    // The reference results are made on this thread before any other starts.
    for (const auto& [lang, code] : SAMPLES) expected.push_back(*highlight_code(lang, code));
    constexpr int kThreads = 8;
    // Sized before the threads start, so the outer vector never moves and each thread appends to
    // its own element without a lock.
    std::vector<std::vector<std::string>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // The threads start together: repositories are built and borrowed concurrently.
            for (int round = 0; round < 20; ++round)
                for (std::size_t i = 0; i < SAMPLES.size(); ++i) {
                    // Each thread starts at a different offset, so several languages are in use at
                    // once. With seven samples, thread 2 at i = 6 takes sample (6 + 2) % 7 = 1;
                    // thread 7 wraps round to the same order as thread 0.
                    auto html = highlight_code(SAMPLES[(i + t) % SAMPLES.size()].first,
                                               SAMPLES[(i + t) % SAMPLES.size()].second);
                    // Only the last of the 20 rounds is kept. A missing result is stored as a
                    // marker, so it fails the comparison below instead of being dereferenced.
                    if (round == 19) got[t].push_back(html.value_or("<none>"));
                }
        });
    for (auto& th : threads) th.join();
    // Short-lived threads one after another, as the host runs its calls, borrow pooled ones.
    for (int t = 0; t < 4; ++t)
        std::thread([&] {
            // The temporary thread is joined at once, so each one has ended before the next
            // begins.
            EXPECT_EQ(*highlight_code(SAMPLES[1].first, SAMPLES[1].second), expected[1]);
        }).join();
    // Results were stored in each thread's rotated order, so the same offset finds the matching
    // reference.
    for (int t = 0; t < kThreads; ++t)
        for (std::size_t i = 0; i < SAMPLES.size(); ++i)
            EXPECT_EQ(got[t][i], expected[(i + t) % SAMPLES.size()]) << "thread " << t;
}

TEST(Highlight, WorksWithoutDisplay) {
    // No application object and no display: the test process never creates one.
    unsetenv("DISPLAY");
    // This changes the environment of the whole process and is not undone, so tests that run later
    // in it see no display either.
    unsetenv("WAYLAND_DISPLAY");
    std::string html;
    // The join comes before html is read, so the two threads do not touch it at the same time.
    std::thread([&] { html = highlight_code("python", "pass\n").value_or(""); }).join();
    // The full output is compared: the line feed stands outside the span and no wrapping element
    // is added.
    EXPECT_EQ(html, "<span class=\"cf\">pass</span>\n");
}
