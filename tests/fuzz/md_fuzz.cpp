// libFuzzer target: any bytes through input clean-up, the parser (classic and full, smart
// punctuation on) and both writers, whole and in a view's blocks with small pieces and a low
// nesting cut. The output and each block must be valid UTF-8, the blocks in order within it,
// and for input without raw HTML (no '<') the XHTML output and each XHTML block well-formed XML.
#include <libxml/parser.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "render_md/markdown/markdown.h"
#include "tests/unit/markdown/utf8_check.h"

namespace {

void check_xml(std::string_view html) {
    std::string wrapped = "<div>" + std::string(html) + "</div>";
    xmlDocPtr d = xmlReadMemory(wrapped.data(), static_cast<int>(wrapped.size()), "f.xml", "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!d) std::abort();
    xmlFreeDoc(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string text = lumarel::md::sanitize_input(bytes);
    const bool no_raw = bytes.find('<') == std::string_view::npos;
    for (bool extra : {false, true}) {
        lumarel::md::ParseOptions po;
        po.extra = extra;
        po.smart = extra;
        auto doc = lumarel::md::parse(text, po);
        for (bool xhtml : {false, true}) {
            for (bool pieces : {false, true}) {
                lumarel::md::WriteOptions wo;
                wo.xhtml = xhtml;
                std::vector<lumarel::md::BlockSpan> spans;
                if (pieces) {
                    wo.blocks = &spans;
                    wo.cut = {2, 2, 3, 2};
                    wo.max_nesting = 4;
                }
                std::string out = lumarel::md::write_html(*doc, wo);
                if (!lumarel::testing::valid_utf8(out)) std::abort();
                if (xhtml && no_raw) check_xml(out);
                std::size_t at = 0;
                int line = 0;
                for (const auto& b : spans) {
                    if (b.begin < at || b.end < b.begin || b.end > out.size()) std::abort();
                    if (b.end_line < b.start_line || (b.start_line && b.start_line < line))
                        std::abort();
                    const std::string html = out.substr(b.begin, b.end - b.begin);
                    if (!lumarel::testing::valid_utf8(html)) std::abort();
                    if (xhtml && no_raw) check_xml(html);
                    at = b.end;
                    if (b.start_line) line = b.start_line;
                }
            }
        }
    }
    return 0;
}
