// HTML page and print page export, and the markup helpers they share.
#include "md_desktop/export/export.h"

#include <gtest/gtest.h>

#include "md_desktop/export/markup.h"
#include "platform/test_platform.h"
#include "render_md/math/math.h"
#include "render_md/theme/theme.h"
#include "support.h"

using namespace lumarel;
using namespace exporttest;

// _beside works on the file name alone and swaps what follows its last dot: "draft.final.md" with
// ".pdf" keeps ".final" and gives "draft.final.pdf". A name without a dot, such as README, gets
// the extension appended, and an empty extension just strips the old one.
TEST(ExportPaths, OutputNameReplacesTheLastExtension) {
    struct Case {
        const char* doc;
        const char* ext;
        const char* out;
    } cases[] = {
        {"/docs/notes.md", ".pdf", "/docs/notes.pdf"},
        {"/docs/draft.final.md", ".pdf", "/docs/draft.final.pdf"},
        {"/docs/README", ".epub", "/docs/README.epub"},
        {"/docs/notes.txt", ".html", "/docs/notes.html"},
        {"/docs/notes.md", "", "/docs/notes"},
    };
    for (const auto& c : cases) EXPECT_EQ(_beside(c.doc, c.ext), c.out) << c.doc;
    // A path that ends in a slash, like an empty one, has no file name to derive the output from,
    // so _beside throws instead of making up a name such as "/docs/.pdf".
    EXPECT_THROW(_beside("/docs/", ".pdf"), std::runtime_error);
    EXPECT_THROW(_beside("", ".pdf"), std::runtime_error);
}

TEST(ExportPaths, FileUrlPercentEncodesAllButUnreservedAndSlash) {
    // Encoding goes byte by byte, so the two UTF-8 bytes C3 A4 become %C3%A4. A raw # would start
    // a fragment and a raw % would read as an escape, hence %23 and %25.
    EXPECT_EQ(_file_url("/home/u/My Docs/a-b_c.~d/n\xC3\xA4#1%.print.html"),
              "file:///home/u/My%20Docs/a-b_c.~d/n%C3%A4%231%25.print.html");
}

TEST(ExportMarkup, RewriteTagsFindsOnlyDoubleQuotedNonEmptyValues) {
    // The input holds the near misses a tag search can trip over: a ">" inside a quoted attribute,
    // empty values in both quote styles, a longer element name, an upper-case tag, and data-src
    // ahead of the real src.
    std::string html =
        R"(<p><img alt="a>b" src="x.png"/> <img src=''/> <img src=""/> <imgx src="n.png"/>)"
        R"( <IMG src="upper.png"/> <img data-src="d.png" src="y.png"></p>)";
    std::vector<std::string> seen;
    // The text the callback returns takes the place of the whole tag. with_value builds that text
    // from the tag with only the found attribute's value changed, so x.png becomes Z/x.png and alt
    // stays.
    std::string out = exporting::rewrite_tags(html, "img", "src", [&](const exporting::Tag& t) {
        seen.emplace_back(t.value);
        return exporting::with_value(t, "Z/" + std::string(t.value));
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"x.png", "y.png"}));
    EXPECT_NE(out.find(R"(<img alt="a>b" src="Z/x.png"/>)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"(<img data-src="d.png" src="Z/y.png">)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"(<imgx src="n.png"/>)"), std::string::npos);
}

TEST(ExportMarkup, DropCapOnlyWhenTheFragmentOpensWithABareParagraph) {
    EXPECT_EQ(exporting::mark_dropcap("<p>One</p><p>Two</p>"),
              "<p class=\"dropcap\">One</p><p>Two</p>");
    // The match is literal: only "<p>" at offset 0 counts. An attribute, another element or even a
    // newline in front returns the text unchanged, and empty input stays empty.
    for (const char* s : {"<h1 id=\"a\">T</h1><p>x</p>", "<p class=\"x\">a</p>", "\n<p>a</p>",
                          "<ul><li>a</li></ul><p>b</p>", ""})
        EXPECT_EQ(exporting::mark_dropcap(s), s);
}

TEST(ExportMarkup, DecodesReferencesAndPercentEscapes) {
    // Percent escapes and HTML references are both resolved in one call: %20 is a space, &#x41; is
    // hexadecimal for A and &#66; is decimal for B.
    EXPECT_EQ(exporting::decode_reference("my%20pic&amp;co&#x41;&#66;.png"), "my pic&coAB.png");
    // Unknown names and malformed numbers are passed through as written rather than dropped, so no
    // text of the user is lost.
    EXPECT_EQ(exporting::unescape_html("Q &amp; A &lt;b&gt; &bogus; &#xZZ;"),
              "Q & A <b> &bogus; &#xZZ;");
}

// GoogleTest builds a new fixture object for each test, so the list of opened files in pf does not
// carry over from one test to the next.
class HtmlExport : public ::testing::Test {
  protected:
    TempDir tmp;
    platform::TestPlatform pf;
};

TEST_F(HtmlExport, WritesASelfContainedPageBesideTheDocumentAndOpensIt) {
    fs::path doc = tmp / "docs/notes.md";
    // The file on disk differs from the text passed in, which lets the search for "on disk" below
    // prove that the argument is exported. The export makes no missing folder itself, so docs has
    // to exist by now.
    write(doc, "on disk, not exported");
    json r = export_html(doc.string(), "Hello *world*.\n\n![pic](images/pic.png)\n", pf);
    ASSERT_TRUE(r["ok"]) << r.dump();
    EXPECT_EQ(r["path"], (tmp / "docs/notes.html").string());
    std::string page = read(tmp / "docs/notes.html");
    // rfind with position 0 can match only at the very start, so this is a prefix test: 0 on a
    // match, npos otherwise.
    EXPECT_EQ(
        page.rfind("<!doctype html><html><head><meta charset='utf-8'><title>notes</title><style>" +
                       CSS() + "</style></head><body><main class='wrap'>",
                   0),
        0u);
    EXPECT_TRUE(page.ends_with("</main></body></html>"));
    EXPECT_EQ(page.find("on disk"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_NE(page.find("<p class=\"dropcap\">Hello"), std::string::npos);
    // The page lies in the document's own folder, so a relative image address still resolves there
    // and needs no rewriting, unlike in the print page.
    EXPECT_NE(page.find("src=\"images/pic.png\""), std::string::npos) << "relative source kept";
    ASSERT_EQ(pf.opened().size(), 1u);
    EXPECT_EQ(pf.opened()[0].kind, "open");
    EXPECT_EQ(pf.opened()[0].target, (tmp / "docs/notes.html").string());
}

TEST_F(HtmlExport, TitleIsEscapedAndAHeadingFirstGetsNoDropCap) {
    fs::path doc = tmp / "a<b>&c.md";
    ASSERT_TRUE(export_html(doc.string(), "# Heading\n\nText.\n", pf)["ok"]);
    // The file name keeps its raw characters; only the title inside the page is escaped.
    std::string page = read(tmp / "a<b>&c.html");
    EXPECT_NE(page.find("<title>a&lt;b&gt;&amp;c</title>"), std::string::npos);
    // The search includes the closing quote so that it hits the class attribute; a plain .dropcap
    // selector in the embedded style sheet would not match.
    EXPECT_EQ(page.find("dropcap\""), std::string::npos);
}

// The page is written first and opened second, and a failed open does not remove it. A caller must
// therefore not read ok == false as "no file was written".
TEST_F(HtmlExport, OpenFailureIsReportedAlthoughTheFileExists) {
    pf.fail_next_open("no application for text/html");
    json r = export_html((tmp / "n.md").string(), "x", pf);
    EXPECT_FALSE(r["ok"]);
    EXPECT_EQ(r["error"], "no application for text/html");
    EXPECT_TRUE(fs::exists(tmp / "n.html"));
}

TEST_F(HtmlExport, UnwritableTargetFailsWithTheSystemMessage) {
    json r = export_html((tmp / "missing-folder/n.md").string(), "x", pf);
    EXPECT_FALSE(r["ok"]);
    EXPECT_NE(r["error"].get<std::string>().find("No such file or directory"), std::string::npos)
        << r.dump();
    EXPECT_TRUE(pf.opened().empty());
    // Joining with "" leaves a trailing slash, the case in which _beside throws. export_html has
    // to report it as a failed result and let no exception out.
    EXPECT_FALSE(export_html((tmp.path() / "").string(), "x", pf)["ok"]);
}

TEST(PrintPage, PointsLocalImagesAtTheDocumentFolderAndAppendsThePrintRules) {
    std::string text =
        "Text\n\n![a](images/pic.png) ![b](https://x.org/b.png) ![c](data:image/png;base64,AA==)"
        " ![d](file:///abs/d.png) ![e](HTTP://X.ORG/e.png) <img src=\"sub\\f.png\">\n";
    std::string page = _print_html("/home/u/My Docs/notes.md", text);
    EXPECT_NE(page.find("src=\"file:///home/u/My%20Docs/images/pic.png\""), std::string::npos);
    EXPECT_NE(page.find("src=\"file:///home/u/My%20Docs/sub/f.png\""), std::string::npos);
    for (const char* kept : {"src=\"https://x.org/b.png\"", "src=\"data:image/png;base64,AA==\"",
                             "src=\"file:///abs/d.png\"", "src=\"HTTP://X.ORG/e.png\""})
        EXPECT_NE(page.find(kept), std::string::npos) << kept;
    // CSS() and the print rules are searched as one string, which pins their order too: the print
    // rules follow the normal sheet inside the same style element.
    EXPECT_NE(
        page.find(CSS() + "@page{size:A4;margin:22mm 20mm}html,body{background:#fff !important}"
                          ".wrap{max-width:none !important;padding:0 !important}</style>"),
        std::string::npos);
    EXPECT_EQ(page.find("<title>"), std::string::npos);
    // The policy must stand ahead of the style element, since a meta policy does not cover what
    // precedes it. default-src 'none' shuts out scripts, frames and objects, while images, inline
    // styles and data: fonts are let through by name.
    EXPECT_EQ(page.rfind("<!doctype html><html lang='en-US'><head><meta charset='utf-8'><meta "
                         "http-equiv='Content-Security-Policy' "
                         "content=\"default-src 'none'; img-src file: data: http: https:; "
                         "style-src 'unsafe-inline'; font-src data:; base-uri 'none'; "
                         "form-action 'none'\"><meta http-equiv='x-dns-prefetch-control' "
                         "content='off'><style>" +
                             CSS(),
                         0),
              0u);
    EXPECT_NE(page.find("<p class=\"dropcap\">Text"), std::string::npos);
    // A relative document path still points the images at an absolute folder.
    EXPECT_NE(_print_html("rel/notes.md", text)
                  .find("src=\"" + _file_url(fs::current_path() / "rel/images/pic.png") + "\""),
              std::string::npos);
}

TEST(PrintPage, PlainTextDocumentsAreConvertedAsMarkdown) {
    std::string page = _print_html("/d/notes.txt", "# Heading\n\nbody\n");
    EXPECT_NE(page.find("<h1"), std::string::npos);
    EXPECT_EQ(page.find("plaintext"), std::string::npos);
}

// A page with formulas carries the math face (it must read the same offline); one without does
// not grow by it. Drawings replace their diagram blocks in the page and the print page.
TEST(StandalonePage, FormulasBringTheMathFaceAndDrawingsReplaceTheirBlocks) {
    // This string is both the body of the fenced block and the key of its drawing, final newline
    // included. The drawing is found by the block's source text.
    const std::string flow = "flowchart LR\n  A --> B\n";
    const std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 4 4\"><rect width=\"2\" "
        "height=\"2\" onclick=\"alert(1)\"/></svg>";
    const std::string text = "Area $\\pi r^2$.\n\n```mermaid\n" + flow + "```\n";
    std::string page = _standalone_html("/tmp/a.md", text, {{flow, svg}});
    // Searching for an empty string succeeds at position 0, so without this check the next line
    // would pass even if no font were there.
    ASSERT_FALSE(math::MATH_FONT_CSS().empty());
    EXPECT_NE(page.find(math::MATH_FONT_CSS()), std::string::npos);
    EXPECT_NE(page.find("<math xmlns="), std::string::npos);
    EXPECT_NE(page.find("<div class=\"diagram\"><svg"), std::string::npos);
    // The event handler inside the drawing must be gone although the svg element itself is kept.
    EXPECT_EQ(page.find("onclick"), std::string::npos);
    EXPECT_EQ(_standalone_html("/tmp/a.md", "No formula.\n").find(math::MATH_FONT_CSS()),
              std::string::npos);
    EXPECT_NE(_print_html("/tmp/a.md", text, {{flow, svg}}).find("<div class=\"diagram\"><svg"),
              std::string::npos);
    // a drawing that is not SVG leaves the block as code
    EXPECT_NE(
        _standalone_html("/tmp/a.md", text, {{flow, "<p>not svg</p>"}}).find("language-mermaid"),
        std::string::npos);
}
