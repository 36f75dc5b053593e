// Helpers shared by the converter, the command-line renderer and the desktop host.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumarel {

// Escapes the five HTML special characters: & < > " '  (the apostrophe as &#x27;).
std::string html_escape(std::string_view s);

// Lower-case hexadecimal SHA-1 of the bytes, cut to `digits` characters (40 = whole digest).
std::string sha1_hex(std::string_view bytes, std::size_t digits = 40);

// Standard Base64 (with padding).
std::string base64_encode(std::string_view bytes);

// Lexically normal absolute form with no trailing slash (symbolic links not resolved).
std::string normal_path(const std::filesystem::path& p);

// Reads a whole file; throws std::system_error with the system's message on failure.
std::string read_file_bytes(const std::filesystem::path& p);

}  // namespace lumarel
