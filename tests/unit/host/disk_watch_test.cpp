// Following the disk through the bridge object: real files, real GIO watches, the events the
// page would receive, and saves that never replace another program's version unasked. Every
// wait is for a condition; that something is NOT reported is checked after a later event on
// another file (events of one watch thread arrive in order of their settling).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "host_test_support.h"
#include "platform/linux/linux_platform.h"

namespace lumarel::test {
namespace {

class DiskWatchTest : public HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        root = dir / "docs";
        fs::create_directories(root);
        live = std::make_unique<Api>(root.string(), linux_platform);
        live->set_event_sink([this](const std::string& name, const std::string& data) {
            std::lock_guard lk(mu);
            events.push_back({{"name", name}, {"data", json::parse(data)}});
            cv.notify_all();
        });
    }
    void TearDown() override {
        live.reset();
        HostTest::TearDown();
    }

    // Opens the documents as the page does: read, then the tabs reported in the session.
    void open(const std::vector<fs::path>& files) {
        json paths = json::array();
        for (const auto& f : files) {
            ASSERT_EQ(live->call("read_file", json::array({f.string()}))["ok"], true);
            paths.push_back(f.string());
        }
        live->call("set_session", json::array({{{"tabs", paths}}}));
    }

    // Waits for an event about `path` (with `name`, when given) and answers it.
    json wait_for(const fs::path& path, const std::string& name = "") {
        std::unique_lock lk(mu);
        json found;
        bool ok = cv.wait_for(lk, std::chrono::seconds(20), [&] {
            for (std::size_t i = seen; i < events.size(); ++i) {
                if (events[i]["data"]["path"] != path.string()) continue;
                if (!name.empty() && events[i]["name"] != name) continue;
                found = events[i];
                seen = i + 1;
                return true;
            }
            return false;
        });
        EXPECT_TRUE(ok) << "no " << name << " event for " << path << "; got " << json(events);
        return found;
    }

    // Every event about `path` so far.
    json events_of(const fs::path& path) {
        std::lock_guard lk(mu);
        json out = json::array();
        for (const auto& e : events)
            if (e["data"]["path"] == path.string()) out.push_back(e);
        return out;
    }

    fs::path root;
    platform::LinuxPlatform linux_platform;
    std::unique_ptr<Api> live;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<json> events;
    std::size_t seen = 0;
};

// What other programs do to an open document, and what the page hears of it.
TEST_F(DiskWatchTest, ExternalChangesOfOpenDocuments) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& doc)> act;
        const char* event;
        json data;  // expected fields besides path
    };
    const std::vector<Case> cases = {
        {"append",
         [](const fs::path& d) { std::ofstream(d, std::ios::app) << "more\n"; },
         "file_changed",
         {{"same", false}}},
        {"rewrite",
         [](const fs::path& d) { spit(d, "# Other\n"); },
         "file_changed",
         {{"same", false}}},
        {"new file renamed over it",
         [](const fs::path& d) {
             spit(d.parent_path() / ".tmp-save", "# Theirs\n");
             fs::rename(d.parent_path() / ".tmp-save", d);
         },
         "file_changed",
         {{"same", false}}},
        {"backup rename, then a new file",
         [](const fs::path& d) {
             fs::rename(d, fs::path(d) += "~");
             spit(d, "# Rewritten\n");
         },
         "file_changed",
         {{"same", false}}},
        {"deleted", [](const fs::path& d) { fs::remove(d); }, "file_gone", {{"to", nullptr}}},
        {"renamed",
         [](const fs::path& d) { fs::rename(d, d.parent_path() / "moved.md"); },
         "file_gone",
         {{"to", (fs::path("docs") / "moved.md").string()}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path doc = root / ("d" + std::to_string(++n) + ".md");
        spit(doc, "# Mine\n");
        open({doc});
        c.act(doc);
        json e = wait_for(doc, c.event);
        for (auto& [k, v] : c.data.items()) {
            if (k == "to" && v.is_string())
                EXPECT_EQ(e["data"][k], (dir / v.get<std::string>()).string());
            else
                EXPECT_EQ(e["data"][k], v);
        }
    }
}

// The host's own saves are not changes; a changed file is reported once per version, and a
// file that returns to the page's version is reported as the same again.
TEST_F(DiskWatchTest, OwnSavesAreNotReported) {
    fs::path a = root / "a.md", marker = root / "marker.md";
    spit(a, "one\n");
    spit(marker, "m\n");
    open({a, marker});
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(live->call("save", json::array({a.string(), "saved " + std::to_string(i)}))["ok"],
                  true);
    spit(marker, "m2\n");
    wait_for(marker, "file_changed");
    EXPECT_EQ(events_of(a), json::array());
    EXPECT_EQ(slurp(a), "saved 2");

    spit(a, "theirs\n");
    wait_for(a, "file_changed");
    spit(a, "saved 2");  // back to what the page holds
    json e = wait_for(a, "file_changed");
    EXPECT_EQ(e["data"]["same"], true);
}

// A save never replaces another program's version or recreates a removed file unasked; with
// `force` (the user chose so) it does.
TEST_F(DiskWatchTest, SaveAsksBeforeOverwritingOrRecreating) {
    fs::path a = root / "a.md";
    spit(a, "base\n");
    open({a});
    spit(a, "theirs\n");
    json r = live->call("save", json::array({a.string(), "mine\n"}));
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["code"], "changed");
    EXPECT_EQ(slurp(a), "theirs\n");
    EXPECT_EQ(live->call("save", json::array({a.string(), "mine\n", true}))["ok"], true);
    EXPECT_EQ(slurp(a), "mine\n");
    // The written version is the page's now: the next save goes through.
    EXPECT_EQ(live->call("save", json::array({a.string(), "mine again\n"}))["ok"], true);

    fs::remove(a);
    r = live->call("save", json::array({a.string(), "mine\n"}));
    EXPECT_EQ(r["code"], "gone");
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(live->call("save", json::array({a.string(), "back\n", true}))["ok"], true);
    EXPECT_EQ(slurp(a), "back\n");

    // Taking their version is reading it again: then a save goes through.
    spit(a, "theirs 2\n");
    live->call("read_file", json::array({a.string()}));
    EXPECT_EQ(live->call("save", json::array({a.string(), "edited\n"}))["ok"], true);
}

// Folders the tree listed report entries added, removed and renamed; hidden names do not count.
TEST_F(DiskWatchTest, ListedFoldersFollowTheDisk) {
    fs::create_directories(root / "sub");
    live->call("list_dir", json::array({(root / "sub").string()}));
    spit(root / "sub" / "new.md", "x");
    wait_for(root / "sub", "folder_changed");
    spit(root / "added.md", "x");
    wait_for(root, "folder_changed");  // the root is followed from the start
    fs::rename(root / "added.md", root / "renamed.md");
    wait_for(root, "folder_changed");
    fs::remove(root / "sub" / "new.md");
    wait_for(root / "sub", "folder_changed");
    // A hidden file and a content change are no change of the listing.
    std::size_t before = events_of(root).size();
    spit(root / ".hidden.md", "x");
    std::ofstream(root / "renamed.md", std::ios::app) << "more";
    fs::create_directories(root / "sub" / "deeper");
    wait_for(root / "sub", "folder_changed");
    EXPECT_EQ(events_of(root).size(), before);
}

// Journaled edits: kept while dirty, gone when saved or discarded, offered back afterwards
// with whether the file changed meanwhile; edits the file already holds are not offered.
TEST_F(DiskWatchTest, JournalKeepsUnsavedEdits) {
    fs::path a = root / "a.md", b = root / "b.md", c = root / "c.md";
    spit(a, "a\n");
    spit(b, "b\n");
    spit(c, "c\n");
    open({a, b, c});
    const std::string big(5 * 1024 * 1024, 'x');
    EXPECT_EQ(live->call("journal", json::array({a.string(), "a edited\r\n"}))["ok"], true);
    EXPECT_EQ(live->call("journal", json::array({b.string(), big}))["ok"], true);
    EXPECT_EQ(live->call("journal", json::array({c.string(), "c edited"}))["ok"], true);
    ASSERT_EQ(live->call("save", json::array({c.string(), "c edited"}))["ok"], true);
    spit(b, "b changed by another program\n");

    // The next start.
    live.reset();
    Api next(root.string(), linux_platform);
    json list = next.call("journals", json::array());
    ASSERT_EQ(list.size(), 2u) << list.dump().substr(0, 400);
    std::map<std::string, json> by;
    for (const auto& j : list) by[j["path"]] = j;
    EXPECT_EQ(by[a.string()]["raw"], "a edited\r\n");
    EXPECT_EQ(by[a.string()]["changed"], false);
    EXPECT_EQ(by[b.string()]["raw"], big);
    EXPECT_EQ(by[b.string()]["changed"], true);

    // Restored edits on a changed file: the save asks.
    next.call("journals", json::array({true}));
    EXPECT_EQ(next.call("save", json::array({b.string(), big}))["code"], "changed");
    EXPECT_EQ(next.call("save", json::array({a.string(), "a edited\r\n"}))["ok"], true);
    EXPECT_EQ(slurp(a), "a edited\r\n");
    next.call("journal", json::array({b.string(), nullptr}));
    EXPECT_EQ(next.call("journals", json::array()), json::array());

    // A damaged journal is not offered and does not stop the others.
    next.call("journal", json::array({a.string(), "again"}));
    spit(state() / "journal" / "0000000000000000.journal", "no header");
    spit(state() / "journal" / "1111111111111111.journal", "{\"path\": 5}\nx");
    json after = next.call("journals", json::array());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["raw"], "again");
}

// An edit of the journaled text (its place and length counted in UTF-16 units, as the page
// counts) replaces that range; an edit of any other version, or outside the text, is refused
// and leaves the journal as it was, as does one after the journal was dropped or saved.
TEST_F(DiskWatchTest, JournalTakesEditsOfItsText) {
    fs::path a = root / "a.md";
    spit(a, "a\n");
    open({a});
    auto full = [&](const json& text) {
        return live->call("journal", json::array({a.string(), text}));
    };
    auto edit = [&](const json& version, int at, int removed, const std::string& text) {
        return live->call("journal_edit", json::array({a.string(), version, at, removed, text}));
    };
    // The one journal file's text (after its header line).
    auto kept = [&] {
        std::vector<std::string> texts;
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(state() / "journal", ec)) {
            const std::string bytes = slurp(f.path());
            texts.push_back(bytes.substr(bytes.find('\n') + 1));
        }
        return texts.size() == 1 ? texts[0] : std::string("<none>");
    };
    json v = full("caf\u00e9 \U0001F600 end\r\n")["version"];
    ASSERT_TRUE(v.is_number());
    // "é" is one unit, the emoji two: "end" starts at unit 8.
    json r = edit(v, 8, 3, "fin");
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(kept(), "caf\u00e9 \U0001F600 fin\r\n");
    r = edit(r["version"], 0, 0, "\u00bb");
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(kept(), "\u00bbcaf\u00e9 \U0001F600 fin\r\n");
    const json last = r["version"];

    for (const auto& [version, at, removed] :
         std::initializer_list<std::tuple<json, int, int>>{{v, 0, 1},         // an older version
                                                           {last, 7, 1},      // inside the emoji
                                                           {last, 14, 1},     // past the end
                                                           {last, 13, 2}}) {  // runs past the end
        r = edit(version, at, removed, "x");
        EXPECT_EQ(r["ok"], false) << version << " " << at << " " << removed;
    }
    EXPECT_THROW(edit(json(-1), 0, 0, "x"), std::exception);  // not a count: the call is refused
    EXPECT_EQ(kept(), "\u00bbcaf\u00e9 \U0001F600 fin\r\n");
    EXPECT_EQ(edit(last, 0, 1, "")["ok"], true);
    EXPECT_EQ(kept(), "caf\u00e9 \U0001F600 fin\r\n");

    // Dropped, saved: nothing is kept to edit; a whole text starts again.
    full(nullptr);
    EXPECT_EQ(edit(last, 0, 0, "x")["code"], "stale");
    json again = full("new")["version"];
    ASSERT_EQ(live->call("save", json::array({a.string(), "new"}))["ok"], true);
    EXPECT_EQ(edit(again, 0, 0, "x")["code"], "stale");
    EXPECT_EQ(kept(), "<none>");
}

// The scripted backend: a watch that cannot start is tried again later, events of paths that
// are not open are ignored.
TEST_F(HostTest, WatchesFollowTheOpenTabs) {
    fs::path a = dir / "a.md", b = dir / "b.md";
    spit(a, "a");
    spit(b, "b");
    api().call("read_file", json::array({a.string()}));
    api().call("set_session", json::array({{{"tabs", {a.string()}}}}));
    auto w = platform.watched();
    EXPECT_NE(std::find(w.begin(), w.end(), a.string()), w.end());
    EXPECT_NE(std::find(w.begin(), w.end(), dir.string()), w.end());  // the root folder
    api().call("set_session", json::array({{{"tabs", {b.string()}}}}));
    w = platform.watched();
    EXPECT_EQ(std::find(w.begin(), w.end(), a.string()), w.end());
    EXPECT_NE(std::find(w.begin(), w.end(), b.string()), w.end());
}

}  // namespace
}  // namespace lumarel::test
