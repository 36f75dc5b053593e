// Temml in JavaScriptCore. One engine on one thread of its own renders every formula: a
// JavaScriptCore context may only be used by one thread, and callers come from any thread
// (bridge calls, exports). Rendered formulas are kept by source.
#include "render_md/math/math.h"

#include <jsc/jsc.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "render_md/common/common.h"

namespace lumarel::math {

std::string_view TEMML_JS();  // temml.min.js, embedded at build time

namespace {

// Renders with TeX's own limits (no \href or \url, bounded macro expansion); a leading '1'
// marks MathML, '0' an error message.
constexpr std::string_view ENTRY =
    "function __lumarelTex(tex, display) {\n"
    "  try {\n"
    "    return '1' + temml.renderToString(tex, {displayMode: display, xml: true,\n"
    "      throwOnError: true, trust: false, maxExpand: 1000});\n"
    "  } catch (e) {\n"
    "    return '0' + String(e && e.message !== undefined ? e.message : e).trim();\n"
    "  }\n"
    "}\n";

struct Job {
    std::string tex;
    bool display = false;
    std::string result;
    bool done = false;
};

class Engine {
  public:
    static Engine& get() {
        static Engine* engine = new Engine;  // lives as long as the process, like its thread
        return *engine;
    }

    std::string render(std::string_view tex, bool display) {
        std::string key;
        key.reserve(tex.size() + 1);
        key += display ? 'D' : 'I';
        key += tex;
        std::unique_lock lock(mutex_);
        if (auto it = cache_.find(key); it != cache_.end()) return it->second;
        if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
        Job job;
        job.tex.assign(tex);
        job.display = display;
        queue_.push_back(&job);
        wake_.notify_all();
        done_.wait(lock, [&] { return job.done; });
        std::string html = shown(tex, job.result);
        // a bound on the kept formulas: a long session of edits starts the cache afresh
        if (cache_bytes_ > 64u * 1024 * 1024) {
            cache_.clear();
            cache_bytes_ = 0;
        }
        cache_bytes_ += key.size() + html.size();
        cache_.emplace(std::move(key), html);
        return html;
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<Job*> queue_;
    std::thread worker_;
    std::unordered_map<std::string, std::string> cache_;
    std::size_t cache_bytes_ = 0;

    static std::string shown(std::string_view tex, const std::string& result) {
        if (!result.empty() && result[0] == '1') return result.substr(1);
        std::string message =
            result.empty() ? "the formula could not be rendered" : result.substr(1);
        return "<span class=\"math-error\" title=\"" + html_escape(message) + "\">" +
               html_escape(tex) + "</span>";
    }

    void run() {
        JSCContext* ctx = jsc_context_new();
        std::string script(TEMML_JS());
        script += '\n';
        script += ENTRY;
        g_autoptr(JSCValue) loaded =
            jsc_context_evaluate(ctx, script.data(), static_cast<gssize>(script.size()));
        JSCException* ex = jsc_context_get_exception(ctx);
        std::string failed =
            ex ? std::string("0the math renderer could not start: ") + jsc_exception_get_message(ex)
               : "";
        JSCValue* fn = failed.empty() ? jsc_context_get_value(ctx, "__lumarelTex") : nullptr;
        for (;;) {
            Job* job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty(); });
                job = queue_.front();
                queue_.pop_front();
            }
            std::string result = failed;
            if (fn) {
                g_autoptr(JSCValue) out =
                    jsc_value_function_call(fn, G_TYPE_STRING, job->tex.c_str(), G_TYPE_BOOLEAN,
                                            job->display ? TRUE : FALSE, G_TYPE_NONE);
                if (jsc_context_get_exception(ctx)) {
                    result = std::string("0") +
                             jsc_exception_get_message(jsc_context_get_exception(ctx));
                    jsc_context_clear_exception(ctx);
                } else if (out && jsc_value_is_string(out)) {
                    g_autofree char* s = jsc_value_to_string(out);
                    result = s;
                }
            }
            std::lock_guard lock(mutex_);
            job->result = std::move(result);
            job->done = true;
            done_.notify_all();
        }
    }
};

}  // namespace

std::string render_tex(std::string_view tex, bool display) {
    return Engine::get().render(tex, display);
}

}  // namespace lumarel::math
