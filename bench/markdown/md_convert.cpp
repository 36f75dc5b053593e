// Converts one Markdown file with the engine (parse + HTML5, the Extra syntax on, no
// highlighting) and writes the HTML to standard output. With -n N it converts N times and
// reports the mean time per conversion on standard error instead.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "render_md/markdown/markdown.h"

int main(int argc, char** argv) {
    int repeat = 0;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-n") && i + 1 < argc)
            repeat = std::atoi(argv[++i]);
        else
            path = argv[i];
    }
    if (!path) {
        std::fprintf(stderr, "usage: md_convert [-n N] FILE\n");
        return 2;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    auto convert = [&] {
        lumarel::md::ParseOptions po;
        auto doc = lumarel::md::parse(lumarel::md::sanitize_input(bytes), po);
        return lumarel::md::write_html(*doc, {});
    };
    if (repeat <= 0) {
        std::string html = convert();
        std::fwrite(html.data(), 1, html.size(), stdout);
        return 0;
    }
    std::size_t sink = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeat; ++i) sink += convert().size();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count() /
                repeat;
    std::fprintf(stderr, "%.3f ms per conversion (%zu bytes out)\n", ms, sink / repeat);
    return 0;
}
