// The command-line renderer's page: reading the file, the page text and the page file's name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumarel::cli {

// Wraps every table that is not yet inside a div.table-scroll into one.
extern const char* const POST_JS;
// Polls /__mtime every 700 ms and reloads the page when the answer changes.
extern const char* const RELOAD_JS;

// The page for the file at `path` (as typed, after "~" expansion), read as UTF-8 with invalid
// bytes as U+FFFD and line ends as LF. Throws std::system_error when
// the file cannot be read.
std::string build_html(const std::string& path, bool live = false);

// The page file in the state folder: stem, ".", 12 hex digits of SHA-1 of the resolved path,
// ".html".
std::filesystem::path cache_path(const std::string& path);

// Modification time in seconds since 1970 as the shortest decimal that reads back to the same
// double, always with a fraction ("1700000000.0"). Throws std::system_error when the file is gone.
std::string mtime_text(const std::string& path);

}  // namespace lumarel::cli
