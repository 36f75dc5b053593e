// libFuzzer target: any bytes through input clean-up, the parser (classic and full, smart
// punctuation on) and both writers. The output must be valid UTF-8, and for input without raw
// HTML (no '<') the XHTML output must be well-formed XML.
#include <libxml/parser.h>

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
            if (xhtml && bytes.find('<') == std::string_view::npos) {
                std::string wrapped = "<div>" + out + "</div>";
                xmlDocPtr d = xmlReadMemory(
                    wrapped.data(), static_cast<int>(wrapped.size()), "f.xml", "UTF-8",
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
                if (!d) std::abort();
                xmlFreeDoc(d);
            }
        }
    }
    return 0;
}
