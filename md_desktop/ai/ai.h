// AI writing commands through Ollama or the cloud writing service, and the local model runtime.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace lumarel {

using json = nlohmann::ordered_json;

class AiService {
public:
    // Addresses are fixed for users; tests point them at loopback stand-ins.
    AiService();
    AiService(std::string ollama_host, std::string cloud_url);
    ~AiService();
    AiService(const AiService&) = delete;
    AiService& operator=(const AiService&) = delete;

    // Bridge methods. `model` and `instr` may be null.
    json ai(const std::string& command, const std::string& text, const json& model,
            const json& instr);
    json ai_status();
    json start_ollama();
    json pull_model(const std::string& model);
    json pull_status();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumarel
