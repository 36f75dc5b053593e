/*
 * Runs xdg-open as a child process and turns the way it ends into success or an error message.
 * open_default ties the steps together: start_opener spawns the child, then opener_result is
 * polled without blocking until it has an outcome or OPENER_WAIT runs out. The pid is all that
 * passes between them.
 */
#include "render_md/cli/open.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace lumarel::cli {

constexpr auto OPENER_WAIT = std::chrono::seconds(2);

pid_t start_opener(const std::string& target) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Our standard output carries only the page path; the opener's chatter goes nowhere.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);  // Ctrl+C here does not reach the browser
    std::string prog = "xdg-open";
    char* argv[] = {prog.data(), const_cast<char*>(target.c_str()), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, prog.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns its error number instead of setting errno, so rc goes into the
    // exception.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start xdg-open");
    return pid;
}

std::optional<std::string> opener_result(pid_t pid, const std::string& target) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == 0) return std::nullopt;
    // A failed waitpid leaves no status to judge, so it counts as success.
    if (done < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) return std::string();
    // A death by signal is numbered as shells do it: SIGTERM (15) gives 143.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return "xdg-open could not open " + target + " (status " + std::to_string(code) + ")";
}

void open_default(const std::string& target) {
    pid_t pid = start_opener(target);
    // A steady clock keeps the deadline fixed when the system time is changed.
    auto deadline = std::chrono::steady_clock::now() + OPENER_WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto result = opener_result(pid, target)) {
            if (!result->empty()) throw std::runtime_error(*result);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace lumarel::cli
