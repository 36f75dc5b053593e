// The inline parser beyond the CommonMark examples: the Extra inline syntax, smart punctuation,
// the classic switch, the link helpers the block parser uses, and inputs that must stay linear.
#include "render_md/markdown/inline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "render_md/markdown/markdown.h"

namespace {

using lumarel::md::normalize_label;

// Converts short Markdown texts to HTML and compares the result with the exact expected markup.
// Most tests hand a table of cases to run(), which sends each through convert(): the text is
// sanitized, parsed and written under the switches of a Mode. The helper tests skip that path and
// call the scanners and string functions directly, because their return values and limits are hard
// to see in finished HTML. The last test feeds large hostile inputs through convert() and checks
// the time taken.
struct Mode {
    bool extra = true;
    bool smart = false;
    bool xhtml = false;
};

std::string convert(const std::string& text, Mode m = {}) {
    lumarel::md::ParseOptions po;
    po.extra = m.extra;
    po.smart = m.smart;
    // Generated heading ids would add attributes that the expected texts would have to repeat.
    po.heading_ids = false;
    auto doc = lumarel::md::parse(lumarel::md::sanitize_input(text), po);
    lumarel::md::WriteOptions wo;
    // This switch acts on the writer alone; extra and smart take effect in the parser.
    wo.xhtml = m.xhtml;
    return lumarel::md::write_html(*doc, wo);
}

// Holds bare pointers, so the strings behind them must live until run() returns. Literals do, and
// so do temporaries created in the same call expression.
struct Case {
    const char* name;
    const char* markdown;
    const char* html;
    Mode mode = {};
};

void run(const std::vector<Case>& cases) {
    // EXPECT_EQ does not stop the loop, so one run shows all failing cases, told apart by name.
    for (const auto& c : cases) EXPECT_EQ(convert(c.markdown, c.mode), c.html) << c.name;
}

// The values follow the field order of Mode: extra, smart, xhtml.
constexpr Mode kClassic{false, false, false};
constexpr Mode kSmart{true, true, false};

TEST(InlineExtra, Strikethrough) {
    // A run must be exactly two tildes long to strike text out. In "a ~~ b~~ c" the first run has
    // spaces on both sides and cannot open, which leaves the second without a partner.
    run({
        {"double tildes", "a ~~gone~~ b\n", "<p>a <del>gone</del> b</p>\n"},
        {"single and triple tildes stay text", "~one~ ~~~three~~~\n", "<p>~one~ ~~~three~~~</p>\n"},
        {"flanking like emphasis", "a ~~ b~~ c\n", "<p>a ~~ b~~ c</p>\n"},
        {"nests with emphasis", "~~*a*~~ *~~b~~*\n",
         "<p><del><em>a</em></del> <em><del>b</del></em></p>\n"},
        {"off in classic mode", "~~a~~\n", "<p>~~a~~</p>\n", kClassic},
    });
}

TEST(InlineExtra, AttributeListsAfterInlineElements) {
    // A list binds to the element that ends directly before it. In "***x***" the outer em closes
    // last and gets the class. In "*a**" one star of the closing run is left over as text and
    // separates the list from the element. Names are compared without regard to case, so TITLE
    // replaces title.
    run({
        {"link", "[a](/u){: #x .c data-k=\"v\"}\n",
         "<p><a href=\"/u\" id=\"x\" class=\"c\" data-k=\"v\">a</a></p>\n"},
        {"reference link", "[a]{.c}\n\n[a]: /u\n", "<p><a href=\"/u\" class=\"c\">a</a></p>\n"},
        {"image", "![i](p.png){.w}\n", "<p><img src=\"p.png\" alt=\"i\" class=\"w\"></p>\n"},
        {"code span", "`x`{.lang}\n", "<p><code class=\"lang\">x</code></p>\n"},
        {"emphasis", "*em*{.e} **st**{#s} ~~d~~{.x}\n",
         "<p><em class=\"e\">em</em> <strong id=\"s\">st</strong> <del class=\"x\">d</del></p>\n"},
        {"outermost of a triple run", "***x***{.o}\n",
         "<p><em class=\"o\"><strong>x</strong></em></p>\n"},
        {"closer only partly used", "*a**{.c}\n", "<p><em>a</em>*{.c}</p>\n"},
        {"after plain text stays text", "word{.c}\n", "<p>word{.c}</p>\n"},
        {"a space in between stays text", "`x` {.c}\n", "<p><code>x</code> {.c}</p>\n"},
        {"an opener run stays text", "a *{.c} b*\n", "<p>a <em>{.c} b</em></p>\n"},
        {"unclosed or invalid lists stay text", "*a*{.c *b*{=}\n",
         "<p><em>a</em>{.c <em>b</em>{=}</p>\n"},
        {"no line end inside", "*a*{.c\n}\n", "<p><em>a</em>{.c\n}</p>\n"},
        {"the element's own attributes are replaced, never doubled",
         "[a](/u \"t\"){href=/v TITLE=w} ![i](p.png){src=q.png alt=z}\n",
         "<p><a href=\"/v\" title=\"w\">a</a> <img src=\"q.png\" alt=\"z\" /></p>\n",
         {true, false, true}},
        {"escaped in XHTML too",
         "[a](/u){k=\"<&>\"}\n",
         "<p><a href=\"/u\" k=\"&lt;&amp;&gt;\">a</a></p>\n",
         {true, false, true}},
        {"off in classic mode", "*a*{.c}\n", "<p><em>a</em>{.c}</p>\n", kClassic},
    });
}

TEST(InlineExtra, FootnoteReferencesAreNumberedByFirstUse) {
    std::string doc =
        convert("B[^b] A[^a] B again[^B] none[^zz] [^]\n\n[^a]: Note A.\n[^b]: Note B.\n");
    // Cut at the end of the first paragraph, because the notes that follow contain text and links
    // of their own.
    std::string para = doc.substr(0, doc.find("</p>"));
    // b is referenced first, so it is note 1; its second reference (label case folded) is ref 2 of
    // note 1
    EXPECT_NE(
        para.find("B<sup id=\"fnref:1\"><a class=\"footnote-ref\" href=\"#fn:1\">1</a></sup>"),
        std::string::npos)
        << doc;
    EXPECT_NE(
        para.find("A<sup id=\"fnref:2\"><a class=\"footnote-ref\" href=\"#fn:2\">2</a></sup>"),
        std::string::npos)
        << doc;
    // The second reference needs an id of its own, since an id may occur once in a document:
    // fnref2:1 is reference 2 to note 1.
    EXPECT_NE(para.find("again<sup id=\"fnref2:1\">"), std::string::npos) << doc;
    EXPECT_NE(para.find("none[^zz] [^]"), std::string::npos)
        << "undefined and empty labels stay text\n"
        << doc;
    // Notes are printed in order of first use, so B comes first although A is defined first.
    EXPECT_LT(doc.find("Note B."), doc.find("Note A.")) << doc;
    EXPECT_EQ(convert("x[^a]\n\n[^a]: A.\n", kClassic).find("<sup"), std::string::npos);
    // not inside an image description (it would number a note whose marker is never shown)
    EXPECT_EQ(convert("![x[^a]](p.png)\n\n[^a]: A.\n"),
              "<p><img src=\"p.png\" alt=\"x[^a]\"></p>\n");
}

TEST(InlineExtra, Abbreviations) {
    // "HTML" is a prefix of "HTML 5" and is defined first, so taking the first definition that
    // matches would give the wrong title.
    const std::string defs =
        "*[HTML]: Hyper Text Markup Language\n*[HTML 5]: The fifth\n*[W3C]: World Wide Web "
        "Consortium\n\n";
    const std::string html = "<abbr title=\"Hyper Text Markup Language\">HTML</abbr>";
    // The c_str() pointers belong to temporaries that live until the end of this whole statement,
    // so the table has to be built inside the call. An underscore counts as part of a word, which
    // keeps HTML_x plain, while an escaped star ends a word.
    run({
        {"whole words only", (defs + "HTML, HTMLX, xHTML, HTML_x and W3C.\n").c_str(),
         ("<p>" + html +
          ", HTMLX, xHTML, HTML_x and <abbr title=\"World Wide Web Consortium\">W3C</abbr>.</p>\n")
             .c_str()},
        {"longest definition first", (defs + "HTML 5 and HTML\n").c_str(),
         ("<p><abbr title=\"The fifth\">HTML 5</abbr> and " + html + "</p>\n").c_str()},
        {"not in code, destinations or raw HTML; yes in link text and emphasis",
         (defs + "`HTML` [HTML](/HTML \"HTML\") <b title=\"HTML\">*HTML*</b>\n").c_str(),
         ("<p><code>HTML</code> <a href=\"/HTML\" title=\"HTML\">" + html +
          "</a> <b title=\"HTML\"><em>" + html + "</em></b></p>\n")
             .c_str()},
        {"across text pieces joined by the parser", (defs + "a\\*HTML\\*b HTML\n").c_str(),
         ("<p>a*" + html + "*b " + html + "</p>\n").c_str()},
        {"letters of any script bound words", "*[ABC]: t\n\néABC ABCé ABC\n",
         "<p>éABC ABCé <abbr title=\"t\">ABC</abbr></p>\n"},
    });
}

TEST(InlineSmart, Punctuation) {
    run({
        {"quotes and apostrophes", "\"Hello,\" she said, 'it's the '90s'.\n",
         "<p>\u201CHello,\u201D she said, \u2018it\u2019s the \u201990s\u2019.</p>\n", kSmart},
        {"decades take an apostrophe", "in '80s and '90s music\n",
         "<p>in \u201980s and \u201990s music</p>\n", kSmart},
        {"dashes and ellipsis", "a -- b --- c... d - e ---- f\n",
         "<p>a \u2013 b \u2014 c\u2026 d - e \u2013\u2013 f</p>\n", kSmart},
        {"not in code, raw HTML or destinations",
         "`\"a\" -- ...` <span title=\"a -- b\">'x'</span> [l](/a--b \"t--\")\n",
         "<p><code>&quot;a&quot; -- ...</code> <span title=\"a -- b\">\u2018x\u2019</span> <a "
         "href=\"/a--b\" title=\"t--\">l</a></p>\n",
         kSmart},
        {"quotes around emphasis", "\"*a*\" *\"b\"*\n",
         "<p>\u201C<em>a</em>\u201D <em>\u201Cb\u201D</em></p>\n", kSmart},
        {"escaped quotes stay straight", "\\\"a\\\" \\-\\- \\...\n",
         "<p>&quot;a&quot; -- ...</p>\n", kSmart},
        {"off unless asked", "\"a\" -- b...\n", "<p>&quot;a&quot; -- b...</p>\n"},
    });
}

TEST(InlineHelpers, LinkReferenceParts) {
    std::string out;
    // The scanners return the number of bytes consumed, delimiters included, and 0 when nothing
    // matches. Here the text up to and including the final bracket is 12 bytes. The label keeps
    // its backslash, whereas destinations and titles come out unescaped.
    EXPECT_EQ(lumarel::md::scan_link_label("[Foo \\] bar] rest", &out), 12u);
    EXPECT_EQ(out, "Foo \\] bar");
    EXPECT_EQ(lumarel::md::scan_link_label("[a[b]", &out), 0u);
    EXPECT_EQ(lumarel::md::scan_link_label("[ \n ]", &out), 0u);
    // A label may hold at most 999 characters; the two brackets make it 1001 bytes. One character
    // more is refused.
    EXPECT_EQ(lumarel::md::scan_link_label("[" + std::string(999, 'x') + "]", &out), 1001u);
    EXPECT_EQ(lumarel::md::scan_link_label("[" + std::string(1000, 'x') + "]", &out), 0u);
    std::string wide;
    for (int i = 0; i < 999; ++i) wide += "\u00E9";  // characters are counted, not bytes
    // 999 letters of two bytes take 1998 bytes, so the result is 2000. A limit counted in bytes
    // would refuse this label.
    EXPECT_EQ(lumarel::md::scan_link_label("[" + wide + "]", &out), wide.size() + 2);

    EXPECT_EQ(lumarel::md::scan_link_destination("<a b\\>c> x", &out), 8u);
    EXPECT_EQ(out, "a b>c");
    // An empty destination in angle brackets is valid. The result 2 tells it from a failure, which
    // out alone could not show.
    EXPECT_EQ(lumarel::md::scan_link_destination("<>", &out), 2u);
    EXPECT_EQ(out, "");
    // Nested parentheses belong to the destination as long as they balance: 8 bytes of path, 5 for
    // the entity and 2 for the escaped parenthesis make 15. The scan stops at the space.
    EXPECT_EQ(lumarel::md::scan_link_destination("/a(b(c))&amp;\\) x", &out), 15u);
    EXPECT_EQ(out, "/a(b(c))&)");
    EXPECT_EQ(lumarel::md::scan_link_destination("/a(b", &out), 0u);
    EXPECT_EQ(lumarel::md::scan_link_destination("<a\nb>", &out), 0u);

    EXPECT_EQ(lumarel::md::scan_link_title("\"a \\\" &auml;\" x", &out), 13u);
    EXPECT_EQ(out, "a \" \u00E4");
    // A title may run over a line end, unlike the destination in angle brackets above.
    EXPECT_EQ(lumarel::md::scan_link_title("(a\nb)", &out), 5u);
    // An opening parenthesis inside a title in parentheses has to be escaped.
    EXPECT_EQ(lumarel::md::scan_link_title("(a(b)", &out), 0u);
    EXPECT_EQ(lumarel::md::scan_link_title("'open", &out), 0u);
}

TEST(InlineHelpers, LabelsFoldCaseAndSpace) {
    EXPECT_EQ(normalize_label("  Foo \t\n BAR  "), "foo bar");
    EXPECT_EQ(normalize_label("\u1E9E"), normalize_label("SS"));  // capital sharp s folds to "ss"
    // Greek capitals must fold as well, so lowering ASCII letters alone is not enough.
    EXPECT_EQ(normalize_label("\u0391\u0392\u0393"), normalize_label("\u03B1\u03B2\u03B3"));
    EXPECT_EQ(normalize_label("a\u00A0\u3000b"), "a b");  // Unicode spaces collapse too
}

TEST(InlineHelpers, EntitiesAndEscapes) {
    using lumarel::md::unescape_string;
    // One entity can stand for two code points, as &ngE; does. Without its semicolon, or with an
    // unknown name, a reference stays text.
    EXPECT_EQ(
        unescape_string("&CounterClockwiseContourIntegral; &ngE; &amp &nosuch; &#x1F600; &#65;"),
        "\u2233 \u2267\u0338 &amp &nosuch; \U0001F600 A");
    // Zero, surrogates and values above 10FFFF become the replacement character. Eight decimal
    // digits exceed the seven a reference may have, so that one is not a reference at all.
    EXPECT_EQ(unescape_string("&#0; &#xD800; &#x110000; &#12345678;"),
              "\uFFFD \uFFFD \uFFFD &#12345678;");
    // references to characters XML forbids would break the XHTML
    EXPECT_EQ(unescape_string("&#1;&#x0B;&#xFFFF;&#9;&#x10FFFF;"),
              "\uFFFD\uFFFD\uFFFD\t\U0010FFFF");
    // A backslash escapes punctuation only, so it stays in front of the letter a.
    EXPECT_EQ(unescape_string("\\*\\a\\\\"), "*\\a\\");
    // The length of 20 is given because the text holds a zero byte, at which a plain literal would
    // end.
    EXPECT_EQ(convert(std::string("a\0b &#0; &#x110000;\n", 20)),
              "<p>a\uFFFDb \uFFFD \uFFFD</p>\n");
}

// Inputs built to defeat naive parsers; each must convert in time linear in its size. The bound
// is generous (a quadratic parse of these takes minutes), so this checks complexity, not speed.
TEST(InlineLinear, PathologicalInlineInputs) {
    // Many inputs repeat a unit this often. With a unit of 7 bytes the text is 700,000 bytes long,
    // and rescanning the rest at every repeat would cost about 35 billion steps.
    const int n = 100000;
    auto rep = [](const std::string& s, int k) {
        std::string out;
        out.reserve(s.size() * static_cast<std::size_t>(k));
        for (int i = 0; i < k; ++i) out += s;
        return out;
    };
    // These definitions all start with A, a number and a space, so "A1 A2" matches the beginning
    // of "A1 B" and then fails, which makes a naive search try again and again.
    std::string abbrs;
    for (int i = 0; i < 200; ++i) abbrs += "*[A" + std::to_string(i) + " B]: t\n";
    // Owns its text, unlike Case, because these inputs are built at run time and used after the
    // statement that creates them.
    struct P {
        const char* name;
        std::string text;
        Mode mode;
    };
    const std::vector<P> inputs = {
        {"attribute lists after closers", rep("*a*{b=\"", n), {}},
        {"unclosed attribute lists", rep("`a`{.b ", n), {}},
        {"nested smart quotes around stars", rep("\"", n) + rep("*", n) + rep("a\"", n), kSmart},
        {"apostrophes and quotes", rep("\"a 'b ", n), kSmart},
        {"dashes and dots", rep("-- .. ", n), kSmart},
        {"strikethrough openers", rep("~~a ", n), {}},
        {"footnote-like brackets", rep("[^a", n) + "\n\n[^a]: x\n", {}},
        {"many abbreviations sharing a prefix", abbrs + "\n" + rep("A1 A2 A3 B ", n / 4), {}},
        {"emphasis runs inside links", rep("[*a](", n), {}},
        {"entities and escapes", rep("&amp;\\*&#x41;", n), {}},
    };
    for (const auto& p : inputs) {
        auto start = std::chrono::steady_clock::now();
        std::string html = convert(p.text, p.mode);
        double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Guards against a conversion that is fast because it gave up and returned nothing.
        EXPECT_FALSE(html.empty()) << p.name;
        EXPECT_LT(secs, 10.0) << p.name;
    }
}

}  // namespace
