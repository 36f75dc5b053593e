/*
 * Gives tests a throwaway folder tree and helpers that write and read raw bytes, locate fixtures
 * and run shell commands. Creating a TempDir redirects HOME and LOCALAPPDATA for the whole
 * process, so it must exist before the code under test looks them up.
 */
#include "support.h"

#include <stdlib.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace exporttest {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "lumarel-export-test-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so tmpl holds the real name afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "state");
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("LOCALAPPDATA", (dir_ / "state").c_str(), 1);
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

fs::path fixture(const std::string& name) {
    return fs::path(LUMAREL_SOURCE_DIR) / "tests/unit/export/fixtures" / name;
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf{};
    while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    // The exit status is dropped; callers judge by the text.
    pclose(p);
    return out;
}

std::string quoted(const fs::path& p) {
    return "'" + p.string() + "'";
}

}  // namespace exporttest
