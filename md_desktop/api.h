// The bridge object: the one object the page talks to. Its state (root folder, live session)
// is reachable only through the methods of the bridge table, never directly from the page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "md_desktop/ai/ai.h"
#include "md_desktop/documents/disk_watch.h"
#include "platform/platform.h"

namespace lumarel {

using json = nlohmann::ordered_json;

// A call the bridge refuses (unknown method, wrong argument types, a failing dialog where the
// page's promise must be rejected). what() is the text handed to the page.
struct BridgeRejection : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Api {
  public:
    // `root`: the root folder. `ai` null: a default AiService. The session is loaded from the
    // state folder (as it is at construction) and kept in memory for the whole run.
    Api(std::string root, platform::Platform& platform, std::unique_ptr<AiService> ai = nullptr);
    ~Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // Runs one bridge method. `args`: a JSON array of positional arguments (null = none);
    // trailing arguments with defaults may be left out. Answers the method's JSON result, or
    // throws BridgeRejection.
    json call(const std::string& method, const json& args);

    // Same, from and to JSON text as the page sends it. Unlike a strict JSON parser it accepts
    // lone UTF-16 surrogate escapes ("\ud800") that page strings may carry: such a call can
    // still list or read, but a save refuses its text (it cannot be encoded as UTF-8).
    // Throws BridgeRejection for text that is not a JSON array.
    std::string call_json(const std::string& method, const std::string& args_json);

    // Bridge method names in table order.
    static const std::vector<std::string>& method_names();
    // Names of the events the host pushes to the page, in table order.
    static const std::vector<std::string>& event_names();

    // Page-side script defining `window.lumarel` (one promise-returning method per name) and then
    // dispatching `lumarel-ready` on window. `transport` is a JavaScript function expression
    // `(method, args) => Promise` that carries one call to the host and resolves with its result.
    // `listen` is a JavaScript function expression `(deliver) => void`, called once, that wires
    // the host's pushed events to `deliver(name, data)`; the page subscribes with
    // `lumarel.on(name, handler)` (not enumerable: the page sees the methods as its keys).
    static std::string bridge_script(const std::string& transport, const std::string& listen = "");

    // Host-to-page events. The sink carries one event (its name and the JSON text of its data)
    // to the page; it is set by the window or the test host, and may be called from any thread.
    // Without a sink events are dropped. `emit` refuses a name outside the event table.
    using EventSink = std::function<void(const std::string& name, const std::string& data_json)>;
    void set_event_sink(EventSink sink);
    void emit(const std::string& name, const json& data);

    // Window events: recorded in the session's `window` record, written with the next write.
    void window_moved(int x, int y);
    void window_resized(int w, int h);
    // Writes the session as it is (window closing, start-up). Never fails.
    void write_session();

    // Copies, taken under the lock.
    json session();
    std::string root();
    // Start-up: sets the session's `root` to the root folder and writes the session.
    void record_root();

    // Start-up: renders the document at `path`, as the page will ask for it, on a thread of its
    // own while the window and its web process start (the first render also loads the code
    // highlighter's languages, about 0.1 s for a Markdown fence). The first render call of that
    // text is answered from it, waiting for it when it is still under way; any render call lets
    // it go. A file that cannot be read, a plain-text file and one too large for a typeset view
    // are not rendered.
    void render_ahead(const std::string& path);

    // The state folder this object reads and writes (fixed at construction).
    const std::filesystem::path& state_folder() const { return state_dir_; }

  private:
    struct Method;
    static const std::vector<Method>& table();
    json dispatch(const std::string& method, const json& args, bool unencodable_text);

    // Bridge methods whose work touches this object's state.
    json read_file(const std::string& path);
    json read_many(const json& paths);
    json render_blocks(const std::string& text, bool plain);
    json save(const std::string& path, const std::string& text, bool force);
    json list_dir(const std::string& path);
    json journal(const std::string& path, const json& text);
    json journal_edit(const std::string& path, std::uint64_t version, std::uint64_t at,
                      std::uint64_t removed, const std::string& text);
    json journals(bool restore);
    // Removes a path's journal and the text kept of it; journal_lock_ held.
    void drop_journal(const std::string& path);
    json set_session(const json& patch);
    json tree();
    json pick_folder();
    json new_file();
    json open_file();
    json save_as(const std::string& path, const std::string& text);

    // A session write in two steps: a numbered copy of the record taken under lock_, then the
    // file written under write_lock_ (newest copy wins), so that window events, which take
    // lock_ on the window's thread, never wait for a slow disk.
    struct Snapshot {
        std::uint64_t seq;
        json record;
    };
    Snapshot snapshot_locked();
    void write_snapshot(const Snapshot& s);

    std::filesystem::path state_dir_;
    platform::Platform& platform_;
    std::unique_ptr<AiService> ai_;

    std::mutex lock_;  // guards root_, session_ and seq_
    std::string root_;
    json session_;
    std::uint64_t seq_ = 0;

    std::mutex write_lock_;  // one session write at a time; guards written_
    std::uint64_t written_ = 0;

    std::mutex sink_lock_;  // held while an event is handed on, so a cleared sink is unused
    EventSink sink_;

    std::mutex journal_lock_;  // one journal change at a time; guards journaled_
    // The text of each journal this process wrote, so that the page can send an edit of it
    // instead of its whole text; each write gives the text a new version number.
    struct Journaled {
        std::string text;
        std::uint64_t version = 0;
    };
    std::map<std::string, Journaled> journaled_;
    std::uint64_t journal_version_ = 0;

    // The render made ahead (render_ahead), always of a Markdown text: the text and its answer;
    // none when it rendered nothing.
    struct Ahead {
        std::string text;
        json answer;
    };
    std::mutex ahead_lock_;  // guards ahead_
    std::shared_future<std::optional<Ahead>> ahead_;

    // Last: it ends (and its events stop) before anything it reports to goes.
    std::unique_ptr<documents::DiskWatch> watch_;
};

}  // namespace lumarel
