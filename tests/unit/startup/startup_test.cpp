// Start-up decisions before the window: root folder and first document, junk roots, the
// welcome rule, window geometry, page files. HOME and LOCALAPPDATA point at temporary folders.
#include "md_desktop/startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "md_desktop/store.h"
#include "platform/paths.h"
#include "platform/test_platform.h"
#include "render_md/common/common.h"

namespace fs = std::filesystem;
using lumarel::json;

namespace {

// Creates the parent folders first, so tests can name deep paths directly. The temporary stream is
// closed at the end of its statement, and the next line of a test can already read the file.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string slurp(const fs::path& p) {
    return lumarel::read_file_bytes(p);
}

// Each test gets a fresh folder with home, local and res below it. The local folder is not created
// here: saving or starting has to do that. HOME and LOCALAPPDATA must be set before a call into
// the code under test, because they decide where it looks for documents and keeps its state.
class Startup : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lumarel-startup-XXXXXX";
        base = mkdtemp(tmpl);
        home = base / "home";
        state = base / "local";
        res = base / "res";
        fs::create_directories(home);
        fs::create_directories(res);
        write(res / "WELCOME.md", "# Welcome\n");
        setenv("HOME", home.c_str(), 1);
        setenv("LOCALAPPDATA", state.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(base); }

    // Lays the patch over the default session, so a test names just the keys it cares about and
    // the rest keep their defaults.
    void save_session(const json& patch) {
        json s = lumarel::overlay(lumarel::DEFAULT_SESSION(), patch);
        lumarel::save_session(s);
    }
    // Runs the whole preparation, including the writing of the session and the page file. Without
    // arguments it depends on what earlier calls in the same test have saved.
    lumarel::Startup start(std::vector<std::string> args = {}) {
        return lumarel::prepare(args, platform, res);
    }
    // Reads the file from disk, so a test sees what was really written and not a value held in
    // memory.
    json stored_session() {
        return json::parse(slurp(lumarel::platform::state_dir() / "session.json"));
    }

    fs::path base, home, state, res;
    lumarel::platform::TestPlatform platform;
};

TEST_F(Startup, CommandLineChoosesRootAndFirstDocument) {
    write(home / "notes" / "notes.MD", "x");
    write(home / "notes" / "report.pdf", "x");
    // The folder has to exist so that "sub/../notes.MD" below is a path the system can resolve.
    fs::create_directories(home / "notes" / "sub");
    fs::create_directories(home / "real");
    write(home / "real" / "linked.md", "x");
    // The link sits in notes but its target in real. The expected root is the target's folder, so
    // the link is resolved before the root is taken from it.
    fs::create_symlink(home / "real" / "linked.md", home / "notes" / "link.md");
    const std::string notes = (home / "notes").string();
    struct Case {
        std::vector<std::string> args;
        std::string root;  // "" = nothing chosen on the command line
        std::string init;  // "" = no first document
    } cases[] = {
        {{notes + "/notes.MD"}, notes, notes + "/notes.MD"},  // suffix in any case
        {{notes + "/report.pdf"}, "", ""},                    // not a document: as if absent
        {{notes + "/sub/../notes.MD", "/etc"}, notes, notes + "/notes.MD"},  // second ignored
        {{notes}, notes, ""},
        {{notes + "/"}, notes, ""},
        {{"~/notes"}, notes, ""},
        {{"~"}, home.string(), ""},
        {{notes + "/link.md"}, (home / "real").string(), (home / "real" / "linked.md").string()},
        {{notes + "/missing.md"}, "", ""},
        {{""}, "", ""},
        {{}, "", ""},
    };
    // A chosen document gives both its folder as root and an init object with path and name. A
    // chosen folder gives a root and a null init. An unusable argument gives neither, which leaves
    // the choice to the saved session.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        lumarel::Choice got = lumarel::_choose_from_args(c.args);
        EXPECT_EQ(got.root, c.root);
        if (c.init.empty()) {
            EXPECT_TRUE(got.init.is_null());
        } else {
            EXPECT_EQ(got.init["path"], c.init);
            EXPECT_EQ(got.init["name"], fs::path(c.init).filename().string());
        }
    }
}

// An empty result means there is nothing to explain. That holds for a document and a folder, but
// also for an empty argument and for none at all, which count as no choice. A missing path and a
// file with another suffix get different messages.
TEST_F(Startup, AnUnusableArgumentIsExplained) {
    write(home / "notes" / "report.pdf", "x");
    write(home / "notes" / "a.md", "x");
    const std::string notes = (home / "notes").string();
    EXPECT_EQ(lumarel::_arg_problem({notes + "/missing.md"}),
              notes + "/missing.md: no such file or folder");
    EXPECT_EQ(lumarel::_arg_problem({notes + "/report.pdf"}),
              notes + "/report.pdf: not a document (.md, .mkd, .txt, .mdown, .markdown)");
    for (const std::vector<std::string>& fine :
         {std::vector<std::string>{notes + "/a.md"}, {notes}, {""}, {}})
        EXPECT_EQ(lumarel::_arg_problem(fine), "");
}

TEST(CommandLine, HelpVersionAndPaths) {
    // Puts the program name in front, since real arguments start at index 1. parse({}) is thus a
    // call with argc 1.
    auto parse = [](std::vector<const char*> args) {
        args.insert(args.begin(), "lumarel");
        return lumarel::parse_command_line(static_cast<int>(args.size()), args.data());
    };
    // For help and version the parser prints nothing itself: it returns the text and the status
    // and asks the caller to exit.
    lumarel::CommandLine help = parse({"--help"});
    EXPECT_TRUE(help.exit);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: lumarel"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;

    lumarel::CommandLine version = parse({"--version"});
    EXPECT_TRUE(version.exit);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("lumarel ") + LUMAREL_VERSION + "\n");

    // A launcher's own options are left alone; the paths are kept in order.
    lumarel::CommandLine paths = parse({"notes.md", "--some-launcher-flag", "second"});
    EXPECT_FALSE(paths.exit);
    EXPECT_EQ(paths.args, (std::vector<std::string>{"notes.md", "second"}));
    EXPECT_TRUE(parse({}).args.empty());
}

// The decision is made on the text of the path, as nothing here creates these folders. Both kinds
// of slash count as separators and the case of letters does not matter. A folder name need only
// begin with a listed word: "windows-notes" is junk, while "contemporary" has its "temp" in the
// middle.
TEST_F(Startup, JunkRoots) {
    struct Case {
        const char* path;
        bool junk;
    } cases[] = {
        {"C:\\Users\\user\\Templates", true},
        {"C:\\Users\\user\\AppData\\Local\\Temp\\x", true},
        {"C:/Users/user/AppData/Local/Temp/x", true},
        {"D:\\windows-notes", true},
        {"/data/windows-notes", true},
        {"/home/user/Templates", true},
        {"/srv/SYSTEM32/x", true},
        {"/home/user/notes", false},
        {"/home/user/contemporary", false},  // "temp" not after a separator
        {"/tmp/notes", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(lumarel::_is_junk_root(c.path), c.junk) << c.path;
}

TEST_F(Startup, SavedRootOrDocumentsOrHome) {
    fs::create_directories(home / "Projects");
    fs::create_directories(home / "Templates");
    write(home / "file.md", "x");
    const std::string docs = (home / "Documents").string();
    // Without a Documents folder the home folder is the fall-back.
    EXPECT_EQ(lumarel::_restored_root(json{{"root", ""}}), home.string());
    fs::create_directories(docs);
    // A saved root is used when it is a text naming an existing folder that is not junk. Anything
    // else, including a number, a missing key or a null session, falls back to Documents without
    // an error.
    struct Case {
        json session;
        std::string root;
    } cases[] = {
        {json{{"root", (home / "Projects").string()}}, (home / "Projects").string()},
        {json{{"root", (home / "Templates").string()}}, docs},  // junk
        {json{{"root", (home / "gone").string()}}, docs},
        {json{{"root", (home / "file.md").string()}}, docs},  // not a folder
        {json{{"root", ""}}, docs},
        {json{{"root", 7}}, docs},
        {json::object(), docs},
        {json(), docs},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lumarel::_restored_root(c.session), c.root) << c.session.dump();
}

// Width and height are judged one by one: a value that is missing, not a number or not positive
// gives the default, 1240 or 1180. A position needs both numbers, so x alone is dropped while the
// size beside it is kept. Zero is a valid coordinate but not a valid size.
TEST_F(Startup, WindowGeometryFromSession) {
    struct Case {
        json window;
        int w, h;
        bool placed;
        int x, y;
    } cases[] = {
        {json(), 1240, 1180, false, 0, 0},
        {json::object(), 1240, 1180, false, 0, 0},
        {json{{"width", 900}, {"height", 700}, {"x", 10}}, 900, 700, false, 0, 0},  // x without y
        {json{{"x", 10}, {"y", 20}}, 1240, 1180, true, 10, 20},
        {json{{"x", -30.7}, {"y", 0}}, 1240, 1180, true, -30, 0},
        {json{{"width", 0}, {"height", 0}}, 1240, 1180, false, 0, 0},
        {json{{"width", 1000.9}, {"height", 800.2}}, 1000, 800, false, 0, 0},
        {json{{"width", nullptr}, {"height", "800"}}, 1240, 1180, false, 0, 0},
        {json{{"width", -5}, {"x", nullptr}, {"y", 3}}, 1240, 1180, false, 0, 0},
        {json{{"width", 1e12}, {"height", 5e9}, {"x", -1e12}, {"y", 1e12}}, 32767, 32767, true,
         -32767, 32767},
        {json::array({1, 2}), 1240, 1180, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window.dump());
        lumarel::WindowParams p = lumarel::_window_params(c.window);
        EXPECT_EQ(p.width, c.w);
        EXPECT_EQ(p.height, c.h);
        // These are assertions because reading an empty optional below would be undefined
        // behaviour.
        ASSERT_EQ(p.x.has_value(), c.placed);
        ASSERT_EQ(p.y.has_value(), c.placed);
        if (c.placed) {
            EXPECT_EQ(*p.x, c.x);
            EXPECT_EQ(*p.y, c.y);
        }
    }
}

TEST_F(Startup, WelcomeDocumentOnlyWhenNothingElseToShow) {
    // The document lies in the folder that becomes the root, yet the welcome is still expected: a
    // file in the tree does not count as something to show.
    write(home / "Documents" / "a.md", "# A\n");
    const std::string a = (home / "Documents" / "a.md").string();
    const std::string welcome = (res / "WELCOME.md").string();
    struct Case {
        const char* label;
        json tabs;  // the session's tabs; a discarded value means: no key at all
        std::vector<std::string> args;
        std::string init;  // expected first document path, "" = none
    } cases[] = {
        {"no session", json(json::value_t::discarded), {}, welcome},
        {"empty tabs", json::array(), {}, welcome},
        {"null tabs", nullptr, {}, welcome},
        {"tabs that no longer open", json::array({(home / "gone.md").string()}), {}, ""},
        {"a document on the command line", json::array(), {a}, a},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each start writes a session, which the next case would otherwise find.
        fs::remove_all(state);
        // For the discarded value no session file is written at all, which makes this case a first
        // start.
        if (!c.tabs.is_discarded()) save_session(json{{"tabs", c.tabs}});
        lumarel::Startup s = start(c.args);
        if (c.init.empty())
            EXPECT_TRUE(s.init.is_null()) << s.init.dump();
        else
            EXPECT_EQ(s.init.value("path", ""), c.init);
    }
}

// The document rendered ahead is the one the page shows first: its choice, as the page makes it.
TEST_F(Startup, FirstDocumentAsThePageChoosesIt) {
    const json init = {{"path", "/i.md"}, {"name", "i.md"}};
    struct Case {
        const char* label;
        json session;
        json init;
        std::string first;
    } cases[] = {
        {"the document the host opens", json{{"tabs", {"/a.md"}}, {"active", 0}}, init, "/i.md"},
        {"the active tab", json{{"tabs", {"/a.md", "/b.md"}}, {"active", 1}}, nullptr, "/b.md"},
        {"no saved index", json{{"tabs", {"/a.md", "/b.md"}}}, nullptr, "/a.md"},
        {"an index as text", json{{"tabs", {"/a.md", "/b.md"}}, {"active", "1"}}, nullptr, "/b.md"},
        {"an index beyond the tabs", json{{"tabs", {"/a.md", "/b.md"}}, {"active", 7}}, nullptr,
         "/b.md"},
        {"a negative index", json{{"tabs", {"/a.md", "/b.md"}}, {"active", -1}}, nullptr, "/b.md"},
        {"tabs that are not paths", json{{"tabs", {3, "/b.md"}}, {"active", 0}}, nullptr, "/b.md"},
        {"no tabs", json{{"tabs", nullptr}}, nullptr, ""},
        {"no session", json::object(), nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(lumarel::_first_document(c.session, c.init), c.first);
    }
}

TEST_F(Startup, WelcomeDocumentMissingOrNotUtf8) {
    EXPECT_EQ(lumarel::_welcome_doc(res),
              (json{{"path", (res / "WELCOME.md").string()}, {"name", "WELCOME.md"}}));
    // The byte E9 opens a sequence of three bytes in UTF-8, but a line feed follows, so the text
    // is not well-formed and the document is not offered.
    write(res / "WELCOME.md", "caf\xe9\n");
    EXPECT_TRUE(lumarel::_welcome_doc(res).is_null());
    fs::remove(res / "WELCOME.md");
    EXPECT_TRUE(lumarel::_welcome_doc(res).is_null());
    // With no tabs and no argument the welcome would be due. Its absence must leave init null and
    // not stop the start.
    EXPECT_TRUE(start().init.is_null());
}

TEST_F(Startup, SessionWrittenWithRootAndPageFileNamedByRoot) {
    fs::create_directories(home / "one");
    fs::create_directories(home / "two");
    const std::string one = (home / "one").string(), two = (home / "two").string();
    // The saved root differs from the one given below, so the test can tell that the argument
    // replaces it while the other keys survive.
    save_session(
        json{{"root", "/somewhere/else"}, {"tabs", json::array({"/x.md"})}, {"split", 30}});

    lumarel::Startup s1 = start({one});
    EXPECT_EQ(s1.root, one);
    EXPECT_EQ(s1.page_file,
              lumarel::platform::state_dir() / ("studio." + lumarel::sha1_hex(one, 12) + ".html"));
    json stored = stored_session();
    EXPECT_EQ(stored["root"], one);
    EXPECT_EQ(stored["split"], 30);  // the rest of the session is kept
    EXPECT_EQ(stored["tabs"], json::array({"/x.md"}));

    start({one});  // the same root rewrites its page file
    start({two});
    int pages = 0;
    // session.json lies in the same folder, so just the names starting with "studio." are counted.
    // Three starts with two roots give two.
    for (const auto& e : fs::directory_iterator(lumarel::platform::state_dir()))
        pages += e.path().filename().string().rfind("studio.", 0) == 0;
    EXPECT_EQ(pages, 2);

    // The saved root is restored at the next start without an argument.
    EXPECT_EQ(start().root, two);
}

TEST_F(Startup, PageCarriesTheStartUpValues) {
    fs::create_directories(home / "Documents");
    // With no saved root the start falls back to Documents, so this name ends up in the tree of
    // the page. It brings markup in through a file name, as the persona does through the settings.
    write(home / "Documents" / "<b>bold.md", "x");
    const std::string persona = "</script><script>document.title='owned'</script>";
    json settings = lumarel::DEFAULT_SETTINGS();
    settings["aiPersona"] = persona;
    ASSERT_EQ(lumarel::save_settings(settings), "");

    lumarel::Startup s = start();
    std::string page = slurp(s.page_file);
    EXPECT_EQ(page.find("document.title='owned'</script>"), std::string::npos);
    EXPECT_NE(page.find("\\u003c/script>\\u003cscript>document.title='owned'\\u003c/script>"),
              std::string::npos);
    EXPECT_NE(page.find("\\u003cb>bold.md"), std::string::npos);  // a file name in the tree
    // Exactly the page's own script elements close: the values, the editor's library (as text)
    // and the page's script.
    std::size_t closes = 0;
    for (std::size_t at = page.find("</script>"); at != std::string::npos;
         at = page.find("</script>", at + 1))
        ++closes;
    EXPECT_EQ(closes, 3u);
}

TEST_F(Startup, DamagedSettingsAreKeptAsideAndNamedInThePage) {
    // The object is cut off before its closing brace, so it cannot be parsed, although the theme
    // in it looks usable. None of it is taken over: the page must hold the plain defaults.
    const std::string damaged = "{\"theme\": \"dark\", \"bodySize\": 2";
    write(state / "tarnvale" / "settings.json", damaged);
    std::string page = slurp(start().page_file);
    const std::string kept = (state / "tarnvale" / "settings.json.damaged").string();
    // The search runs from one variable name to the next, so the whole settings value is compared
    // and no extra key can slip in.
    EXPECT_NE(page.find("window.__SETTINGS__=" + lumarel::DEFAULT_SETTINGS().dump() +
                        ";window.__SESSION__="),
              std::string::npos);
    EXPECT_NE(page.find(";window.__NOTICES__=[\"Your settings could not be read (settings.json is "
                        "not valid JSON); the defaults are in use. The damaged file is kept as " +
                        kept + ".\"];"),
              std::string::npos);
    EXPECT_EQ(slurp(kept), damaged);
    // The damaged file has been moved, not copied. The next start therefore finds no settings
    // file, which is no error, and has nothing to report.
    EXPECT_FALSE(fs::exists(state / "tarnvale" / "settings.json"));
    // Said once: the next start has no notice.
    EXPECT_NE(slurp(start().page_file).find(";window.__NOTICES__=[];"), std::string::npos);
}

TEST_F(Startup, UnwritableStateFolderStopsStartUp) {
    write(base / "blocker", "a file where the state folder's parent should be");
    // A folder cannot be created below a regular file, so this fails for root as well, unlike a
    // test that takes permissions away.
    setenv("LOCALAPPDATA", (base / "blocker" / "local").c_str(), 1);
    EXPECT_THROW(start(), lumarel::StartupError);
}

}  // namespace
