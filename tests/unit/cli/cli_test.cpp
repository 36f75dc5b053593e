// render_md as a process: exit statuses, standard output and error, the page file and the opener.
#include <gtest/gtest.h>

#include <filesystem>

#include "render_md/common/common.h"
#include "run.h"

namespace fs = std::filesystem;
using namespace cli_test;

namespace {

// The status is the exit code, or the negated signal number when a signal ended the process, so a
// crash cannot pass for one of the expected statuses.
struct Result {
    int status;
    std::string out, err;
};

// Puts the executable in front of args, because Child uses the first element both as the path to
// start and as argv[0]. The process sees env and nothing inherited from the test's own
// environment.
Result run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv = {RENDER_MD_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv, env);
    int status = c.wait();
    return {status, c.out, c.err};
}

// Works out the expected page name apart from the program's output: for "docs/read me.md" it is
// "read me.", the hash of the resolved path and ".html". fs::canonical throws for a path that does
// not exist, so the file must be written first.
std::string page_name(const fs::path& md) {
    return md.stem().string() + "." + lumarel::sha1_hex(fs::canonical(md).string(), 12) + ".html";
}

}  // namespace

TEST(RenderMdCli, StatusesAndOutputs) {
    TempDir home;
    auto env = test_env(home);
    fs::path md = home.write("docs/read me.md", "# Title\n\nText.\n");
    fs::path folder = home.path / "docs";
    fs::path page = home.path / "state" / "tarnvale" / page_name(md);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;      // exact standard output
        std::string err_has;  // part of standard error ("" = must be empty)
    };
    // The folder row shows that an existing path is not enough: a directory gets the same message
    // as a missing file. The last three rows write the same page, so they share one expected
    // output.
    const std::vector<Case> cases = {
        {"no file", {}, 2, "", "file is required"},
        {"unknown switch", {"--bogus", md.string()}, 2, "", "--bogus"},
        {"missing file",
         {(home.path / "nope.md").string()},
         2,
         "",
         "not a file: " + (home.path / "nope.md").string() + "\n"},
        {"folder", {folder.string()}, 2, "", "not a file: " + folder.string() + "\n"},
        {"no open", {"--no-open", md.string()}, 0, page.string() + "\n", ""},
        {"switch after file", {md.string(), "--no-open"}, 0, page.string() + "\n", ""},
        {"opened", {md.string()}, 0, page.string() + "\n", ""},
    };
    for (const Case& c : cases) {
        // The stub opener appends to this file, so a record left by one row would make the next
        // look opened. Removing a file that is not there is no error.
        fs::remove(home.path / "opened.txt");
        Result r = run(c.args, env);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
        if (c.err_has.empty()) {
            EXPECT_EQ(r.err, "") << c.name;
        } else {
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.name << ": " << r.err;
        }
        if (c.status == 2 && c.err_has.find("not a file") == std::string::npos) {
            EXPECT_NE(r.err.find("Usage: render_md"), std::string::npos) << c.name << ": " << r.err;
        }
        bool opened = std::string(c.name) == "opened";
        EXPECT_EQ(fs::exists(home.path / "opened.txt"), opened) << c.name;
        if (opened) {
            // The stub prints each argument on a line of its own, so equality with one line shows
            // one call with one argument. The page name holds a space, and a path split there
            // would give two lines.
            EXPECT_EQ(read_file(home.path / "opened.txt"), page.string() + "\n");
        }
    }
    EXPECT_TRUE(fs::is_regular_file(page));
    EXPECT_NE(read_file(page).find("<title>read me</title>"), std::string::npos);
}

TEST(RenderMdCli, Help) {
    TempDir home;
    Result r = run({"--help"}, test_env(home));
    EXPECT_EQ(r.status, 0);
    for (const char* text :
         {"Render Markdown beautifully and open it.", "path to a .md / .markdown file",
          "live-reload server (re-render on save)", "render to HTML only; do not open a browser",
          "--watch", "--no-open"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

TEST(RenderMdCli, PageNamingAndContent) {
    TempDir home, other;
    auto env = test_env(home);
    // The two bytes after the accented letter are not valid UTF-8. The same file name in another
    // folder leaves only the hashed path to tell the two pages apart.
    fs::path a = home.write("Tom & Jerry.md", "Caf\xC3\xA9 \xFF\xFE end\n");
    fs::path b = other.write("Tom & Jerry.md", "other\n");
    fs::path state = home.path / "state" / "tarnvale";

    Result first = run({"--no-open", a.string()}, env);
    Result again = run({"--no-open", a.string()}, env);
    Result elsewhere = run({"--no-open", b.string()}, env);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, (state / page_name(a)).string() + "\n");
    EXPECT_EQ(again.out, first.out);
    EXPECT_NE(elsewhere.out, first.out);
    EXPECT_EQ(elsewhere.out, (state / page_name(b)).string() + "\n");

    std::string page = read_file(state / page_name(a));
    EXPECT_NE(page.find("<title>Tom &amp; Jerry</title>"), std::string::npos);
    EXPECT_NE(page.find("<div class=\"doc-meta\">" + lumarel::html_escape(a.string()) + "</div>"),
              std::string::npos);
    // Each bad byte becomes its own U+FFFD (EF BF BD), while the valid pair C3 A9 stays as it is.
    EXPECT_NE(page.find("Caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD end"), std::string::npos);
    EXPECT_EQ(page.find("__mtime"), std::string::npos);  // no reload script in a written page
}

TEST(RenderMdCli, TildeIsExpandedBeforeTheTestAndInThePathLine) {
    TempDir home;
    auto env = test_env(home);
    fs::path md = home.write("notes/day.md", "hello\n");
    // No shell is involved, so the tilde reaches the program as typed, and HOME in env, the
    // temporary folder, is what it must expand to.
    Result r = run({"--no-open", "~/notes/day.md"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string page = read_file(r.out.substr(0, r.out.size() - 1));
    EXPECT_NE(page.find("<div class=\"doc-meta\">" + md.string() + "</div>"), std::string::npos);
    Result missing = run({"--no-open", "~/notes/none.md"}, env);
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "not a file: " + (home.path / "notes/none.md").string() + "\n");
}

TEST(RenderMdCli, FailuresToWriteOrOpenEndWithStatusOne) {
    TempDir home;
    fs::path md = home.write("a.md", "x\n");
    // The state folder cannot be created: its parent is a file.
    auto env = test_env(home);
    home.write("blocker", "");
    // A path below a regular file cannot be created even by root, which permission bits would not
    // guarantee.
    env["LOCALAPPDATA"] = (home.path / "blocker").string();
    Result unwritable = run({"--no-open", md.string()}, env);
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_EQ(unwritable.out, "");
    EXPECT_NE(unwritable.err.find("render_md: "), std::string::npos);
    // No opener on PATH.
    TempDir no_bin;
    auto bare = test_env(home);
    // An empty folder as the whole PATH hides an xdg-open installed on the machine. render_md
    // itself still starts, since Child does not search PATH for it.
    bare["PATH"] = no_bin.path.string();
    Result no_opener = run({md.string()}, bare);
    EXPECT_EQ(no_opener.status, 1);
    EXPECT_NE(no_opener.err.find("xdg-open"), std::string::npos) << no_opener.err;
    // An opener that fails (no desktop, no application for HTML).
    TempDir failing_bin;
    failing_bin.write("xdg-open", "#!/bin/sh\necho 'no method available' >&2\nexit 3\n");
    fs::permissions(failing_bin.path / "xdg-open", fs::perms::owner_all);
    auto failing = test_env(home);
    failing["PATH"] = failing_bin.path.string() + ":/usr/bin:/bin";
    Result failed = run({md.string()}, failing);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_NE(failed.err.find("render_md: xdg-open could not open"), std::string::npos)
        << failed.err;
}
