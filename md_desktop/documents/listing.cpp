// Listing one folder level for the sidebar.
#include <dirent.h>
#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "md_desktop/documents/documents.h"

namespace lumarel::documents {
namespace fs = std::filesystem;
namespace {

enum class Kind { Dir, File, Other };  // Other: a broken link, a device, a socket...

struct Entry {
    std::string name;
    Kind kind;
};

bool ignored_dir(std::string_view name) {
    return std::find(IGNORE_DIRS.begin(), IGNORE_DIRS.end(), name) != IGNORE_DIRS.end();
}

std::string join(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// The entry's kind with links followed; the directory's type hint saves a stat per entry.
Kind kind_of(int dir_fd, const dirent* d) {
    if (d->d_type == DT_DIR) return Kind::Dir;
    if (d->d_type == DT_REG) return Kind::File;
    if (d->d_type != DT_LNK && d->d_type != DT_UNKNOWN) return Kind::Other;
    struct stat st {};
    if (fstatat(dir_fd, d->d_name, &st, 0) != 0) return Kind::Other;
    if (S_ISDIR(st.st_mode)) return Kind::Dir;
    if (S_ISREG(st.st_mode)) return Kind::File;
    return Kind::Other;
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Would the entry be listed?
bool visible(std::string_view name, Kind kind) {
    if (name.empty() || name[0] == '.') return false;
    if (kind == Kind::Dir) return !ignored_dir(name);
    return _valid(fs::path(name));
}

// Lower case by Unicode rules; ASCII names (nearly all) without leaving this function.
std::string sort_key(const std::string& name) {
    bool ascii = std::all_of(name.begin(), name.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii || !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
        return lower_ascii(name);
    gchar* low = g_utf8_strdown(name.data(), static_cast<gssize>(name.size()));
    std::string out = low;
    g_free(low);
    return out;
}

}  // namespace

json _list_level(const fs::path& folder) {
    json nodes = json::array();
    DirPtr dir(opendir(folder.c_str()));
    if (!dir) return nodes;
    struct Keyed {
        bool is_file;
        std::string key;
        Entry entry;
    };
    std::vector<Keyed> entries;
    int fd = dirfd(dir.get());
    while (const dirent* d = readdir(dir.get())) {
        std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        Kind kind = kind_of(fd, d);
        entries.push_back({kind == Kind::File, sort_key(name), {std::move(name), kind}});
    }
    // UTF-8 byte order is code point order, so comparing the keys' bytes compares code points.
    std::stable_sort(entries.begin(), entries.end(), [](const Keyed& a, const Keyed& b) {
        if (a.is_file != b.is_file) return !a.is_file;
        return a.key < b.key;
    });
    std::string base = folder.string();
    for (const auto& k : entries) {
        if (nodes.size() >= MAX_NODES) break;
        const Entry& e = k.entry;
        if (!visible(e.name, e.kind)) continue;
        std::string path = join(base, e.name);
        if (e.kind == Kind::Dir) {
            bool kids = _dir_has_visible(path);
            nodes.push_back({{"type", "dir"}, {"name", e.name}, {"path", path}, {"haskids", kids}});
        } else {
            nodes.push_back({{"type", "file"}, {"name", e.name}, {"path", path}});
        }
    }
    return nodes;
}

bool _dir_has_visible(const fs::path& folder) {
    DirPtr dir(opendir(folder.c_str()));
    if (!dir) return false;
    int fd = dirfd(dir.get());
    while (const dirent* d = readdir(dir.get())) {
        std::string_view name = d->d_name;
        if (name.empty() || name[0] == '.') continue;
        // Only folders need a stat: any other entry counts when its name is a document's.
        if (d->d_type == DT_REG) {
            if (_valid(fs::path(name))) return true;
            continue;
        }
        if (visible(name, kind_of(fd, d))) return true;
    }
    return false;
}

json _tree_payload(const std::string& root) {
    std::string name = fs::path(root).filename().string();
    if (name.empty()) name = root;
    return {{"root", root}, {"name", name}, {"tree", _list_level(root)}};
}

json list_dir(const std::string& path) {
    // A path the system cannot take at all (an embedded NUL) is refused; anything else lists.
    if (path.find('\0') != std::string::npos)
        return {{"ok", false}, {"error", std::system_category().message(EINVAL)}};
    return {{"ok", true}, {"children", _list_level(path)}};
}

}  // namespace lumarel::documents
