// The local model runtime: is Ollama running, start it, download models in the background.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "md_desktop/ai/ai.h"
#include "md_desktop/ai/ai_impl.h"
#include "md_desktop/ai/http_client.h"
#include "platform/files.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace lumarel {

// Bounds on what the local server sends outside the writing commands: the model list, and one
// line of a download's progress stream (or its error answer).
constexpr std::size_t kStatusMaxBytes = 1u << 20;
constexpr std::size_t kPullLineMaxBytes = 1u << 20;

AiService::AiService() : AiService(OLLAMA_HOST, CLOUD_AI_URL) {}

// Trailing slashes are dropped from the host because paths such as "/api/tags" are appended to it.
// The cloud address is used exactly as given.
AiService::AiService(std::string ollama_host, std::string cloud_url)
    : impl_(std::make_unique<Impl>()) {
    while (!ollama_host.empty() && ollama_host.back() == '/') ollama_host.pop_back();
    impl_->ollama_host = std::move(ollama_host);
    impl_->cloud_url = std::move(cloud_url);
}

// Defined here, where Impl is a complete type, as the unique_ptr needs. It does not wait for
// running downloads: their workers hold their own share of the progress record.
AiService::~AiService() = default;

// Replaces the whole list, including the default path.
void AiService::set_fixed_exe_candidates(std::vector<std::string> paths) {
    impl_->fixed_candidates = std::move(paths);
}

void AiService::set_ready_interval(std::chrono::milliseconds interval) {
    impl_->ready_interval = interval;
}

// Stored without a lock, so this belongs before any request is running.
void AiService::set_limits(const AiLimits& limits) {
    impl_->limits = limits;
}

// "Running" means that the server answered in the expected shape: a failed request, an error
// status or a malformed list all count as not running. The three-second limit matters because
// start_ollama repeats this check.
json AiService::_ollama_status() {
    json not_running{{"running", false}, {"models", json::array()}};
    ai::HttpOptions opts;
    opts.total_timeout = std::chrono::seconds(3);
    opts.max_bytes = kStatusMaxBytes;
    ai::HttpResponse r = ai::http_request(impl_->ollama_host + "/api/tags", false, "", opts);
    if (!r.completed || r.status >= 400) return not_running;
    auto j = ai::parse_object(r.body, {"models"});
    if (!j) return not_running;
    json names = json::array();
    auto models = j->find("models");
    // A missing or null list still means running, just with no models installed.
    if (models != j->end() && !models->is_null()) {
        if (!models->is_array()) return not_running;
        for (const auto& m : *models) {
            if (!m.is_object()) return not_running;
            names.push_back(ai::text_field(m, "name"));
        }
    }
    return json{{"running", true}, {"models", names}};
}

json AiService::ai_status() {
    return _ollama_status();
}

// Tries the LOCALAPPDATA install first, then the fixed candidates in order, then PATH; the first
// executable found wins.
std::optional<std::string> AiService::_ollama_exe() const {
    if (const char* lad = std::getenv("LOCALAPPDATA"); lad && *lad) {
        fs::path p = fs::path(lad) / "Programs" / "Ollama" / "ollama";
        if (platform::is_executable(p)) return p.string();
    }
    for (const auto& c : impl_->fixed_candidates)
        if (platform::is_executable(c)) return c;
    return platform::find_program("ollama");
}

bool AiService::_start_ollama() {
    auto exe = _ollama_exe();
    if (!exe) return false;
    // An empty result is taken as success. It says only that the process was launched;
    // start_ollama does the waiting until it answers.
    return platform::spawn_detached({*exe, "serve"}).empty();
}

json AiService::start_ollama() {
    if (_ollama_status()["running"].get<bool>()) return json{{"ok", true}, {"already", true}};
    if (!_start_ollama()) return json{{"ok", false}, {"error", "Ollama is not installed."}};
    // At the default interval this sleeps 10 seconds in all. Each check can add up to 3 more, so a
    // server that accepts but does not answer can hold the call for about 70 seconds.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(impl_->ready_interval);
        if (_ollama_status()["running"].get<bool>()) return json{{"ok", true}};
    }
    return json{{"ok", false}, {"error", "Ollama started but did not become ready."}};
}

namespace {

// Applies one line of the /api/pull stream to the record. Returns false for a line that is
// JSON but not an object, which ends the download as a failure.
bool apply_pull_line(ai::PullState& st, const std::string& raw) {
    std::string line = ai::strip(raw);
    if (line.empty()) return true;
    json j = json::parse(line, nullptr, false);
    // Blank lines and lines that are not JSON are skipped without ending the download.
    if (j.is_discarded()) return true;
    if (!j.is_object()) return false;
    // Taken after parsing, so a poll of the status waits only for the fields to be written.
    std::lock_guard<std::mutex> g(st.lock);
    std::string err = ai::text_field(j, "error");
    if (!err.empty()) {
        // The error stays in the record until the next reset, even if more lines follow, and
        // pull_worker decides success by it.
        st.error = err;
        st.status = "error";
        return true;
    }
    st.status = ai::text_field(j, "status");
    auto total = j.find("total");
    // Lines without a total keep the last percentage, and a zero total is skipped to avoid
    // dividing by it. 2 of 3 bytes give 66, as the fraction is cut off. The figure covers this
    // line's own total, so it can fall again when a later line has another one.
    if (total != j.end() && total->is_number() && total->get<double>() != 0) {
        auto comp = j.find("completed");
        double completed = (comp != j.end() && comp->is_number()) ? comp->get<double>() : 0.0;
        st.pct = static_cast<long long>(std::trunc(completed * 100.0 / total->get<double>()));
    }
    return true;
}

void reset_pull(ai::PullState& st, const std::string& model) {
    std::lock_guard<std::mutex> g(st.lock);
    st.model = model;
    st.pct = 0;
    st.status = "starting";
    st.done = false;
    st.ok = false;
    st.error.clear();
}

// Takes its arguments by value and shares the record because it runs on a detached thread that may
// outlive the service.
void pull_worker(std::shared_ptr<ai::PullState> st, std::string host, std::string model) {
    std::string pending;
    bool bad_line = false, long_line = false;
    ai::HttpOptions opts;  // no time limit: a download takes as long as it takes
    // Bounds the headers and an error answer only. Chunks given to on_body are not counted, so the
    // unfinished line has its own check below.
    opts.max_bytes = kPullLineMaxBytes;
    opts.on_body = [&](const std::string& chunk) {
        pending += chunk;
        size_t nl;
        // Chunks can end in the middle of a line. Complete lines are applied at once, and the rest
        // waits in `pending` for the next chunk.
        while ((nl = pending.find('\n')) != std::string::npos) {
            if (!apply_pull_line(*st, pending.substr(0, nl))) {
                bad_line = true;
                return false;
            }
            pending.erase(0, nl + 1);
        }
        long_line = pending.size() > kPullLineMaxBytes;
        return !long_line;
    };
    json body{{"model", model}, {"stream", true}};
    ai::HttpResponse r = ai::http_request(
        host + "/api/pull", true, body.dump(-1, ' ', false, json::error_handler_t::replace), opts);
    // The last line may come without a newline. It is applied only after a complete, successful
    // answer, since a broken-off transfer could leave half a line.
    if (r.completed && r.status < 400 && !pending.empty() && !apply_pull_line(*st, pending))
        bad_line = true;
    std::lock_guard<std::mutex> g(st->lock);
    // `done` and the outcome are set under one lock, so a poll that sees the download finished
    // also sees how it ended.
    st->done = true;
    // The worker's own reasons come first: stopping from on_body also leaves the request
    // incomplete, and the general branch would show libcurl's message instead.
    if (bad_line) {
        st->ok = false;
        st->error = "Model download failed: the server sent a line that is not a JSON object.";
    } else if (long_line) {
        st->ok = false;
        st->error = "Model download failed: the server sent a line longer than 1 MB.";
    } else if (r.too_large) {
        st->ok = false;
        st->error = "Model download failed: the server's answer is larger than 1 MB.";
    } else if (!r.completed) {
        st->ok = false;
        st->error = "Model download failed: " + r.transport_error;
    } else if (r.status >= 400) {
        st->ok = false;
        auto e = ai::parse_object(r.body);
        std::string etext = e ? ai::text_field(*e, "error") : std::string();
        st->error = "Model download failed: " + (etext.empty() ? r.status_text() : etext);
    } else {
        // The server can report an error inside a stream that itself completes normally, so
        // success also needs an empty error. The percentage is set to 100 because the last line
        // need not carry a total.
        st->ok = st->error.empty();
        if (st->ok) st->pct = 100;
    }
}

}  // namespace

// May block while the server starts, but returns before the download is done: "ok" here means it
// was begun, and pull_status tells how it went.
json AiService::pull_model(const std::string& model) {
    if (!_ollama_status()["running"].get<bool>()) {
        json started = start_ollama();
        if (!started["ok"].get<bool>())
            return json{{"ok", false}, {"error", "Ollama isn't running and could not be started."}};
    }
    // The record is reset before the call answers, so a poll right after it never sees the
    // previous download's final state.
    reset_pull(*impl_->pull, model);
    std::thread(pull_worker, impl_->pull, impl_->ollama_host, model).detach();
    return json{{"ok", true}};
}

// Copies all fields under the lock, so they belong to the same moment.
json AiService::pull_status() {
    auto& st = *impl_->pull;
    std::lock_guard<std::mutex> g(st.lock);
    return json{{"model", st.model}, {"pct", st.pct}, {"status", st.status},
                {"done", st.done},   {"ok", st.ok},   {"error", st.error}};
}

}  // namespace lumarel
