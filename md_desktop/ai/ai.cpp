// The five writing commands: prompt building and one non-streamed request to Ollama or the
// cloud writing service.
#include "md_desktop/ai/ai.h"

#include <algorithm>
#include <cctype>

#include "md_desktop/ai/ai_impl.h"
#include "md_desktop/ai/http_client.h"

namespace lumarel {

using ai::http_request;
using ai::HttpOptions;
using ai::HttpResponse;

const std::map<std::string, std::string>& AI_PROMPTS() {
    static const std::map<std::string, std::string> prompts = {
        {"improve",
         "Improve the clarity, flow, and concision of the following Markdown text. Preserve its "
         "meaning, voice, and Markdown formatting. Return ONLY the revised text.\n\n{text}"},
        {"rewrite",
         "Rewrite the following in a clear, confident, non-hype voice \u2014 plain, direct, no "
         "clich\u00e9s or filler. Keep the Markdown. Return ONLY the rewritten text.\n\n{text}"},
        {"expand",
         "Expand the following into a fuller passage in the same voice. Add real substance and "
         "specifics, not fluff. Keep the Markdown. Return ONLY the expanded text.\n\n{text}"},
        {"summarize",
         "Summarize the following into 3\u20135 tight bullet points. Return ONLY the "
         "bullets.\n\n{text}"},
        {"notes",
         "Turn the following into 5 short, standalone social posts (Substack Notes / tweets), "
         "1\u20133 sentences each, punchy. Return ONLY the posts, separated by blank "
         "lines.\n\n{text}"},
    };
    return prompts;
}

namespace ai {

std::string strip(const std::string& s) {
    auto ws = [](unsigned char c) { return std::isspace(c) != 0; };
    size_t b = 0, e = s.size();
    while (b < e && ws(s[b])) ++b;
    while (e > b && ws(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string text_field(const json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::optional<json> parse_object(const std::string& body) {
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace ai

std::string _build_system(const json& instr) {
    std::vector<std::string> parts;
    std::string system = ai::strip(ai::text_field(instr, "system"));
    std::string persona = ai::strip(ai::text_field(instr, "persona"));
    std::string tone = ai::strip(ai::text_field(instr, "tone"));
    if (!system.empty()) parts.push_back(system);
    if (!persona.empty()) parts.push_back("About the user (for context): " + persona);
    if (!tone.empty()) parts.push_back("Preferred voice/tone: " + tone + ".");
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\n\n" : "") + parts[i];
    return out;
}

std::string _strip_think(std::string text) {
    static const std::string open = "<think>", close = "</think>";
    size_t from = 0;
    for (;;) {
        size_t a = text.find(open, from);
        if (a == std::string::npos) break;
        size_t b = text.find(close, a + open.size());
        if (b == std::string::npos) break;
        text.erase(a, b + close.size() - a);
        from = a;
    }
    return text;
}

static json fail(const std::string& code, const std::string& error) {
    return json{{"ok", false}, {"code", code}, {"error", error}};
}

json AiService::ai(const std::string& command, const std::string& text, const json& model,
                   const json& instr) {
    return _ai_generate(command, text, model, instr);
}

json AiService::_ai_generate(const std::string& command, const std::string& text,
                             const json& model_arg, const json& instr) {
    auto it = AI_PROMPTS().find(command);
    if (it == AI_PROMPTS().end()) return fail("bad_command", "unknown command: " + command);
    std::string model = model_arg.is_string() ? model_arg.get<std::string>() : std::string();
    if (model.empty()) model = AI_MODEL;
    if (model.find(":cloud") != std::string::npos) return cloud_ai(command, text, model, instr);

    // The source text goes in verbatim: only the template's own placeholder is replaced.
    std::string prompt = it->second;
    prompt.replace(prompt.find("{text}"), 6, text);
    json body{{"model", model},
              {"prompt", prompt},
              {"stream", false},
              {"options", json{{"temperature", 0.7}}}};
    std::string system = _build_system(instr);
    if (!system.empty()) body["system"] = system;

    HttpOptions opts;
    opts.connect_timeout = std::chrono::seconds(300);
    opts.stall_timeout = std::chrono::seconds(300);
    HttpResponse r = http_request(impl_->ollama_host + "/api/generate", true,
                                  body.dump(-1, ' ', false, json::error_handler_t::replace), opts);
    if (!r.completed) {
        if (!r.connected || !r.sent)
            return fail("no_ollama", "Local AI (Ollama) isn't running on this machine.");
        return fail("error", "Local AI request failed: " + r.transport_error);
    }
    if (r.status >= 400) {
        auto err = ai::parse_object(r.body);
        std::string etext = err ? ai::text_field(*err, "error") : std::string();
        if (r.status == 404 || ai::lower(etext).find("not found") != std::string::npos) {
            json f = fail("no_model", "Model '" + model + "' isn't installed yet.");
            f["model"] = model;
            return f;
        }
        return fail("http", etext.empty() ? r.status_text() : etext);
    }
    auto answer = ai::parse_object(r.body);
    if (!answer)
        return fail("error", "Local AI answered with something that is not a JSON object.");
    std::string response = ai::text_field(*answer, "response");
    return json{{"ok", true}, {"text", ai::strip(_strip_think(response))}};
}

json AiService::cloud_ai(const std::string& command, const std::string& text,
                         const std::string& model, const json& instr) {
    json body{
        {"command", command}, {"text", text}, {"model", model}, {"system", _build_system(instr)}};
    HttpOptions opts;
    opts.total_timeout = std::chrono::seconds(120);
    HttpResponse r = http_request(impl_->cloud_url, true,
                                  body.dump(-1, ' ', false, json::error_handler_t::replace), opts);
    if (!r.completed) return fail("cloud", "Cloud AI request failed: " + r.transport_error);
    auto answer = ai::parse_object(r.body);
    if (r.status >= 400) {
        if (!answer) return fail("cloud", r.status_text());
        std::string etext = ai::text_field(*answer, "error");
        return fail("cloud", etext.empty() ? "HTTP " + std::to_string(r.status) : etext);
    }
    if (!answer)
        return fail("cloud", "Cloud AI answered with something that is not a JSON object.");
    auto ok = answer->find("ok");
    if (ok == answer->end() || !ok->is_boolean() || !ok->get<bool>()) {
        auto e = answer->find("error");
        if (e == answer->end()) return fail("cloud", "Cloud AI error");
        return fail("cloud",
                    e->is_string() ? e->get<std::string>() : (e->is_null() ? "" : e->dump()));
    }
    return json{{"ok", true}, {"text", ai::strip(ai::text_field(*answer, "text"))}};
}

}  // namespace lumarel
