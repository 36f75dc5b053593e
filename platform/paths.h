// Where things are: the user's home, the state folder, the program and its data files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumarel::platform {

// The user's home folder ($HOME, else the password database).
std::filesystem::path home_dir();

// Per-user state folder: $LOCALAPPDATA, else $XDG_STATE_HOME, else ~/.local/state; then
// "tarnvale". Not created here (see ensure_private_dir).
std::filesystem::path state_dir();

// Creates the folder (and missing parents) and makes the folder itself the user's alone (0700),
// as the state folder must be: it holds whole documents. Empty on success, else the error.
std::string ensure_private_dir(const std::filesystem::path& folder);

// "~" and "~/..." expanded to the home folder; anything else unchanged.
std::string expand_user(std::string_view path);

// Directory holding the running executable.
std::filesystem::path exe_dir();

// Folder of the program's data files: resources/ next to the executable in the build tree,
// else <prefix>/share/lumarel when installed.
std::filesystem::path resource_dir();

// Folder of the system's hyphenation dictionaries (hyph_<language>[_<REGION>].dic).
std::filesystem::path hyphenation_dir();

}  // namespace lumarel::platform
