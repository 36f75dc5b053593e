// Small helpers shared by the exports: output paths, file URLs, fragment rewriting.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace lumarel::exporting {

// True when `s` begins with `prefix`, ignoring ASCII letter case.
bool starts_with_ci(std::string_view s, std::string_view prefix);

// True for values that name a resource by scheme: http:, https:, data: and, with `file`, file:.
bool has_remote_scheme(std::string_view src, bool file);

// Percent-encodes every byte other than ASCII letters, digits, - . _ ~ and /.
std::string percent_encode_path(std::string_view s);

// Resolves character references, then %XX escapes (an attribute value as the converter wrote it).
std::string decode_reference(std::string_view s);

// Text with character references resolved (used for visible text taken from markup).
std::string unescape_html(std::string_view s);

// The fragment with its first <p> marked as the drop cap, when it begins with exactly "<p>".
std::string mark_dropcap(std::string fragment);

// One start tag found in a fragment: the whole tag and the value of the wanted attribute.
struct Tag {
    std::string_view text;   // "<img ... />"
    std::string_view value;  // attribute value, as written (inside the double quotes)
};

// Calls `fn` for every start tag `name` carrying `attr` with a non-empty double-quoted value,
// and replaces the tag with what `fn` returns.
std::string rewrite_tags(std::string_view html, std::string_view name, std::string_view attr,
                         const std::function<std::string(const Tag&)>& fn);

// The tag with the attribute's value replaced (`tag.value` must view into `tag.text`).
std::string with_value(const Tag& tag, std::string_view value);

// Writes bytes to a file through the platform's writer (a link at the name is replaced, a
// read-only file refused); `private_file`: a state-folder file, the user's alone. Throws
// std::runtime_error with the path and the system's message.
void write_file(const std::filesystem::path& p, std::string_view bytes, bool private_file = false);

// Opens the written file with its default application: {"ok":true,"path"} or the open error.
nlohmann::ordered_json open_result(platform::Platform& pf, const std::filesystem::path& p);

}  // namespace lumarel::exporting
