// Deep and huge JSON: bridge calls as the page sends them (JSON text through call_json), stored
// values the page asks to keep, and settings and session files on disk. Each is refused with a
// clear message, and the files on disk stay byte for byte as they were.
#include "host_test_support.h"
#include "md_desktop/json_limits.h"
#include "md_desktop/store.h"

namespace lumarel::test {
namespace {

class LimitsTest : public HostTest {};

std::string nested(std::size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string rejection(Api& a, const std::string& method, const std::string& args) {
    try {
        a.call_json(method, args);
    } catch (const BridgeRejection& e) {
        return e.what();
    }
    return "<answered>";
}

TEST_F(LimitsTest, TextScanCountsOnlyStructureOutsideStrings) {
    const JsonLimits small{100, 3, 5};
    struct Case {
        std::string text;
        std::string over;
    };
    for (const Case& c : std::vector<Case>{
             {"[[[1]]]", ""},
             {"[[[[1]]]]", "nests deeper than 3 levels"},
             {R"({"a":{"b":[1]}})", ""},
             {R"({"a":{"b":[{}]}})", "nests deeper than 3 levels"},
             {R"(["[[[[[[", "\"[[[[", "\\"])", ""},  // brackets and escapes inside strings
             {"[1,2,3,4]", ""},
             {"[1,2,3,4,5,6]", "holds more than 5 values"},
             {std::string(101, ' '), "is larger than 100 bytes"},
             {"]]]]][[[1]]]", ""},  // unbalanced: the parser's to refuse, not a depth
         })
        EXPECT_EQ(json_text_over(c.text, small), c.over) << c.text;
    EXPECT_EQ(json_value_over(json::parse("[[[1]]]"), small), "");
    EXPECT_EQ(json_value_over(json::parse("[[[[1]]]]"), small), "nests deeper than 3 levels");
    EXPECT_EQ(json_value_over(json::parse("[1,2,3,4,5,6]"), small), "holds more than 5 values");
    EXPECT_EQ(size_words(4u << 20), "4 MB");
}

// A hundred thousand nested arrays crashed the host; twenty thousand levels in set_session
// wrote an 800 MB session file.
TEST_F(LimitsTest, DeepBridgeArgumentsAreRefusedBeforeParsing) {
    Api& a = api();
    a.record_root();
    const std::string before = slurp(state() / "session.json");
    for (std::size_t depth : {65u, 20'000u, 100'000u}) {
        std::string args = "[{\"tabs\":" + nested(depth - 2) + "}]";
        EXPECT_EQ(rejection(a, "set_session", args),
                  "set_session: the argument list nests deeper than 64 levels")
            << depth;
        EXPECT_EQ(rejection(a, "read_many", "[" + nested(depth - 1) + "]"),
                  "read_many: the argument list nests deeper than 64 levels");
    }
    EXPECT_TRUE(slurp(state() / "session.json") == before);
    EXPECT_EQ(a.session()["tabs"], json::array());
    // The same value built in C++ is refused too, without recursion.
    json args = json::array({json::object()});
    json* at = &args[0]["tabs"];
    for (int i = 0; i < 100'000; ++i) at = &(*at = json::array({nullptr}))[0];
    EXPECT_THROW(a.call("set_session", args), BridgeRejection);
    // Up to the limit a call is answered.
    std::string ok = "[{\"tabs\":" + nested(62) + "}]";
    EXPECT_EQ(json::parse(a.call_json("set_session", ok))["ok"], true);
}

TEST_F(LimitsTest, BridgeArgumentsWithTooManyValuesAreRefused) {
    std::string many = "[[";
    for (int i = 0; i < 1'000'000; ++i) many += "0,";
    many += "0]]";
    EXPECT_EQ(rejection(api(), "read_many", many),
              "read_many: the argument list holds more than 1000000 values");
    // A whole document as one text is one value, however long.
    fs::path doc = dir / "big.md";
    spit(doc, "old");
    std::string text(8u << 20, 'x');
    EXPECT_EQ(json::parse(api().call_json("save", json::array({doc.string(), text}).dump()))["ok"],
              true);
    EXPECT_EQ(slurp(doc).size(), text.size());
}

// A patch that would make the session too big to write (or to read at the next start) is
// refused whole: the record in memory and the file stay as they were.
TEST_F(LimitsTest, OversizedSessionPatchLeavesTheSession) {
    Api& a = api();
    ASSERT_EQ(a.call("set_session", json::array({{{"mode", "edit"}}}))["ok"], true);
    const std::string before = slurp(state() / "session.json");
    const json session = a.session();
    json huge = {{"mode", "read"}, {"tabs", json::array({std::string(5u << 20, 'a')})}};
    EXPECT_EQ(a.call_json("set_session", json::array({huge}).dump()),
              R"({"ok":false,"error":"Session not changed: it is larger than 4 MB."})");
    // Within the bridge's limits but not the file's: 100,000 values fit no session.
    json many = json::array();
    for (int i = 0; i < 100'001; ++i) many.push_back(i);
    EXPECT_EQ(a.call("set_session", json::array({{{"tabs", many}}}))["error"],
              "Session not changed: it holds more than 100000 values.");
    EXPECT_EQ(a.session(), session);
    EXPECT_TRUE(slurp(state() / "session.json") == before);
    a.write_session();  // a later write still holds the old record
    EXPECT_TRUE(slurp(state() / "session.json") == before);
}

TEST_F(LimitsTest, OversizedSettingsAreNotSaved) {
    Api& a = api();
    ASSERT_EQ(a.call("save_settings", json::array({{{"theme", "dark"}}}))["ok"], true);
    const std::string before = slurp(state() / "settings.json");
    json r = a.call("save_settings", json::array({{{"aiSystem", std::string(5u << 20, 's')}}}));
    EXPECT_EQ(r, (json{{"ok", false}, {"error", "the settings are larger than 4 MB"}}));
    std::string deep = "[{\"x\":" + nested(70) + "}]";
    EXPECT_EQ(rejection(a, "save_settings", deep),
              "save_settings: the argument list nests deeper than 64 levels");
    EXPECT_TRUE(slurp(state() / "settings.json") == before);
}

// Fifty megabytes of '[' took gigabytes and seconds at start-up. A file beyond the limits is
// damaged: the defaults apply, and the settings file is kept aside unchanged.
TEST_F(LimitsTest, DeepOrHugeFilesOnDiskReadAsDamaged) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* why;
    };
    const std::string padded =
        "{\"theme\": \"dark\", \"pad\": \"" + std::string(5u << 20, ' ') + "\"}";
    for (const Case& c : std::vector<Case>{
             {"fifty megabytes of [", std::string(50u << 20, '['), "is larger than 4 MB"},
             {"deep but small", "{\"a\":" + nested(100, "1") + "}", "nests deeper than 64 levels"},
             {"valid but large", padded, "is larger than 4 MB"},
         }) {
        spit(state() / "session.json", c.bytes);
        EXPECT_EQ(load_session(), DEFAULT_SESSION()) << c.name;

        spit(state() / "settings.json", c.bytes);
        std::string notice;
        EXPECT_EQ(load_settings({}, &notice), DEFAULT_SETTINGS()) << c.name;
        EXPECT_EQ(notice, "Your settings could not be read (settings.json " + std::string(c.why) +
                              "); the defaults are in use. The damaged file is kept as " +
                              (state() / "settings.json.damaged").string() + ".")
            << c.name;
        EXPECT_FALSE(fs::exists(state() / "settings.json"));
        EXPECT_TRUE(slurp(state() / "settings.json.damaged") == c.bytes) << c.name;
    }
    // Nesting up to the limit is a good file.
    spit(state() / "settings.json", "{\"theme\": \"dark\", \"deep\": " + nested(63) + "}");
    std::string notice;
    EXPECT_EQ(load_settings({}, &notice)["theme"], "dark");
    EXPECT_EQ(notice, "");
}

// One bad byte used to cost every setting without a word.
TEST_F(LimitsTest, DamagedSettingsAreKeptAsideAndReportedOnce) {
    const std::string good = "{\n  \"theme\": \"dark\",\n  \"bodySize\": 22\n}";
    struct Case {
        std::string bytes;
        const char* why;
    };
    for (const Case& c : std::vector<Case>{
             {good.substr(0, good.size() - 1), "is not valid JSON"},  // cut short
             {"{\n  \"theme\": \"d\xff\"\n}", "is not valid JSON"},   // not UTF-8
             {"[\"theme\", \"dark\"]", "holds no JSON object"},
             {"", "is not valid JSON"},
         }) {
        spit(state() / "settings.json.damaged", "an older damaged copy");
        spit(state() / "settings.json", c.bytes);
        std::string notice;
        EXPECT_EQ(load_settings({}, &notice), DEFAULT_SETTINGS());
        EXPECT_EQ(notice, "Your settings could not be read (settings.json " + std::string(c.why) +
                              "); the defaults are in use. The damaged file is kept as " +
                              (state() / "settings.json.damaged").string() + ".");
        EXPECT_TRUE(slurp(state() / "settings.json.damaged") == c.bytes);
        // Said once: the next start finds no file and says nothing.
        notice.clear();
        EXPECT_EQ(load_settings({}, &notice), DEFAULT_SETTINGS());
        EXPECT_EQ(notice, "");
        EXPECT_EQ(names(state()), (std::vector<std::string>{"settings.json.damaged"}));
    }
    // A good file is left where it is and says nothing.
    spit(state() / "settings.json", good);
    std::string notice;
    EXPECT_EQ(load_settings({}, &notice)["bodySize"], 22);
    EXPECT_EQ(notice, "");
    EXPECT_TRUE(slurp(state() / "settings.json") == good);
}

}  // namespace
}  // namespace lumarel::test
