// The page of the command-line renderer: text decoding, the page's lines, names and mtime text.
#include "render_md/cli/page.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "render_md/common/common.h"
#include "render_md/render.h"
#include "render_md/theme/theme.h"
#include "run.h"

namespace fs = std::filesystem;
using namespace lumarel;
using cli_test::TempDir;

// Compares the whole page by cutting it at the style element: what comes before and after must
// match exactly, and the style itself must equal CSS(). The file name carries characters that need
// escaping in the title and the path line.
TEST(RenderMdPage, PageLinesInOrder) {
    TempDir dir;
    fs::path md = dir.write("Tom & Jerry's <notes>.md", "Hello\r\nworld \xFF\n");
    std::string path = md.string();
    for (bool live : {false, true}) {
        std::string page = cli::build_html(path, live);
        std::vector<std::string> lines;
        std::istringstream in(page);
        for (std::string l; std::getline(in, l, '\n');) lines.push_back(l);
        EXPECT_NE(page.back(), '\n');
        // CSS spans several lines; compare the page around it.
        std::string style = "<style>" + CSS() + "</style>";
        std::size_t style_at = page.find(style);
        // Stops here when the style is absent, since the offsets below would wrap around from npos
        // and cut the page at a meaningless place.
        ASSERT_NE(style_at, std::string::npos);
        std::string head = page.substr(0, style_at), tail = page.substr(style_at + style.size());
        EXPECT_EQ(head,
                  "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                  "<title>Tom &amp; Jerry&#x27;s &lt;notes&gt;</title>\n");
        // The source "Hello\r\nworld \xFF\n" must reach render_body with \n line ends and U+FFFD
        // for the bad byte. Without live, the reload script's line stays but is empty.
        std::string expected_tail =
            "\n</head>\n<body>\n<main class=\"wrap\">\n<div class=\"doc-meta\">" +
            html_escape(path) + "</div>\n" + render_body("Hello\nworld \xEF\xBF\xBD\n") +
            "\n</main>\n<script>" + cli::POST_JS + "</script>\n" +
            (live ? "<script>" + std::string(cli::RELOAD_JS) + "</script>" : "") +
            "\n</body>\n</html>";
        EXPECT_EQ(tail, expected_tail) << "live=" << live;
        EXPECT_EQ(tail.find("dropcap"), std::string::npos);
    }
    EXPECT_THROW(cli::build_html((dir.path / "missing.md").string()), std::system_error);
}

TEST(RenderMdPage, PageFileNames) {
    TempDir home, a, b;
    // cache_path runs inside this process, so the variable is set here rather than in a child's
    // environment.
    setenv("LOCALAPPDATA", home.path.c_str(), 1);
    fs::path one = a.write("notes.md", "x"), two = b.write("notes.md", "y");
    fs::create_symlink(one, a.path / "link.md");
    fs::path state = home.path / "tarnvale";
    fs::path p1 = cli::cache_path(one.string());
    EXPECT_EQ(p1, state / ("notes." + sha1_hex(fs::canonical(one).string(), 12) + ".html"));
    EXPECT_EQ(cli::cache_path(one.string()), p1);  // stable
    EXPECT_NE(cli::cache_path(two.string()), p1);  // same name, other folder
    // A relative path and a path through a link name the same file's page (links resolved; the
    // name still comes from the path as given).
    fs::path cwd = fs::current_path();
    // The working folder belongs to the whole process and this one is deleted with its TempDir, so
    // the old one is put back right after the check.
    fs::current_path(a.path);
    EXPECT_EQ(cli::cache_path("notes.md"), p1);
    fs::current_path(cwd);
    EXPECT_EQ(cli::cache_path((a.path / "link.md").string()).filename().string(),
              "link." + sha1_hex(fs::canonical(one).string(), 12) + ".html");
}

// A double near 1700000000 has steps of 2^-22 s, about 0.24 microseconds. So 123456789 ns needs
// just seven decimals to name its nearest value, 1 ns rounds away to ".0", and 250000000 ns is
// exact as ".25".
TEST(RenderMdPage, MtimeIsShortestDecimalWithFraction) {
    TempDir dir;
    fs::path f = dir.write("m.md", "x");
    // Expected texts as a float's shortest round-trip repr gives them.
    const std::vector<std::pair<long, std::string>> cases = {{0, "1700000000.0"},
                                                             {250000000, "1700000000.25"},
                                                             {123456789, "1700000000.1234567"},
                                                             {1, "1700000000.0"}};
    for (const auto& [nsec, want] : cases) {
        // utimensat takes the access time first and the modification time second; the second is
        // the one under test.
        timespec times[2] = {{1700000000, nsec}, {1700000000, nsec}};
        ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
        EXPECT_EQ(cli::mtime_text(f.string()), want);
    }
    EXPECT_THROW(cli::mtime_text((dir.path / "gone.md").string()), std::system_error);
}
