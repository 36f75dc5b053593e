// The host halves of the file commands: save, save as, new, open, pasted images, reveal, links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "md_desktop/documents/documents.h"
#include "md_desktop/store.h"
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

// Replaces a file's content where it stands (its folder does not let us create a file beside
// it). The old content is kept in memory and put back when the write fails part-way.
std::string write_in_place(const fs::path& target, std::string_view bytes) {
    std::string old;
    if (int e = read_bytes(target, old)) return sys_message(e);
    int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return sys_message(errno);
    auto put = [&](std::string_view b) {
        if (::ftruncate(fd, 0) != 0) return errno;
        if (::lseek(fd, 0, SEEK_SET) < 0) return errno;
        if (int e = write_all(fd, b)) return e;
        return ::fsync(fd) != 0 ? errno : 0;
    };
    int err = put(bytes);
    if (err) (void)put(old);
    if (::close(fd) != 0 && !err) err = errno;
    return err ? sys_message(err) : std::string{};
}

}  // namespace

bool encodable(std::string_view s) {
    // Strict UTF-8: the WTF-8 form of a lone surrogate (ED A0..BF ..) is refused.
    return valid_utf8(s);
}

std::string write_document(const fs::path& path, std::string_view text) {
    if (!encodable(text)) return UNENCODABLE;
    std::error_code ec;
    fs::path real = path;
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        real = fs::weakly_canonical(path, ec);
        if (ec) return ec.message();
    }
    fs::path folder = real.parent_path().empty() ? fs::path(".") : real.parent_path();
    struct stat st {};
    if (::stat(real.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        if (!S_ISREG(st.st_mode)) return NOT_REGULAR;
        // A read-only document stays read-only: replacing it by a rename would ignore that.
        if (::access(real.c_str(), W_OK) != 0) return sys_message(errno);
        // Replaced in place when a rename would cut it off from its other names (hard links)
        // or when its folder does not let us create the new file beside it.
        bool folder_closed = ::access(folder.c_str(), W_OK | X_OK) != 0 && errno == EACCES;
        if (st.st_nlink > 1 || folder_closed) return write_in_place(real, text);
    }
    return write_file_atomic(real, text);
}

json save(const std::string& path, const std::string& text) {
    if (path.empty()) return failure(sys_message(ENOENT));
    std::string err = write_document(path, text);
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
    std::string err = write_document(target, text);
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
    // O_EXCL: an existing file (or a link of that name) is never overwritten.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        int err = write_all(fd, content);
        if (::close(fd) != 0 && !err) err = errno;
        if (err) return failure(sys_message(err));
    } else if (errno != EEXIST) {
        return failure(sys_message(errno));
    }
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
    if (!fs::exists(fs::symlink_status(file, ec))) {
        std::string err = write_file_atomic(file, bytes);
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
