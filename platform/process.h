// Starting programs with an argument list (never through a shell).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace lumarel::platform {

// The program's full path: `name` itself when it holds a slash, else the first executable
// regular file of that name in the folders of PATH (empty entries skipped). Nothing when
// there is none or it may not be run.
std::optional<std::string> find_program(const std::string& name);

// True when the process runs with the administrator's rights (root).
bool running_as_root();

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

// A program started in a session of its own, stdin and stdout on /dev/null (its error output
// stays), whose end is polled. Throws std::system_error when it cannot be started.
class Watched {
  public:
    explicit Watched(const std::vector<std::string>& argv);
    // The exit status once it has ended (128 + signal when killed), reaped then; nullopt while
    // it still runs.
    std::optional<int> exit_status();

  private:
    long pid_ = 0;
    std::optional<int> status_;
};

}  // namespace lumarel::platform
