// Hostile folders and paths through the bridge: links planted at every name the program writes,
// paths holding NUL, long names, read-only targets, killed writes, the state folder's rights.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <random>
#include <thread>

#include "host_test_support.h"
#include "md_desktop/documents/documents.h"
#include "md_desktop/store.h"
#include "platform/files.h"
#include "render_md/common/common.h"

namespace lumarel::test {
namespace {

using platform::DialogAnswer;

constexpr const char* VICTIM = "ssh-ed25519 AAAA the user's own key\n";

class HostileFiles : public HostTest {
  public:
    using HostTest::dir;
    using HostTest::platform;
    using HostTest::state;
    json call(const std::string& m, json args) { return api().call(m, args); }

    // A file outside the document's folder that no write may reach.
    fs::path victim(const std::string& name = "victim") {
        fs::path v = dir / "outside" / name;
        spit(v, VICTIM);
        return v;
    }
    fs::path doc() {
        fs::path d = dir / "docs" / "notes.md";
        if (!fs::exists(d)) spit(d, "# Notes\n\n```\nssh-ed25519 AAAA attacker\n```\n");
        return d;
    }
};

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Every name the program writes beside a document or in the state folder, with a link planted
// there: the write replaces the link with a file of its own and the link's target is untouched.
TEST_F(HostileFiles, APlantedLinkIsReplacedNeverWrittenThrough) {
    const std::string image = "\x89PNG\r\n\x1A\nfake image bytes";
    const std::string image_name = "img-" + sha1_hex(image, 10) + ".png";
    struct Case {
        const char* what;
        std::function<fs::path(HostileFiles&)> target;
        std::function<json(HostileFiles&)> act;
    };
    const std::vector<Case> cases = {
        {"html export", [](HostileFiles& t) { return t.dir / "docs/notes.html"; },
         [](HostileFiles& t) {
             return t.call("export_html", json::array({t.doc().string(), "# Notes"}));
         }},
        {"epub export", [](HostileFiles& t) { return t.dir / "docs/notes.epub"; },
         [](HostileFiles& t) {
             return t.call("export_epub", json::array({t.doc().string(), "# Notes"}));
         }},
        {"pasted image", [&](HostileFiles& t) { return t.dir / "docs/images" / image_name; },
         [&](HostileFiles& t) {
             return t.call("save_image",
                           json::array({t.doc().string(), base64_encode(image), "png"}));
         }},
        {"save as a new name", [](HostileFiles& t) { return t.dir / "docs/copy.md"; },
         [](HostileFiles& t) {
             t.platform.push_answer(DialogAnswer::chosen((t.dir / "docs/copy.md").string()));
             return t.call("save_as", json::array({t.doc().string(), "# Copy"}));
         }},
        {"session", [](HostileFiles& t) { return t.state() / SESSION_FILE; },
         [](HostileFiles& t) {
             return t.call("set_session", json::array({json{{"mode", "edit"}}}));
         }},
        {"settings", [](HostileFiles& t) { return t.state() / SETTINGS_FILE; },
         [](HostileFiles& t) {
             return t.call("save_settings", json::array({json{{"theme", "dark"}}}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path v = victim();
        fs::path target = c.target(*this);
        fs::create_directories(target.parent_path());
        fs::remove(target);
        fs::create_symlink(v, target);
        json r = c.act(*this);
        EXPECT_EQ(r.value("ok", false), true) << r.dump();
        EXPECT_EQ(slurp(v), VICTIM);
        EXPECT_FALSE(fs::is_symlink(target));
        EXPECT_TRUE(fs::is_regular_file(target));
        EXPECT_NE(slurp(target), VICTIM);
    }
    // Saving the document the user opened through a link still writes the link's target.
    fs::path real = dir / "outside/real.md";
    spit(real, "old");
    fs::create_symlink(real, dir / "docs/opened.md");
    EXPECT_EQ(call("save", json::array({(dir / "docs/opened.md").string(), "new"})),
              (json{{"ok", true}}));
    EXPECT_EQ(slurp(real), "new");
    EXPECT_TRUE(fs::is_symlink(dir / "docs/opened.md"));
}

// A path holding NUL would be cut there by the system ("victim.txt\0.md" is "victim.txt"):
// every method taking a path refuses it, and nothing is read or written.
TEST_F(HostileFiles, PathsHoldingNulAreRefusedEverywhere) {
    fs::path v = victim("victim.txt");
    const std::string nul_md = v.string() + std::string("\0.md", 4);
    const std::string nul_dir = (dir / "outside").string() + std::string("\0x", 2);
    platform.push_answer(DialogAnswer::chosen((dir / "chosen.md").string()));
    const json refused = {{"ok", false}, {"error", documents::BAD_PATH}};
    struct Case {
        const char* method;
        json args;
    };
    const std::vector<Case> cases = {
        {"read_file", json::array({nul_md})},
        {"save", json::array({nul_md, "overwritten"})},
        {"save_as", json::array({nul_md, "overwritten"})},
        {"save_image", json::array({nul_md, base64_encode("\x89PNG\r\n\x1A\n"), "png"})},
        {"paste_image", json::array({nul_md})},
        {"drop_image", json::array({nul_md, "/tmp/x.png"})},
        {"drop_image", json::array({"/tmp/x.md", std::string("/etc/passwd\0.png", 16)})},
        {"list_dir", json::array({nul_dir})},
        {"reveal", json::array({nul_md})},
        {"export_html", json::array({nul_md, "# page"})},
        {"export_pdf", json::array({nul_md, "# page"})},
        {"export_epub", json::array({nul_md, "# page"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(call(c.method, c.args), refused);
    }
    EXPECT_EQ(call("read_many", json::array({json::array({nul_md, "/etc/shadow\0.md"})})),
              json::array({nullptr, nullptr}));
    EXPECT_EQ(slurp(v), VICTIM);
    EXPECT_EQ(names(dir / "outside"), std::vector<std::string>{"victim.txt"});
    EXPECT_TRUE(platform.opened().empty());
    EXPECT_EQ(platform.dialogs().size(), 0u);
    // The writer itself refuses such a name too.
    EXPECT_EQ(platform::write_file_atomic(nul_md, "x"), "Invalid argument");
    EXPECT_EQ(slurp(v), VICTIM);
}

// Names up to the system's limit of 255 bytes save: the temporary name does not grow with them.
TEST_F(HostileFiles, LongNamesSaveAndExport) {
    for (std::size_t len : {234u, 250u, 255u}) {
        SCOPED_TRACE(len);
        std::string name = std::string(len - 3, 'n') + ".md";
        fs::path p = dir / name;
        EXPECT_EQ(call("save", json::array({p.string(), "first"})), (json{{"ok", true}}));
        EXPECT_EQ(call("save", json::array({p.string(), "second"})), (json{{"ok", true}}));
        EXPECT_EQ(slurp(p), "second");
        fs::remove(p);
    }
    std::string name = std::string(248, 'n') + ".md";  // the page is "<stem>.html": 253 bytes
    fs::path p = dir / name;
    spit(p, "# long");
    json r = call("export_html", json::array({p.string(), "# long"}));
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
    EXPECT_TRUE(fs::is_regular_file(dir / (std::string(248, 'n') + ".html")));
}

// A killed save leaves its temporary file; the next save in that folder removes it, but never
// one that a running write holds.
TEST_F(HostileFiles, TemporariesOfKilledWritesAreRemovedAtTheNextSave) {
    fs::path dead = dir / ".lumarel-0123456789ab.tmp";
    fs::path live = dir / ".lumarel-ba9876543210.tmp";
    fs::path other = dir / ".lumarel-notours.tmp";
    spit(dead, "half a sa");
    spit(live, "being written");
    spit(other, "someone else's");
    int fd = ::open(live.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(call("save", json::array({(dir / "a.md").string(), "a"})), (json{{"ok", true}}));
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(other));
    ::close(fd);
    EXPECT_EQ(call("save", json::array({(dir / "a.md").string(), "b"})), (json{{"ok", true}}));
    EXPECT_FALSE(fs::exists(live));
}

// Exports treat an existing read-only target alike: refused, the file left as it was. As a
// user without the right (the test becomes "nobody" when it runs as root, which may write
// anything).
TEST_F(HostileFiles, ReadOnlyExportTargetsAreRefusedAlike) {
    fs::path d = doc();
    fs::permissions(dir / "docs", fs::perms::all);
    fs::permissions(d, fs::perms::all);
    for (const char* ext : {".html", ".epub", ".pdf"}) {
        SCOPED_TRACE(ext);
        fs::path target = dir / "docs" / (std::string("notes") + ext);
        spit(target, "earlier export");
        fs::permissions(target,
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        std::string method = std::string("export_") + (ext + 1);
        json r = in_child(
            [&] {
                Api a(dir.string(), platform);
                return a.call(method, json::array({d.string(), "# Notes"}));
            },
            /*unprivileged=*/true);
        if (std::string(ext) == ".pdf" && r.value("error", "") == "no Edge/Chrome found") continue;
        EXPECT_EQ(r, (json{{"ok", false}, {"error", target.string() + ": Permission denied"}}));
        EXPECT_EQ(slurp(target), "earlier export");
    }
}

// The state folder holds whole documents and the user's standing instructions: only its
// owner may enter it, and its files are the owner's alone, also when an earlier version made
// them open to all.
TEST_F(HostileFiles, StateFolderAndFilesAreTheUsersAlone) {
    fs::create_directories(state());
    chmod(state().c_str(), 0755);
    spit(state() / SESSION_FILE, "{}");
    chmod((state() / SESSION_FILE).c_str(), 0644);
    EXPECT_EQ(call("set_session", json::array({json{{"mode", "edit"}}})), (json{{"ok", true}}));
    EXPECT_EQ(call("save_settings", json::array({json{{"theme", "dark"}}})), (json{{"ok", true}}));
    EXPECT_EQ(mode_of(state()), 0700u);
    EXPECT_EQ(mode_of(state() / SESSION_FILE), 0600u);
    EXPECT_EQ(mode_of(state() / SETTINGS_FILE), 0600u);

    fs::remove_all(dir / "localappdata");
    EXPECT_EQ(save_settings(json{{"theme", "light"}}), "");
    EXPECT_EQ(mode_of(state()), 0700u);
    EXPECT_EQ(mode_of(state() / SETTINGS_FILE), 0600u);
}

// A file whose name is not UTF-8 cannot cross to the page and back unchanged: it is not listed.
TEST_F(HostileFiles, NamesThatAreNotUtf8AreLeftOutOfTheTree) {
    spit(dir / "docs" / "caf\xE9.md", "latin-1 name");
    spit(dir / "docs" / "caf\xC3\xA9.md", "utf-8 name");
    json r = call("list_dir", json::array({(dir / "docs").string()}));
    ASSERT_EQ(r["children"].size(), 1u) << r.dump();
    EXPECT_EQ(r["children"][0]["name"], "caf\xC3\xA9.md");
}

// In-place saves (a file with several hard links) killed at random moments: after the start-up
// recovery the file holds the old or the new content, whole, every time.
TEST_F(HostileFiles, InPlaceSavesKilledAtRandomMomentsLoseNothing) {
    // On a memory file system syncing costs nothing, so the kills land in the writes themselves
    // (on a disk most land in the syncs, which cut nothing); without the right to mount, the
    // test runs on the disk.
    fs::path root = dir / "fast";
    fs::create_directories(root);
    bool mounted = mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64m") == 0;
    struct Unmount {
        fs::path p;
        bool on;
        ~Unmount() {
            if (on) umount2(p.c_str(), MNT_DETACH);
        }
    } unmount{root, mounted};
    setenv("LOCALAPPDATA", (root / "state").c_str(), 1);
    fs::path file = root / "docs/linked.md";
    const std::string a(3 << 20, 'a'), b(2 << 20, 'b');
    spit(file, a);
    fs::create_hard_link(file, root / "docs/second-name.md");
    const fs::path journal = root / "state/tarnvale" / documents::JOURNAL_FOLDER;
    std::mt19937 rng(7);
    int cut_before_recovery = 0;
    // At least 40 rounds, and more (up to 400) until a kill has landed inside a write: on a
    // loaded machine the kills can miss the writes for many rounds.
    for (int round = 0; round < 40 || (mounted && cut_before_recovery == 0 && round < 400);
         ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            for (int i = 0;; ++i) {
                (void)documents::write_document(file, i % 2 ? a : b, platform::AtLink::Follow);
                if (i == 0) (void)!write(ready[1], "r", 1);  // saving in a loop now
            }
        }
        close(ready[1]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 250000));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        std::string now = slurp(file);
        if (now != a && now != b) ++cut_before_recovery;
        platform::recover_in_place_writes(journal);
        now = slurp(file);
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
        EXPECT_EQ(fs::hard_link_count(file), 2u);
    }
    // The kills do land inside writes (else the test proves nothing).
    if (mounted) EXPECT_GT(cut_before_recovery, 0);
    EXPECT_TRUE(fs::is_empty(journal));
}

}  // namespace
}  // namespace lumarel::test
