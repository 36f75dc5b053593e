// The decisions the desktop program takes before it opens its window: the root folder and the
// first document, the page file, the window's geometry. Nothing here needs a display.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "md_desktop/api.h"
#include "platform/platform.h"

namespace lumarel {

using json = nlohmann::ordered_json;

inline constexpr const char* WINDOW_TITLE = "Lumarel";
inline constexpr int MIN_WIDTH = 820;
inline constexpr int MIN_HEIGHT = 620;
inline constexpr int DEFAULT_WIDTH = 1240;
inline constexpr int DEFAULT_HEIGHT = 1180;
inline constexpr const char* ICON_FILE = "lumarel.ico";
inline constexpr const char* WELCOME_FILE = "WELCOME.md";
inline constexpr const char* DOCUMENTS_FOLDER = "Documents";
// The session-bus name of the running instance; a second start hands its document to it.
inline constexpr const char* APPLICATION_ID = "Lumarel.Studio";

// Start-up cannot go on (the state folder or the page file cannot be written).
struct StartupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// True when a root folder restored from the session must not be used: its lower-cased path,
// with "/" turned into "\", contains "\temp", "\appdata\local\temp", "\windows" or "\system32"
// anywhere (a plain substring test: ~/Templates and /data/windows-notes are junk too).
bool _is_junk_root(const std::string& path);

// {path, name} of the welcome document in `resources`, or null when it is missing, unreadable
// or not UTF-8.
json _welcome_doc(const std::filesystem::path& resources);

// The window icon in `resources`.
std::filesystem::path _icon_path(const std::filesystem::path& resources);

// Root folder and first document chosen from the command line.
struct Choice {
    std::string root;  // empty: nothing usable on the command line
    json init;         // {path, name} or null
};

// Looks at the first argument only: "~" expanded, made absolute, links resolved. A document
// (by its suffix, any case) gives its folder and itself; a folder gives itself; anything else
// gives an empty choice.
Choice _choose_from_args(const std::vector<std::string>& args);

// Why the first argument gives an empty choice, for standard error: a path that does not
// exist, or a file that is not a document. Empty when it is usable or there is none.
std::string _arg_problem(const std::vector<std::string>& args);

// What the command line asks for (the toolkit's own options already taken out).
struct CommandLine {
    bool exit = false;  // --help, --version or a malformed line: print `out` and `err`, stop
    int status = 0;     // the exit status then
    std::string out, err;
    std::vector<std::string> args;  // the positional arguments (only the first one is used)
};
CommandLine parse_command_line(int argc, const char* const* argv);

// The saved root when usable (non-empty, an existing folder, not junk), else ~/Documents when
// it is a folder, else the home folder.
std::string _restored_root(const json& session);

// The document the page shows first: the one the host chose to open (`init`), else the
// session's active tab (a saved index outside the tabs: the last tab); "" when there is none.
std::string _first_document(const json& session, const json& init);

// The window's geometry from the session's `window` record.
struct WindowParams {
    int width = DEFAULT_WIDTH;
    int height = DEFAULT_HEIGHT;
    std::optional<int> x, y;  // both set, or neither: the window system places the window
};
WindowParams _window_params(const json& window);

// Everything the window needs, settled in the order of the start-up sequence.
struct Startup {
    std::string root;
    json init;  // the first document, or null
    std::unique_ptr<Api> api;
    std::filesystem::path page_file;
    WindowParams window;
    std::filesystem::path icon;  // may not exist
};

// Writes the page file for the state as it is now: the tree of the bridge's root, the settings
// file, the bridge's session, `init` as the first document (null: none), and `notices` for the
// page to show once. Throws when the file cannot be written.
std::filesystem::path write_page(Api& api, const json& init,
                                 const std::vector<std::string>& notices = {});

// Runs the start-up sequence up to the window: root and first document, tree, settings, the
// bridge object, the session written, the page file written. `args` are the command-line
// arguments after the program name. Throws StartupError when the page file cannot be written.
Startup prepare(const std::vector<std::string>& args, platform::Platform& platform,
                const std::filesystem::path& resources, std::unique_ptr<AiService> ai = nullptr);

}  // namespace lumarel
