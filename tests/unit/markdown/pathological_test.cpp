// Inputs that make naive Markdown parsers quadratic or worse. Each must convert (full feature
// set, HTML5 and XHTML) well within a generous bound: a complexity check, not a speed test.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>

#include "render_md/render.h"

namespace {

// Reserves the full size once, so the loop appends without reallocating: repeat("a]", 50000) gives
// 100000 bytes. n must not be negative, because reserve multiplies it as an unsigned size before
// the loop could treat it as zero.
std::string repeat(const std::string& s, int n) {
    std::string out;
    out.reserve(s.size() * n);
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Pairs a label, used in failure messages and the printed report, with a function that builds the
// input on demand. The table therefore holds small closures, not megabytes of text.
struct Case {
    const char* name;
    std::function<std::string()> make;
};

// Built on the first call and kept for the whole run, so the returned reference stays valid.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        // emphasis and links (the cmark list)
        {"nested strong emph",
         [] { return repeat("*a **a ", 30000) + "b" + repeat(" a** a*", 30000); }},
        {"many emph closers with no openers", [] { return repeat("a_ ", 50000); }},
        {"many emph openers with no closers", [] { return repeat("_a ", 50000); }},
        {"many link closers with no openers", [] { return repeat("a]", 50000); }},
        {"many link openers with no closers", [] { return repeat("[a", 50000); }},
        {"mismatched openers and closers", [] { return repeat("*a_ ", 50000); }},
        {"openers and closers multiple of 3", [] { return "a**b" + repeat("c* ", 50000); }},
        {"link openers and emph closers", [] { return repeat("[ a_", 50000); }},
        {"pattern [ (]( repeated", [] { return repeat("[ (](", 50000); }},
        {"pattern ![[]() repeated", [] { return repeat("![[]()", 50000); }},
        {"hard link/emph case", [] { return "**x [a*b**c*](d)"; }},
        {"nested brackets", [] { return repeat("[", 50000) + "a" + repeat("]", 50000); }},
        {"nested block quotes", [] { return repeat("> ", 50000) + "a"; }},
        {"deeply nested lists",
         [] {
             std::string s;
             // Each marker is indented two columns more than the one before, exactly where that
             // item's content starts, so every line opens a list inside the previous item: 1000
             // levels in about 1 MB.
             for (int i = 0; i < 1000; ++i) s += std::string(2 * i, ' ') + "* a\n";
             return s;
         }},
        {"list markers nested on one line", [] { return repeat("- ", 100000) + "a"; }},
        {"U+0000 in input", [] { return repeat(std::string("abc\0de\0", 7), 100000); }},
        {"backticks",
         [] {
             std::string s;
             // Run lengths 1 to 4999 are all different, so no run finds an equal one to close a
             // code span. The input is about 12.5 MB.
             for (int i = 1; i < 5000; ++i) s += "e" + std::string(i, '`');
             return s;
         }},
        {"unclosed links A", [] { return repeat("[a](<b", 30000); }},
        {"unclosed links B", [] { return repeat("[a](b", 30000); }},
        {"unclosed <!--", [] { return "</" + repeat("<!--", 30000); }},
        {"many reference definitions",
         [] { return repeat("[a]: /u\n", 50000) + repeat("[a] ", 50000); }},
        {"many footnote definitions",
         [] { return repeat("[^1]:\n", 50000) + repeat("[^1] ", 20000); }},
        // tables
        {"table of 5000 columns",
         [] {
             // Head and delimiter row must agree on 5000 cells for this to be a table. The 2000
             // body rows have one cell each; padding them to the head's width would mean 10
             // million cells.
             return "|" + repeat("a|", 5000) + "\n|" + repeat("-|", 5000) + "\n" +
                    repeat("|b|\n", 2000);
         }},
        {"short rows under a wide head",
         [] {
             // A line without a pipe still continues the table, so each "x" is a one-cell row
             // under 2000 columns.
             return repeat("a|", 2000) + "\n" + repeat("-|", 2000) + "\n" + repeat("x\n", 50000);
         }},
        {"many delimiter-like lines", [] { return repeat("a|b\n-|-\n", 50000); }},
        {"table cells of unmatched backtick runs",
         [] {
             std::string row;
             // The literal is a pipe, a backslash and a backtick, so a cell border and an escaped
             // backtick stand between the growing runs. One row is about 81 KB.
             for (int i = 1; i < 400; ++i) row += std::string(i, '`') + "|\\`";
             return "a|b\n-|-\n" + repeat(row + "\n", 20);
         }},
        // Extra syntax
        {"attribute lists after every line",
         [] { return repeat("para\n{: #i .c k=v }\n\n", 30000); }},
        {"Markdown elements on one line",
         [] { return repeat("<div markdown=\"1\">*a*</div><p markdown=\"1\">b</p>", 30000); }},
        {"nested Markdown elements on one line",
         [] { return repeat("<div markdown=\"1\">", 30000) + repeat("</div>", 30000); }},
        {"Markdown element line of backticks and tags",
         [] {
             // A span opened by a single backtick can close only in the next repeat, past a tag of
             // each kind, so which tags count depends on the code spans around them.
             return "<div markdown=\"1\">\n" + repeat("`a <div> `` </span>", 30000) + "\n</div>\n";
         }},
        {"raw blocks inside a Markdown element",
         [] {
             // The inner pairs are siblings, not nested: the search for the outer closing tag has
             // to pass 30000 balanced ones.
             return "<div markdown=\"1\">\n" + repeat("<div>\nx\n</div>\n", 30000) + "</div>\n";
         }},
        {"unclosed attribute lists", [] { return repeat("# h {: #a .b k=\"v", 20000); }},
        {"many abbreviations",
         [] {
             std::string s;
             for (int i = 0; i < 2000; ++i)
                 s += "*[W" + std::to_string(i) + "]: word " + std::to_string(i) + "\n";
             // The modulo uses each of the 2000 abbreviations 25 times. Many names are prefixes of
             // others, such as W1 and W10.
             for (int i = 0; i < 50000; ++i) s += "W" + std::to_string(i % 2000) + " ";
             return s;
         }},
        {"many definitions", [] { return repeat("term\n: def\n: def\n\n", 30000); }},
        {"nested admonitions",
         [] {
             std::string s;
             for (int i = 0; i < 400; ++i) s += std::string(4 * i, ' ') + "!!! note \"t\"\n";
             // Four columns per level put the last marker at 1596, so 1600 spaces place the body
             // inside the innermost admonition.
             return s + std::string(1600, ' ') + "body\n";
         }},
        {"nested Markdown elements",
         [] { return repeat("<div markdown=\"1\">\n", 20000) + repeat("</div>\n", 20000); }},
        {"one-line nested Markdown elements",
         [] { return repeat("<div markdown=\"1\">", 5000) + "x" + repeat("</div>", 5000) + "\n"; }},
        {"many headings with one slug", [] { return repeat("# Same\n", 50000); }},
        {"many dollar signs with no closer", [] { return repeat("$a ", 50000); }},
        {"unclosed display math", [] { return "$$" + repeat("a \\[ b \\( c $", 30000); }},
        {"many formulas", [] { return repeat("$x_1$ and $$y$$ ", 30000); }},
        {"nested emphasis in headings",
         [] { return repeat("# " + repeat("*", 200) + "a" + repeat("*", 200) + "\n", 500); }},
    };
    return all;
}

// Processor time of this thread: a loaded or swapping machine does not count against the bound.
double thread_cpu_seconds() {
    timespec ts{};
    // Counts the calling thread only, so both readings must come from the thread that converts. A
    // single reading means nothing; only the difference does.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(Pathological, EveryInputConvertsWithinBound) {
    // Covers both conversions of one input together.
    const double bound_seconds = 8.0;
    for (const auto& c : cases()) {
        // Built before the clock starts, so generating the text is not charged to the converter.
        std::string input = c.make();
        double start = thread_cpu_seconds();
        std::string html = lumarel::render_body(input);
        std::string xhtml = lumarel::render_xhtml(input);
        double seconds = thread_cpu_seconds() - start;
        EXPECT_LT(seconds, bound_seconds) << c.name;
        // Guards against a converter that is fast because it gives up: only empty input may give
        // empty output.
        EXPECT_FALSE(html.empty() && !input.empty()) << c.name;
        // Printed for passing cases too; the output size is the first conversion's, while the time
        // covers both.
        std::printf("%-40s %8zu bytes in, %9zu out, %.3f s CPU\n", c.name, input.size(),
                    html.size(), seconds);
    }
}

}  // namespace
