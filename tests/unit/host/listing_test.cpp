// Listing one folder level: order, filters, haskids, the node cap, vanished folders.
#include "host_test_support.h"
#include "md_desktop/documents/documents.h"

namespace lumarel::test {
namespace {

// Lists folders through the same list_dir call the program's interface offers and compares the
// returned nodes. Tests build a small tree below dir, pass it to list(), which also checks that
// the call reported success, and often reduce the result to names so that order and filtering show
// in one comparison. A missing folder therefore has to be a successful empty listing, and a call
// expected to fail must bypass list().
class ListingTest : public HostTest {
  protected:
    json list(const fs::path& p) {
        json r = api().call("list_dir", json::array({p.string()}));
        EXPECT_EQ(r["ok"], true);
        return r["children"];
    }
    static std::vector<std::string> node_names(const json& nodes) {
        std::vector<std::string> out;
        for (const auto& n : nodes) out.push_back(n["name"]);
        return out;
    }
};

TEST_F(ListingTest, FoldersFirstThenDocumentsByLowerCaseName) {
    fs::path f = dir / "f";
    spit(f / "b.md", "");
    spit(f / "A.md", "");
    spit(f / "zeta" / "x.md", "");
    fs::create_directories(f / "Alpha");
    spit(f / "\u00c9t\u00e9.md", "");  // sorts by its lower-case form, after the ASCII names
    spit(f / "c.txt", "");
    json nodes = list(f);
    EXPECT_EQ(node_names(nodes), (std::vector<std::string>{"Alpha", "zeta", "A.md", "b.md", "c.txt",
                                                           "\u00c9t\u00e9.md"}));
    // Comparing the complete record also fixes which keys exist: folders carry haskids, while the
    // file record further down must not have it.
    EXPECT_EQ(nodes[0], (json{{"type", "dir"},
                              {"name", "Alpha"},
                              {"path", (f / "Alpha").string()},
                              {"haskids", false}}));
    EXPECT_EQ(nodes[1]["haskids"], true);
    EXPECT_EQ(nodes[2],
              (json{{"type", "file"}, {"name", "A.md"}, {"path", (f / "A.md").string()}}));
}

TEST_F(ListingTest, HiddenIgnoredAndOtherFilesAreLeftOut) {
    fs::path f = dir / "f";
    // Build and Dist differ from the ignored names only in case and are expected in the result, so
    // the match is case-sensitive. This needs a file system that keeps build and Build apart.
    for (const char* d : {".notes", "node_modules", ".git", "dist", "venv", "build", "__pycache__",
                          ".venv", ".obsidian", "Build", "Dist"})
        fs::create_directories(f / d);
    spit(f / ".todo.md", "");
    spit(f / "image.png", "");
    // Just the last extension counts, so .md in the middle of a name does not make a document.
    spit(f / "notes.md.bak", "");
    spit(f / "keep.mkd", "");
    spit(f / "keep.mdown", "");
    fs::create_symlink(f / "missing-target", f / "broken.md");  // neither file nor folder
    fs::create_symlink(f / "nowhere", f / "broken-link");
    fs::create_symlink(f / "Build", f / "linked-dir");
    // The dangling broken.md passes by its name but is no regular file, so it sorts among the
    // folders: "broken.md" comes before "build" because r precedes u. The link to a real folder is
    // listed as a folder, and broken-link has no document ending to save it.
    EXPECT_EQ(node_names(list(f)),
              (std::vector<std::string>{"broken.md", "Build", "Dist", "linked-dir", "keep.mdown",
                                        "keep.mkd"}));
}

TEST_F(ListingTest, HasKids) {
    fs::path f = dir / "f";
    spit(f / "pic_and_empty" / "image.png", "");
    // An empty subfolder is enough for haskids, so the check looks one level down and does not
    // search for documents deeper in the tree.
    fs::create_directories(f / "pic_and_empty" / "x");
    spit(f / "pic_only" / "image.png", "");
    fs::create_directories(f / "modules_only" / "node_modules");
    spit(f / "hidden_only" / ".a.md", "");
    spit(f / "doc" / "r.markdown", "");
    std::map<std::string, bool> want = {{"pic_and_empty", true},
                                        {"pic_only", false},
                                        {"modules_only", false},
                                        {"hidden_only", false},
                                        {"doc", true}};
    json nodes = list(f);
    // Must stop the test on a mismatch: want[...] below would insert false for an unknown name and
    // could let a wrong node pass.
    ASSERT_EQ(nodes.size(), want.size());
    for (const auto& n : nodes) EXPECT_EQ(n["haskids"], want[n["name"]]) << n["name"];
}

TEST_F(ListingTest, CapOf4000NodesKeepsFoldersAndFirstDocuments) {
    fs::path f = dir / "big";
    for (int i = 0; i < 10; ++i) fs::create_directories(f / ("d" + std::to_string(i)));
    for (int i = 0; i < 4010; ++i) {
        // Zero padding makes the order by name equal the order by number.
        char name[32];
        std::snprintf(name, sizeof name, "n%05d.md", i);
        spit(f / name, "");
    }
    spit(f / ".hidden.md", "");  // skipped entries do not count
    json nodes = list(f);
    // There are 10 + 4010 = 4020 candidates for 4000 places. Folders take the first 10, leaving
    // 3990 for documents, so the last one kept is number 3989 at index 3999.
    ASSERT_EQ(nodes.size(), documents::MAX_NODES);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(nodes[i]["type"], "dir");
    EXPECT_EQ(nodes[10]["name"], "n00000.md");
    EXPECT_EQ(nodes[3999]["name"], "n03989.md");
}

TEST_F(ListingTest, UnreadableOrVanishedFoldersListEmpty) {
    EXPECT_EQ(list(dir / "never-there"), json::array());
    fs::create_directories(dir / "gone");
    fs::remove(dir / "gone");
    EXPECT_EQ(list(dir / "gone"), json::array());
    spit(dir / "file.md", "");
    EXPECT_EQ(list(dir / "file.md"), json::array());
    // The explicit length keeps the zero byte and the x after it. Without it the string would end
    // at "/tmp", which is a valid folder.
    json r = api().call("list_dir", json::array({std::string("/tmp\0x", 6)}));
    EXPECT_EQ(r, (json{{"ok", false}, {"error", "Invalid argument"}}));
}

TEST_F(ListingTest, PayloadOfTheFileSystemRootNamesItsPath) {
    json p = documents::_tree_payload("/");
    EXPECT_EQ(p["root"], "/");
    // The root has no last path component to use as a name, so the path itself stands in.
    EXPECT_EQ(p["name"], "/");
    EXPECT_TRUE(p["tree"].is_array());
    // Joining "/" and a child name must not double the slash: "/usr" is right, "//usr" is not.
    for (const auto& n : p["tree"])
        EXPECT_EQ(n["path"].get<std::string>().substr(0, 2).find("//"), std::string::npos);
}

}  // namespace
}  // namespace lumarel::test
