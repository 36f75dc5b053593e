// The ThreadSanitizer build of the session test compiles the host core itself; the other
// areas it links against in the real program are not needed for sessions and are stood in
// for here, so that no instrumented-for-ASan library is mixed into this build.
#include "md_desktop/ai/ai.h"
#include "md_desktop/export/export.h"
#include "render_md/render.h"

namespace lumarel {

std::string render_body(std::string_view text, bool) {
    return std::string(text);
}
std::vector<RenderedBlock> render_blocks(std::string_view, bool) {
    return {};
}
std::string render_xhtml(std::string_view text) {
    return std::string(text);
}

json export_html(const std::string&, const std::string&, platform::Platform&, const Diagrams&) {
    return {{"ok", false}};
}
const std::vector<std::string>& BROWSERS() {
    static const std::vector<std::string> none;
    return none;
}
json export_pdf(const std::string&, const std::string&, platform::Platform&, const PdfOptions&) {
    return {{"ok", false}};
}
json export_epub(const std::string&, const std::string&, platform::Platform&, const Diagrams&) {
    return {{"ok", false}};
}

struct AiService::Impl {};
AiService::AiService() = default;
AiService::AiService(std::string, std::string) {}
AiService::~AiService() = default;
json AiService::ai(const std::string&, const std::string&, const json&, const json&,
                   const std::string&) {
    return {};
}
json AiService::ai_cancel(const std::string&) {
    return {};
}
json AiService::ai_status() {
    return {};
}
json AiService::start_ollama() {
    return {};
}
json AiService::pull_model(const std::string&) {
    return {};
}
json AiService::pull_status() {
    return {};
}

}  // namespace lumarel
