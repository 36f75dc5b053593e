// Private state of AiService, shared by the command and runtime sources.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "md_desktop/ai/ai.h"

namespace lumarel {

namespace ai {
std::string strip(const std::string& s);
std::string text_field(const json& obj, const char* key);
std::optional<json> parse_object(const std::string& body);
std::string lower(std::string s);

// The one progress record of model downloads, with its lock. Shared with download workers,
// which may outlive the service.
struct PullState {
    std::mutex lock;
    std::string model, status, error;
    long long pct = 0;
    bool done = false, ok = false;
};
}  // namespace ai

struct AiService::Impl {
    std::string ollama_host;
    std::string cloud_url;
    std::vector<std::string> fixed_candidates{"/usr/local/bin/ollama"};
    std::chrono::milliseconds ready_interval{500};
    std::shared_ptr<ai::PullState> pull = std::make_shared<ai::PullState>();
};

}  // namespace lumarel
