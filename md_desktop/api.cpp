#include "md_desktop/api.h"

#include <algorithm>
#include <functional>

#include "md_desktop/documents/documents.h"
#include "md_desktop/export/export.h"
#include "md_desktop/json_limits.h"
#include "md_desktop/store.h"
#include "platform/paths.h"
#include "render_md/common/common.h"
#include "render_md/render.h"

namespace lumarel {
namespace docs = documents;

namespace {

// Path, PathOrNull and PathList are texts (lists of texts) that name files: a path holding a
// NUL byte is refused before any method sees it, since the system would cut it there.
enum class Type { Text, TextOrNull, Bool, Count, Record, List, Path, PathOrNull, PathList };

// One declared argument. Its place in the row's list is its place in the call; the name serves
// only the messages of a rejected call.
struct Param {
    const char* name;
    Type type;
    bool optional = false;  // may be left out or null; then `fallback`
    // An optional argument without a fallback of its own reaches the lambda as null. For
    // save_image without `ext`, text() then turns that null into an empty string.
    json fallback = nullptr;
};

bool accepts(Type t, const json& v) {
    switch (t) {
        case Type::Text:
        case Type::Path:
            return v.is_string();
        case Type::TextOrNull:
        case Type::PathOrNull:
            return v.is_string() || v.is_null();
        case Type::Bool:
            return v.is_boolean();
        case Type::Count:
            return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
        case Type::Record:
            return v.is_object() || v.is_null();
        case Type::List:
        case Type::PathList:
            return v.is_array() || v.is_null();
    }
    return false;
}

const char* type_name(Type t) {
    switch (t) {
        case Type::Text:
        case Type::Path:
            return "a text";
        case Type::TextOrNull:
        case Type::PathOrNull:
            return "a text or null";
        case Type::Bool:
            return "a boolean";
        case Type::Count:
            return "a whole number of zero or more";
        case Type::Record:
            return "a record or null";
        case Type::List:
        case Type::PathList:
            return "a list or null";
    }
    return "?";
}

// The kind is tested first because get_ref throws on a value that is not a string; any other value
// counts as holding no NUL. The reference avoids copying a path just to search it.
bool holds_nul(const json& v) {
    return v.is_string() && v.get_ref<const std::string&>().find('\0') != std::string::npos;
}

// Null and every other non-string give an empty string, so a method called through this cannot
// tell a null argument from an empty one: save_as sees the same path for both.
std::string text(const json& v) {
    return v.is_string() ? v.get<std::string>() : std::string{};
}

// The page's diagram drawings, source -> SVG; entries that are not text are left out.
Diagrams drawings(const json& v) {
    // Anything but an object, null included, gives an empty map, so an export without drawings
    // takes the same route as one with them.
    Diagrams out;
    if (v.is_object())
        for (const auto& [source, svg] : v.items())
            if (svg.is_string()) out.emplace(source, svg.get<std::string>());
    return out;
}

// Page strings are UTF-16 and may hold a lone surrogate, which JSON.stringify writes as an
// escape that a strict parser rejects. Such escapes become U+FFFD; `lone` tells the caller.
std::string mend_lone_surrogates(const std::string& in, bool& lone) {
    lone = false;
    // Reads four hex digits starting at `at`: "d83d" builds 0xD, 0xD8, 0xD83, 0xD83D. It returns
    // false when fewer than four characters remain or one is not a digit; `v` may then hold a
    // partial value, so use it only after a true result.
    auto hex4 = [&](std::size_t at, unsigned& v) {
        if (at + 4 > in.size()) return false;
        v = 0;
        for (std::size_t k = at; k < at + 4; ++k) {
            char c = in[k];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= unsigned(c - 'A' + 10);
            else
                return false;
        }
        return true;
    };
    std::string out;
    // Start of the input not yet copied to `out`. Text is copied in runs, and only when an escape
    // is replaced, so input without lone surrogates is never rebuilt.
    std::size_t copied = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        // Outside a string only the opening quote matters. Anything malformed there is left in
        // place for the parser to reject.
        if (!in_string) {
            in_string = c == '"';
            continue;
        }
        if (c == '"') {
            in_string = false;
            continue;
        }
        if (c != '\\' || i + 1 >= in.size()) continue;
        if (in[i + 1] != 'u') {
            ++i;  // a two-character escape
            continue;
        }
        unsigned u = 0, v = 0;
        if (!hex4(i + 2, u)) continue;  // malformed: the parser will say so
        bool bad = false;
        std::size_t len = 6;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 7 < in.size() && in[i + 6] == '\\' && in[i + 7] == 'u' && hex4(i + 8, v) &&
                v >= 0xDC00 && v <= 0xDFFF)
                len = 12;  // a proper pair
            else
                bad = true;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            bad = true;
        }
        if (bad) {
            lone = true;
            out.append(in, copied, i - copied);
            out += "\\ufffd";
            copied = i + 6;
        }
        i += len - 1;
    }
    if (!lone) return in;
    // The rest after the last replacement. `copied` cannot lie past the end, since hex4 has
    // confirmed all six characters of the replaced escape.
    out.append(in, copied, std::string::npos);
    return out;
}

}  // namespace

// A row of the bridge table. `run` gets exactly as many values as `params` has entries, in the
// same order and already checked, which is why the lambdas index their list without testing its
// size.
struct Api::Method {
    const char* name;
    std::vector<Param> params;
    bool gives_result;  // answers a BridgeResult (so an unexpected fault becomes {ok:false})
    bool writes_text;   // refuses text that cannot be encoded as UTF-8
    std::function<json(Api&, const std::vector<json>&)> run;
};

// The bridge: one row per method, in the order of the page's method index. The page script
// and every test bridge are generated from this table.
const std::vector<Api::Method>& Api::table() {
    using A = const std::vector<json>&;
    static const std::vector<Method> t = {
        {"read_file",
         {{"path", Type::Path}},
         false,
         false,
         [](Api& api, A a) { return api.read_file(text(a[0])); }},
        {"read_many",
         {{"paths", Type::PathList}},
         false,
         false,
         [](Api& api, A a) { return api.read_many(a[0]); }},
        {"set_session",
         {{"patch", Type::Record}},
         true,
         false,
         [](Api& api, A a) { return api.set_session(a[0]); }},
        {"save_image",
         {{"doc_path", Type::Path}, {"b64", Type::Text}, {"ext", Type::TextOrNull, true}},
         true,
         false,
         [](Api&, A a) { return docs::save_image(text(a[0]), text(a[1]), text(a[2])); }},
        {"paste_image",
         {{"doc_path", Type::Path}},
         true,
         false,
         [](Api& api, A a) { return docs::paste_image(text(a[0]), api.platform_); }},
        {"save",
         {{"path", Type::Path}, {"text", Type::Text}, {"force", Type::Bool, true, false}},
         true,
         true,
         [](Api& api, A a) { return api.save(text(a[0]), text(a[1]), a[2].get<bool>()); }},
        {"render",
         {{"text", Type::Text}, {"plain", Type::Bool, true, false}},
         false,
         false,
         [](Api&, A a) { return json(render_body(text(a[0]), a[1].get<bool>())); }},
        {"render_blocks",
         {{"text", Type::Text}, {"plain", Type::Bool, true, false}},
         false,
         false,
         [](Api& api, A a) { return api.render_blocks(text(a[0]), a[1].get<bool>()); }},
        {"tree", {}, false, false, [](Api& api, A) { return api.tree(); }},
        {"list_dir",
         {{"path", Type::Path}},
         true,
         false,
         [](Api& api, A a) { return api.list_dir(text(a[0])); }},
        {"pick_folder", {}, true, false, [](Api& api, A) { return api.pick_folder(); }},
        {"new_file", {}, true, false, [](Api& api, A) { return api.new_file(); }},
        {"open_file", {}, true, false, [](Api& api, A) { return api.open_file(); }},
        {"ai",
         {{"command", Type::Text},
          {"text", Type::Text},
          {"model", Type::TextOrNull, true},
          {"instr", Type::Record, true},
          {"call", Type::TextOrNull, true}},
         true,
         false,
         [](Api& api, A a) { return api.ai_->ai(text(a[0]), text(a[1]), a[2], a[3], text(a[4])); }},
        {"ai_cancel",
         {{"call", Type::Text}},
         true,
         false,
         [](Api& api, A a) { return api.ai_->ai_cancel(text(a[0])); }},
        {"ai_status", {}, false, false, [](Api& api, A) { return api.ai_->ai_status(); }},
        {"start_ollama", {}, true, false, [](Api& api, A) { return api.ai_->start_ollama(); }},
        {"pull_model",
         {{"model", Type::Text}},
         true,
         false,
         [](Api& api, A a) { return api.ai_->pull_model(text(a[0])); }},
        {"pull_status", {}, false, false, [](Api& api, A) { return api.ai_->pull_status(); }},
        {"open_external",
         {{"url", Type::Text}},
         true,
         false,
         [](Api& api, A a) { return docs::open_external(text(a[0]), api.platform_); }},
        {"save_as",
         {{"path", Type::PathOrNull}, {"text", Type::Text}},
         true,
         true,
         [](Api& api, A a) { return api.save_as(text(a[0]), text(a[1])); }},
        {"reveal",
         {{"path", Type::Path}},
         true,
         false,
         [](Api& api, A a) { return docs::reveal(text(a[0]), api.platform_); }},
        {"export_html",
         {{"path", Type::Path},
          {"text", Type::Text},
          {"diagrams", Type::Record, true, json::object()}},
         true,
         false,
         [](Api& api, A a) {
             return export_html(text(a[0]), text(a[1]), api.platform_, drawings(a[2]));
         }},
        {"save_settings",
         {{"settings", Type::Record}},
         true,
         false,
         [](Api& api, A a) {
             std::string err = save_settings(a[0], api.state_dir_);
             return err.empty() ? json{{"ok", true}} : json{{"ok", false}, {"error", err}};
         }},
        {"export_pdf",
         {{"path", Type::Path},
          {"text", Type::Text},
          {"diagrams", Type::Record, true, json::object()}},
         true,
         false,
         [](Api& api, A a) {
             PdfOptions options;
             options.diagrams = drawings(a[2]);
             return export_pdf(text(a[0]), text(a[1]), api.platform_, options);
         }},
        {"export_epub",
         {{"path", Type::Path},
          {"text", Type::Text},
          {"diagrams", Type::Record, true, json::object()}},
         true,
         false,
         [](Api& api, A a) {
             return export_epub(text(a[0]), text(a[1]), api.platform_, drawings(a[2]));
         }},
        {"drop_image",
         {{"doc_path", Type::Path}, {"image_path", Type::Path}},
         true,
         false,
         [](Api&, A a) { return docs::drop_image(text(a[0]), text(a[1])); }},
        {"journal",
         {{"path", Type::Path}, {"text", Type::TextOrNull}},
         true,
         true,
         [](Api& api, A a) { return api.journal(text(a[0]), a[1]); }},
        {"journals",
         {{"restore", Type::Bool, true, false}},
         false,
         false,
         [](Api& api, A a) { return api.journals(a[0].get<bool>()); }},
        {"journal_edit",
         {{"path", Type::Path},
          {"version", Type::Count},
          {"at", Type::Count},
          {"removed", Type::Count},
          {"text", Type::Text}},
         true,
         true,
         [](Api& api, A a) {
             return api.journal_edit(text(a[0]), a[1].get<std::uint64_t>(),
                                     a[2].get<std::uint64_t>(), a[3].get<std::uint64_t>(),
                                     text(a[4]));
         }},
    };
    return t;
}

// Events the host pushes to the page, beside the methods, with the fields of their data.
struct EventRow {
    // This name is what emit accepts and what the generated script registers handlers for; both
    // take it from event_names, so a new event needs a row here.
    const char* name;
    const char* data;  // what the page receives, for readers of this table
};
const std::vector<EventRow>& event_table() {
    static const std::vector<EventRow> t = {
        // A watched document's content on disk differs from what the page was given (`same`:
        // it is back to that version).
        {"file_changed", "{path, same}"},
        // A watched document is gone from its path; `to` is its new path when it was renamed.
        {"file_gone", "{path, to}"},
        // A listed folder's entries changed: the page lists it again.
        {"folder_changed", "{path}"},
        // A later start of the program was given this document: the page opens it in a tab.
        {"open_document", "{path}"},
    };
    return t;
}

const std::vector<std::string>& Api::event_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const auto& e : event_table()) n.emplace_back(e.name);
        return n;
    }();
    return names;
}

// Takes the lock emit holds while it calls the sink, so a replacement from another thread waits
// for a running delivery, and the old sink is not called after this returns. An empty sink turns
// delivery off.
void Api::set_event_sink(EventSink sink) {
    std::lock_guard lk(sink_lock_);
    sink_ = std::move(sink);
}

// An undeclared name throws even when no sink is set, so a misspelt event shows up at once instead
// of being dropped by the page script.
void Api::emit(const std::string& name, const json& data) {
    const auto& names = event_names();
    if (std::find(names.begin(), names.end(), name) == names.end())
        throw std::logic_error("unknown event: " + name);
    // The third argument makes the text pure ASCII, with other characters written as escapes. The
    // `replace` handler swaps invalid UTF-8 for a replacement character where dump would otherwise
    // throw.
    std::string text = data.dump(-1, ' ', true, json::error_handler_t::replace);
    // Events from several threads reach the sink one at a time. With no sink set the event is
    // dropped, not kept for later.
    std::lock_guard lk(sink_lock_);
    if (sink_) sink_(name, text);
}

const std::vector<std::string>& Api::method_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const auto& m : table()) n.emplace_back(m.name);
        return n;
    }();
    return names;
}

// Both parameters are pasted into the script as code, so each must be a JavaScript expression.
// `transport` gives a function called with a method name and its argument array; `listen` gives
// one that receives `deliver`, to be called with an event name and its data. An empty `listen`
// leaves the page without events.
std::string Api::bridge_script(const std::string& transport, const std::string& listen) {
    json names = method_names();
    json events = event_names();
    // A second run in the same window does nothing. Trailing undefined arguments are removed, so
    // save(path, text, undefined) sends two and the table's fallback fills the third; a transport
    // that throws becomes a rejected promise. `on` is defined as non-enumerable, so listing the
    // object shows only the methods. Up to 200 events wait for a first handler and later ones are
    // dropped. `listen` runs before `window.lumarel` exists, so such events can already queue.
    return "(function () {\n"
           "  'use strict';\n"
           "  if (window.lumarel) return;\n"
           "  const send = (" +
           transport +
           ");\n"
           "  const api = Object.create(null);\n"
           "  for (const name of " +
           names.dump() +
           ") {\n"
           "    api[name] = (...args) => {\n"
           "      while (args.length && args[args.length - 1] === undefined) args.pop();\n"
           "      try { return Promise.resolve(send(name, args)); }\n"
           "      catch (e) { return Promise.reject(e); }\n"
           "    };\n"
           "  }\n"
           // Events: handlers by name; an event that arrives before its first handler waits
           // for it (a few at most), so nothing pushed during start-up is lost.
           "  const handlers = Object.create(null);\n"
           "  const early = [];\n"
           "  for (const name of " +
           events.dump() +
           ") handlers[name] = [];\n"
           "  const run = (fn, data) => { try { fn(data); } catch (e) { console.error(e); } };\n"
           "  Object.defineProperty(api, 'on', { value: (name, fn) => {\n"
           "    if (!handlers[name]) throw new Error('unknown event: ' + name);\n"
           "    handlers[name].push(fn);\n"
           "    for (let i = 0; i < early.length; ) {\n"
           "      if (early[i][0] === name) { run(fn, early[i][1]); early.splice(i, 1); } else "
           "i++;\n"
           "    }\n"
           "  } });\n"
           "  const deliver = (name, data) => {\n"
           "    const list = handlers[name];\n"
           "    if (!list) return;\n"
           "    if (!list.length) { if (early.length < 200) early.push([name, data]); return; }\n"
           "    for (const fn of list) run(fn, data);\n"
           "  };\n"
           "  Object.freeze(api);\n" +
           (listen.empty() ? std::string() : "  (" + listen + ")(deliver);\n") +
           "  Object.defineProperty(window, 'lumarel', { value: api, enumerable: true });\n"
           "  window.dispatchEvent(new Event('lumarel-ready'));\n"
           "})();\n";
}

// The session is loaded with `state_dir_`, so that member must stay declared before `session_`:
// members are initialised in the order of their declaration, not of this list. Without an AI
// service passed in, a default one is made. An empty root stays empty and skips normal_path.
Api::Api(std::string root, platform::Platform& platform, std::unique_ptr<AiService> ai)
    : state_dir_(platform::state_dir()),
      platform_(platform),
      ai_(ai ? std::move(ai) : std::make_unique<AiService>()),
      root_(root.empty() ? std::string{} : normal_path(root)),
      session_(load_session(state_dir_)) {
    // A stored session may lack this record or hold another kind of value there.
    if (!session_["window"].is_object()) session_["window"] = json::object();
    // The callback captures `this`, so the watcher must not report anything once this object is
    // gone.
    watch_ = std::make_unique<docs::DiskWatch>(
        platform_, [this](const std::string& name, const json& data) { emit(name, data); });
    watch_->reset_folders(root_);
}

Api::~Api() = default;

// Entry for arguments that are already JSON values. No escapes were mended on the way, so dispatch
// is told that the text is encodable.
json Api::call(const std::string& method, const json& args) {
    if (std::string over = json_value_over(args, BRIDGE_LIMITS); !over.empty())
        throw BridgeRejection(method + ": the argument list " + over);
    return dispatch(method, args, false);
}

std::string Api::call_json(const std::string& method, const std::string& args_json) {
    // Refused before parsing: a deep or huge value must not reach the parser or the methods.
    if (std::string over = json_text_over(args_json, BRIDGE_LIMITS); !over.empty())
        throw BridgeRejection(method + ": the argument list " + over);
    bool lone = false;
    json args;
    try {
        // `lone` is set while the argument of parse is worked out, so it is known by the time
        // dispatch needs it. A parse error rejects the call before any method is chosen.
        args = json::parse(mend_lone_surrogates(args_json, lone));
    } catch (const json::exception& e) {
        throw BridgeRejection(std::string("bad arguments: ") + e.what());
    }
    // The answer stays UTF-8; invalid bytes in it, from a file name for instance, are replaced,
    // where a strict dump would throw.
    return dispatch(method, args, lone).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Finds the row, builds the full argument list and runs it. A malformed call throws
// BridgeRejection, while a bad path or unwritable text is answered as {ok:false}. Null in place of
// the list means no arguments.
json Api::dispatch(const std::string& method, const json& args, bool unencodable_text) {
    const Method* m = nullptr;
    for (const auto& row : table())
        if (method == row.name) m = &row;
    if (!m) throw BridgeRejection("unknown method: " + method);
    if (!args.is_array() && !args.is_null())
        throw BridgeRejection(method + ": arguments must be a list");
    std::size_t given = args.is_array() ? args.size() : 0;
    if (given > m->params.size())
        throw BridgeRejection(method + ": takes " + std::to_string(m->params.size()) +
                              " arguments, got " + std::to_string(given));
    std::vector<json> a;
    a.reserve(m->params.size());
    for (std::size_t i = 0; i < m->params.size(); ++i) {
        const Param& p = m->params[i];
        json v = i < given ? args[i] : json();
        if (p.optional && v.is_null()) v = p.fallback;
        // A missing argument is accepted only if it is optional or its type admits null, and then
        // arrives as null. So journal called with just a path gets a null text, which removes that
        // path's journal.
        if (i >= given && !p.optional && p.type != Type::Record && p.type != Type::List &&
            p.type != Type::TextOrNull && p.type != Type::PathOrNull && p.type != Type::PathList)
            throw BridgeRejection(method + ": missing argument " + p.name);
        // An optional argument that is still null after the fallback passes whatever its type;
        // every other value must match, fallbacks included.
        if (!(p.optional && v.is_null()) && !accepts(p.type, v))
            throw BridgeRejection(method + ": " + p.name + " must be " + type_name(p.type));
        // Answered the same way for rows that do not give a result, such as read_file, so the page
        // gets a record there too and not a rejection.
        if ((p.type == Type::Path || p.type == Type::PathOrNull) && holds_nul(v))
            return {{"ok", false}, {"error", docs::BAD_PATH}};
        if (p.type == Type::PathList && v.is_array())
            for (auto& entry : v)
                if (holds_nul(entry)) entry = nullptr;  // answered as a file that failed
        a.push_back(std::move(v));
    }
    // The mended text has U+FFFD where the page has a lone surrogate, so writing it would change
    // the document. save, save_as and journal stop here before touching the disk; the other
    // methods carry on with the mended text.
    if (unencodable_text && m->writes_text) return {{"ok", false}, {"error", docs::UNENCODABLE}};
    // A dialog failure rejects the call even for rows that give a result, and a rejection passes
    // through unchanged. Any other standard exception follows the row: {ok:false} with the message
    // if it gives a result, otherwise a rejection.
    try {
        return m->run(*this, a);
    } catch (const platform::DialogError& e) {
        throw BridgeRejection(e.what());
    } catch (const BridgeRejection&) {
        throw;
    } catch (const std::exception& e) {
        if (!m->gives_result) throw BridgeRejection(e.what());
        return {{"ok", false}, {"error", e.what()}};
    }
}

// ---- session ----------------------------------------------------------------------------------

Api::Snapshot Api::snapshot_locked() {
    // The caller must hold `lock_`. The number rises with each copy, which lets write_snapshot
    // order copies that are written after the lock is released.
    return {++seq_, session_};
}

// Runs without `lock_`, so a slow disk does not hold up readers of the session. If copies 5 and 6
// are taken and 6 is written first, the writer of 5 finds 5 <= 6 and leaves the file alone.
void Api::write_snapshot(const Snapshot& s) {
    std::lock_guard lk(write_lock_);
    // A newer copy already on disk holds every change of this one.
    if (s.seq <= written_) return;
    save_session(s.record, state_dir_);
    // Raised only after save_session has returned, so an exception from it does not mark the copy
    // as written.
    written_ = s.seq;
}

// Merges the patch into the session and saves it. A patch without a "tabs" list leaves the watched
// documents as they are.
json Api::set_session(const json& patch) {
    // The tabs of the page are the documents to watch.
    if (patch.is_object() && patch.contains("tabs") && patch["tabs"].is_array()) {
        std::vector<std::string> open;
        for (const auto& p : patch["tabs"])
            if (p.is_string()) open.push_back(p.get<std::string>());
        watch_->set_open(open);
    }
    Snapshot snap;
    {
        std::lock_guard lk(lock_);
        if (patch.is_object() && !patch.empty()) {
            // The change is made on a copy so that a refusal leaves `session_` untouched. The
            // merge is one level deep: a patch of {"window": {"x": 1}} replaces the whole window
            // record, width and height included.
            json next = session_;
            for (auto it = patch.begin(); it != patch.end(); ++it) next[it.key()] = it.value();
            // A record the file could not hold (or a later start could not read) is refused
            // whole; the session stays as it was.
            if (std::string over = stored_record_over(next); !over.empty())
                return {{"ok", false}, {"error", "Session not changed: it " + over + "."}};
            session_ = std::move(next);
        }
        // Reached for a null or empty patch too, so such a call still saves window moves gathered
        // in memory.
        snap = snapshot_locked();
    }
    write_snapshot(snap);
    return {{"ok", true}};
}

// Changes memory only; the position reaches the file with the next snapshot written. The record's
// kind is tested again because a patch may have replaced it since construction.
void Api::window_moved(int x, int y) {
    std::lock_guard lk(lock_);
    json& w = session_["window"];
    if (!w.is_object()) w = json::object();
    w["x"] = x;
    w["y"] = y;
}

// Sets only the size fields, so a position stored in the same record survives, and like a move it
// waits for the next snapshot.
void Api::window_resized(int w, int h) {
    std::lock_guard lk(lock_);
    json& win = session_["window"];
    if (!win.is_object()) win = json::object();
    win["width"] = w;
    win["height"] = h;
}

// Saves the session as it stands, including moves and sizes not yet on disk.
void Api::write_session() {
    Snapshot snap;
    {
        std::lock_guard lk(lock_);
        snap = snapshot_locked();
    }
    write_snapshot(snap);
}

// The constructor sets `root_` without putting it in the session; this call does that and saves
// it.
void Api::record_root() {
    Snapshot snap;
    {
        std::lock_guard lk(lock_);
        session_["root"] = root_;
        snap = snapshot_locked();
    }
    write_snapshot(snap);
}

json Api::session() {
    std::lock_guard lk(lock_);
    return session_;
}

// Returns a copy, so callers can list folders or open dialogs with it without holding `lock_`.
std::string Api::root() {
    std::lock_guard lk(lock_);
    return root_;
}

// ---- documents on disk -------------------------------------------------------------------------

json Api::read_file(const std::string& path) {
    // The watcher gets the file's raw bytes and not the decoded text of the record, because
    // versions are compared by a digest of the bytes. The path comes from the record, not from the
    // argument.
    std::string bytes;
    json rec = docs::read_file(path, &bytes);
    if (rec["ok"] == true) watch_->seen(rec["path"].get<std::string>(), bytes);
    return rec;
}

json Api::read_many(const json& paths) {
    // The callback makes the same note for the watcher as read_file does, with the path and bytes
    // that docs::read_many hands over.
    return docs::read_many(
        paths, [this](const std::string& p, std::string_view bytes) { watch_->seen(p, bytes); });
}

namespace {

// The page's answer to a render of `text`: its top-level blocks with their source lines.
json blocks_answer(std::string_view text, bool plain) {
    // Each block becomes a three-item list: HTML, start line, end line.
    json blocks = json::array();
    for (auto& b : lumarel::render_blocks(text, plain))
        blocks.push_back(json::array({std::move(b.html), b.start_line, b.end_line}));
    return json{{"ok", true}, {"blocks", std::move(blocks)}};
}

// A document's text as the page holds it: line ends as LF.
std::string lf_text(std::string text) {
    // Both CR LF and a lone CR become one LF: "a\r\nb\rc" gives "a\nb\nc". render_ahead needs this
    // because its text must equal the page's for the prepared answer to be used.
    if (text.find('\r') == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
            continue;
        }
        out += '\n';
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    return out;
}

// Above this size the page shows a Markdown document as text and asks for no render.
constexpr std::uintmax_t AHEAD_LIMIT = 8u << 20;

}  // namespace

void Api::render_ahead(const std::string& path) {
    // The path is captured by value since the work outlives this call. A future from std::async
    // waits for its work when the last handle goes, so destroying this object, or starting another
    // render over an unclaimed one, waits for the running one.
    auto made = std::async(std::launch::async, [path]() -> std::optional<Ahead> {
        // With an error code a missing file makes file_size report failure instead of throwing,
        // and the result is simply nothing prepared.
        std::error_code ec;
        auto size = std::filesystem::file_size(path, ec);
        if (ec || size > AHEAD_LIMIT) return std::nullopt;
        json rec = docs::read_file(path);
        // A plain-text file's rendering is its escaped text: nothing to gain, and a long one is
        // shown as text without a render, which would leave this one waiting.
        if (rec["ok"] != true || rec["plain"] == true) return std::nullopt;
        Ahead a{lf_text(rec["raw"].get<std::string>()), {}};
        // Rendered from the LF text, the same text that render_blocks compares with.
        a.answer = blocks_answer(a.text, false);
        return a;
    });
    std::lock_guard lk(ahead_lock_);
    ahead_ = made.share();
}

// The swap takes the prepared render out, so only the first call after render_ahead can use it,
// and a call that does not match discards it.
json Api::render_blocks(const std::string& text, bool plain) {
    std::shared_future<std::optional<Ahead>> ahead;
    {
        std::lock_guard lk(ahead_lock_);
        std::swap(ahead, ahead_);
    }
    // The wait for an unfinished render happens here, after `ahead_lock_` is released. The answer
    // is used only for a Markdown request whose text is equal byte for byte; otherwise the text is
    // rendered now.
    if (ahead.valid()) {
        const std::optional<Ahead>& a = ahead.get();
        if (a && !plain && a->text == text) return a->answer;
    }
    return blocks_answer(text, plain);
}

json Api::save(const std::string& path, const std::string& text, bool force) {
    if (!force && !path.empty()) {
        // Another program's version is never overwritten unasked, nor a removed file recreated.
        switch (watch_->state(path)) {
            case docs::DiskState::Changed:
                return {{"ok", false}, {"code", "changed"}, {"error", docs::CHANGED_ON_DISK}};
            case docs::DiskState::Gone:
                return {{"ok", false}, {"code", "gone"}, {"error", docs::GONE_FROM_DISK}};
            case docs::DiskState::Unchanged:
                break;
        }
    }
    watch_->saving(path);
    json r = docs::save(path, text);
    bool ok = r["ok"] == true;
    watch_->saved(path, ok ? &text : nullptr);
    if (ok) {
        std::lock_guard lk(journal_lock_);
        drop_journal(path);
    }
    return r;
}

json Api::list_dir(const std::string& path) {
    json r = docs::list_dir(path);
    // A folder is watched only once it has been listed successfully; an empty path is not passed
    // on.
    if (r["ok"] == true && !path.empty()) watch_->listed(normal_path(path));
    return r;
}

void Api::drop_journal(const std::string& path) {
    journaled_.erase(path);
    docs::journal_remove(state_dir_, path);
}

json Api::journal(const std::string& path, const json& text) {
    std::lock_guard lk(journal_lock_);
    if (text.is_null()) {
        drop_journal(path);
        return {{"ok", true}};
    }
    std::string whole = text.get<std::string>();
    std::string err = docs::journal_write(state_dir_, path, whole, watch_->known_digest(path));
    if (!err.empty()) {
        journaled_.erase(path);
        return {{"ok", false}, {"error", err}};
    }
    const std::uint64_t version = ++journal_version_;
    journaled_[path] = {std::move(whole), version};
    return {{"ok", true}, {"version", version}};
}

namespace {

// The byte offset in UTF-8 `s`, from byte `from`, that lies `units` UTF-16 code units further
// (the page counts its text in those); npos past the end or inside a character.
std::size_t utf16_advance(const std::string& s, std::size_t from, std::uint64_t units) {
    std::size_t at = from;
    while (units > 0) {
        if (at >= s.size()) return std::string::npos;
        const auto lead = static_cast<unsigned char>(s[at]);
        const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::uint64_t width = len == 4 ? 2 : 1;
        if (width > units) return std::string::npos;
        units -= width;
        at += len;
    }
    return at <= s.size() ? at : std::string::npos;
}

}  // namespace

json Api::journal_edit(const std::string& path, std::uint64_t version, std::uint64_t at,
                       std::uint64_t removed, const std::string& text) {
    std::lock_guard lk(journal_lock_);
    // The page says which journaled text its edit is of; any other (none kept, a newer one, a
    // range outside it) makes it send its whole text instead.
    auto it = journaled_.find(path);
    if (it == journaled_.end() || it->second.version != version)
        return {{"ok", false}, {"code", "stale"}, {"error", "the journal holds another version"}};
    std::string& kept = it->second.text;
    const std::size_t from = utf16_advance(kept, 0, at);
    const std::size_t to = from == std::string::npos ? from : utf16_advance(kept, from, removed);
    if (to == std::string::npos)
        return {{"ok", false}, {"code", "stale"}, {"error", "the edit lies outside the journal"}};
    kept.replace(from, to - from, text);
    std::string err = docs::journal_write(state_dir_, path, kept, watch_->known_digest(path));
    if (!err.empty()) {
        // The text kept may now differ from the file's: the next write sends the whole text.
        journaled_.erase(it);
        return {{"ok", false}, {"error", err}};
    }
    it->second.version = ++journal_version_;
    return {{"ok", true}, {"version", it->second.version}};
}

json Api::journals(bool restore) {
    std::lock_guard lk(journal_lock_);
    json out = json::array();
    for (auto& j : docs::journal_list(state_dir_)) {
        const std::string path = j["path"];
        std::string bytes;
        bool exists = platform::read_bytes(path, bytes) == 0;
        // Edits that the file holds by now (saved just before the end) are nothing to restore.
        if (exists && docs::decode_text(bytes) == j["raw"].get<std::string>()) {
            drop_journal(path);
            continue;
        }
        const std::string base = j["base"];
        j["missing"] = !exists;
        j["changed"] = exists && docs::DiskWatch::digest(bytes) != base;
        // Restored edits are based on the journaled version: a save compares the disk with it.
        if (restore) watch_->seen_digest(path, base);
        out.push_back(std::move(j));
    }
    return out;
}

// ---- methods that use the root ----------------------------------------------------------------

json Api::tree() {
    // One copy of the root serves both calls, so the watcher and the listing agree even if
    // pick_folder changes the root in between.
    std::string r = root();
    watch_->reset_folders(r);
    return docs::_tree_payload(r);
}

json Api::pick_folder() {
    // No lock while the dialog is open; a failing dialog rejects the call.
    std::optional<std::string> chosen = platform_.pick_folder("");
    // A cancelled dialog gives {ok:false} with no error text and leaves root and session as they
    // were.
    if (!chosen || chosen->empty()) return {{"ok", false}};
    std::string folder = normal_path(*chosen);
    Snapshot snap;
    {
        std::lock_guard lk(lock_);
        // Both are set under one lock, so no snapshot can hold the new root in one place and the
        // old in the other.
        root_ = folder;
        session_["root"] = folder;
        snap = snapshot_locked();
    }
    write_snapshot(snap);
    watch_->reset_folders(folder);
    json out = {{"ok", true}};
    // The tree's fields go into the same record as `ok`, not into a nested one.
    out.update(docs::_tree_payload(folder));
    return out;
}

// The page will hold this document as it is on disk now.
static void note_read(docs::DiskWatch& w, const json& file) {
    // A record that is not an object, reports failure or has a non-text path is passed over. The
    // object test must come first because value() throws on other kinds.
    if (!file.is_object() || file.value("ok", false) != true || !file["path"].is_string()) return;
    std::string path = file["path"], bytes;
    // The file is read again because the record carries no raw bytes for the digest; if that
    // fails, nothing is noted.
    if (platform::read_bytes(path, bytes) == 0) w.seen(path, bytes);
}

json Api::new_file() {
    std::string r = root();
    json out = docs::new_file(r, platform_);
    if (out.value("ok", false) == true) {
        watch_->reset_folders(r);
        note_read(*watch_, out["file"]);
    }
    return out;
}
json Api::open_file() {
    json out = docs::open_file(root(), platform_);
    if (out.value("ok", false) == true) note_read(*watch_, out["file"]);
    return out;
}
json Api::save_as(const std::string& path, const std::string& text) {
    json out = docs::save_as(root(), path, text, platform_);
    if (out.value("ok", false) == true) {
        std::string to = out["path"];
        watch_->seen(to, text);
        watch_->add_open(to);
        std::lock_guard lk(journal_lock_);
        drop_journal(path);
        drop_journal(to);
    }
    return out;
}

}  // namespace lumarel
