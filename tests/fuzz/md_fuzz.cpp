// libFuzzer target: any bytes through input clean-up, the parser (classic and full, smart
// punctuation on) and both writers. The output must be valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "render_md/markdown/markdown.h"

namespace {
bool valid_utf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (!len || i + len > s.size()) return false;
        for (int k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}
}  // namespace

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
            if (!valid_utf8(out)) std::abort();
        }
    }
    return 0;
}
