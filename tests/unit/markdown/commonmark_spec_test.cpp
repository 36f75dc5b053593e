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

// Classic mode (extra = false) or with the Extra block and inline syntax and math on; heading ids
// and the highlight wrapper are output decorations the examples do not know, so they stay off.
std::string convert(const std::string& text, bool extra) {
    lumarel::md::ParseOptions po;
    po.extra = extra;
    po.math = extra;
    po.heading_ids = false;
    auto doc = lumarel::md::parse(lumarel::md::sanitize_input(text), po);
    lumarel::md::WriteOptions wo;
    wo.xhtml = true;  // the examples write void elements as <br />
    wo.code_wrapper = false;
    return lumarel::md::write_html(*doc, wo);
}

// Lines "<number> <reason>" for the classic run, "extra <number> <reason>" for the Extra run.
std::map<int, std::string> known_failures(bool extra) {
    std::ifstream in(LUMAREL_SOURCE_DIR "/tests/unit/markdown/known-failures.txt");
    std::map<int, std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        if (extra != (line.rfind("extra ", 0) == 0)) continue;
        if (extra) ls.ignore(6);
        int n = 0;
        if (ls >> n) {
            std::string reason;
            std::getline(ls, reason);
            out[n] = reason;
        }
    }
    return out;
}

void run_examples(bool extra) {
    auto examples = lumarel::testing::read_examples(LUMAREL_SOURCE_DIR
                                                    "/node_modules/commonmark-spec/spec.txt");
    ASSERT_EQ(examples.size(), 652u);
    auto known = known_failures(extra);
    int passed = 0;
    for (const auto& ex : examples) {
        std::string got = convert(ex.markdown, extra);
        bool ok = got == ex.html;
        passed += ok;
        if (known.count(ex.number)) {
            EXPECT_FALSE(ok) << "example " << ex.number
                             << " is listed as a known failure but passes";
        } else {
            EXPECT_TRUE(ok) << "example " << ex.number << " (" << ex.section << ", spec.txt line "
                            << ex.line << ")\n--- markdown\n"
                            << ex.markdown << "--- expected\n"
                            << ex.html << "--- got\n"
                            << got;
        }
    }
    double rate = 100.0 * passed / examples.size();
    std::cout << (extra ? "With Extra syntax: " : "Classic: ")
              << "CommonMark examples passed: " << passed << " / " << examples.size() << " ("
              << rate << "%)\n";
    EXPECT_GE(rate, 99.0);
}

TEST(CommonMarkSpec, ClassicModePassesExceptKnownFailures) {
    run_examples(false);
}

// The full feature set must keep the classic syntax: only the listed examples may differ.
TEST(CommonMarkSpec, ExtraModePassesExceptKnownFailures) {
    run_examples(true);
}

}  // namespace
