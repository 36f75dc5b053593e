// Documents and folders: decoding and loading text files, listing one folder level, and the
// file commands behind the bridge.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/platform.h"

namespace lumarel::documents {

using json = nlohmann::ordered_json;

inline const std::array<std::string_view, 5> ALLOWED_EXT = {".md", ".mkd", ".txt", ".mdown",
                                                            ".markdown"};
inline const std::array<std::string_view, 8> IGNORE_DIRS = {
    "dist", "venv", "build", "__pycache__", "node_modules", ".git", ".venv", ".obsidian"};
inline constexpr std::size_t MAX_NODES = 4000;

inline constexpr const char* NOT_MARKDOWN = "not a markdown file";
inline constexpr const char* NOT_A_DOCUMENT = "Not a Markdown or text file.";
inline constexpr const char* CHANGED_ON_DISK = "The file was changed by another program.";
inline constexpr const char* GONE_FROM_DISK = "The file is no longer on disk.";
// The refusal of a path holding a NUL byte (the system would cut it there): its EINVAL text.
inline constexpr const char* BAD_PATH = "Invalid argument";
inline constexpr const char* UNENCODABLE =
    "The text contains an unpaired surrogate and cannot be written as UTF-8.";

// ---- decoding and loading -------------------------------------------------------------------

// The suffix of a file name: from its last dot, when that dot is neither first nor last.
std::string suffix_of(std::string_view name);
std::string lower_ascii(std::string_view s);
// True for a document path: the lower-cased suffix of its name is in ALLOWED_EXT.
bool _valid(const std::filesystem::path& path);

// The file's bytes as UTF-8 text: byte-order marks, UTF-16 by the zero-byte rule, otherwise
// strict UTF-8 or Windows-1252; U+0000 removed; line ends untouched. Never fails.
std::string decode_text(std::string_view bytes);
// Reads and decodes a file; throws std::system_error with the system's message.
std::string _read_text(const std::filesystem::path& path);

// DocumentRecord, or {ok:false, error}. `bytes`, when given, receives the file's bytes as read.
json read_file(const std::string& path, std::string* bytes = nullptr);
// A list as long as `paths`: each entry's DocumentRecord, or null when it failed. `read`, when
// given, is told of each document read with its bytes.
json read_many(
    const json& paths,
    const std::function<void(const std::string& path, std::string_view bytes)>& read = nullptr);

// ---- folder tree ----------------------------------------------------------------------------

json _list_level(const std::filesystem::path& folder);
bool _dir_has_visible(const std::filesystem::path& folder);
json _tree_payload(const std::string& root);
json list_dir(const std::string& path);

// ---- file commands --------------------------------------------------------------------------

// Strict UTF-8: no encoded surrogates, no overlong forms, nothing above U+10FFFF.
bool valid_utf8(std::string_view bytes);
// True when `text` is valid UTF-8 without encoded surrogates, so it can be written as is.
bool encodable(std::string_view text);
// Folder of the state folder holding copies of documents being rewritten in place.
inline constexpr const char* JOURNAL_FOLDER = "in-place";

// Writes a document's text: checks it encodes first, replaces the file in one step keeping its
// permissions; a link at the name is followed (saving the document it opened) or replaced (a
// new name). Empty on success, else the error text.
std::string write_document(const std::filesystem::path& path, std::string_view text,
                           platform::AtLink link);

json save(const std::string& path, const std::string& text);
json save_image(const std::string& doc_path, const std::string& b64, const std::string& ext);
// The clipboard's image stored as save_image stores one: {ok, rel}; {ok: false} without an
// error when the clipboard holds no image.
json paste_image(const std::string& doc_path, platform::Platform& pf);
// An image file dropped on the editor (named by a PNG, JPEG, GIF, WebP or BMP suffix) copied
// beside the document as save_image stores one: {ok, rel}.
json drop_image(const std::string& doc_path, const std::string& image_path);
json reveal(const std::string& path, platform::Platform& pf);
json open_external(const std::string& url, platform::Platform& pf);

// The dialogs' halves of save as, new file and open, given a copy of the root folder.
json save_as(const std::string& root, const std::string& path, const std::string& text,
             platform::Platform& pf);
json new_file(const std::string& root, platform::Platform& pf);   // may throw DialogError
json open_file(const std::string& root, platform::Platform& pf);  // may throw DialogError

// ---- unsaved edits ---------------------------------------------------------------------------

// Keeps the unsaved text of the document at `path` (as its file would hold it) in the state
// folder `state`, with the digest of the version it was based on. Empty on success, else the
// error.
std::string journal_write(const std::filesystem::path& state, const std::string& path,
                          std::string_view text, const std::string& base);
void journal_remove(const std::filesystem::path& state, const std::string& path);
// Every kept text: [{path, name, raw, plain, base, time}]. Damaged entries are left out.
json journal_list(const std::filesystem::path& state);

// A chosen name without a suffix gets ".md".
std::filesystem::path with_default_suffix(const std::filesystem::path& chosen);
// Standard Base64 decoding; characters outside the alphabet are skipped. False when the rest
// does not decode (wrong length, misplaced padding).
bool base64_decode(std::string_view text, std::string& out);

}  // namespace lumarel::documents
