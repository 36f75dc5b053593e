#include "md_desktop/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include "render_md/common/common.h"

namespace lumarel {
namespace fs = std::filesystem;

const json& DEFAULT_SETTINGS() {
    static const json d = {
        {"theme", "auto"},  {"bodyFont", "Vollkorn"}, {"bodySize", 19},  {"lineHeight", 1.5},
        {"width", 900},     {"justify", true},        {"dropcap", true}, {"accent", ""},
        {"editorSize", 14}, {"aiModel", "qwen3:8b"},  {"aiPersona", ""}, {"aiTone", ""},
        {"aiSystem", ""},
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
    return state.empty() ? state_dir() : state;
}

json load_record(const fs::path& file, const json& defaults) {
    try {
        std::string bytes = read_file_bytes(file);
        // The parser rejects text that is not UTF-8, so a damaged file falls back here.
        json stored = json::parse(bytes);
        if (stored.is_object()) return overlay(defaults, stored);
    } catch (const std::exception&) {
    }
    return defaults;
}

std::string errno_message(int e) {
    return std::system_category().message(e);
}

}  // namespace

int write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

namespace {

std::string temp_name(const fs::path& target) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
    return "." + target.filename().string() + "." + buf + ".tmp";
}

}  // namespace

json load_settings(const fs::path& state) {
    return load_record(folder_or_default(state) / SETTINGS_FILE, DEFAULT_SETTINGS());
}

json load_session(const fs::path& state) {
    return load_record(folder_or_default(state) / SESSION_FILE, DEFAULT_SESSION());
}

std::string format_record(const json& record) {
    // Strings that are not UTF-8 (odd file names) are written with U+FFFD rather than failing.
    return record.dump(2, ' ', true, json::error_handler_t::replace);
}

std::string write_file_atomic(const fs::path& target_in, std::string_view bytes,
                              bool make_parents) {
    std::error_code ec;
    fs::path target = target_in;
    // Follow a symbolic link, so the link stays and its real file gets the new content.
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
        fs::path real = fs::weakly_canonical(target, ec);
        if (ec) return ec.message();
        target = real;
    }
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    if (make_parents) {
        fs::create_directories(folder, ec);
        if (ec) return ec.message();
    }

    mode_t mode = 0666;
    bool existed = false;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return errno_message(EISDIR);
        existed = true;
        mode = st.st_mode & 07777;
    }

    fs::path tmp = folder / temp_name(target);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno_message(errno);
    int err = write_all(fd, bytes);
    if (!err && ::fsync(fd) != 0) err = errno;
    // New files get the usual mode (umask applies); existing ones keep theirs.
    if (!err) {
        mode_t apply = mode;
        if (!existed) {
            mode_t um = ::umask(0);
            ::umask(um);
            apply = 0666 & ~um;
        }
        if (::fchmod(fd, apply) != 0) err = errno;
        if (existed && !err) (void)!::fchown(fd, st.st_uid, st.st_gid);
    }
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        return errno_message(err);
    }
    // The folder is not synced: after a crash the name holds the old or the new content, both
    // complete, and session writes (under the lock the window events wait for) stay short.
    return {};
}

void save_session(const json& session, const fs::path& state) {
    fs::path folder = folder_or_default(state);
    (void)write_file_atomic(folder / SESSION_FILE, format_record(session), true);
}

std::string save_settings(const json& settings, const fs::path& state) {
    fs::path folder = folder_or_default(state);
    return write_file_atomic(folder / SETTINGS_FILE,
                             format_record(overlay(DEFAULT_SETTINGS(), settings)), true);
}

}  // namespace lumarel
