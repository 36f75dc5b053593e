// Linux desktop services: GIO for the default application, the freedesktop FileManager1
// D-Bus interface for showing an item. Dialogs need a window: the GTK backend derives from
// this class and overrides them; here they raise DialogError.
#pragma once

#include "platform/platform.h"

namespace lumarel::platform {

class LinuxPlatform : public Platform {
  public:
    std::optional<std::string> pick_folder(const std::string& start) override;
    std::optional<std::string> open_dialog(const std::string& folder,
                                           const std::vector<FileFilter>& filters) override;
    std::optional<std::string> save_dialog(const std::string& folder, const std::string& name,
                                           const std::vector<FileFilter>& filters) override;

    std::string open_default(const std::string& path_or_url) override;
    std::string reveal(const std::string& path) override;

    // GIO file monitors, run on a thread of their own (watch.cpp).
    std::unique_ptr<Watch> watch(const std::string& path, WatchCallback on_event) override;
};

// A file path as a file:// URI; anything with a scheme ("https:", "mailto:") is kept as it is.
std::string to_uri(const std::string& path_or_url);

}  // namespace lumarel::platform
