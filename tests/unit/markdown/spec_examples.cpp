/*
 * Reads a file of examples line by line and collects them in a vector, throwing when the file
 * cannot be opened. A loop with three states drives it: outside an example it remembers the latest
 * heading and waits for an opening fence, then it gathers Markdown up to a lone ".", then HTML up
 * to the closing fence, which stores the example. An example still open at the end of the file is
 * dropped.
 */
#include "spec_examples.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lumarel::testing {

namespace {
std::string tabs(std::string s) {
    const std::string arrow = "\xE2\x86\x92";
    for (std::size_t p; (p = s.find(arrow)) != std::string::npos;) s.replace(p, arrow.size(), "\t");
    return s;
}
}  // namespace

std::vector<Example> read_examples(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    const std::string fence(32, '`');
    std::vector<Example> out;
    std::string line, section;
    int lineno = 0;
    enum { Outside, Markdown, Html } state = Outside;
    Example cur;
    while (std::getline(in, line)) {
        ++lineno;
        if (state == Outside) {
            if (line.rfind(fence + " example", 0) == 0) {
                cur = Example{};
                // out holds finished examples, so with two stored the next one gets number 3.
                cur.number = static_cast<int>(out.size()) + 1;
                cur.line = lineno;
                cur.section = section;
                std::size_t k = (fence + " example").size();
                cur.kind = line.size() > k ? line.substr(line.find_first_not_of(' ', k)) : "";
                state = Markdown;
            } else if (line.rfind("#", 0) == 0) {
                std::size_t a = line.find_first_not_of("# ");
                section = a == std::string::npos ? "" : line.substr(a);
            }
        } else if (state == Markdown) {
            if (line == ".")
                state = Html;
            else
                cur.markdown += tabs(line) + "\n";
        } else {
            // The whole line must be the 32 backticks; a shorter fence within the HTML stays
            // content.
            if (line == fence) {
                out.push_back(cur);
                state = Outside;
            } else {
                cur.html += tabs(line) + "\n";
            }
        }
    }
    return out;
}

}  // namespace lumarel::testing
