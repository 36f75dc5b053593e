// Unsaved edits kept in the state folder while the user types, so that a crash loses nothing:
// one file per document under "journal", replaced in one step on every write.
#include <chrono>
#include <system_error>

#include "md_desktop/documents/documents.h"
#include "md_desktop/store.h"
#include "render_md/common/common.h"

namespace lumarel::documents {
namespace fs = std::filesystem;
namespace {

constexpr const char* SUFFIX = ".journal";

fs::path journal_dir(const fs::path& state) {
    return state / "journal";
}

std::string journal_name(const std::string& path) {
    return sha1_hex(path, 16) + SUFFIX;
}

fs::path journal_file(const fs::path& state, const std::string& path) {
    return journal_dir(state) / journal_name(path);
}

}  // namespace

std::string journal_write(const fs::path& state, const std::string& path, std::string_view text,
                          const std::string& base) {
    if (path.empty()) return "no document path";
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // A header line, then the text as it stands: no escaping to do on a large document.
    json head = {{"path", path}, {"base", base}, {"time", now}};
    std::string bytes = head.dump(-1, ' ', true, json::error_handler_t::replace);
    bytes += '\n';
    bytes.append(text);
    // Whole documents: the folder and its files are the user's alone, as the state folder is.
    return write_state_file(journal_dir(state), journal_name(path), bytes);
}

void journal_remove(const fs::path& state, const std::string& path) {
    std::error_code ec;
    fs::remove(journal_file(state, path), ec);
}

json journal_list(const fs::path& state) {
    json out = json::array();
    std::error_code ec;
    fs::directory_iterator it(journal_dir(state), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path f = it->path();
        if (f.extension() != SUFFIX) continue;
        std::string bytes;
        if (platform::read_bytes(f, bytes) != 0) continue;
        std::size_t nl = bytes.find('\n');
        if (nl == std::string::npos) continue;
        json head = json::parse(bytes.substr(0, nl), nullptr, false);
        // A damaged journal (cut, or not ours) is left where it is and not offered.
        if (!head.is_object() || !head["path"].is_string() ||
            journal_file(state, head["path"].get<std::string>()) != f)
            continue;
        std::string path = head["path"];
        std::string text = bytes.substr(nl + 1);
        if (!valid_utf8(text)) continue;
        fs::path p(path);
        out.push_back({{"path", path},
                       {"name", p.filename().string()},
                       {"raw", std::move(text)},
                       {"plain", lower_ascii(suffix_of(p.filename().string())) == ".txt"},
                       {"base", head["base"].is_string() ? head["base"] : json("")},
                       {"time", head["time"].is_number() ? head["time"] : json(0)}});
    }
    return out;
}

}  // namespace lumarel::documents
