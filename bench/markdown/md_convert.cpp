// Converts one Markdown file with the engine (parse + HTML5, the Extra syntax on, no
// highlighting) and writes the HTML to standard output. With -n N it converts N times and
// reports the mean time per conversion on standard error instead.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
    // read in one go, as md4c_driver does, so that whole-process timings compare the converters
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::perror(path);
        return 1;
    }
    std::string bytes;
    std::fseek(f, 0, SEEK_END);
    bytes.resize(static_cast<std::size_t>(std::max(0L, std::ftell(f))));
    std::fseek(f, 0, SEEK_SET);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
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
