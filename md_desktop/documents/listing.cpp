// Listing one folder level for the sidebar.
#include <algorithm>

#include "md_desktop/documents/documents.h"
#include "platform/files.h"
#include "platform/text.h"

namespace lumarel::documents {
namespace fs = std::filesystem;
namespace {

using Kind = platform::EntryKind;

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

// Would the entry be listed?
bool visible(std::string_view name, Kind kind) {
    if (name.empty() || name[0] == '.') return false;
    // A name that is not UTF-8 cannot cross to the page and back unchanged: left out.
    if (!valid_utf8(name)) return false;
    if (kind == Kind::Dir) return !ignored_dir(name);
    return _valid(fs::path(name));
}

// Lower case by Unicode rules, so that names sort as a reader expects.
std::string sort_key(const std::string& name) {
    return platform::lower_unicode(name);
}

}  // namespace

json _list_level(const fs::path& folder) {
    json nodes = json::array();
    struct Keyed {
        bool is_file;
        std::string key;
        Entry entry;
    };
    std::vector<Keyed> entries;
    platform::for_each_entry(folder, [&](const std::string& name, Kind kind) {
        entries.push_back({kind == Kind::File, sort_key(name), {name, kind}});
        return true;
    });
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
    bool found = false;
    platform::for_each_entry(folder, [&](const std::string& name, Kind kind) {
        found = visible(name, kind);
        return !found;
    });
    return found;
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
