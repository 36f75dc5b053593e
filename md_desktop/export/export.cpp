// Placeholder until the exports land.
#include "md_desktop/export/export.h"

namespace lumarel {

// Answers in the failure form of a BridgeResult, so an export reports an error instead of
// throwing.
static json not_yet() { return json{{"ok", false}, {"error", "export not available"}}; }

// The arguments stay unused: nothing is written or opened.
json export_html(const std::string&, const std::string&, platform::Platform&) { return not_yet(); }
json export_pdf(const std::string&, const std::string&, platform::Platform&) { return not_yet(); }
json export_epub(const std::string&, const std::string&, platform::Platform&) { return not_yet(); }

}  // namespace lumarel
