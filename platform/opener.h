// Handing a file or a web address to the desktop's default application (never through a shell).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/process.h"

namespace lumarel::platform {

// The desktop's opener (xdg-open on Linux) started on `target`.
class DefaultOpener {
  public:
    // Throws std::system_error ("cannot start xdg-open: ...") when it cannot be started.
    explicit DefaultOpener(const std::string& target);
    // "" when it succeeded, else the message to report; nullopt while it still runs.
    std::optional<std::string> result();

  private:
    std::string target_;
    Watched process_;
};

// Starts the opener and waits up to `wait` for its outcome: empty on success or when it still
// runs then (it may be running the application itself), else the message.
std::string open_with_default_app(const std::string& target,
                                  std::chrono::milliseconds wait = std::chrono::seconds(2));

}  // namespace lumarel::platform
