// The five writing commands: prompt building and one non-streamed request to Ollama or the
// cloud writing service.
#include "md_desktop/ai/ai.h"

#include <algorithm>
#include <cctype>

#include "md_desktop/ai/ai_impl.h"
#include "md_desktop/ai/http_client.h"
#include "md_desktop/json_limits.h"

namespace lumarel {

using ai::http_request;
using ai::HttpOptions;
using ai::HttpResponse;

// Built on the first call and shared after that. _ai_generate looks for "{text}" without checking
// that it was found, so a template added here must contain it: otherwise the replace throws
// std::out_of_range.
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
    // The parameter is unsigned because std::isspace is undefined for negative values, which UTF-8
    // bytes can be where char is signed.
    auto ws = [](unsigned char c) { return std::isspace(c) != 0; };
    size_t b = 0, e = s.size();
    while (b < e && ws(s[b])) ++b;
    while (e > b && ws(s[e - 1])) --e;
    // For text that is all whitespace, b has reached the end and equals e, so the result is empty.
    return s.substr(b, e - b);
}

std::string text_field(const json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::optional<json> parse_object(const std::string& body, const std::vector<std::string>& keep) {
    // Nesting past the usual bound is refused while parsing: a small answer of brackets must not
    // grow the parser's stacks.
    struct TooDeep {};
    // Keys of the outermost object arrive at depth 1, so only those are matched against `keep`.
    // Deeper keys pass untouched: with keep = {"models"}, the "name" inside each model survives.
    // Returning false drops the key together with its value.
    auto filter = [&](int depth, json::parse_event_t event, json& value) {
        if (depth > static_cast<int>(MAX_JSON_DEPTH)) throw TooDeep{};
        if (event != json::parse_event_t::key || depth != 1 || keep.empty()) return true;
        return std::find(keep.begin(), keep.end(), value.get_ref<const std::string&>()) !=
               keep.end();
    };
    try {
        // The last argument turns syntax errors into a discarded value instead of an exception.
        // TooDeep still escapes from the filter, hence the catch below.
        json j = json::parse(body, filter, false);
        if (j.is_discarded() || !j.is_object()) return std::nullopt;
        return j;
    } catch (const TooDeep&) {
        return std::nullopt;
    }
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace ai

// Persona "nurse" and tone "dry" with no system text give "About the user (for context): nurse", a
// blank line, then "Preferred voice/tone: dry.". The result is empty when all three fields are
// blank, which _ai_generate uses to leave the field out of its request.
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

// In "<think>x</think>Hi", a is 0 and b is 8, so 8 + 8 - 0 = 16 characters go and "Hi" remains.
std::string _strip_think(std::string text) {
    static const std::string open = "<think>", close = "</think>";
    size_t from = 0;
    for (;;) {
        size_t a = text.find(open, from);
        if (a == std::string::npos) break;
        size_t b = text.find(close, a + open.size());
        if (b == std::string::npos) break;
        text.erase(a, b + close.size() - a);
        // The search resumes at the seam. What lies before it has already been searched, and a tag
        // formed by joining the two sides is matched only if it starts at or after the seam.
        from = a;
    }
    return text;
}

// The common shape of failures in this file. Callers add fields where the page needs more, such as
// "cancelled" or "model".
static json fail(const std::string& code, const std::string& error) {
    return json{{"ok", false}, {"code", code}, {"error", error}};
}

static std::string seconds_words(std::chrono::seconds s) {
    return std::to_string(s.count()) + (s.count() == 1 ? " second" : " seconds");
}

// Whole megabytes are rounded down: the default bound of 8 << 20 reads "8 MB", and one and a half
// megabytes would read "1 MB".
static std::string bytes_words(std::size_t n) {
    return n >= (1u << 20) ? std::to_string(n >> 20) + " MB" : std::to_string(n) + " bytes";
}

// The failure of a request that ended before its answer was complete for one of the reasons
// the client tells apart (cancelled, too large, out of time, stalled); null for any other.
// `who` is "Local AI" or "Cloud AI".
static json bounded_failure(const HttpResponse& r, const std::string& code, const std::string& who,
                            const HttpOptions& opts) {
    // Stays null when no branch matches, and callers test for that to go on with their own checks.
    json f;
    if (r.cancelled) {
        f = fail(code, "AI request cancelled.");
        f["cancelled"] = true;
    } else if (r.too_large) {
        f = fail(code, who + " sent more than " + bytes_words(opts.max_bytes) +
                           "; the answer was dropped.");
    } else if (r.timed_out) {
        f = fail(code, who + " did not finish its answer within " +
                           seconds_words(opts.total_timeout) + ".");
    } else if (r.stalled) {
        f = fail(code, who + " stopped answering: nothing came for " +
                           seconds_words(opts.stall_timeout) + ".");
    }
    return f;
}

// Names the call while it runs, so that ai_cancel can reach it; a call cancelled before it
// arrived starts out cancelled.
class CallGuard {
  public:
    CallGuard(ai::RunningCalls& calls, std::string name)
        : calls_(calls), name_(std::move(name)), flag_(std::make_shared<std::atomic<bool>>(false)) {
        // An unnamed call still gets a flag, but it is not registered, so ai_cancel cannot reach
        // it.
        if (name_.empty()) return;
        std::lock_guard<std::mutex> g(calls_.lock);
        auto early = std::find(calls_.early.begin(), calls_.early.end(), name_);
        if (early != calls_.early.end()) {
            // The remembered name is used up here, so a later call with the same name starts
            // normally. With the flag already true, http_request returns before it opens a
            // connection.
            calls_.early.erase(early);
            *flag_ = true;
        }
        // A second call with the same name takes over the entry; from then on ai_cancel reaches
        // the newer one.
        calls_.running[name_] = flag_;
    }
    ~CallGuard() {
        if (name_.empty()) return;
        std::lock_guard<std::mutex> g(calls_.lock);
        auto it = calls_.running.find(name_);
        // The flag is compared as well as the name: if a newer call has taken over the entry, the
        // older one ending must not remove it.
        if (it != calls_.running.end() && it->second == flag_) calls_.running.erase(it);
    }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;
    // Valid only while the guard lives, so the guard has to outlast the request that polls it.
    const std::atomic<bool>* flag() const { return flag_.get(); }

  private:
    ai::RunningCalls& calls_;
    std::string name_;
    std::shared_ptr<std::atomic<bool>> flag_;
};

json AiService::ai(const std::string& command, const std::string& text, const json& model,
                   const json& instr, const std::string& call) {
    // Held until the blocking request has returned, on the local and the cloud path alike; the
    // destructor then unregisters the name on every way out.
    CallGuard guard(impl_->calls, call);
    return _ai_generate(command, text, model, instr, guard.flag());
}

// Only sets a flag: the request itself ends when its transfer next asks. Looking up the name and
// remembering it happen under one lock, so a call registering at the same moment either finds the
// name in `early` or is found in `running`.
json AiService::ai_cancel(const std::string& call) {
    // How many cancelled names are kept for calls that have not arrived yet.
    constexpr std::size_t kEarly = 64;
    auto& calls = impl_->calls;
    std::lock_guard<std::mutex> g(calls.lock);
    auto it = calls.running.find(call);
    if (it != calls.running.end()) {
        *it->second = true;
        return json{{"ok", true}, {"running", true}};
    }
    calls.early.push_back(call);
    // Names whose call never comes would pile up otherwise; the 65th pushes out the oldest.
    if (calls.early.size() > kEarly) calls.early.pop_front();
    return json{{"ok", true}, {"running", false}};
}

// Options of one writing request: its bounds, and the cancel flag asked while it runs.
static HttpOptions request_options(const AiLimits& limits, const std::atomic<bool>* cancel) {
    HttpOptions opts;
    opts.max_bytes = limits.max_answer;
    // Captures the bare pointer, so the flag must outlive the options. Without a flag `cancelled`
    // stays empty and http_request installs no progress callback.
    if (cancel) opts.cancelled = [cancel] { return cancel->load(); };
    return opts;
}

// Picks the template and model, hands cloud models to cloud_ai, and otherwise sends the filled
// prompt to Ollama. Failures come back as JSON with a `code` the caller can branch on.
json AiService::_ai_generate(const std::string& command, const std::string& text,
                             const json& model_arg, const json& instr,
                             const std::atomic<bool>* cancel) {
    auto it = AI_PROMPTS().find(command);
    if (it == AI_PROMPTS().end()) return fail("bad_command", "unknown command: " + command);
    std::string model = model_arg.is_string() ? model_arg.get<std::string>() : std::string();
    if (model.empty()) model = AI_MODEL;
    // The marker counts anywhere in the name and is case-sensitive. Only the command and source
    // text go to cloud_ai, not the filled template.
    if (model.find(":cloud") != std::string::npos)
        return cloud_ai(command, text, model, instr, cancel);

    // The source text goes in verbatim: only the template's own placeholder is replaced.
    std::string prompt = it->second;
    prompt.replace(prompt.find("{text}"), 6, text);
    json body{{"model", model},
              {"prompt", prompt},
              {"stream", false},
              {"options", json{{"temperature", 0.7}}}};
    std::string system = _build_system(instr);
    if (!system.empty()) body["system"] = system;

    HttpOptions opts = request_options(impl_->limits, cancel);
    // With "stream" false the server may send nothing until the whole text is generated, so the
    // wait for data must be as long as a generation may take.
    opts.connect_timeout = impl_->limits.local_wait;
    opts.stall_timeout = impl_->limits.local_wait;
    opts.total_timeout = impl_->limits.local_total;
    // The replace handler swaps invalid UTF-8 for U+FFFD; by default dump would throw on it.
    HttpResponse r = http_request(impl_->ollama_host + "/api/generate", true,
                                  body.dump(-1, ' ', false, json::error_handler_t::replace), opts);
    // Comes before the `completed` test because requests ended by a bound are incomplete too, and
    // would otherwise be reported as a missing server or a general failure.
    if (json f = bounded_failure(r, "error", "Local AI", opts); !f.is_null()) return f;
    if (!r.completed) {
        if (!r.connected || !r.sent)
            return fail("no_ollama", "Local AI (Ollama) isn't running on this machine.");
        return fail("error", "Local AI request failed: " + r.transport_error);
    }
    if (r.status >= 400) {
        auto err = ai::parse_object(r.body, {"error"});
        std::string etext = err ? ai::text_field(*err, "error") : std::string();
        // A missing model is recognised by status 404 or by the error text in any letter case. The
        // name returned is the one actually used, which may be the default.
        if (r.status == 404 || ai::lower(etext).find("not found") != std::string::npos) {
            json f = fail("no_model", "Model '" + model + "' isn't installed yet.");
            f["model"] = model;
            return f;
        }
        return fail("http", etext.empty() ? r.status_text() : etext);
    }
    auto answer = ai::parse_object(r.body, {"response"});
    if (!answer)
        return fail("error", "Local AI answered with something that is not a JSON object.");
    std::string response = ai::text_field(*answer, "response");
    // Stripping comes last, since removing a leading think block can leave blank lines in front of
    // the answer.
    return json{{"ok", true}, {"text", ai::strip(_strip_think(response))}};
}

json AiService::cloud_ai(const std::string& command, const std::string& text,
                         const std::string& model, const json& instr,
                         const std::atomic<bool>* cancel) {
    json body{
        {"command", command}, {"text", text}, {"model", model}, {"system", _build_system(instr)}};
    // Sets no connect or stall limit of its own; cloud_total covers the whole exchange.
    HttpOptions opts = request_options(impl_->limits, cancel);
    opts.total_timeout = impl_->limits.cloud_total;
    HttpResponse r = http_request(impl_->cloud_url, true,
                                  body.dump(-1, ' ', false, json::error_handler_t::replace), opts);
    if (json f = bounded_failure(r, "cloud", "Cloud AI", opts); !f.is_null()) return f;
    if (!r.completed) return fail("cloud", "Cloud AI request failed: " + r.transport_error);
    // Parsed before the status is checked because both error and success answers are read from it.
    auto answer = ai::parse_object(r.body, {"ok", "text", "error"});
    if (r.status >= 400) {
        if (!answer) return fail("cloud", r.status_text());
        std::string etext = ai::text_field(*answer, "error");
        return fail("cloud", etext.empty() ? "HTTP " + std::to_string(r.status) : etext);
    }
    if (!answer)
        return fail("cloud", "Cloud AI answered with something that is not a JSON object.");
    auto ok = answer->find("ok");
    // A good HTTP status is not enough: "ok" must be the boolean true, so 1 or "true" counts as a
    // failure.
    if (ok == answer->end() || !ok->is_boolean() || !ok->get<bool>()) {
        auto e = answer->find("error");
        if (e == answer->end()) return fail("cloud", "Cloud AI error");
        // A string error is passed on as it is, null becomes empty text, and anything else is
        // shown as its JSON.
        return fail("cloud",
                    e->is_string() ? e->get<std::string>() : (e->is_null() ? "" : e->dump()));
    }
    return json{{"ok", true}, {"text", ai::strip(ai::text_field(*answer, "text"))}};
}

}  // namespace lumarel
