// Private state of AiService, shared by the command and runtime sources.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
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
// The body as a JSON object, or nothing when it is not one. With `keep`, only those top-level
// members are built (the rest is read and dropped), so that a large answer costs little memory.
std::optional<json> parse_object(const std::string& body,
                                 const std::vector<std::string>& keep = {});
std::string lower(std::string s);

// The one progress record of model downloads, with its lock. Shared with download workers,
// which may outlive the service.
struct PullState {
    std::mutex lock;
    std::string model, status, error;
    long long pct = 0;
    bool done = false, ok = false;
};
// Writing commands that are running, by the name the page gave them, so that ai_cancel can end
// them; and the names cancelled before their call arrived (bridge calls may overtake one
// another), the newest few.
struct RunningCalls {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> running;
    std::deque<std::string> early;
};
}  // namespace ai

struct AiService::Impl {
    std::string ollama_host;
    std::string cloud_url;
    std::vector<std::string> fixed_candidates{"/usr/local/bin/ollama"};
    std::chrono::milliseconds ready_interval{500};
    AiLimits limits;
    ai::RunningCalls calls;
    std::shared_ptr<ai::PullState> pull = std::make_shared<ai::PullState>();
};

}  // namespace lumarel
