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

// Per-user state folder: $LOCALAPPDATA, else $XDG_STATE_HOME, else ~/.local/state; then "tarnvale".
// Not created here: every writer creates it before writing.
std::filesystem::path state_dir();

// The user's home folder ($HOME, else the password database).
std::filesystem::path home_dir();

// "~" and "~/..." expanded to the home folder; anything else unchanged.
std::string expand_user(std::string_view path);

// Lexically normal absolute form with no trailing slash (symbolic links not resolved).
std::string normal_path(const std::filesystem::path& p);

// Folder of the program's data files: resources/ next to the executable in the build tree,
// else <prefix>/share/lumarel when installed.
std::filesystem::path resource_dir();

// Directory holding the running executable.
std::filesystem::path exe_dir();

// Reads a whole file; throws std::system_error with the system's message on failure.
std::string read_file_bytes(const std::filesystem::path& p);

}  // namespace lumarel
