// render_body / render_xhtml: plain mode, the size rule, the fallback chain, output form, bad
// input and concurrent use.
#include "render_md/render.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <string>
#include <thread>
#include <vector>

#include "utf8_check.h"

namespace {

using lumarel::render_body;
using lumarel::render_xhtml;

// A document of exactly `length` code points holding a quote, a Python block, a table and a
// heading; padded with a multi-byte letter so that bytes and code points differ.
std::string sized_document(std::size_t length) {
    // The head ends with a blank line, which keeps the padding in a paragraph of its own instead
    // of joining it to the code block.
    std::string head =
        "# Title\n\nShe said \"hello\" -- twice.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n"
        "```python\ndef f():\n    return 1\n```\n\n";
    // The byte count equals the code point count only while the head is pure ASCII; a multi-byte
    // character there would make the document too short.
    std::size_t used = head.size();  // ASCII so far
    std::string pad;
    // Stops one short to leave room for the final newline: for 400000 the loop ends at 399999. The
    // requested length must exceed the head, otherwise the loop does not run and the result is
    // longer than asked.
    while (used + 1 < length) {
        pad += "\xC3\xA9";  // é: two bytes, one code point
        ++used;
        // Breaks the padding into lines of about 70 letters. The newline counts as a code point
        // too, and the second condition skips it when it would take the place kept for the last
        // one.
        if (used % 70 == 0 && used + 1 < length) {
            pad += '\n';
            ++used;
        }
    }
    return head + pad + "\n";
}

TEST(RenderBody, EdgeCases) {
    struct Case {
        const char* name;
        std::string text;
        bool plain;
        std::vector<std::string> contains;
        std::vector<std::string> absent;
        // Text the output must start with. An empty string matches any output, as the empty-text
        // case uses it.
        const char* prefix;
    };
    const std::vector<Case> cases = {
        {"empty text", "", false, {}, {"<"}, ""},
        {"plain script shown as text",
         "<script>alert('x')</script>\n\ta & \"b\"",
         true,
         {"<pre class=\"plaintext\">&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt;\n\ta &amp; "
          "&quot;b&quot;</pre>"},
         {"<script"},
         "<pre class=\"plaintext\">"},
        {"duplicate headings",
         "# Same\n\n# Same\n",
         false,
         {"<h1 id=\"same\">", "<h1 id=\"same_1\">"},
         {},
         "<h1 id="},
        {"unmarked fence",
         "```\nint x = 1;\n```\n",
         false,
         {"<div class=\"highlight\"><pre><code>int x = 1;\n</code></pre></div>"},
         {"<span"},
         "<div class=\"highlight\">"},
        {"paragraph first", "Opening words.\n\n# Later\n", false, {}, {}, "<p>"},
        {"heading first",
         "# Heading\n\nText.\n",
         false,
         {"<h1 id=\"heading\">Heading</h1>"},
         {},
         "<h1"},
        {"NUL becomes U+FFFD",
         std::string("a\0b", 3),
         false,
         {"<p>a\xEF\xBF\xBD"
          "b</p>"},
         {},
         "<p>"},
        {"invalid UTF-8 replaced",
         "x\xFF\xC3(y\xED\xA0\x80z",
         false,
         {"\xEF\xBF\xBD"},
         {"\xFF"},
         "<p>"},
    };
    for (const auto& c : cases) {
        std::string out = render_body(c.text, c.plain);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // starts-with test that yields 0 on success and npos otherwise.
        EXPECT_EQ(out.rfind(c.prefix, 0), 0u) << c.name << ": " << out;
        for (const auto& s : c.contains)
            EXPECT_NE(out.find(s), std::string::npos) << c.name << ": " << out;
        for (const auto& s : c.absent)
            EXPECT_EQ(out.find(s), std::string::npos) << c.name << ": " << out;
        // Checked for each case, but it matters most for the broken input, where a lone 0xFF, a
        // cut-off two-byte sequence and an encoded surrogate must not reach the output.
        EXPECT_TRUE(lumarel::testing::valid_utf8(out)) << c.name;
    }
    // Plain mode keeps its wrapper around nothing, while Markdown mode gives an empty string for
    // empty text.
    EXPECT_EQ(render_body("", true), "<pre class=\"plaintext\"></pre>");
    EXPECT_EQ(render_body(""), "");
}

// The limit counts code points, not bytes. The two-byte padding puts both documents far above
// 400,000 bytes, so a byte count would treat them alike and the checks on the smaller one would
// fail.
TEST(RenderBody, SizeRuleAt400000CodePoints) {
    std::string at_limit = sized_document(400000);
    std::string over = sized_document(400001);
    std::string small = render_body(at_limit);
    std::string large = render_body(over);
    // at the limit: smart punctuation and highlighting
    EXPECT_NE(small.find("\xE2\x80\x9C"
                         "hello"),
              std::string::npos);
    EXPECT_NE(small.find("<span class=\""), std::string::npos);
    // one more: neither, but every other feature
    EXPECT_NE(large.find("&quot;hello&quot;"), std::string::npos);
    // Looks through the whole output, so it holds only because no other feature used in this
    // document writes a span with a class.
    EXPECT_EQ(large.find("<span class=\""), std::string::npos);
    // Features that must survive on both sides of the limit: heading ids, tables, and the code
    // wrapper with its language class, even where no highlighting takes place.
    for (const std::string* out : {&small, &large}) {
        EXPECT_EQ(out->rfind("<h1 id=\"title\">", 0), 0u);
        EXPECT_NE(out->find("<table>"), std::string::npos);
        EXPECT_NE(out->find("<div class=\"highlight\"><pre><code class=\"language-python\">"),
                  std::string::npos);
    }
}

TEST(RenderBody, DottedFenceLanguageIsHighlighted) {
    std::string plain = render_body("``` python\nx = 1\n```\n");
    // Establishes that the reference output is highlighted. Without this the comparisons below
    // would also pass if none of the three spellings were.
    EXPECT_NE(plain.find("<span class=\""), std::string::npos) << plain;
    EXPECT_EQ(render_body("``` .python\nx = 1\n```\n"), plain);
    EXPECT_EQ(render_body("```.python\nx = 1\n```\n"), plain);
}

TEST(RenderBody, FallsBackToClassicWhenAFeatureFails) {
    const std::string doc = "# Head\n\n| a | b |\n|---|---|\n| 1 | 2 |\n";
    // The forced failure stays on until it is cleared, so the calls meant to fail stand between
    // the two switches. The check between them is an EXPECT, which carries on after a failure and
    // so reaches the clearing line.
    lumarel::render_testing::fail_full_conversion(true);
    std::string out = render_body(doc);
    // The XHTML function has no classic fallback: the same failure that render_body absorbs comes
    // out as an exception.
    EXPECT_THROW(render_xhtml(doc), std::runtime_error);
    lumarel::render_testing::fail_full_conversion(false);
    // classic Markdown: the table stays text, no heading id
    EXPECT_EQ(out.rfind("<h1>Head</h1>\n<p>| a | b |", 0), 0u) << out;
    EXPECT_EQ(out.find("<table"), std::string::npos);
    // Shows that the switch is off again and that the earlier failure left nothing behind for
    // later conversions.
    EXPECT_NE(render_body(doc).find("<table>"), std::string::npos);
}

TEST(RenderXhtml, WellFormedXmlWithSelfClosedVoids) {
    // The two spaces after "Line" make the hard break, and the "<" in the code block must be
    // escaped for the XML parse below to succeed.
    std::string out = render_xhtml(
        "Line  \nbreak\n\n---\n\n![i](a.png)\n\n- [ ] box\n\n```js\nlet a = 1 < 2;\n```\n");
    EXPECT_NE(out.find("<br />"), std::string::npos);
    EXPECT_NE(out.find("<hr />"), std::string::npos);
    EXPECT_NE(out.find("<img src=\"a.png\" alt=\"i\" />"), std::string::npos);
    std::string doc = "<div>" + out + "</div>";
    xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "x.xml", "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    EXPECT_NE(d, nullptr) << out;
    if (d) xmlFreeDoc(d);
    // characters XML forbids (C0 controls, U+FFFE) become U+FFFD, in text and in code
    std::string controls = render_xhtml("a\x01 b\x0c c\xEF\xBF\xBE\n\n    code\x02\n");
    EXPECT_EQ(controls.find('\x01'), std::string::npos);
    EXPECT_EQ(controls,
              "<p>a\xEF\xBF\xBD b\xEF\xBF\xBD c\xEF\xBF\xBD</p>\n"
              "<div class=\"highlight\"><pre><code>code\xEF\xBF\xBD\n</code></pre></div>");
    // no size rule: a large document still gets smart punctuation
    EXPECT_NE(render_xhtml(sized_document(400001)).find("\xE2\x80\x9C"), std::string::npos);
}

TEST(RenderBody, ConcurrentCallsGiveIdenticalResults) {
    std::string doc =
        "# Doc\n\n```cpp\nint main() { return 0; }\n```\n\n```python\nprint('x')\n```\n\n"
        "Text with \"quotes\"[^1].\n\n[^1]: A note.\n";
    // Rendered once before any thread starts, as the reference for the 200 renders made by 8
    // threads of 25 rounds each.
    const std::string expected = render_body(doc);
    std::vector<std::thread> threads;
    // One slot per thread: each writes only its own element, so no lock is needed. Counting here
    // and asserting later keeps the test macros out of the threads.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // The index t is captured by value because the loop variable changes, and then ends,
            // while the threads run.
            for (int i = 0; i < 25; ++i)
                if (render_body(doc) != expected) ++mismatches[t];
        });
    // All threads must be joined before the counts are read; this also keeps doc and expected
    // alive for as long as they are used.
    for (auto& th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace

namespace {

// The div supplies the single root element XML needs. After the document is freed the pointer is
// only compared with null, not followed.
bool well_formed(const std::string& fragment) {
    std::string doc = "<div>" + fragment + "</div>";
    xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "x.xml", "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (d) xmlFreeDoc(d);
    return d != nullptr;
}

// Formulas become MathML in every output; a TeX error is a marked box with the source, never a
// broken page; the classic fallback leaves the source as it was typed.
TEST(RenderMath, FormulasAreMathMlAndErrorsAreMarkedBoxes) {
    // Covers an inline formula, a display matrix, a formula with an unclosed brace, an unknown
    // macro, and a lone dollar sign that has no partner and must stay text.
    const std::string doc =
        "Inline $x^2 < y$ and\n\n$$\n\\begin{pmatrix} a & b \\\\ c & d \\end{pmatrix}\n$$\n\n"
        "Bad $\\frac{1}{$ and $\\undefinedmacro$ and a price $5.\n";
    for (const std::string& out : {render_body(doc), render_xhtml(doc)}) {
        EXPECT_NE(out.find("<span class=\"math inline\"><math "
                           "xmlns=\"http://www.w3.org/1998/Math/MathML\">"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("<div class=\"math display\"><math"), std::string::npos) << out;
        EXPECT_NE(out.find("<mtable"), std::string::npos) << out;
        EXPECT_NE(out.find("<span class=\"math-error\" title=\""), std::string::npos) << out;
        // The closing bracket before the source and the end tag after it pin the whole content of
        // the box: the TeX as typed, without its dollar signs.
        EXPECT_NE(out.find(">\\frac{1}{</span>"), std::string::npos) << out;
        EXPECT_NE(out.find(">\\undefinedmacro</span>"), std::string::npos) << out;
        EXPECT_NE(out.find("a price $5."), std::string::npos) << out;
        EXPECT_TRUE(well_formed(out)) << out;
    }
    // the same formula renders the same every time (the second time from the cache)
    EXPECT_EQ(render_body(doc), render_body(doc));

    lumarel::render_testing::fail_full_conversion(true);
    // Classic Markdown treats a backslash before ASCII punctuation as an escape, so "\," becomes
    // "," and "\(" becomes "(", while the dollar signs pass through as ordinary text.
    std::string classic = render_body("Cost $\\,x$ and \\(y\\).\n");
    lumarel::render_testing::fail_full_conversion(false);
    EXPECT_EQ(classic, "<p>Cost $,x$ and (y).</p>");
}

// Temml's trust is off: TeX that would make links or raw markup shows as an error or text.
TEST(RenderMath, HostileTexMakesNoLinkOrMarkup) {
    std::string out = render_body(
        "$\\href{javascript:alert(1)}{x}$ $\\htmlData{onclick=alert(1)}{x}$ $</math><script>$\n");
    EXPECT_EQ(out.find("<script"), std::string::npos) << out;
    // The leading space tells an attribute from displayed source: an error box may show
    // "{onclick=" as text, which this does not match. Likewise "href=" does not occur in the TeX
    // itself, where a brace follows the name.
    EXPECT_EQ(out.find(" onclick="), std::string::npos) << out;
    EXPECT_EQ(out.find("href="), std::string::npos) << out;
    EXPECT_TRUE(well_formed(out)) << out;
}

}  // namespace
