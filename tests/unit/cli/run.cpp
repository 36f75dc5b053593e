/*
 * Runs programs as child processes for the command-line tests and captures what they print, with
 * temporary folders for their files. test_env puts a stub opener in such a folder and returns the
 * child's entire environment; the Child constructor then starts the program with its output on two
 * pipes. read_stdout_line can follow a running child, and wait collects the rest and the status.
 * Bytes read beyond a line stay in pending_ until a later call moves them to out, which keeps
 * their order. A Child destroyed before wait is killed.
 */
#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace cli_test {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "render_md_test.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path = tmpl;
}

TempDir::~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor, which would
    // end the test program.
    std::error_code ec;
    fs::remove_all(path, ec);
}

fs::path TempDir::write(const std::string& name, const std::string& bytes) const {
    fs::path p = path / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::map<std::string, std::string> test_env(const TempDir& home) {
    fs::path bin = home.path / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (home.path / "opened.txt").string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    return {{"HOME", home.path.string()},
            {"LOCALAPPDATA", (home.path / "state").string()},
            {"PATH", bin.string() + ":/usr/bin:/bin"},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
}

Child::Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    int out[2], err[2];
    // Close-on-exec keeps the pipe ends out of this and later children, apart from the copies dup2
    // makes as 1 and 2. A stray write end would stop wait from seeing the end of output.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Filled completely before envp points into it, because growing the vector moves the strings.
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (rc != 0) throw std::runtime_error("spawn " + args[0]);
}

Child::~Child() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
}

std::string Child::read_stdout_line(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Looks in the buffer before the clock: after a read of "a\nb\n" the first call returns
        // "a" and the next returns "b" without polling.
        if (auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            out += pending_.substr(0, nl + 1);
            pending_.erase(0, nl + 1);
            return line;
        }
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0) return "";
        pollfd p{out_fd_, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return "";
        char buf[4096];
        ssize_t n = read(out_fd_, buf, sizeof buf);
        if (n <= 0) return "";
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

void Child::signal(int sig) {
    kill(pid_, sig);
}

int Child::wait() {
    out += pending_;
    pending_.clear();
    // Both pipes are read together, since a child blocked on a full one would never finish the
    // other. The 20 seconds limit one silent stretch, not the whole run.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int open = 2;
    while (open > 0 && poll(fds, 2, 20000) > 0) {
        for (auto& f : fds) {
            if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(f.fd, buf, sizeof buf);
            if (n <= 0) {
                // poll skips negative descriptors, so the finished pipe drops out, while out_fd_
                // and err_fd_ still hold the numbers the destructor closes.
                f.fd = -1;
                --open;
            } else {
                (f.fd == out_fd_ ? out : err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // Exit status 3 gives 3, and an end by SIGKILL gives -9.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

}  // namespace cli_test
