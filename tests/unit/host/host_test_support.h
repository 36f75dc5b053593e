// Shared fixtures of the host tests: a temporary state folder and home, files, an Api on the
// scripted test platform, and running a step in a child process (as an unprivileged user, or
// under a resource limit) so that faults can be provoked even when the tests run as root.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "md_desktop/api.h"
#include "platform/test_platform.h"

namespace lumarel::test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spit(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fresh folder with `state/` as LOCALAPPDATA and `home/` as HOME for the test's duration.
class HostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lumarel-host-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fs::permissions(dir, fs::perms::all);  // reachable for the unprivileged child too
        fs::create_directories(dir / "home");
        setenv("LOCALAPPDATA", (dir / "localappdata").c_str(), 1);
        setenv("HOME", (dir / "home").c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        // Undo any permission changes so that the folder can be removed.
        for (auto it = fs::recursive_directory_iterator(dir, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }

    fs::path state() const { return dir / "localappdata" / "tarnvale"; }

    Api& api(const fs::path& root = {}) {
        if (!api_) api_ = std::make_unique<Api>((root.empty() ? dir : root).string(), platform);
        return *api_;
    }

    // Names in the folder (not recursive), sorted.
    std::vector<std::string> names(const fs::path& folder) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir;
    platform::TestPlatform platform;
    std::unique_ptr<Api> api_;
};

// Runs `step` in a forked child and gives back the JSON it answered. With `unprivileged` the
// child first becomes the user "nobody" when it runs as root (root ignores file permissions).
// `fsize_limit` > 0 caps the size of files the child may write (a write beyond it fails).
inline json in_child(const std::function<json()>& step, bool unprivileged, rlim_t fsize_limit = 0) {
    int fds[2];
    if (pipe(fds) != 0) return {{"child", "no pipe"}};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (unprivileged && geteuid() == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        }
        if (fsize_limit > 0) {
            signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG
            rlimit r{fsize_limit, fsize_limit};
            setrlimit(RLIMIT_FSIZE, &r);
        }
        std::string out = step().dump();
        (void)!write(fds[1], out.data(), out.size());
        close(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return json::parse(got, nullptr, false);
}

}  // namespace lumarel::test
