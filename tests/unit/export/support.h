// Shared pieces of the export tests: temporary folders, files, external checkers.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace exporttest {

namespace fs = std::filesystem;

// A fresh temporary folder removed at the end of the test; LOCALAPPDATA and HOME point into it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const fs::path& path() const { return dir_; }
    fs::path operator/(const std::string& rel) const { return dir_ / rel; }

  private:
    fs::path dir_;
};

void write(const fs::path& p, const std::string& bytes);
std::string read(const fs::path& p);
fs::path fixture(const std::string& name);

// Runs a command line (test-built, no outside input) and returns its standard output and error.
std::string run(const std::string& command);
std::string quoted(const fs::path& p);

}  // namespace exporttest
