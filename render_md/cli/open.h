// Handing a file or a web address to the desktop's default application.
#pragma once

#include <string>

namespace lumarel::cli {

// Starts `xdg-open target` with an argument list (never a shell), in a session of its own, and
// gives it up to two seconds: throws std::system_error when it cannot be started and
// std::runtime_error when it ends in failure within that time (no application, no desktop).
// An opener still running then is left to finish on its own.
void open_default(const std::string& target);

}  // namespace lumarel::cli
