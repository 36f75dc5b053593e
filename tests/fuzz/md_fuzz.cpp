// libFuzzer target: any bytes through input clean-up, the parser (classic and full, smart
// punctuation on) and both writers. The output must be valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "render_md/markdown/markdown.h"
#include "tests/unit/markdown/utf8_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string text = lumarel::md::sanitize_input(bytes);
    for (bool extra : {false, true}) {
        lumarel::md::ParseOptions po;
        po.extra = extra;
        po.smart = extra;
        auto doc = lumarel::md::parse(text, po);
        for (bool xhtml : {false, true}) {
            lumarel::md::WriteOptions wo;
            wo.xhtml = xhtml;
            std::string out = lumarel::md::write_html(*doc, wo);
            if (!lumarel::testing::valid_utf8(out)) std::abort();
        }
    }
    return 0;
}
