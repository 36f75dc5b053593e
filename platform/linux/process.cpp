// Starting programs on Linux: posix_spawn / fork with an argument vector, never a shell.
#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace lumarel::platform {
namespace {

constexpr const char* DEFAULT_PATH = "/usr/local/bin:/usr/bin:/bin";

std::string sys_message(int err) {
    return std::strerror(err);
}

bool executable_file(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
}

// The first executable regular file `name` in the folders of PATH; `err` is EACCES when one
// of that name exists but may not be run, else ENOENT, when there is none. Empty entries of
// PATH (the current folder) are never a place to take programs from.
std::optional<std::string> search_path(const std::string& name, int& err) {
    err = ENOENT;
    const char* path_env = std::getenv("PATH");
    std::string paths = path_env ? path_env : DEFAULT_PATH;
    for (std::size_t start = 0; start <= paths.size();) {
        std::size_t end = paths.find(':', start);
        if (end == std::string::npos) end = paths.size();
        std::string candidate = paths.substr(start, end - start) + "/" + name;
        struct stat st {};
        if (end > start && stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (access(candidate.c_str(), X_OK) == 0) {
                err = 0;
                return candidate;
            }
            err = EACCES;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// The program's full path, resolved before fork so the child only calls async-signal-safe
// functions; `err` says why there is none (ENOENT, EACCES).
std::string resolve_program(const std::string& name, int& err) {
    err = 0;
    if (name.empty()) {
        err = ENOENT;
        return {};
    }
    if (name.find('/') != std::string::npos) {
        if (access(name.c_str(), X_OK) != 0) err = errno;
        return name;
    }
    if (auto found = search_path(name, err)) return *found;
    return {};
}

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

void null_streams() {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) close(fd);
}

}  // namespace

std::optional<std::string> find_program(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
    if (name.find('/') != std::string::npos)
        return executable_file(name) ? std::optional<std::string>(name) : std::nullopt;
    int err = 0;
    return search_path(name, err);
}

bool running_as_root() {
    return geteuid() == 0;
}

std::string spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return sys_message(EINVAL);
    int err = 0;
    std::string program = resolve_program(argv[0], err);
    if (err) return sys_message(err);
    auto args = c_argv(argv);

    // The grandchild reports a failed exec through this pipe; a successful exec closes it.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return sys_message(errno);

    pid_t child = fork();
    if (child < 0) {
        int e = errno;
        close(fds[0]);
        close(fds[1]);
        return sys_message(e);
    }
    if (child == 0) {
        // Middle process: new session, fork the real program, exit at once so that the
        // program is re-parented to init and never becomes our zombie.
        close(fds[0]);
        setsid();
        pid_t grandchild = fork();
        if (grandchild < 0) {
            int e = errno;
            (void)!write(fds[1], &e, sizeof e);
            _exit(1);
        }
        if (grandchild == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGPIPE, SIG_DFL);
            null_streams();
            // The program keeps none of our descriptors (sockets, the page's files) but the
            // error pipe, which closes itself on exec.
            if (fds[1] > 3) close_range(3, static_cast<unsigned>(fds[1]) - 1, 0);
            close_range(static_cast<unsigned>(fds[1]) + 1, ~0U, 0);
            execve(program.c_str(), args.data(), environ);
            int e = errno;
            (void)!write(fds[1], &e, sizeof e);
            _exit(127);
        }
        _exit(0);
    }
    close(fds[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int exec_err = 0;
    ssize_t n;
    do {
        n = read(fds[0], &exec_err, sizeof exec_err);
    } while (n < 0 && errno == EINTR);
    close(fds[0]);
    if (n == static_cast<ssize_t>(sizeof exec_err) && exec_err != 0) return sys_message(exec_err);
    return {};
}

RunResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    RunResult r;
    if (argv.empty()) {
        r.error = sys_message(EINVAL);
        return r;
    }
    int err = 0;
    std::string program = resolve_program(argv[0], err);
    if (err) {
        r.error = sys_message(err);
        return r;
    }
    auto args = c_argv(argv);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // none of our descriptors leak
    // Own process group, so a time-out can kill everything the program started.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        r.error = sys_message(rc);
        return r;
    }
    r.started = true;

    auto deadline = std::chrono::steady_clock::now() + limit;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    int status = 0;
    for (;;) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) {
            // Someone else reaped it (SIGCHLD ignored): no exit status to report.
            r.error = sys_message(errno);
            if (pidfd >= 0) close(pidfd);
            return r;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (pidfd >= 0) close(pidfd);
            return r;
        }
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        } else {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::min<long long>(left.count(), 20)));
        }
    }
    if (pidfd >= 0) close(pidfd);
    if (WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.exit_code = 128 + WTERMSIG(status);
    return r;
}

Watched::Watched(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "no program");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);  // Ctrl+C here does not reach it
    auto args = c_argv(argv);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
    pid_ = pid;
}

std::optional<int> Watched::exit_status() {
    if (status_) return status_;
    int status = 0;
    pid_t done = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (done == 0) return std::nullopt;
    if (done < 0)
        status_ = 0;  // reaped elsewhere: nothing to report
    else
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

}  // namespace lumarel::platform
