// EPUB export: title and navigation rules, the archive layout, images, and epubcheck on every book.
#include <gtest/gtest.h>
#include <zip.h>

#include "md_desktop/export/export.h"
#include "platform/test_platform.h"
#include "render_md/common/common.h"
#include "support.h"

using namespace lumarel;
using namespace exporttest;

namespace {

struct Entry {
    std::string name;
    bool stored;
    int extra;  // extra fields, local and central
    std::string data;
};

std::vector<Entry> entries(const fs::path& book) {
    std::vector<Entry> out;
    int err = 0;
    zip_t* za = zip_open(book.c_str(), ZIP_RDONLY, &err);
    if (!za) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, i, 0, &st);
        Entry e{st.name,
                st.comp_method == ZIP_CM_STORE,
                zip_file_extra_fields_count(za, i, ZIP_FL_LOCAL) +
                    zip_file_extra_fields_count(za, i, ZIP_FL_CENTRAL),
                {}};
        e.data.resize(st.size);
        zip_file_t* f = zip_fopen_index(za, i, 0);
        zip_fread(f, e.data.data(), st.size);
        zip_fclose(f);
        out.push_back(std::move(e));
    }
    zip_close(za);
    return out;
}

const Entry* find(const std::vector<Entry>& es, const std::string& name) {
    for (const auto& e : es)
        if (e.name == name) return &e;
    return nullptr;
}

// epubcheck's verdict; empty when the book has no error and no warning.
std::string epubcheck(const fs::path& book) {
    std::string out = run("java -jar /usr/share/java/epubcheck.jar " + quoted(book));
    return out.find("No errors or warnings detected") != std::string::npos ? "" : out;
}

std::size_t count(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

class EpubExport : public ::testing::Test {
  protected:
    TempDir tmp;
    platform::TestPlatform pf;
};

}  // namespace

TEST(EpubTitle, FirstLevelOneAtxHeadingElseTheFileName) {
    struct Case {
        const char* text;
        const char* title;
    } cases[] = {
        {"# My Book\n\ntext", "My Book"},
        {"intro\n#   Spaced   \n# Second", "Spaced"},
        {"## Sub\n### Deeper\ntext", "notes"},
        {"Title\n=====\n", "notes"},
        {"#NoSpace\n", "notes"},
        {"#\n\n  \nNext line *kept*\n", "Next line *kept*"},
        {"```\n# In code\n```\n", "In code"},
        {"# Windows line\r\n", "Windows line"},
        {"#   \n", "notes"},
        {"", "notes"},
    };
    for (const auto& c : cases) EXPECT_EQ(_epub_title(c.text, "/d/notes.md"), c.title) << c.text;
}

TEST(EpubNav, EntriesByTheTagFormWithUnescapedThenEscapedLabels) {
    EXPECT_EQ(_nav_entries("<p>no headings</p><h4 id=\"x\">Four</h4>"),
              "<li><a href=\"content.xhtml\">\xE2\x80\x94</a></li>");
    std::string html =
        "<h1 id=\"q-a\">Q &amp; <em>A</em></h1><h2 class=\"c\" id=\"skip\">Skip</h2>"
        "<h3  id=\"multi\">Across\nlines</h3><h2 id=\"emp\"> <img src=\"i.png\" alt=\"\"/> </h2>"
        "<h5 id=\"five\">Five</h5><h2 id=\"lt\">&lt;tag&gt; &#x27;s</h2>";
    EXPECT_EQ(_nav_entries(html),
              "<li><a href=\"content.xhtml#q-a\">Q &amp; A</a></li>"
              "<li><a href=\"content.xhtml#multi\">Across\nlines</a></li>"
              "<li><a href=\"content.xhtml#lt\">&lt;tag&gt; &#x27;s</a></li>");
}

TEST_F(EpubExport, RichDocumentMakesAValidBookWithTheExactLayout) {
    fs::path doc = tmp / "docs/notes.md";
    std::string text = read(fixture("rich.md"));
    text.replace(text.find("@ABS@"), 5, tmp.path().string().substr(1));
    write(doc, text);
    fs::create_directories(tmp / "docs/images");
    fs::create_directories(tmp / "outside");
    fs::create_directories(tmp / "abs");
    fs::copy_file(fixture("pic.png"), tmp / "docs/images/pic.png");
    fs::copy_file(fixture("other.png"), tmp / "outside/pic.png");
    fs::copy_file(fixture("other.png"), tmp / "abs/other.png");

    json r = export_epub(doc.string(), text, pf);
    ASSERT_TRUE(r["ok"]) << r.dump();
    fs::path book = tmp / "docs/notes.epub";
    EXPECT_EQ(r["path"], book.string());
    ASSERT_EQ(pf.opened().size(), 1u);
    EXPECT_EQ(pf.opened()[0].target, book.string());
    EXPECT_EQ(epubcheck(book), "");

    auto es = entries(book);
    std::vector<std::string> names;
    for (const auto& e : es) names.push_back(e.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"mimetype", "META-INF/container.xml", "OEBPS/content.opf",
                                        "OEBPS/nav.xhtml", "OEBPS/content.xhtml", "OEBPS/style.css",
                                        "OEBPS/images/pic.png", "OEBPS/images/pic-2.png",
                                        "OEBPS/images/other.png"}));
    ASSERT_EQ(es.size(), names.size());
    EXPECT_TRUE(es[0].stored);
    EXPECT_EQ(es[0].extra, 0);
    EXPECT_EQ(es[0].data, "application/epub+zip");
    for (std::size_t i = 1; i < es.size(); ++i) EXPECT_FALSE(es[i].stored) << es[i].name;
    EXPECT_EQ(find(es, "OEBPS/images/pic.png")->data, read(fixture("pic.png")));
    EXPECT_EQ(find(es, "OEBPS/images/pic-2.png")->data, read(fixture("other.png")))
        << "same name from another folder gets its own entry";

    const std::string& opf = find(es, "OEBPS/content.opf")->data;
    EXPECT_NE(opf.find("<dc:identifier id=\"bookid\">lumarel-" + sha1_hex(doc.string(), 16) +
                       "</dc:identifier>"),
              std::string::npos);
    EXPECT_NE(opf.find("<dc:title>Rock &amp; *Roll* Field Notes</dc:title>"), std::string::npos)
        << opf;
    EXPECT_NE(
        opf.find(
            "<item id=\"img0\" href=\"images/pic.png\" media-type=\"image/png\"/>"
            "<item id=\"img1\" href=\"images/pic-2.png\" media-type=\"image/png\"/>"
            "<item id=\"img2\" href=\"images/other.png\" media-type=\"image/png\"/></manifest>"),
        std::string::npos)
        << opf;
    EXPECT_EQ(
        find(es, "META-INF/container.xml")->data,
        "<?xml version=\"1.0\"?>\n<container version=\"1.0\" "
        "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:"
        "container\"><rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/"
        "oebps-package+xml\"/></rootfiles></container>");

    const std::string& content = find(es, "OEBPS/content.xhtml")->data;
    EXPECT_EQ(count(content, "src=\"images/pic.png\""), 2u) << "one entry, both references";
    EXPECT_EQ(content.find("missing.png"), std::string::npos);
    EXPECT_EQ(content.find("https://example.com/remote.png"), std::string::npos);
    EXPECT_NE(content.find("Remote picture"), std::string::npos) << "the description stays";
    EXPECT_EQ(content.find("dropcap"), std::string::npos);
    EXPECT_EQ(content.find("table-scroll"), std::string::npos);
    EXPECT_NE(content.find("<title>Rock &amp; *Roll* Field Notes</title><link rel=\"stylesheet\" "
                           "href=\"style.css\"/>"),
              std::string::npos);

    const std::string& nav = find(es, "OEBPS/nav.xhtml")->data;
    EXPECT_NE(nav.find(">Rock &amp; Roll Field Notes</a></li>"), std::string::npos) << nav;
    EXPECT_NE(nav.find(">Lists &amp; Tables</a></li>"), std::string::npos) << nav;
    EXPECT_EQ(nav.find("Level four"), std::string::npos);

    EXPECT_EQ(find(es, "OEBPS/style.css")->data.find("@font-face"), std::string::npos);

    // Same path, same identifier; no temporary files left beside the book.
    ASSERT_TRUE(export_epub(doc.string(), text, pf)["ok"]);
    EXPECT_EQ(find(entries(book), "OEBPS/content.opf")->data.substr(0, 400), opf.substr(0, 400));
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(tmp / "docs")) files += e.is_regular_file();
    EXPECT_EQ(files, 2u);
}

TEST_F(EpubExport, DocumentWithoutHeadingsIsStillAValidBook) {
    fs::path doc = tmp / "plain notes.md";
    ASSERT_TRUE(export_epub(doc.string(), "Just a paragraph & more.\n", pf)["ok"]);
    fs::path book = tmp / "plain notes.epub";
    EXPECT_EQ(epubcheck(book), "");
    auto es = entries(book);
    ASSERT_EQ(es.size(), 6u);
    EXPECT_NE(find(es, "OEBPS/content.opf")->data.find("<dc:title>plain notes</dc:title>"),
              std::string::npos);
    EXPECT_NE(find(es, "OEBPS/nav.xhtml")
                  ->data.find("<ol><li><a href=\"content.xhtml\">\xE2\x80\x94</a></li></ol>"),
              std::string::npos);
}

TEST_F(EpubExport, RawHtmlThatIsNotXmlStillMakesAValidBook) {
    fs::create_directories(tmp / "images");
    fs::copy_file(fixture("pic.png"), tmp / "images/pic.png");
    std::string text =
        "Line<br>break and a raw <img src=\"images/pic.png\" alt=\"raw\"> picture.\n\n"
        "<div>\n<p>unclosed paragraph&nbsp;here\n<hr>\n</div>\n\n"
        "<table><tr><td>cell<td>other</table>\n\nAfter the block, <b>bold<i>crossed</b></i>.\n";
    ASSERT_TRUE(export_epub((tmp / "raw.md").string(), text, pf)["ok"]);
    EXPECT_EQ(epubcheck(tmp / "raw.epub"), "");
    auto es = entries(tmp / "raw.epub");
    ASSERT_EQ(es.size(), 7u) << "the raw image is packaged";
    const std::string& content = find(es, "OEBPS/content.xhtml")->data;
    EXPECT_NE(content.find("src=\"images/pic.png\""), std::string::npos);
    EXPECT_NE(content.find("unclosed paragraph\xC2\xA0here"), std::string::npos);
}

// Quotations nested 1,000 deep: the book keeps the text inside them (the XML reader behind the
// book gives up past 256 levels, and the text was lost), with 64 levels of boxes.
TEST_F(EpubExport, DeepNestingKeepsItsTextInAValidBook) {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "> ";
    ASSERT_TRUE(export_epub((tmp / "deep.md").string(), text + "the innermost words\n", pf)["ok"]);
    EXPECT_EQ(epubcheck(tmp / "deep.epub"), "");
    auto es = entries(tmp / "deep.epub");
    const std::string& content = find(es, "OEBPS/content.xhtml")->data;
    EXPECT_NE(content.find("the innermost words"), std::string::npos);
    EXPECT_EQ(count(content, "<blockquote>"), 64u);
}

TEST_F(EpubExport, FailuresLeaveNoBookAndAnEarlierBookStays) {
    json r = export_epub((tmp / "missing/n.md").string(), "x", pf);
    EXPECT_FALSE(r["ok"]);
    EXPECT_FALSE(r["error"].get<std::string>().empty());
    EXPECT_TRUE(pf.opened().empty());

    // An image path that is a folder is not packaged (and does not fail the book).
    fs::create_directories(tmp / "images/dir.png");
    ASSERT_TRUE(export_epub((tmp / "n.md").string(), "![x](images/dir.png)\n", pf)["ok"]);
    EXPECT_EQ(entries(tmp / "n.epub").size(), 6u);
    EXPECT_EQ(epubcheck(tmp / "n.epub"), "");

    pf.fail_next_open("no reader for EPUB");
    r = export_epub((tmp / "n.md").string(), "again", pf);
    EXPECT_EQ(r, json({{"ok", false}, {"error", "no reader for EPUB"}}));
    EXPECT_EQ(epubcheck(tmp / "n.epub"), "") << "the book is written although it cannot be opened";
}

namespace {

// What the page hands over for a diagram: SVG as the diagram library draws it, plus what no
// drawing may carry into a book.
const char* DRAWN =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"d1\" width=\"100%\" viewBox=\"0 0 40 20\" "
    "role=\"graphics-document document\" aria-roledescription=\"flowchart-v2\" "
    "onload=\"alert(1)\"><style>#d1 .node rect{fill:#f3efe6}#d1>g{stroke:#333}</style>"
    "<g class=\"node\"><rect width=\"20\" height=\"10\" onclick=\"alert(2)\"/>"
    "<script>alert(3)</script><a href=\"javascript:alert(4)\"><text x=\"2\" y=\"8\">a &lt; "
    "b</text></a></g></svg>";

}  // namespace

TEST_F(EpubExport, FormulasAndDrawnDiagramsMakeAValidBook) {
    const std::string flow = "flowchart LR\n  A --> B\n";
    std::string text =
        "# Sums\n\nInline $\\frac{a}{b}$ and a bad $\\frac{1}{$.\n\n$$\n\\sum_{n=1}^"
        "{\\infty} \\frac{1}{n^2} = \\frac{\\pi^2}{6}\n$$\n\n```mermaid\n" +
        flow + "```\n\n```mermaid\nnot drawn\n```\n";
    Diagrams drawings{{flow, DRAWN}};
    ASSERT_TRUE(export_epub((tmp / "sums.md").string(), text, pf, drawings)["ok"]);
    EXPECT_EQ(epubcheck(tmp / "sums.epub"), "");
    auto es = entries(tmp / "sums.epub");
    const std::string& opf = find(es, "OEBPS/content.opf")->data;
    EXPECT_NE(opf.find("href=\"content.xhtml\" media-type=\"application/xhtml+xml\" "
                       "properties=\"mathml svg\"/>"),
              std::string::npos)
        << opf;
    const std::string& content = find(es, "OEBPS/content.xhtml")->data;
    EXPECT_NE(content.find("<math xmlns=\"http://www.w3.org/1998/Math/MathML\""),
              std::string::npos);
    EXPECT_NE(content.find("<div class=\"diagram\"><svg"), std::string::npos);
    EXPECT_NE(content.find("language-mermaid\">not drawn"), std::string::npos);
    for (const char* gone : {"alert", "<script", "onload", "onclick", "javascript:"})
        EXPECT_EQ(content.find(gone), std::string::npos) << gone;

    // without formulas or drawings the item declares nothing
    ASSERT_TRUE(export_epub((tmp / "plain.md").string(), "Plain.\n", pf)["ok"]);
    EXPECT_EQ(find(entries(tmp / "plain.epub"), "OEBPS/content.opf")->data.find("properties=\"m"),
              std::string::npos);
}

// Only files whose bytes are an image of a type reading systems must show go into the book:
// a key or a password file named by an image reference stays out, shown by its description, as
// a missing image is; the media type comes from the bytes, not the name.
TEST_F(EpubExport, PacksOnlyFilesWhoseBytesAreAnImageEpubAllows) {
    fs::create_directories(tmp / "outside");
    write(tmp / "outside/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\nsecret\n");
    write(tmp / "secret.png", "root:$6$hash:19000:0:99999:7:::\n");
    write(tmp / "page.gif", "<html><body>not a gif</body></html>");
    write(tmp / "pic.bmp", "BM\x36\x00\x00\x00 a bitmap, not a type every reader shows");
    write(tmp / "drawing.svg",
          "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- made by hand -->\n<!DOCTYPE svg>\n"
          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>\n");
    fs::copy_file(fixture("pic.png"), tmp / "named-as.jpg");
    std::string text =
        "![key](outside/id_rsa) ![shadow](secret.png) ![page](page.gif) ![bmp](pic.bmp)\n\n"
        "![drawing](drawing.svg) ![png](named-as.jpg)\n";
    json r = export_epub((tmp / "n.md").string(), text, pf);
    ASSERT_TRUE(r["ok"]) << r.dump();
    auto es = entries(tmp / "n.epub");
    std::vector<std::string> names;
    for (const auto& e : es) names.push_back(e.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"mimetype", "META-INF/container.xml", "OEBPS/content.opf",
                                        "OEBPS/nav.xhtml", "OEBPS/content.xhtml", "OEBPS/style.css",
                                        "OEBPS/images/drawing.svg", "OEBPS/images/named-as.png"}));
    for (const auto& e : es) {
        EXPECT_EQ(e.data.find("secret"), std::string::npos) << e.name;
        EXPECT_EQ(e.data.find("PRIVATE KEY"), std::string::npos) << e.name;
    }
    const std::string& content = find(es, "OEBPS/content.xhtml")->data;
    for (const char* alt : {"key", "shadow", "page", "bmp"})
        EXPECT_NE(content.find(std::string("<span class=\"img-alt\">") + alt + "</span>"),
                  std::string::npos)
            << alt;
    const std::string& opf = find(es, "OEBPS/content.opf")->data;
    EXPECT_NE(opf.find("href=\"images/named-as.png\" media-type=\"image/png\""), std::string::npos);
    EXPECT_NE(opf.find("href=\"images/drawing.svg\" media-type=\"image/svg+xml\""),
              std::string::npos);
    EXPECT_EQ(epubcheck(tmp / "n.epub"), "");
}
