// Files on Linux: POSIX calls, flock(2) to tell a live write's temporary file from a dead one's.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace lumarel::platform {
namespace {

// Temporary files of the writer: ".lumarel-" + 12 hex digits + ".tmp", short whatever the
// target's name (a name of 255 bytes still saves). In-place journals: "inplace-" + 16 hex.
constexpr std::string_view TEMP_PREFIX = ".lumarel-";
constexpr std::string_view TEMP_SUFFIX = ".tmp";
constexpr std::size_t TEMP_DIGITS = 12;
constexpr std::string_view JOURNAL_PREFIX = "inplace-";
constexpr std::string_view JOURNAL_MAGIC = "lumarel in-place write 1\n";

std::string random_hex(std::size_t digits) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string out;
    while (out.size() < digits) {
        char buf[17];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
        out += buf;
    }
    out.resize(digits);
    return out;
}

bool is_temp_name(std::string_view name) {
    if (name.size() != TEMP_PREFIX.size() + TEMP_DIGITS + TEMP_SUFFIX.size()) return false;
    if (!name.starts_with(TEMP_PREFIX) || !name.ends_with(TEMP_SUFFIX)) return false;
    for (char c : name.substr(TEMP_PREFIX.size(), TEMP_DIGITS))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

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

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Creates and locks a fresh temporary file in `folder`; the lock marks it as in use until the
// descriptor closes (a killed writer's lock goes with it).
int create_locked_temp(const fs::path& folder, fs::path& tmp, int& err) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        tmp = folder / (std::string(TEMP_PREFIX) + random_hex(TEMP_DIGITS) + std::string(TEMP_SUFFIX));
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            err = errno;
            return -1;
        }
        if (::flock(fd, LOCK_EX) != 0) {
            err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return -1;
        }
        // A cleaner may have taken the unlocked new file for a dead one: then try another name.
        struct stat by_fd {}, by_name {};
        if (::fstat(fd, &by_fd) == 0 && ::lstat(tmp.c_str(), &by_name) == 0 &&
            by_fd.st_ino == by_name.st_ino && by_fd.st_dev == by_name.st_dev)
            return fd;
        ::close(fd);
    }
    err = EEXIST;
    return -1;
}

std::string read_decimal_line(std::string_view& s, bool& ok) {
    auto nl = s.find('\n');
    if (nl == std::string_view::npos) {
        ok = false;
        return {};
    }
    std::string out(s.substr(0, nl));
    s.remove_prefix(nl + 1);
    return out;
}

// Takes `count` bytes announced by a decimal line from the journal text.
bool take_field(std::string_view& s, std::string& out) {
    bool ok = true;
    std::string len_text = read_decimal_line(s, ok);
    if (!ok) return false;
    std::size_t len = 0;
    auto r = std::from_chars(len_text.data(), len_text.data() + len_text.size(), len);
    if (r.ec != std::errc() || r.ptr != len_text.data() + len_text.size() || len > s.size())
        return false;
    out.assign(s.substr(0, len));
    s.remove_prefix(len);
    return true;
}

// Replaces the file's content where it stands: truncate, write, sync. On a failure part-way
// the old content is put back.
int overwrite(const fs::path& target, std::string_view bytes, std::string_view old) {
    Fd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.fd < 0) return errno;
    auto put = [&](std::string_view b) {
        if (::ftruncate(fd.fd, 0) != 0) return errno;
        if (::lseek(fd.fd, 0, SEEK_SET) < 0) return errno;
        // In pieces, as a slow disk would take it: a crash may cut the file anywhere.
        constexpr std::size_t PIECE = 1 << 16;
        for (std::size_t at = 0; at < b.size(); at += PIECE)
            if (int e = write_all(fd.fd, b.substr(at, PIECE))) return e;
        return ::fsync(fd.fd) != 0 ? errno : 0;
    };
    int err = put(bytes);
    if (err) (void)put(old);
    int fdn = fd.release();
    if (::close(fdn) != 0 && !err) err = errno;
    return err;
}

// An in-place write made crash-safe: the old and the new content go to a journal in
// `journal_folder` (synced) before the file is touched; the journal goes once the new content
// is synced. After a crash, recover_in_place_writes puts the old content back unless the new
// one is complete.
std::string write_in_place(const fs::path& target, std::string_view bytes,
                           const fs::path& journal_folder) {
    std::string old;
    if (int e = read_bytes(target, old)) return error_text(e);
    std::string record(JOURNAL_MAGIC);
    const std::string& path = target.native();
    record += std::to_string(path.size()) + "\n" + path;
    record += std::to_string(old.size()) + "\n" + old;
    record += std::to_string(bytes.size()) + "\n";
    record.append(bytes);
    fs::path journal = journal_folder / (std::string(JOURNAL_PREFIX) + random_hex(16));
    WriteOptions jopts;
    jopts.make_parents = true;
    jopts.private_file = true;
    if (std::string e = write_file_atomic(journal, record, jopts); !e.empty())
        return e;  // no copy of the old content: the file is not touched
    sync_folder(journal_folder);
    // Held while the file is rewritten: recovery in another instance leaves a live write alone.
    Fd lock(::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (lock.fd >= 0) (void)::flock(lock.fd, LOCK_EX);
    int err = overwrite(target, bytes, old);
    ::unlink(journal.c_str());
    return err ? error_text(err) : std::string{};
}

EntryKind kind_of(int dir_fd, const dirent* d) {
    if (d->d_type == DT_DIR) return EntryKind::Dir;
    if (d->d_type == DT_REG) return EntryKind::File;
    if (d->d_type != DT_LNK && d->d_type != DT_UNKNOWN) return EntryKind::Other;
    struct stat st {};
    if (fstatat(dir_fd, d->d_name, &st, 0) != 0) return EntryKind::Other;
    if (S_ISDIR(st.st_mode)) return EntryKind::Dir;
    if (S_ISREG(st.st_mode)) return EntryKind::File;
    return EntryKind::Other;
}

}  // namespace

bool has_nul(std::string_view path) {
    return path.find('\0') != std::string_view::npos;
}

std::string error_text(int err) {
    return std::system_category().message(err);
}

int read_bytes(const fs::path& path, std::string& out) {
    if (has_nul(path.native())) return EINVAL;
    // O_NONBLOCK: should a pipe have replaced the file since it was checked, the open and the
    // read do not hang; a regular file reads as usual.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return e;
    }
    out.clear();
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return e;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return 0;
}

std::string write_file_atomic(const fs::path& target_in, std::string_view bytes,
                              const WriteOptions& options) {
    if (has_nul(target_in.native()) || target_in.empty()) return error_text(EINVAL);
    std::error_code ec;
    fs::path target = target_in;
    if (options.link == AtLink::Follow && fs::is_symlink(fs::symlink_status(target, ec))) {
        fs::path real = fs::weakly_canonical(target, ec);
        if (ec) return ec.message();
        target = real;
    }
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    if (options.make_parents) {
        fs::create_directories(folder, ec);
        if (ec) return ec.message();
    }

    // What stands at the name now: a link (when replacing links) counts as nothing.
    mode_t mode = 0;
    bool existed = false;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) return error_text(EISDIR);
        existed = true;
        mode = st.st_mode & 07777;
        // A read-only file stays read-only: replacing it by a rename would ignore that.
        if (::access(target.c_str(), W_OK) != 0) return error_text(errno);
        if (S_ISREG(st.st_mode) && !options.journal_folder.empty()) {
            // A rename would cut the file off from its other names (hard links), or the folder
            // does not let us create the new file beside it: rewrite it where it stands.
            bool folder_closed = ::access(folder.c_str(), W_OK | X_OK) != 0 && errno == EACCES;
            if (st.st_nlink > 1 || folder_closed)
                return write_in_place(target, bytes, options.journal_folder);
        }
    } else if (S_ISLNK(st.st_mode) && options.link == AtLink::Follow) {
        // A dangling link being followed: the new file is made where it points.
        existed = false;
    }

    remove_stale_temporaries(folder);
    fs::path tmp;
    int err = 0;
    int fd = create_locked_temp(folder, tmp, err);
    if (fd < 0) return error_text(err);
    err = write_all(fd, bytes);
    if (!err && ::fsync(fd) != 0) err = errno;
    // New files get the usual mode (umask applies), or the user's alone; existing ones keep theirs.
    if (!err) {
        mode_t apply = mode;
        if (!existed) {
            mode_t um = ::umask(0);
            ::umask(um);
            apply = options.private_file ? 0600 : (0666 & ~um);
        } else if (options.private_file) {
            apply = mode & 0700;
        }
        if (::fchmod(fd, apply) != 0) err = errno;
        if (existed && !err) (void)!::fchown(fd, st.st_uid, st.st_gid);
    }
    if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
    if (err) ::unlink(tmp.c_str());
    // Closed after the rename, so that the lock covers the file's whole life under its name.
    if (::close(fd) != 0 && !err) err = errno;
    if (err) return error_text(err);
    // The folder is not synced: after a crash the name holds the old or the new content, both
    // complete, and session writes (under the lock the window events wait for) stay short.
    return {};
}

int create_new_file(const fs::path& path, std::string_view bytes) {
    if (has_nul(path.native())) return EINVAL;
    // O_EXCL: an existing file (or a link of that name) is never overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    int err = write_all(fd, bytes);
    if (::close(fd) != 0 && !err) err = errno;
    return err;
}

void remove_stale_temporaries(const fs::path& folder) {
    if (has_nul(folder.native())) return;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return;
    int dfd = ::dirfd(dir.get());
    while (const dirent* d = ::readdir(dir.get())) {
        if (!is_temp_name(d->d_name)) continue;
        int fd = ::openat(dfd, d->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st {};
        // Only a regular file that no running write holds locked.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            (void)::unlinkat(dfd, d->d_name, 0);
        ::close(fd);
    }
}

void recover_in_place_writes(const fs::path& journal_folder) {
    remove_stale_temporaries(journal_folder);  // journals whose writing was cut
    std::vector<fs::path> journals;
    for_each_entry(journal_folder, [&](const std::string& name, EntryKind kind) {
        if (kind == EntryKind::File && name.starts_with(JOURNAL_PREFIX))
            journals.push_back(journal_folder / name);
        return true;
    });
    for (const auto& journal : journals) {
        Fd lock(::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) continue;  // a live write
        std::string record;
        if (read_bytes(journal, record) != 0) continue;
        std::string_view s = record;
        std::string path, old, fresh;
        bool whole = s.starts_with(JOURNAL_MAGIC);
        if (whole) {
            s.remove_prefix(JOURNAL_MAGIC.size());
            whole = take_field(s, path) && take_field(s, old) && take_field(s, fresh) && s.empty();
        }
        if (!whole) {
            // Cut while being written: the document was not touched yet.
            ::unlink(journal.c_str());
            continue;
        }
        std::string now;
        if (read_bytes(path, now) == 0 && now != fresh && now != old) {
            if (overwrite(path, old, now) != 0) continue;  // kept for the next start
        }
        ::unlink(journal.c_str());
    }
}

FileInfo file_info(const fs::path& path, bool follow) {
    FileInfo info;
    if (has_nul(path.native())) return info;
    struct stat st {};
    int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return info;
    info.exists = true;
    info.directory = S_ISDIR(st.st_mode);
    info.regular = S_ISREG(st.st_mode);
    info.link = S_ISLNK(st.st_mode);
    info.links = st.st_nlink;
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.mode = st.st_mode & 07777;
    info.mtime_sec = st.st_mtim.tv_sec;
    info.mtime_nsec = st.st_mtim.tv_nsec;
    return info;
}

bool can_write(const fs::path& path) {
    return !has_nul(path.native()) && ::access(path.c_str(), W_OK) == 0;
}

bool is_executable(const fs::path& path) {
    if (has_nul(path.native())) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

fs::path make_private_temp_dir(const std::string& prefix) {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), tmpl);
    return tmpl;
}

void for_each_entry(const fs::path& folder,
                    const std::function<bool(const std::string& name, EntryKind kind)>& fn) {
    if (has_nul(folder.native())) return;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return;
    int fd = ::dirfd(dir.get());
    while (const dirent* d = ::readdir(dir.get())) {
        std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        if (!fn(name, kind_of(fd, d))) return;
    }
}

}  // namespace lumarel::platform
