// Bounds on JSON that comes from outside the host: the page's bridge calls and the stored
// settings and session files. Text is checked before it is parsed (one pass, no allocation),
// so that a deep or huge value is refused before it can exhaust the stack or the memory.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace lumarel {

using json = nlohmann::ordered_json;

struct JsonLimits {
    std::size_t max_bytes;   // length of the JSON text
    std::size_t max_depth;   // nesting of arrays and objects; a flat array is 1
    std::size_t max_values;  // array elements and object members, all levels together
};

// Arrays and objects nest at most this deep anywhere.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// The arguments of one bridge call: whole documents travel as text, so the size is generous.
inline constexpr JsonLimits BRIDGE_LIMITS{512u << 20, MAX_JSON_DEPTH, 1'000'000};
// "settings.json" and "session.json", as read and as written.
inline constexpr JsonLimits STORED_LIMITS{4u << 20, MAX_JSON_DEPTH, 100'000};

// Why `text` is beyond `limits` ("nests deeper than 64 levels", "is larger than 4 MB", ...), or
// empty when it is within them. Says nothing about whether the text is valid JSON.
std::string json_text_over(std::string_view text, const JsonLimits& limits);

// The same for a value already built (the serialised size is not counted: callers that write
// the value check the bytes they write).
std::string json_value_over(const json& value, const JsonLimits& limits);

// "4 MB", "512 MB", "1000 bytes": a limit in the words of the messages above.
std::string size_words(std::size_t bytes);

}  // namespace lumarel
