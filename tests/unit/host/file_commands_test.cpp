// File commands through the bridge: save, save as, new, open, pasted images, reveal, links,
// and the faults of a save (read-only folder, full disk, size limit).
#include <sys/mount.h>
#include <sys/stat.h>

#include "host_test_support.h"
#include "md_desktop/documents/documents.h"
#include "render_md/common/common.h"

namespace lumarel::test {
namespace {

using platform::DialogAnswer;

class FileCommandsTest : public HostTest {
  protected:
    json call(const std::string& m, json args) { return api().call(m, args); }
};

TEST_F(FileCommandsTest, SaveWritesUtf8ExactlyAndKeepsPermissionsAndLinks) {
    fs::path doc = dir / "d.md";
    // Starts as UTF-16LE with a mark, so the first save also shows that the old encoding is not
    // carried over. The explicit length keeps the final NUL.
    spit(doc, std::string("\xFF\xFE"
                          "a\0",
                          4));
    chmod(doc.c_str(), 0640);
    // Line endings must come back byte for byte, and the last, empty text must leave an empty file
    // instead of being refused.
    for (std::string text : {"one\r\ntwo\r\n", "one\ntwo\n", "caf\u00e9 \U0001F600", ""}) {
        EXPECT_EQ(call("save", json::array({doc.string(), text})), (json{{"ok", true}}));
        EXPECT_EQ(slurp(doc), text);
    }
    // 0640 again after four saves. A save that swaps in a new file has to carry the mode over, or
    // the file would get the default one.
    EXPECT_EQ(fs::status(doc).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    fs::path link = dir / "link.md";
    fs::create_symlink(doc, link);
    EXPECT_EQ(call("save", json::array({link.string(), "via link"})), (json{{"ok", true}}));
    // Renaming a new file over the link's own name would turn it into a regular file and leave
    // d.md with the old text.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(doc), "via link");

    // A second name of the same file (a hard link) sees the new content too.
    fs::create_hard_link(doc, dir / "hard.md");
    // Saved under one name and read under the other: replacing the file by a rename would separate
    // the two names, so this content has to be written into the existing file.
    EXPECT_EQ(call("save", json::array({(dir / "hard.md").string(), "both"})),
              (json{{"ok", true}}));
    EXPECT_EQ(slurp(doc), "both");
    // Taken away so that the listing at the end of the test has only the expected names.
    fs::remove(dir / "hard.md");

    json r = call("save", json::array({(dir / "nofolder" / "x.md").string(), "x"}));
    EXPECT_EQ(r, (json{{"ok", false}, {"error", "No such file or directory"}}));
    r = call("save", json::array({dir.string(), "x"}));
    EXPECT_EQ(r, (json{{"ok", false}, {"error", "Is a directory"}}));
    r = call("save", json::array({"/dev/null", "x"}));
    EXPECT_EQ(r, (json{{"ok", false}, {"error", "Not a regular file."}}));
    // Run as root, a save by rename could have replaced the device with an ordinary file.
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    // The hard-linked save went through the state folder (its copy of the old content is gone).
    EXPECT_EQ(names(dir), (std::vector<std::string>{"d.md", "home", "link.md", "localappdata"}));
    EXPECT_TRUE(fs::is_empty(dir / "localappdata/tarnvale/in-place"));
}

TEST_F(FileCommandsTest, SaveAs) {
    struct Case {
        std::string chosen, written;
    };
    // A name without a suffix gets ".md", and one with a suffix keeps it, whatever it is. The
    // leading dot of ".profile" does not begin a suffix, so that name becomes ".profile.md".
    for (const Case& c : std::vector<Case>{{"Chapter 2", "Chapter 2.md"},
                                           {"notes.txt", "notes.txt"},
                                           {"x.md.bak", "x.md.bak"},
                                           {".profile", ".profile.md"}}) {
        // The answer has to be queued before the call, which asks for it while it runs.
        platform.push_answer(DialogAnswer::chosen((dir / c.chosen).string()));
        json r = call("save_as", json::array({(dir / "old.md").string(), "T"}));
        EXPECT_EQ(r,
                  (json{{"ok", true}, {"path", (dir / c.written).string()}, {"name", c.written}}));
        EXPECT_EQ(slurp(dir / c.written), "T");
    }
    // The dialog of the last case: the old path only supplies the folder and name it proposes, and
    // is itself never written.
    auto d = platform.dialogs().back();
    EXPECT_EQ(d.kind, "save");
    EXPECT_EQ(d.folder, dir.string());
    EXPECT_EQ(d.name, "old.md");
    EXPECT_FALSE(fs::exists(dir / "old.md"));

    // Empty path: "untitled.md" in the root folder.
    platform.push_answer(DialogAnswer::cancel());
    EXPECT_EQ(call("save_as", json::array({"", "T"})), (json{{"ok", false}}));
    EXPECT_EQ(platform.dialogs().back().folder, dir.string());
    EXPECT_EQ(platform.dialogs().back().name, "untitled.md");

    // A dialog error that has a message comes back as a failure record with that message.
    platform.push_answer(DialogAnswer::error("no display"));
    EXPECT_EQ(call("save_as", json::array({"", "T"})),
              (json{{"ok", false}, {"error", "no display"}}));
    // Choosing a path does not mean it can be written: the folder is missing, so the error of the
    // write is passed on. A null old path is accepted here just as the empty one is above.
    platform.push_answer(DialogAnswer::chosen((dir / "gone" / "x.md").string()));
    EXPECT_EQ(call("save_as", json::array({nullptr, "T"}))["error"], "No such file or directory");
}

TEST_F(FileCommandsTest, NewFile) {
    platform.push_answer(DialogAnswer::chosen((dir / "Plan").string()));
    json r = call("new_file", json::array());
    EXPECT_EQ(r["ok"], true);
    // The heading is the file name without its suffix: "Plan" is written as Plan.md and starts
    // with "# Plan".
    EXPECT_EQ(slurp(dir / "Plan.md"), "# Plan\n\n");
    EXPECT_EQ(r["file"]["raw"], "# Plan\n\n");
    EXPECT_EQ(r["file"]["path"], (dir / "Plan.md").string());
    EXPECT_EQ(r["tree"]["root"], dir.string());
    // The tree in the answer already lists the new file, so it has to be read after the file is
    // written.
    EXPECT_EQ(r["tree"]["tree"].back()["name"], "Plan.md");
    auto d = platform.dialogs().back();
    EXPECT_EQ(d.folder, dir.string());
    EXPECT_EQ(d.name, "untitled.md");

    // An existing document opens unchanged.
    spit(dir / "kept.md", "old text");
    // Picking an existing file must not put the heading template over its text.
    platform.push_answer(DialogAnswer::chosen((dir / "kept.md").string()));
    r = call("new_file", json::array());
    EXPECT_EQ(r["file"]["raw"], "old text");
    EXPECT_EQ(slurp(dir / "kept.md"), "old text");

    // A non-document suffix creates the file but answers the failure record.
    platform.push_answer(DialogAnswer::chosen((dir / "data.csv").string()));
    r = call("new_file", json::array());
    // The outer "ok" speaks of creating the file, the inner one of loading it as a document; the
    // two can differ.
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["file"], (json{{"ok", false}, {"error", "not a markdown file"}}));
    EXPECT_EQ(slurp(dir / "data.csv"), "# data\n\n");

    platform.push_answer(DialogAnswer::cancel());
    EXPECT_EQ(call("new_file", json::array()), (json{{"ok", false}}));
    // An error without a message rejects the call, where a cancelled dialog gives a plain "ok":
    // false.
    platform.push_answer(DialogAnswer::error());
    EXPECT_THROW(call("new_file", json::array()), BridgeRejection);
    platform.push_answer(DialogAnswer::chosen((dir / "no" / "where.md").string()));
    EXPECT_EQ(call("new_file", json::array())["error"], "No such file or directory");
}

TEST_F(FileCommandsTest, OpenFile) {
    spit(dir / "report.pdf", "%PDF");
    spit(dir / "ch.mdown", "M");
    platform.push_answer(DialogAnswer::chosen((dir / "report.pdf").string()));
    // A file of another type is refused on the outer level, and the answer has no "file" record.
    EXPECT_EQ(call("open_file", json::array()),
              (json{{"ok", false}, {"error", "Not a Markdown or text file."}}));
    auto d = platform.dialogs().back();
    EXPECT_EQ(d.kind, "open");
    EXPECT_EQ(d.folder, dir.string());
    // An assertion that stops the test, because the next lines index both filters.
    ASSERT_EQ(d.filters.size(), 2u);
    EXPECT_EQ(d.filters[0].name, "Markdown & text (*.md;*.markdown;*.txt)");
    EXPECT_EQ(d.filters[1].name, "All files (*.*)");

    // The .mdown suffix is not in the filter's label but is accepted as a document.
    platform.push_answer(DialogAnswer::chosen((dir / "ch.mdown").string()));
    json r = call("open_file", json::array());
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["file"]["raw"], "M");

    // The first dialog fails: once more without filters.
    platform.push_answer(DialogAnswer::error());
    platform.push_answer(DialogAnswer::chosen((dir / "missing.md").string()));
    r = call("open_file", json::array());
    // missing.md passes as a document name, so the outer answer is a success and the failed load
    // is reported inside "file".
    EXPECT_EQ(r, (json{{"ok", true}, {"file", {{"ok", false}, {"error", "not a markdown file"}}}}));
    EXPECT_TRUE(platform.dialogs().back().filters.empty());

    // When the retry fails too there is nothing left to try, and the call is rejected.
    platform.push_answer(DialogAnswer::error());
    platform.push_answer(DialogAnswer::error());
    EXPECT_THROW(call("open_file", json::array()), BridgeRejection);
    platform.push_answer(DialogAnswer::cancel());
    EXPECT_EQ(call("open_file", json::array()), (json{{"ok", false}}));
}

TEST_F(FileCommandsTest, SaveImage) {
    std::string png = "\x89PNG\r\n\x1a\nbytes";
    std::string b64 = base64_encode(png);
    // The name comes from a hash of the decoded bytes, not of the base64 text, so the same picture
    // gets the same name however it was sent.
    std::string name = "img-" + sha1_hex(png, 10);
    fs::path doc = dir / "notes" / "doc.md";
    spit(doc, "");
    struct Case {
        // Held as json because the bridge may also pass null here.
        json ext;
        std::string suffix;
    };
    // Leading dots are dropped and letters lowered, so "..WebP" gives webp. A type that is not
    // known, such as "svg+xml", and an empty or null one fall back to png; "jpeg" is kept and not
    // shortened to jpg.
    for (const Case& c : std::vector<Case>{{".PNG", "png"},
                                           {"svg+xml", "png"},
                                           {"jpeg", "jpeg"},
                                           {"", "png"},
                                           {nullptr, "png"},
                                           {"..WebP", "webp"},
                                           {"JPG", "jpg"},
                                           {"bmp", "bmp"},
                                           {"gif", "gif"}}) {
        json r = call("save_image", json::array({doc.string(), b64, c.ext}));
        EXPECT_EQ(r, (json{{"ok", true}, {"rel", "images/" + name + "." + c.suffix}})) << c.ext;
        // The suffix is taken from the argument alone: the same PNG bytes are stored unchanged
        // under each of them.
        EXPECT_EQ(slurp(doc.parent_path() / "images" / (name + "." + c.suffix)), png);
    }
    // Left out entirely: png.
    EXPECT_EQ(call("save_image", json::array({doc.string(), b64}))["rel"],
              "images/" + name + ".png");

    // Never overwritten; characters outside the alphabet are ignored.
    fs::path existing = doc.parent_path() / "images" / (name + ".gif");
    // Puts other content under the very name the picture will get. The save below still answers
    // ok, yet the file must stay as it is.
    spit(existing, "different");
    std::string noisy = b64.substr(0, 4) + "\n \t" + b64.substr(4);
    EXPECT_EQ(call("save_image", json::array({doc.string(), noisy, "gif"}))["ok"], true);
    EXPECT_EQ(slurp(existing), "different");

    // Five characters, a single padding sign where two are needed, and a lone character: each
    // leaves an unfinished group of four.
    for (const char* bad : {"abcde", "YQ=", "Y"}) {
        json r = call("save_image", json::array({doc.string(), bad, "png"}));
        EXPECT_EQ(r["ok"], false) << bad;
        EXPECT_TRUE(r.contains("error"));
    }
    EXPECT_EQ(call("save_image", json::array({"", b64, "png"}))["ok"], false);
    // Without a document there is no folder to put the image in; a relative "images" in the
    // working directory would be the sign that the empty path was used anyway.
    EXPECT_FALSE(fs::exists("images"));
    // The images folder is made when needed, but a missing document folder is not.
    json r = call("save_image", json::array({(dir / "gone" / "doc.md").string(), b64, "png"}));
    EXPECT_EQ(r, (json{{"ok", false}, {"error", "No such file or directory"}}));
}

// A dropped image file is copied as a saved image is; only image suffixes and regular files.
TEST_F(FileCommandsTest, DroppedImageFiles) {
    const std::string png = "\x89PNG\r\n\x1A\nrest of a picture";
    fs::path doc = dir / "notes" / "doc.md";
    spit(doc, "");
    spit(dir / "out" / "Band.PNG", png);
    // The suffix is taken from the dropped file and lowered, so Band.PNG ends up as .png.
    EXPECT_EQ(call("drop_image", json::array({doc.string(), (dir / "out" / "Band.PNG").string()})),
              (json{{"ok", true}, {"rel", "images/img-" + sha1_hex(png, 10) + ".png"}}));
    EXPECT_EQ(slurp(doc.parent_path() / "images" / ("img-" + sha1_hex(png, 10) + ".png")), png);
    spit(dir / "out" / "secret.md", "private");
    fs::create_directories(dir / "out" / "folder.png");
    // A file of another type, a folder with an image suffix and a missing file: each must fail
    // with a message.
    for (const fs::path& bad :
         {dir / "out" / "secret.md", dir / "out" / "folder.png", dir / "out" / "missing.jpg"}) {
        json r = call("drop_image", json::array({doc.string(), bad.string()}));
        EXPECT_EQ(r["ok"], false) << bad;
        EXPECT_TRUE(r["error"].is_string()) << bad;
    }
    // A default-made directory_iterator is the end, so this counts the entries: only Band.PNG's
    // copy is there and the refused ones left nothing.
    EXPECT_EQ(std::distance(fs::directory_iterator(doc.parent_path() / "images"), {}), 1);
}

TEST_F(FileCommandsTest, Base64DecodingRules) {
    struct Case {
        const char* in;
        bool ok;
        std::string out;
    };
    // Characters outside the alphabet are skipped before grouping, so "*Y!Q=@=" reads as "YQ==": Y
    // is 24 and Q is 16, 24 * 64 + 16 is 1552, and without the four spare bits that is 97, "a".
    // Padding ends the data, so "junk" is ignored, while a group that is not complete fails.
    for (const Case& c : std::vector<Case>{{"", true, ""},
                                           {"YQ==", true, "a"},
                                           {"YWI=", true, "ab"},
                                           {"YWJj", true, "abc"},
                                           {"Y W\nJ j", true, "abc"},
                                           {"YQ", false, ""},
                                           {"YQ=", false, ""},
                                           {"YWJjZ", false, ""},
                                           {"YQ==junk", true, "a"},
                                           {"*Y!Q=@=", true, "a"}}) {
        std::string out;
        EXPECT_EQ(documents::base64_decode(c.in, out), c.ok) << c.in;
        // What `out` holds after a failure is left open.
        if (c.ok) EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST_F(FileCommandsTest, RevealAndOpenExternal) {
    spit(dir / "sub" / "a.md", "");
    EXPECT_EQ(call("reveal", json::array({(dir / "sub" / "a.md").string()})), (json{{"ok", true}}));
    EXPECT_EQ(call("reveal", json::array({(dir / "sub").string()})), (json{{"ok", true}}));
    fs::remove(dir / "sub" / "a.md");
    // The file is gone but its folder is not, so the folder is opened instead; the third record
    // below has the kind "open".
    EXPECT_EQ(call("reveal", json::array({(dir / "sub" / "a.md").string()})), (json{{"ok", true}}));
    fs::remove_all(dir / "sub");
    EXPECT_EQ(call("reveal", json::array({(dir / "sub" / "a.md").string()})),
              (json{{"ok", false}, {"error", "No such file or directory"}}));
    EXPECT_EQ(call("reveal", json::array({""}))["ok"], false);
    auto got = platform.opened();
    // The two failed calls above left no record, so they ended before reaching the platform.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, "reveal");
    EXPECT_EQ(got[0].target, (dir / "sub" / "a.md").string());
    EXPECT_EQ(got[1].target, (dir / "sub").string());
    EXPECT_EQ(got[2].kind, "open");
    EXPECT_EQ(got[2].target, (dir / "sub").string());

    platform.fail_next_reveal("no file manager");
    EXPECT_EQ(call("reveal", json::array({dir.string()})),
              (json{{"ok", false}, {"error", "no file manager"}}));

    // Starts the records afresh, so the count at the end covers only web addresses.
    platform.clear();
    EXPECT_EQ(call("open_external", json::array({"https://ollama.com/download"})),
              (json{{"ok", true}}));
    // The scheme is matched without regard to case.
    EXPECT_EQ(call("open_external", json::array({"HTTP://x.org"})), (json{{"ok", true}}));
    for (const char* url : {"file:///etc/passwd", "/usr/bin/xterm", "javascript:alert(1)", ""})
        EXPECT_EQ(call("open_external", json::array({url})),
                  (json{{"ok", false}, {"error", "Not a web address."}}))
            << url;
    platform.fail_next_open("no browser");
    EXPECT_EQ(call("open_external", json::array({"https://a.b"})),
              (json{{"ok", false}, {"error", "no browser"}}));
    // Two successes and the one that failed for want of a browser; the four refused addresses were
    // never handed to the platform.
    EXPECT_EQ(platform.opened().size(), 3u);
}

// ---- faults ----------------------------------------------------------------------------------

// A folder the user may not write in while the file itself is writable: the content is
// replaced in place. A read-only file fails and stays as it was, in any folder.
TEST_F(FileCommandsTest, ReadOnlyFolder) {
    fs::path ro = dir / "ro";
    spit(ro / "writable.md", "old");
    spit(ro / "readonly.md", "old");
    spit(dir / "open" / "readonly.md", "old");  // in a folder open to everyone
    // In a folder open to everyone a rename over readonly.md would succeed despite its mode, so
    // the refusal has to come from looking at the file's own permissions.
    chmod((dir / "open").c_str(), 0777);
    chmod((dir / "open" / "readonly.md").c_str(), 0444);
    chmod((ro / "writable.md").c_str(), 0666);
    chmod((ro / "readonly.md").c_str(), 0444);
    // The folder is closed last, once its files exist.
    chmod(ro.c_str(), 0555);
    // The results keep the order of the calls, which the indices below rely on.
    json r = in_child(
        [&] {
            return json{documents::save((ro / "writable.md").string(), "new"),
                        documents::save((ro / "readonly.md").string(), "new"),
                        documents::save((ro / "fresh.md").string(), "new"),
                        documents::save((dir / "open" / "readonly.md").string(), "new")};
        },
        true);
    EXPECT_EQ(r[0], (json{{"ok", true}}));
    EXPECT_EQ(r[1], (json{{"ok", false}, {"error", "Permission denied"}}));
    // fresh.md does not exist, so there is nothing to write into in place, and creating it needs
    // the right to write in the folder.
    EXPECT_EQ(r[2], (json{{"ok", false}, {"error", "Permission denied"}}));
    EXPECT_EQ(r[3], (json{{"ok", false}, {"error", "Permission denied"}}));
    EXPECT_EQ(slurp(dir / "open" / "readonly.md"), "old");
    EXPECT_EQ(slurp(ro / "writable.md"), "new");
    EXPECT_EQ(slurp(ro / "readonly.md"), "old");
    EXPECT_EQ(names(ro), (std::vector<std::string>{"readonly.md", "writable.md"}));
}

// A write that runs out of room part-way (here: a file-size limit) leaves the old content and
// no temporary file, both for the normal save and for the in-place one.
TEST_F(FileCommandsTest, WriteFailingPartWayKeepsTheOldContent) {
    fs::path f = dir / "f";
    spit(f / "a.md", "old content");
    spit(f / "ro" / "b.md", "old content");
    // This folder allows the normal save of a.md; "ro" below is closed to writing, which forces
    // b.md to be written in place.
    chmod(f.c_str(), 0777);
    chmod((f / "a.md").c_str(), 0666);
    chmod((f / "ro" / "b.md").c_str(), 0666);
    chmod((f / "ro").c_str(), 0555);
    // 64 KiB against the limit of 4096 bytes given to the child, so the write fails after some of
    // it may have gone through.
    std::string big(64 * 1024, 'x');
    json r = in_child(
        [&] {
            return json{documents::save((f / "a.md").string(), big),
                        documents::save((f / "ro" / "b.md").string(), big)};
        },
        true, 4096);
    EXPECT_EQ(r[0], (json{{"ok", false}, {"error", "File too large"}}));
    EXPECT_EQ(r[1], (json{{"ok", false}, {"error", "File too large"}}));
    EXPECT_EQ(slurp(f / "a.md"), "old content");
    // The harder of the two: in-place writing works on the only copy, so the old text must survive
    // a failure there.
    EXPECT_EQ(slurp(f / "ro" / "b.md"), "old content");
    EXPECT_EQ(names(f), (std::vector<std::string>{"a.md", "ro"}));
    EXPECT_EQ(names(f / "ro"), (std::vector<std::string>{"b.md"}));
}

// A real full disk: a 64 KiB file system (needs the right to mount; skipped without it).
TEST_F(FileCommandsTest, FullDisk) {
    fs::path m = dir / "tiny";
    fs::create_directories(m);
    if (mount("tmpfs", m.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount";
    // Unmounts when the test returns, also after a failed assertion. It is made only once the
    // mount has succeeded, and MNT_DETACH takes the file system away even if something in it is
    // still open.
    struct Unmount {
        fs::path p;
        ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
    } unmount{m};
    spit(m / "doc.md", "old content");
    json r = call("save", json::array({(m / "doc.md").string(), std::string(200 * 1024, 'x')}));
    EXPECT_EQ(r, (json{{"ok", false}, {"error", "No space left on device"}}));
    EXPECT_EQ(slurp(m / "doc.md"), "old content");
    EXPECT_EQ(names(m), (std::vector<std::string>{"doc.md"}));
    // The settings file likewise.
    setenv("LOCALAPPDATA", m.c_str(), 1);
    // 40 KiB of filler and 40 KiB of settings exceed 64 KiB together, though either would fit
    // alone.
    spit(m / "filler", std::string(40 * 1024, 'f'));
    // The settings are expected under the new LOCALAPPDATA, so the object made before the change
    // is dropped first.
    api_.reset();
    json big = {{"aiSystem", std::string(40 * 1024, 's')}};
    r = call("save_settings", json::array({big}));
    EXPECT_EQ(r, (json{{"ok", false}, {"error", "No space left on device"}}));
    EXPECT_FALSE(fs::exists(m / "tarnvale" / "settings.json"));
    // The folder itself must exist, since is_empty throws on a missing path, but neither settings
    // nor a temporary file may be in it.
    EXPECT_TRUE(fs::is_empty(m / "tarnvale"));
}

}  // namespace
}  // namespace lumarel::test
