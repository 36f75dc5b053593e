// The host halves of the file commands: save, save as, new, open, pasted images, reveal, links.
#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "md_desktop/documents/documents.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "render_md/common/common.h"

namespace lumarel::documents {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 6> IMAGE_EXT = {"bmp", "gif", "jpg", "png", "jpeg", "webp"};
constexpr const char* NOT_REGULAR = "Not a regular file.";

json failure(std::string error) {
    return {{"ok", false}, {"error", std::move(error)}};
}
json cancelled() {
    return {{"ok", false}};
}
std::string sys_message(int e) {
    return std::system_category().message(e);
}

const std::vector<platform::FileFilter>& document_filters() {
    // "*" rather than "*.*": on Linux "*.*" would hide names without a dot.
    static const std::vector<platform::FileFilter> f = {
        {"Markdown & text (*.md;*.markdown;*.txt)", {"*.md", "*.markdown", "*.txt"}},
        {"All files (*.*)", {"*"}},
    };
    return f;
}

}  // namespace

bool encodable(std::string_view s) {
    // Strict UTF-8: the WTF-8 form of a lone surrogate (ED A0..BF ..) is refused.
    return valid_utf8(s);
}

std::string write_document(const fs::path& path, std::string_view text, platform::AtLink link) {
    if (!encodable(text)) return UNENCODABLE;
    platform::FileInfo info = platform::file_info(path);
    if (info.exists && !info.directory && !info.regular) return NOT_REGULAR;
    platform::WriteOptions opts;
    opts.link = link;
    // A file with other names (hard links), or in a folder closed to new files, is rewritten
    // where it stands, crash-safe through a copy of its old content in the state folder.
    opts.journal_folder = platform::state_dir() / JOURNAL_FOLDER;
    return platform::write_file_atomic(path, text, opts);
}

json save(const std::string& path, const std::string& text) {
    if (path.empty()) return failure(sys_message(ENOENT));
    std::string err = write_document(path, text, platform::AtLink::Follow);
    return err.empty() ? json{{"ok", true}} : failure(err);
}

fs::path with_default_suffix(const fs::path& chosen) {
    if (!suffix_of(chosen.filename().string()).empty()) return chosen;
    fs::path out = chosen;
    out += ".md";
    return out;
}

json save_as(const std::string& root, const std::string& path, const std::string& text,
             platform::Platform& pf) {
    fs::path start = path.empty() ? fs::path(root) / "untitled.md" : fs::path(path);
    std::optional<std::string> chosen;
    try {
        chosen = pf.save_dialog(start.parent_path().string(), start.filename().string(),
                                document_filters());
    } catch (const std::exception& e) {
        return failure(e.what());
    }
    if (!chosen || chosen->empty()) return cancelled();
    fs::path target = with_default_suffix(*chosen);
    // A new name for the document: a link found there is replaced, not written through.
    std::string err = write_document(target, text, platform::AtLink::Replace);
    if (!err.empty()) return failure(err);
    return {{"ok", true}, {"path", normal_path(target)}, {"name", target.filename().string()}};
}

json new_file(const std::string& root, platform::Platform& pf) {
    std::optional<std::string> chosen = pf.save_dialog(root, "untitled.md", document_filters());
    if (!chosen || chosen->empty()) return cancelled();
    fs::path target = with_default_suffix(*chosen);
    std::string name = target.filename().string();
    std::string stem = name.substr(0, name.size() - suffix_of(name).size());
    std::string content = "# " + stem + "\n\n";
    // An existing file (or a link of that name) is never overwritten.
    if (int err = platform::create_new_file(target, content); err && err != EEXIST)
        return failure(sys_message(err));
    return {{"ok", true}, {"file", read_file(target.string())}, {"tree", _tree_payload(root)}};
}

json open_file(const std::string& root, platform::Platform& pf) {
    std::optional<std::string> chosen;
    try {
        chosen = pf.open_dialog(root, document_filters());
    } catch (const platform::DialogError&) {
        // Try once more, plain: no filters.
        chosen = pf.open_dialog(root, {});
    }
    if (!chosen || chosen->empty()) return cancelled();
    if (!_valid(*chosen)) return failure(NOT_A_DOCUMENT);
    return {{"ok", true}, {"file", read_file(*chosen)}};
}

bool base64_decode(std::string_view text, std::string& out) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    out.clear();
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    std::size_t n = 0, pad = 0;
    for (char c : text) {
        if (c == '=') {
            ++pad;
            // Enough padding closes the data; anything after it is ignored.
            if (n % 4 != 0 && n % 4 + pad >= 4) break;
            continue;
        }
        int v = value(c);
        if (v < 0) continue;
        if (pad) return false;  // data after a padding character that closed nothing
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        if (++n % 4 == 0) {
            out.push_back(static_cast<char>(acc >> 16));
            out.push_back(static_cast<char>(acc >> 8));
            out.push_back(static_cast<char>(acc));
            acc = 0;
        }
    }
    switch (n % 4) {
        case 0:
            return true;
        case 1:
            return false;
        case 2:
            if (n % 4 + pad < 4) return false;
            out.push_back(static_cast<char>(acc >> 4));
            return true;
        default:
            if (n % 4 + pad < 4) return false;
            out.push_back(static_cast<char>(acc >> 10));
            out.push_back(static_cast<char>(acc >> 2));
            return true;
    }
}

namespace {

// Stores image bytes under images/ beside the document, named by their digest.
json store_image(const std::string& doc_path, const std::string& bytes, const std::string& ext_in) {
    std::string ext = lower_ascii(ext_in);
    ext.erase(0, ext.find_first_not_of('.') == std::string::npos ? ext.size()
                                                                 : ext.find_first_not_of('.'));
    if (std::find(IMAGE_EXT.begin(), IMAGE_EXT.end(), ext) == IMAGE_EXT.end()) ext = "png";

    fs::path folder = fs::path(doc_path).parent_path() / "images";
    std::error_code ec;
    // create_directory, not create_directories: the document's own folder must exist.
    fs::create_directory(folder, ec);
    if (ec) return failure(ec.message());
    std::string name = "img-" + sha1_hex(bytes, 10) + "." + ext;
    fs::path file = folder / name;
    // A file of that name is never overwritten (the same picture pasted again); a link planted
    // at the name is replaced, never written through.
    platform::FileInfo at = platform::file_info(file, false);
    if (!at.exists || at.link) {
        std::string err = platform::write_file_atomic(file, bytes);
        if (!err.empty()) return failure(err);
    }
    return {{"ok", true}, {"rel", "images/" + name}};
}

}  // namespace

json save_image(const std::string& doc_path, const std::string& b64, const std::string& ext) {
    if (doc_path.empty()) return failure(sys_message(ENOENT));
    std::string bytes;
    if (!base64_decode(b64, bytes)) return failure("Incorrect Base64 data.");
    return store_image(doc_path, bytes, ext);
}

json paste_image(const std::string& doc_path, platform::Platform& pf) {
    std::optional<platform::ClipboardImage> image = pf.clipboard_image();
    if (!image) return {{"ok", false}};
    if (doc_path.empty()) return failure(sys_message(ENOENT));
    return store_image(doc_path, image->bytes, image->ext);
}

json drop_image(const std::string& doc_path, const std::string& image_path) {
    if (doc_path.empty()) return failure(sys_message(ENOENT));
    std::string ext = lower_ascii(fs::path(image_path).extension().string());
    if (!ext.empty()) ext.erase(0, 1);
    if (std::find(IMAGE_EXT.begin(), IMAGE_EXT.end(), ext) == IMAGE_EXT.end())
        return failure("Not an image file.");
    std::string bytes;
    if (int err = platform::read_bytes(image_path, bytes)) return failure(sys_message(err));
    return store_image(doc_path, bytes, ext);
}

json reveal(const std::string& path, platform::Platform& pf) {
    std::error_code ec;
    std::string err;
    if (path.empty()) return failure(sys_message(ENOENT));
    if (fs::exists(path, ec)) {
        err = pf.reveal(normal_path(path));
    } else {
        fs::path parent = fs::path(normal_path(path)).parent_path();
        if (!fs::is_directory(parent, ec)) return failure(sys_message(ENOENT));
        err = pf.open_default(parent.string());
    }
    return err.empty() ? json{{"ok", true}} : failure(err);
}

json open_external(const std::string& url, platform::Platform& pf) {
    // Only web and mail addresses: anything else (file:, a program path) would let the page
    // open arbitrary local files with their default application.
    std::string low = lower_ascii(url.substr(0, 8));
    if (!(low.starts_with("http://") || low.starts_with("https://") || low.starts_with("mailto:")))
        return failure("Not a web address.");
    std::string err = pf.open_default(url);
    return err.empty() ? json{{"ok", true}} : failure(err);
}

}  // namespace lumarel::documents
