// Stand-in for the bridge object while the desktop host library is not part of the build:
// the method table of the program with a few methods answered from memory. Only the test host
// links it, and only when the real `Api` target is missing.
#include <fstream>

#include "md_desktop/api.h"
#include "md_desktop/store.h"
#include "render_md/common/common.h"

namespace lumarel {

namespace {
// Answers bridge calls from memory, so a page can load and keep its session without the desktop
// library. The constructor lays a stored session.json over built-in defaults, call() picks an
// answer by method name, and session changes are written straight back to disk. After
// construction, session_ and root_ are touched only under lock_, since calls may overlap. This
// table feeds both the generated page script and the fallback in call(), so a name added here gets
// a refusal as its answer until call() handles it.
const std::vector<std::string> kNames = {
    "read_file", "read_many", "set_session", "save_image", "save", "render", "tree", "list_dir",
    "pick_folder", "new_file", "open_file", "ai", "ai_status", "start_ollama", "pull_model",
    "pull_status", "open_external", "save_as", "reveal", "export_html", "save_settings",
    "export_pdf", "export_epub"};
}

json load_settings(const std::filesystem::path& state) {
    json s = {{"theme", "auto"}, {"bodyFont", "Vollkorn"}, {"bodySize", 19}, {"lineHeight", 1.5},
              {"width", 900}, {"justify", true}, {"dropcap", true}, {"accent", ""},
              {"editorSize", 14}, {"aiModel", "qwen3:8b"}, {"aiPersona", ""}, {"aiTone", ""},
              {"aiSystem", ""}};
    // Stored keys win one by one: {"width": 700} changes only width, and unknown keys are carried
    // along. Anything thrown by the read or the parse leaves the defaults standing.
    try {
        json stored = json::parse(read_file_bytes(state / "settings.json"));
        if (stored.is_object())
            for (auto& [k, v] : stored.items()) s[k] = v;
    } catch (...) {
    }
    return s;
}

Api::Api(std::string root, platform::Platform& platform, std::unique_ptr<AiService>)
    : state_dir_(state_dir()), platform_(platform), root_(std::move(root)) {
    session_ = {{"window", json::object()}, {"root", ""}, {"sidebar", false}, {"outline", false},
                {"mode", "read"}, {"tabs", json::array()}, {"active", -1}, {"split", 50},
                {"sidebarW", 0}};
    try {
        json stored = json::parse(read_file_bytes(state_dir_ / "session.json"));
        if (stored.is_object())
            for (auto& [k, v] : stored.items()) session_[k] = v;
    } catch (...) {
    }
}

Api::~Api() = default;

const std::vector<std::string>& Api::method_names() { return kNames; }

// The transport is pasted in as a JavaScript expression taking (method, args); a call b.save(x, y)
// becomes send('save', [x, y]). The event fires after window.lumarel is set, so its listeners can
// use the bridge at once.
std::string Api::bridge_script(const std::string& transport) {
    std::string s = "(() => {\n  const send = " + transport + ";\n  const b = {};\n";
    for (const auto& n : kNames) s += "  b." + n + " = (...a) => send('" + n + "', a);\n";
    s += "  window.lumarel = Object.freeze(b);\n  window.dispatchEvent(new Event('lumarel-ready'));\n})();\n";
    return s;
}

json Api::session() {
    std::lock_guard lk(lock_);
    return session_;
}

std::string Api::root() {
    std::lock_guard lk(lock_);
    return root_;
}

void Api::record_root() {
    std::lock_guard lk(lock_);
    session_["root"] = root_;
    save_session_locked();
}

// The caller must hold lock_, which keeps session_ steady during the dump and stops two writers
// from mixing in the file.
void Api::save_session_locked() {
    std::filesystem::create_directories(state_dir_);
    std::ofstream(state_dir_ / "session.json") << session_.dump(2);
}

std::string Api::call_json(const std::string& method, const std::string& args_json) {
    return call(method, json::parse(args_json)).dump();
}

json Api::call(const std::string& method, const json& args) {
    if (method == "set_session") {
        std::lock_guard lk(lock_);
        // Merges top-level keys only: a nested object such as window is replaced whole.
        if (!args.empty() && args[0].is_object())
            for (auto& [k, v] : args[0].items()) session_[k] = v;
        save_session_locked();
        return {{"ok", true}};
    }
    if (method == "tree") return {{"name", std::filesystem::path(root()).filename().string()}, {"tree", json::array()}};
    // One null per requested entry, so three paths give [null, null, null].
    if (method == "read_many") return json(std::vector<json>(args.empty() ? 0 : args[0].size(), nullptr));
    if (method == "render") return "<p>" + html_escape(args.empty() ? "" : args[0].get<std::string>()) + "</p>";
    // A known name resolves normally with ok false; only a name outside the table throws.
    for (const auto& n : kNames)
        if (n == method) return {{"ok", false}, {"error", "not available in the stand-in host"}};
    throw BridgeRejection("unknown method " + method);
}

}  // namespace lumarel
