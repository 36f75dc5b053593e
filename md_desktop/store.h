// Settings and session files in the state folder.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace lumarel {

using json = nlohmann::ordered_json;

inline constexpr const char* SETTINGS_FILE = "settings.json";
inline constexpr const char* SESSION_FILE = "session.json";

const json& DEFAULT_SETTINGS();
const json& DEFAULT_SESSION();

// The defaults overlaid, key by key and shallowly, by `stored` when it is an object; further
// keys of `stored` follow the default keys in their own order.
json overlay(const json& defaults, const json& stored);

// Defaults overlaid by the file's record; a missing or damaged file gives the defaults. A file
// is damaged when it cannot be read, is not a JSON object, or is beyond STORED_LIMITS (refused
// by its size and nesting before it is parsed).
// A damaged settings file is moved aside to "settings.json.damaged", so that the user's choices
// survive the next save, and `notice` (when given) receives the message that tells the user so.
json load_settings(const std::filesystem::path& state = {}, std::string* notice = nullptr);
json load_session(const std::filesystem::path& state = {});

inline constexpr const char* DAMAGED_SUFFIX = ".damaged";

// Why `record` may not be stored ("nests deeper than 64 levels", "is larger than 4 MB"), or
// empty when it is within STORED_LIMITS as written.
std::string stored_record_over(const json& record);

// Writes the session; failures are ignored.
void save_session(const json& session, const std::filesystem::path& state = {});
// Writes the defaults overlaid by `settings`. Empty on success, else the error text.
std::string save_settings(const json& settings, const std::filesystem::path& state = {});

// The stored-file format: two-space indent, ASCII with \u escapes, no final line end.
std::string format_record(const json& record);

// Writes a file of the state folder (creating the folder, the user's alone): replaced in one
// step, a link at its name replaced too, readable by the user alone. Empty or the error text.
std::string write_state_file(const std::filesystem::path& folder, const std::string& name,
                             std::string_view bytes);

}  // namespace lumarel
