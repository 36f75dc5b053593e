// Handing a file or a web address to the desktop's default application.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace lumarel::cli {

// Starts `xdg-open target` with an argument list (never a shell), in a session of its own.
// Throws std::system_error when it cannot be started.
pid_t start_opener(const std::string& target);

// The outcome of the opener `pid` once it has ended (it is reaped then): "" for success, else the
// message to report. nullopt while it still runs.
std::optional<std::string> opener_result(pid_t pid, const std::string& target);

// start_opener, then up to two seconds for its outcome: throws std::runtime_error when it fails
// within that time (no desktop, no application for the file). An opener still running then (it
// may run the application itself) is left to finish on its own.
void open_default(const std::string& target);

}  // namespace lumarel::cli
