// Settings and session files: defaults, damaged files, overlay rules, the exact file format.
#include "md_desktop/store.h"

#include "host_test_support.h"

namespace lumarel::test {
namespace {

// Checks how the settings and session files are read and written, both directly and through the
// Api calls. Loading lays the stored keys over the defaults, so a missing or damaged file yields
// the defaults alone. The two saves differ: save_settings starts again from the defaults, while
// set_session patches a record held in memory and writes that record out whole. Tests therefore
// put their files or the environment in place before they first ask for api().
class StoreTest : public HostTest {};

TEST_F(StoreTest, WithoutFilesTheDefaultsInOrder) {
    json s = load_settings();
    EXPECT_EQ(s, DEFAULT_SETTINGS());
    EXPECT_EQ(s["accent"], "");
    // Comparing the keys as a list fixes their order too, which the JSON type has to preserve
    // because the saved file follows it.
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"theme", "bodyFont", "bodySize", "lineHeight", "width",
                                        "justify", "dropcap", "accent", "editorSize", "aiModel",
                                        "aiPersona", "aiTone", "aiSystem", "spellcheck"}));
    EXPECT_EQ(load_session(), DEFAULT_SESSION());
}

TEST_F(StoreTest, DamagedFilesReadAsDefaults) {
    // Covers valid JSON that is not an object, cut-off and empty text, a byte that is not valid
    // UTF-8, and raw control bytes. None of these may raise an error or leave half of a record
    // behind.
    for (std::string bytes :
         std::vector<std::string>{"[1, 2]", "{\"theme\": ", "", "null", "\"dark\"",
                                  "{\"theme\": \"\xff\"}", std::string("\x00\x01", 2)}) {
        spit(state() / "settings.json", bytes);
        spit(state() / "session.json", bytes);
        EXPECT_EQ(load_settings(), DEFAULT_SETTINGS()) << bytes;
        EXPECT_EQ(load_session(), DEFAULT_SESSION()) << bytes;
    }
    // A folder where the file should be is damage too.
    fs::remove(state() / "settings.json");
    fs::create_directories(state() / "settings.json");
    EXPECT_EQ(load_settings(), DEFAULT_SETTINGS());
}

TEST_F(StoreTest, StoredKeysReplaceDefaultsWholeAndExtraKeysFollow) {
    // zeta stands before alpha, so a result sorted by key would fail the checks on the last two
    // entries.
    spit(state() / "settings.json", R"({"zeta": 1, "theme": "dark", "alpha": [1]})");
    json s = load_settings();
    EXPECT_EQ(s["theme"], "dark");
    auto last = std::prev(s.end(), 2);
    EXPECT_EQ(last.key(), "zeta");  // extra keys after the defaults, in arrival order
    EXPECT_EQ(std::prev(s.end()).key(), "alpha");

    spit(state() / "session.json", R"({"window": {"x": 5}, "tabs": ["/a.md"]})");
    json ses = load_session();
    EXPECT_EQ(ses["window"], (json{{"x", 5}}));  // shallow: no width/height filled in
    EXPECT_EQ(ses["tabs"], (json{"/a.md"}));
    EXPECT_EQ(ses["mode"], "read");
}

TEST_F(StoreTest, FileFormatIsIndentedAsciiWithoutFinalLineEnd) {
    save_session(overlay(DEFAULT_SESSION(), {{"root", "/home/J\u00fcrgen \U0001F600"}}));
    std::string text = slurp(state() / "session.json");
    EXPECT_EQ(text,
              "{\n"
              "  \"window\": {},\n"
              "  \"root\": \"/home/J\\u00fcrgen \\ud83d\\ude00\",\n"
              "  \"sidebar\": false,\n"
              "  \"outline\": false,\n"
              "  \"mode\": \"read\",\n"
              "  \"tabs\": [],\n"
              "  \"active\": -1,\n"
              "  \"split\": 50,\n"
              "  \"sidebarW\": 0\n"
              "}");
    EXPECT_EQ(load_session()["root"], "/home/J\u00fcrgen \U0001F600");
}

TEST_F(StoreTest, SaveSettingsMergesOverDefaultsNotOverTheFile) {
    // Neither key is part of the call below, so both must disappear: aiTone returns to its default
    // and extra is gone. A caller has to send every setting it wants to keep.
    spit(state() / "settings.json", R"({"aiTone": "dry", "extra": 1})");
    ASSERT_EQ(api().call("save_settings", json::array({{{"theme", "dark"}, {"mine", true}}})),
              (json{{"ok", true}}));
    json s = load_settings();
    EXPECT_EQ(s["aiTone"], "");  // left out: back to its default
    EXPECT_EQ(s["theme"], "dark");
    EXPECT_EQ(s["mine"], true);
    EXPECT_FALSE(s.contains("extra"));
    // A null argument counts as an empty set of settings, so it resets everything stored before.
    EXPECT_EQ(api().call("save_settings", json::array({nullptr})), (json{{"ok", true}}));
    EXPECT_EQ(load_settings(), DEFAULT_SETTINGS());
    // No temporary file stays behind.
    EXPECT_EQ(names(state()), (std::vector<std::string>{"settings.json"}));
}

TEST_F(StoreTest, SetSessionReplacesOnlyPatchedKeys) {
    Api& a = api();
    // Leaves x 10 and y 20 in the window record, so the check below can tell replacement from
    // merging: y must be gone afterwards.
    a.window_moved(10, 20);
    a.record_root();
    EXPECT_EQ(a.call("set_session", json::array({{{"mode", "edit"}, {"window", {{"x", 1}}}}})),
              (json{{"ok", true}}));
    json file = load_session();
    EXPECT_EQ(file["mode"], "edit");
    EXPECT_EQ(file["window"], (json{{"x", 1}}));  // a nested record replaces the stored one whole
    EXPECT_EQ(file["root"], dir.string());
    // A second patch with another key shows that patches add up and the earlier mode is not lost.
    EXPECT_EQ(a.call("set_session", json::array({{{"tabs", {"/x.md"}}}}))["ok"], true);
    EXPECT_EQ(load_session()["mode"], "edit");
}

TEST_F(StoreTest, SetSessionWithNullOrEmptyWritesUnchanged) {
    Api& a = api();
    a.window_resized(800, 600);
    for (json patch : {json(nullptr), json::object()}) {
        // Removing the file first proves that the call wrote it. The window size then can only
        // come from the record in memory.
        fs::remove(state() / "session.json");
        EXPECT_EQ(a.call("set_session", json::array({patch})), (json{{"ok", true}}));
        json file = load_session();
        EXPECT_EQ(file["window"], (json{{"width", 800}, {"height", 600}}));
        EXPECT_EQ(file, a.session());
    }
    // Leaving the argument out altogether is accepted like null.
    EXPECT_EQ(a.call("set_session", json::array()), (json{{"ok", true}}));
}

TEST_F(StoreTest, WindowNullInTheFileBecomesAnEmptyRecord) {
    // The stored null replaces the default empty record, so it must be turned back into an object
    // before a window position can be put into it.
    spit(state() / "session.json", R"({"window": null, "root": "/r"})");
    Api& a = api();
    EXPECT_EQ(a.session()["window"], json::object());
    a.window_moved(3, 4);
    a.write_session();
    EXPECT_EQ(load_session()["window"], (json{{"x", 3}, {"y", 4}}));
    EXPECT_EQ(load_session()["root"], "/r");  // the file's root until start-up records its own
}

TEST_F(StoreTest, StateFolderThatCannotBeCreated) {
    spit(dir / "blocker", "a file where a folder should be");
    // The path leads through a regular file, so creating the folder fails with "Not a directory".
    // set_session still reports success, whereas save_settings passes the error on.
    setenv("LOCALAPPDATA", (dir / "blocker" / "sub").c_str(), 1);
    Api& a = api();
    EXPECT_EQ(a.call("set_session", json::array({{{"mode", "edit"}}})), (json{{"ok", true}}));
    EXPECT_EQ(a.session()["mode"], "edit");  // the in-memory record changed all the same
    json r = a.call("save_settings", json::array({json::object()}));
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "Not a directory");
}

}  // namespace
}  // namespace lumarel::test
