// Typing in a 400 KB document with 200 formulas: what one preview render (render_body, as the
// bridge's `render` runs it) costs the first time, when every formula is new, and on each
// keystroke after that, when one paragraph or one formula changed. Prints the figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "render_md/render.h"

namespace {

const char* const FORMULAS[] = {
    "$e^{i\\pi} + 1 = 0$",
    "$\\frac{a_{%d}}{b + \\sqrt{%d}}$",
    "$$\n\\sum_{n=1}^{%d} \\frac{1}{n^2} \\le \\frac{\\pi^2}{6}\n$$",
    "$$\n\\begin{aligned} f(x) &= x^{%d} \\\\ f'(x) &= %d x^{%d - 1} \\end{aligned}\n$$",
    "$\\begin{pmatrix} %d & 0 \\\\ 0 & 1 \\end{pmatrix}$",
};

std::string document(std::size_t target_bytes, int formulas) {
    const std::string prose =
        "The quick reader turns the page and finds the argument laid out in full, one careful "
        "step after another, with nothing left to chance and every claim checked twice. ";
    std::string doc = "# Notes with formulas\n\n";
    std::size_t per_block = target_bytes / static_cast<std::size_t>(formulas);
    char buf[256];
    for (int i = 0; i < formulas; ++i) {
        std::string para;
        while (para.size() + prose.size() < per_block) para += prose;
        std::snprintf(buf, sizeof buf, FORMULAS[i % 5], i, i, i);
        if (buf[1] == '$')
            doc += para + "\n\n" + buf + "\n\n";
        else
            doc += para + " Here " + buf + " holds.\n\n";
        if (i % 20 == 19) doc += "## Section " + std::to_string(i / 20 + 1) + "\n\n";
    }
    return doc;
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    std::string doc = document(400000, 200);
    auto t = std::chrono::steady_clock::now();
    std::size_t size = lumarel::render_body(doc).size();
    double first = ms_since(t);

    std::vector<double> prose_keys, formula_keys;
    std::size_t at = doc.find("step after another");
    std::size_t formula = doc.find("\\frac{a_{");
    for (int k = 0; k < 30; ++k) {
        doc.insert(at, "x");  // a key in a paragraph: every formula is unchanged
        t = std::chrono::steady_clock::now();
        size += lumarel::render_body(doc).size();
        prose_keys.push_back(ms_since(t));
        doc.insert(formula + 9, "y");  // a key inside a formula: one new formula
        t = std::chrono::steady_clock::now();
        size += lumarel::render_body(doc).size();
        formula_keys.push_back(ms_since(t));
    }
    std::printf("document: %zu bytes, 200 formulas\n", doc.size());
    std::printf("first render (every formula new): %.1f ms\n", first);
    std::printf("key in a paragraph (formulas from the cache): median %.1f ms, worst %.1f ms\n",
                median(prose_keys), *std::max_element(prose_keys.begin(), prose_keys.end()));
    std::printf("key in a formula (one formula rendered): median %.1f ms, worst %.1f ms\n",
                median(formula_keys), *std::max_element(formula_keys.begin(), formula_keys.end()));
    return size == 0;
}
