// Handing a file or a web address to the desktop's default application.
#pragma once

#include <string>

namespace lumarel::cli {

// Starts `xdg-open target` with an argument list (never a shell) and does not wait for it.
// Throws std::system_error when the opener cannot be started.
void open_default(const std::string& target);

}  // namespace lumarel::cli
