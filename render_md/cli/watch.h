// The live-reload server: serves the page and the file's modification time on loopback.
#pragma once

#include <string>

namespace lumarel::cli {

// Serves `path` on 127.0.0.1 (port picked by the system), prints the banner, opens the address
// in the default browser and answers one request at a time until SIGINT or SIGTERM; then prints
// a blank line and "stopped.". Throws std::system_error when the server cannot start.
void serve_watch(const std::string& path);

}  // namespace lumarel::cli
