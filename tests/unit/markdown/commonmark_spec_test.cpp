// The CommonMark 0.31.2 examples against the engine's classic mode, compared exactly.
// Examples that fail on purpose are listed with their reason in known-failures.txt; the test
// fails when an unlisted example fails or a listed one starts passing.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "render_md/markdown/markdown.h"
#include "spec_examples.h"

namespace {

std::string convert_classic(const std::string& text) {
    lumarel::md::ParseOptions po;
    po.extra = false;
    auto doc = lumarel::md::parse(lumarel::md::sanitize_input(text), po);
    lumarel::md::WriteOptions wo;
    wo.xhtml = true;  // the examples write void elements as <br />
    wo.heading_ids = false;
    wo.code_wrapper = false;
    return lumarel::md::write_html(*doc, wo);
}

std::map<int, std::string> known_failures() {
    std::ifstream in(LUMAREL_SOURCE_DIR "/tests/unit/markdown/known-failures.txt");
    std::map<int, std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        int n = 0;
        if (ls >> n) {
            std::string reason;
            std::getline(ls, reason);
            out[n] = reason;
        }
    }
    return out;
}

TEST(CommonMarkSpec, ExamplesPassExceptKnownFailures) {
    auto examples = lumarel::testing::read_examples(LUMAREL_SOURCE_DIR "/node_modules/commonmark-spec/spec.txt");
    ASSERT_EQ(examples.size(), 652u);
    auto known = known_failures();
    int passed = 0;
    for (const auto& ex : examples) {
        std::string got = convert_classic(ex.markdown);
        bool ok = got == ex.html;
        passed += ok;
        if (known.count(ex.number)) {
            EXPECT_FALSE(ok) << "example " << ex.number << " is listed as a known failure but passes";
        } else {
            EXPECT_TRUE(ok) << "example " << ex.number << " (" << ex.section << ", spec.txt line " << ex.line
                            << ")\n--- markdown\n" << ex.markdown << "--- expected\n" << ex.html << "--- got\n" << got;
        }
    }
    double rate = 100.0 * passed / examples.size();
    std::cout << "CommonMark examples passed: " << passed << " / " << examples.size() << " (" << rate << "%)\n";
    EXPECT_GE(rate, 99.0);
}

}  // namespace
