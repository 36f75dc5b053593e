// Files and folders: reading, the one file writer, facts about a path, folder listings.
// Every function refuses a path holding a NUL byte (EINVAL): the system would cut it there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace lumarel::platform {

// True when the path text holds a NUL byte.
bool has_nul(std::string_view path);

// The system's message for an error number.
std::string error_text(int err);

// ---- reading ------------------------------------------------------------------------------------

// Whole regular file into `out`; 0 or the errno of the failure (EISDIR for a folder, EINVAL for
// anything else that is not a regular file). A pipe put at the name does not block.
int read_bytes(const std::filesystem::path& path, std::string& out);

// ---- writing ------------------------------------------------------------------------------------

enum class AtLink {
    Replace,  // a symbolic link at the target name is replaced by the new file
    Follow,   // the link's real file gets the new content (saving a document opened by a link)
};

struct WriteOptions {
    AtLink link = AtLink::Replace;
    bool make_parents = false;  // create missing parent folders
    bool private_file = false;  // the file is the user's alone (0600), as state-folder files are
    // An existing file with several hard links, or in a folder where no new file can be made,
    // has its content replaced where it stands (crash-safe through a copy in `journal_folder`)
    // instead of being refused. Empty: such targets are replaced by a rename.
    std::filesystem::path journal_folder;
};

// The one writer: the bytes go to a short-named temporary file beside the target, are flushed
// to disk and renamed over the target, so the name holds the old or the new content, never a
// part. An existing target keeps its permissions (and owner, where allowed); a target the user
// may not write (read-only) is refused. Temporary files left by an earlier, killed write in
// the same folder are removed first. Empty on success, else the system's message; on failure
// the target is as it was and no temporary file is left.
std::string write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                              const WriteOptions& options = {});

// Creates a new file with the bytes; never replaces anything (an existing name, a link of that
// name, gives EEXIST). 0 or the errno.
int create_new_file(const std::filesystem::path& path, std::string_view bytes);

// Removes the temporary files of killed writes in `folder` (those no running write holds).
void remove_stale_temporaries(const std::filesystem::path& folder);

// Puts back the old content of in-place writes that were cut (a crash between truncating the
// file and syncing its new content), from the copies in `journal_folder`. Start-up calls this.
void recover_in_place_writes(const std::filesystem::path& journal_folder);

// ---- facts about a path ---------------------------------------------------------------------------

struct FileInfo {
    bool exists = false;
    bool directory = false;
    bool regular = false;
    bool link = false;  // the name itself is a symbolic link (when asked not to follow)
    std::uint64_t links = 0;
    std::uint64_t size = 0;
    unsigned mode = 0;  // permission bits
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
};
// `follow`: facts about the link's target; otherwise about the name itself.
FileInfo file_info(const std::filesystem::path& path, bool follow = true);

// May this process write the existing file?
bool can_write(const std::filesystem::path& path);
// A regular file this process may run.
bool is_executable(const std::filesystem::path& path);

// A fresh folder only this user can enter: `<temporary folder>/<prefix>XXXXXX`. Throws
// std::system_error when it cannot be made.
std::filesystem::path make_private_temp_dir(const std::string& prefix);

// ---- folder listings ----------------------------------------------------------------------------

enum class EntryKind { Dir, File, Other };  // links followed; Other: broken link, device, socket

// Calls `fn` for each entry of the folder but "." and ".." (in the folder's order) until it
// answers false. A folder that cannot be read has no entries.
void for_each_entry(const std::filesystem::path& folder,
                    const std::function<bool(const std::string& name, EntryKind kind)>& fn);

}  // namespace lumarel::platform
