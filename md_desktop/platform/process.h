// Starting programs with an argument list (never through a shell).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace lumarel::platform {

// Starts a program detached: own session, standard streams on /dev/null, never waited for.
// Empty on success, else the system's message.
std::string spawn_detached(const std::vector<std::string>& argv);

struct RunResult {
    bool started = false;    // false: could not start (see error)
    bool timed_out = false;  // killed after the time limit
    int exit_code = -1;
    std::string error;
};

// Runs a program with its streams on /dev/null and waits at most `limit`; on time-out the
// program (and its process group) is killed.
RunResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace lumarel::platform
