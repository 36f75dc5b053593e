// Exports of a document beside it: standalone HTML page, PDF through a headless browser, EPUB 3.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "md_desktop/platform/platform.h"

namespace lumarel {

using json = nlohmann::ordered_json;

// Each answers a BridgeResult: {"ok":true,"path":...} or {"ok":false,"error":...}.
json export_html(const std::string& path, const std::string& text, platform::Platform& pf);
json export_pdf(const std::string& path, const std::string& text, platform::Platform& pf);
json export_epub(const std::string& path, const std::string& text, platform::Platform& pf);

}  // namespace lumarel
