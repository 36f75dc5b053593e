// Reading examples in the CommonMark example format: Markdown, a line ".", the expected HTML,
// between fences of 32 backticks followed by " example" ("→" stands for a tab).
#pragma once

#include <string>
#include <vector>

namespace lumarel::testing {

struct Example {
    int number = 0;       // 1-based, in file order
    int line = 0;         // line of the opening fence
    std::string section;  // the latest heading before it
    std::string markdown;
    std::string html;
    std::string kind;  // what follows "example" on the fence line ("" or "xhtml")
};

std::vector<Example> read_examples(const std::string& path);

}  // namespace lumarel::testing
