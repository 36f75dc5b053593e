/*
 * Works out the program's folders from the environment, the password database and /proc/self/exe,
 * and prepares private folders. The lookups fall back from one source to the next, and the state
 * folder and "~" expansion both build on home_dir(). Only ensure_private_dir() changes the disk.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace fs = std::filesystem;

namespace lumarel::platform {
namespace {

// Unset and set-but-empty variables look the same to callers, so both lead to the next fallback.
std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace

fs::path home_dir() {
    std::string h = env_or_empty("HOME");
    if (!h.empty()) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

fs::path state_dir() {
    std::string base = env_or_empty("LOCALAPPDATA");
    if (base.empty()) base = env_or_empty("XDG_STATE_HOME");
    if (base.empty()) return home_dir() / ".local" / "state" / "tarnvale";
    return fs::path(base) / "tarnvale";
}

std::string ensure_private_dir(const fs::path& folder) {
    std::error_code ec;
    // Missing parents get the default permissions; only the last folder is made with 0700.
    if (folder.has_parent_path()) {
        fs::create_directories(folder.parent_path(), ec);
        if (ec) return ec.message();
    }
    if (::mkdir(folder.c_str(), 0700) == 0) return {};
    if (errno != EEXIST) return std::system_category().message(errno);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::system_category().message(errno);
    if (!S_ISDIR(st.st_mode)) return std::system_category().message(ENOTDIR);
    // A folder made by an earlier version was open to every local user: close it.
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        (void)::chmod(folder.c_str(), st.st_mode & 07700);
    return {};
}

std::string expand_user(std::string_view path) {
    if (path == "~") return home_dir().string();
    // The slash is dropped along with the tilde, because joining an absolute path would replace
    // the home folder. "~name/x" stays unchanged.
    if (path.size() >= 2 && path[0] == '~' && path[1] == '/')
        return (home_dir() / std::string(path.substr(2))).string();
    return std::string(path);
}

fs::path exe_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path(ec);
    return exe.parent_path();
}

fs::path resource_dir() {
    // Build tree: <build>/<area>/exe -> <build>/resources; installed: <prefix>/bin ->
    // <prefix>/share/lumarel.
    fs::path dir = exe_dir();
    std::error_code ec;
    for (fs::path d = dir; !d.empty(); d = d.parent_path()) {
        if (fs::is_directory(d / "resources", ec) && fs::exists(d / "CMakeCache.txt", ec))
            return d / "resources";
        // The parent of "/" is "/" itself, so without this the loop would never end.
        if (d == d.parent_path()) break;
    }
    // For example, /usr/bin gives /usr/share/lumarel.
    fs::path installed = dir.parent_path() / "share" / "lumarel";
    if (fs::is_directory(installed, ec)) return installed;
    return dir / "resources";
}

fs::path hyphenation_dir() { return "/usr/share/hyphen"; }

}  // namespace lumarel::platform
