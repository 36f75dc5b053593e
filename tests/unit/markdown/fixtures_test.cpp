// Feature fixtures (tests/fixtures/*.txt, CommonMark example format) against the engine with
// the full feature set as render_body uses it, minus highlighting: "example" fences hold the
// HTML5 output, "example xhtml" fences the XHTML output. Every fixture's XHTML output must also
// parse as XML.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <filesystem>

#include "render_md/markdown/markdown.h"
#include "spec_examples.h"

namespace {

namespace fs = std::filesystem;

// Options not set here, such as heading ids and the code wrapper, keep their defaults, so a change
// of default shows up in the fixtures.
std::string convert(const std::string& text, bool xhtml) {
    lumarel::md::ParseOptions po;
    po.extra = true;
    po.smart = true;
    po.math = true;
    auto doc = lumarel::md::parse(lumarel::md::sanitize_input(text), po);
    lumarel::md::WriteOptions wo;
    wo.xhtml = xhtml;
    return lumarel::md::write_html(*doc, wo);
}

// A fragment may hold several top-level blocks, while XML allows one root element, hence the div
// around it. The error text is written only when false is returned.
bool parses_as_xml(const std::string& fragment, std::string& error) {
    std::string doc = "<div>" + fragment + "</div>";
    // The flags forbid network access and silence libxml's own printing; the failure is fetched
    // through xmlGetLastError instead.
    xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "fragment.xml", "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!d) {
        const xmlError* e = xmlGetLastError();
        error = e && e->message ? e->message : "not well-formed";
        return false;
    }
    xmlFreeDoc(d);
    return true;
}

std::vector<fs::path> fixture_files() {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(LUMAREL_SOURCE_DIR "/tests/fixtures"))
        if (e.path().extension() == ".txt") files.push_back(e.path());
    // Directory iteration has no specified order; sorting keeps the order of failures the same
    // between runs.
    std::sort(files.begin(), files.end());
    return files;
}

TEST(Fixtures, EveryExampleMatchesAndXhtmlIsXml) {
    auto files = fixture_files();
    // Without this check an empty fixture directory would pass, because the loops below would have
    // nothing to compare.
    ASSERT_FALSE(files.empty());
    int count = 0;
    for (const auto& f : files) {
        for (const auto& ex : lumarel::testing::read_examples(f.string())) {
            ++count;
            std::string where = f.filename().string() + " line " + std::to_string(ex.line);
            bool xhtml = ex.kind == "xhtml";
            ASSERT_TRUE(xhtml || ex.kind.empty()) << where << ": unknown example kind " << ex.kind;
            EXPECT_EQ(convert(ex.markdown, xhtml), ex.html) << where << "\n--- markdown\n"
                                                            << ex.markdown;
            std::string error;
            // Converted again as XHTML even for HTML5 examples, whose own output may hold unclosed
            // void elements such as <br>, which are not XML.
            EXPECT_TRUE(parses_as_xml(convert(ex.markdown, true), error)) << where << ": " << error;
        }
    }
    std::cout << count << " fixture examples in " << files.size() << " files\n";
}

}  // namespace
