// AI writing commands through Ollama or the cloud writing service, and the local model runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace lumarel {

using json = nlohmann::ordered_json;

// The model used when a call names none.
inline constexpr const char* AI_MODEL = "qwen3:8b";
// Base address of the local Ollama server.
inline constexpr const char* OLLAMA_HOST = "http://127.0.0.1:11434";
// The cloud writing service: JSON POST of {command, text, model, system}.
inline constexpr const char* CLOUD_AI_URL = "https://cloud.lumarel.app/api/write";

// Bounds of one writing command's request. A server that sends too much, or too slowly, or
// nothing at all, ends the call with a failure instead of holding it.
struct AiLimits {
    // Bytes of one answer (headers and body), local or cloud.
    std::size_t max_answer = 8u << 20;
    // Local server: connecting, and each wait for data.
    std::chrono::seconds local_wait{300};
    // Local server: the whole request.
    std::chrono::seconds local_total{300};
    // Cloud service: the whole request.
    std::chrono::seconds cloud_total{120};
};

// Command key -> prompt template (instruction line, blank line, "{text}").
const std::map<std::string, std::string>& AI_PROMPTS();

// System preamble from the user's standing instructions (null, missing and blank fields are empty).
std::string _build_system(const json& instr);

// Removes every "<think>…</think>" block, left to right; an unclosed "<think>" stays.
std::string _strip_think(std::string text);

class AiService {
  public:
    // Addresses are fixed for users; tests point them at loopback stand-ins.
    AiService();
    AiService(std::string ollama_host, std::string cloud_url);
    ~AiService();
    AiService(const AiService&) = delete;
    AiService& operator=(const AiService&) = delete;

    // Bridge methods. `model` and `instr` may be null. `call`, when not empty, names the call for
    // ai_cancel, which ends it (or, when it has not started yet, the call that comes with that
    // name) with a failure that has `cancelled` true.
    json ai(const std::string& command, const std::string& text, const json& model,
            const json& instr, const std::string& call = {});
    json ai_cancel(const std::string& call);
    json ai_status();
    json start_ollama();
    json pull_model(const std::string& model);
    json pull_status();

    // Internal steps, public for tests. `cancel`, when given, ends the request once it is true.
    json _ai_generate(const std::string& command, const std::string& text, const json& model,
                      const json& instr, const std::atomic<bool>* cancel = nullptr);
    json cloud_ai(const std::string& command, const std::string& text, const std::string& model,
                  const json& instr, const std::atomic<bool>* cancel = nullptr);
    json _ollama_status();
    std::optional<std::string> _ollama_exe() const;
    bool _start_ollama();

    // Test hooks: where the server program may be (after the LOCALAPPDATA candidate and before
    // PATH; default /usr/local/bin/ollama), and the readiness wait's interval.
    void set_fixed_exe_candidates(std::vector<std::string> paths);
    void set_ready_interval(std::chrono::milliseconds interval);
    void set_limits(const AiLimits& limits);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumarel
