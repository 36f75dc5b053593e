// The platform layer: every operation that differs between operating systems.
// No product logic lives here.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/watch.h"

namespace lumarel::platform {

struct FileFilter {
    std::string name;                   // e.g. "Markdown"
    std::vector<std::string> patterns;  // e.g. {"*.md", "*.markdown"}
};

// Raised when a dialog cannot be shown at all (not for a cancelled dialog).
struct DialogError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An image on the system clipboard: its bytes as the clipboard holds them and the file
// extension of their type (png, jpg, gif, webp, bmp).
struct ClipboardImage {
    std::string bytes;
    std::string ext;
};

// Desktop services. Dialog methods may be called from any thread; a backend that needs its UI
// thread marshals the call there and blocks the caller until the user answers. Watching paths
// (watch.h) is one of them.
class Platform : public Watcher {
  public:
    virtual ~Platform() = default;

    // Folder dialog starting in `start`; nullopt when cancelled.
    virtual std::optional<std::string> pick_folder(const std::string& start) = 0;
    // Open dialog in `folder` with the filters (first one selected); nullopt when cancelled.
    virtual std::optional<std::string> open_dialog(const std::string& folder,
                                                   const std::vector<FileFilter>& filters) = 0;
    // Save dialog in `folder` proposing `name`; nullopt when cancelled.
    virtual std::optional<std::string> save_dialog(const std::string& folder,
                                                   const std::string& name,
                                                   const std::vector<FileFilter>& filters) = 0;

    // Opens a file or folder with its default application, or a web address (http:, https:,
    // mailto:) in the default browser. Never through a shell. Empty on success, else the error.
    virtual std::string open_default(const std::string& path_or_url) = 0;
    // Shows the item selected in the file manager. Empty on success, else the error.
    virtual std::string reveal(const std::string& path) = 0;

    // The image on the clipboard, or nullopt when it holds none (or there is no clipboard).
    // May be called from any thread.
    virtual std::optional<ClipboardImage> clipboard_image() { return std::nullopt; }
};

}  // namespace lumarel::platform
