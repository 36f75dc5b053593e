// Placeholder until the AI commands land.
#include "md_desktop/ai/ai.h"

namespace lumarel {

struct AiService::Impl {};

AiService::AiService() : impl_(std::make_unique<Impl>()) {}
AiService::AiService(std::string, std::string) : impl_(std::make_unique<Impl>()) {}
AiService::~AiService() = default;

static json not_yet() { return json{{"ok", false}, {"error", "not available"}, {"code", "error"}}; }

json AiService::ai(const std::string&, const std::string&, const json&, const json&) { return not_yet(); }
json AiService::ai_status() { return json{{"running", false}, {"models", json::array()}}; }
json AiService::start_ollama() { return not_yet(); }
json AiService::pull_model(const std::string&) { return not_yet(); }
json AiService::pull_status() { return json{{"active", false}}; }

}  // namespace lumarel
