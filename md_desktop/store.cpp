#include "md_desktop/store.h"

#include <fstream>
#include <system_error>

#include "md_desktop/json_limits.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "render_md/common/common.h"

namespace lumarel {
namespace fs = std::filesystem;

const json& DEFAULT_SETTINGS() {
    static const json d = {
        {"theme", "auto"},  {"bodyFont", "Vollkorn"}, {"bodySize", 19},  {"lineHeight", 1.5},
        {"width", 900},     {"justify", true},        {"dropcap", true}, {"accent", ""},
        {"editorSize", 14}, {"aiModel", "qwen3:8b"},  {"aiPersona", ""}, {"aiTone", ""},
        {"aiSystem", ""},   {"spellcheck", true},
    };
    return d;
}

const json& DEFAULT_SESSION() {
    static const json d = {
        {"window", json::object()},
        {"root", ""},
        {"sidebar", false},
        {"outline", false},
        {"mode", "read"},
        {"tabs", json::array()},
        {"active", -1},
        {"split", 50},
        {"sidebarW", 0},
    };
    return d;
}

json overlay(const json& defaults, const json& stored) {
    json out = defaults;
    if (stored.is_object())
        for (auto it = stored.begin(); it != stored.end(); ++it) out[it.key()] = it.value();
    return out;
}

namespace {

fs::path folder_or_default(const fs::path& state) {
    return state.empty() ? platform::state_dir() : state;
}

// What reading a stored record found: no file, a usable record, or why the file is unusable.
struct Stored {
    bool exists = false;
    json record;      // the defaults overlaid by the file's record
    std::string why;  // non-empty: the file exists but cannot be used ("is not valid JSON")
};

Stored read_record(const fs::path& file, const json& defaults) {
    Stored out;
    out.record = defaults;
    std::error_code ec;
    fs::file_status st = fs::status(file, ec);
    if (!fs::exists(st)) return out;
    out.exists = true;
    std::string bytes;
    {
        // At most one byte more than the limit is read: a huge file is refused by its size.
        std::ifstream in(file, std::ios::binary);
        if (!fs::is_regular_file(st) || !in) {
            out.why = fs::is_directory(st) ? "is a folder" : "cannot be read";
            return out;
        }
        bytes.resize(STORED_LIMITS.max_bytes + 1);
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (in.bad()) {
            out.why = "cannot be read";
            return out;
        }
        bytes.resize(static_cast<std::size_t>(in.gcount()));
    }
    if (std::string over = json_text_over(bytes, STORED_LIMITS); !over.empty()) {
        out.why = over;
        return out;
    }
    // The parser rejects text that is not UTF-8 as well.
    json stored = json::parse(bytes, nullptr, false);
    if (stored.is_discarded())
        out.why = "is not valid JSON";
    else if (!stored.is_object())
        out.why = "holds no JSON object";
    else
        out.record = overlay(defaults, stored);
    return out;
}

}  // namespace

json load_settings(const fs::path& state, std::string* notice) {
    fs::path file = folder_or_default(state) / SETTINGS_FILE;
    Stored s = read_record(file, DEFAULT_SETTINGS());
    if (s.why.empty()) return s.record;
    // Moved aside, so that the next save cannot replace what the user may still want back.
    fs::path aside = file;
    aside += DAMAGED_SUFFIX;
    std::error_code ec;
    fs::rename(file, aside, ec);
    if (notice) {
        *notice = "Your settings could not be read (settings.json " + s.why +
                  "); the defaults are in use.";
        if (!ec) *notice += " The damaged file is kept as " + aside.string() + ".";
    }
    return s.record;
}

json load_session(const fs::path& state) {
    return read_record(folder_or_default(state) / SESSION_FILE, DEFAULT_SESSION()).record;
}

std::string stored_record_over(const json& record) {
    if (std::string over = json_value_over(record, STORED_LIMITS); !over.empty()) return over;
    if (format_record(record).size() > STORED_LIMITS.max_bytes)
        return "is larger than " + size_words(STORED_LIMITS.max_bytes);
    return {};
}

std::string format_record(const json& record) {
    // Strings that are not UTF-8 (odd file names) are written with U+FFFD rather than failing.
    return record.dump(2, ' ', true, json::error_handler_t::replace);
}

std::string write_state_file(const fs::path& folder, const std::string& name,
                             std::string_view bytes) {
    if (std::string err = platform::ensure_private_dir(folder); !err.empty()) return err;
    platform::WriteOptions opts;
    opts.private_file = true;
    return platform::write_file_atomic(folder / name, bytes, opts);
}

void save_session(const json& session, const fs::path& state) {
    (void)write_state_file(folder_or_default(state), SESSION_FILE, format_record(session));
}

std::string save_settings(const json& settings, const fs::path& state) {
    json record = overlay(DEFAULT_SETTINGS(), settings);
    if (std::string over = json_value_over(record, STORED_LIMITS); !over.empty())
        return "the settings " + over;
    std::string text = format_record(record);
    if (text.size() > STORED_LIMITS.max_bytes)
        return "the settings are larger than " + size_words(STORED_LIMITS.max_bytes);
    return write_state_file(folder_or_default(state), SETTINGS_FILE, text);
}

}  // namespace lumarel
