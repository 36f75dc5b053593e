// Running render_md as a child process for the tests: arguments, environment, captured output.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace cli_test {

struct TempDir {
    std::filesystem::path path;
    TempDir();
    ~TempDir();
    std::filesystem::path write(const std::string& name, const std::string& bytes) const;
};

// A child process with stdout and stderr on pipes.
class Child {
  public:
    Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
    ~Child();
    // One line of standard output (without its line feed); "" after `timeout_ms` or at end.
    std::string read_stdout_line(int timeout_ms);
    void signal(int sig);
    // Waits for the end; collects the rest of both streams. Returns the exit status (-signal).
    int wait();
    std::string out, err;

  private:
    int pid_ = -1, out_fd_ = -1, err_fd_ = -1;
    std::string pending_;
};

// The test environment: HOME and LOCALAPPDATA in `home`, PATH starting with a folder whose
// xdg-open appends its arguments to <home>/opened.txt.
std::map<std::string, std::string> test_env(const TempDir& home);
std::string read_file(const std::filesystem::path& p);

}  // namespace cli_test
