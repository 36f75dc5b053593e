// Converts one file with render_body (all features, highlighting on below the size limit) and
// writes the fragment to standard output: the whole-process unit of the comparison.
#include <cstdio>
#include <exception>

#include "render_md/common/common.h"
#include "render_md/render.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: render_body_file FILE\n");
        return 2;
    }
    try {
        std::string html = lumarel::render_body(lumarel::read_file_bytes(argv[1]));
        std::fwrite(html.data(), 1, html.size(), stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
