// Other programs at work on the open documents, in the real WebKitGTK window (run through
// run_gui.sh): clean tabs follow the disk, dirty tabs keep their text and a save asks, the tree
// follows its folders, and a kill -9 while typing loses nothing. Keys and clicks come from
// xdotool; every result is checked byte for byte on disk.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "gui_support.h"
#include "md_desktop/startup.h"
#include "md_desktop/window.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/paths.h"
#include "render_md/common/common.h"

namespace fs = std::filesystem;
using lumarel::json;
using lumarel::gui::page_value;
using lumarel::gui::pump_until;
using lumarel::gui::slurp;
using lumarel::gui::write;
using lumarel::gui::xdotool;

namespace {

fs::path HOME;

class DiskJourney : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (HOME / "disk-XXXXXX").string();
        base = mkdtemp(tmpl.data());
        docs = base / "notes";
        fs::create_directories(docs);
        local = base / "local";
        setenv("LOCALAPPDATA", local.c_str(), 1);
    }
    void TearDown() override {
        close_window();
        fs::remove_all(base);
    }

    // The last session: these documents open, in edit mode.
    void session(const std::vector<fs::path>& tabs) {
        json t = json::array();
        for (const auto& p : tabs) t.push_back(p.string());
        write(local / "tarnvale" / "session.json",
              json{{"tabs", t}, {"active", 0}, {"mode", "edit"}}.dump());
    }

    void open_window() {
        s = lumarel::prepare({docs.string()}, platform, lumarel::platform::resource_dir());
        win =
            std::make_unique<lumarel::MainWindow>(*s.api, platform, s.window, s.page_file, s.icon);
        // No script goes into the view before the page has reported its first state: one that
        // meets the page file replacing the blank document fails ("Unsupported result type").
        sessions = 0;
        win->on_call([this](const std::string& m) { sessions += m == "set_session"; });
        ASSERT_TRUE(pump_until([&] { return sessions > 0; }, 40)) << "the page did not boot";
        ASSERT_TRUE(wait_page("_booted && tabs.length > 0", 40)) << "no tab opened";
        gtk_window_present(lumarel::gui::window_of(*win));
        pump_until([&] { return gtk_window_is_active(lumarel::gui::window_of(*win)); }, 5);
    }
    // Closed without the question a tab left dirty by a step would ask.
    void close_window() {
        if (!win) return;
        EXPECT_TRUE(lumarel::gui::close_window(win));
        s.api.reset();
    }

    WebKitWebView* view() { return lumarel::gui::view_of(*win); }
    json page(const std::string& body) { return page_value(view(), body); }
    void click(const std::string& selector) { lumarel::gui::click(view(), selector); }
    bool wait_page(const std::string& condition, double seconds = 20) {
        return lumarel::gui::wait_page(view(), condition, seconds);
    }
    std::string state() {
        return page(
                   "return { tab: cur() && [cur().name, cur().dirty, cur().disk || null], "
                   "notice: $('notice').className + ' ' + $('n-text').textContent, "
                   "raw: cur() && cur().raw };")
            .dump();
    }
    void shot(const std::string& name) {
        lumarel::gui::snapshot(
            view(),
            fs::path(getenv("LUMAREL_SHOTS") ? getenv("LUMAREL_SHOTS") : "/tmp") / (name + ".png"));
    }
    // Types at the end of the editor's text.
    void type_at_end(const std::string& text) {
        click("#ta .cm-content");
        xdotool("key --clearmodifiers ctrl+End");
        xdotool("type --delay 25 " + lumarel::gui::quoted(text));
    }
    bool wait_file(const fs::path& p, const std::string& bytes, double seconds = 20) {
        return pump_until([&] { return slurp(p) == bytes; }, seconds);
    }

    lumarel::platform::GtkPlatform platform;
    lumarel::Startup s;
    std::unique_ptr<lumarel::MainWindow> win;
    fs::path base, docs, local;
    int sessions = 0;
};

// A clean tab takes each new version, its caret kept by the text around it; a save by another
// editor that renames a new file over the old one is a change; a rename marks the tab; the tree
// shows what was added, renamed and removed.
TEST_F(DiskJourney, CleanTabsAndTheTreeFollowTheDisk) {
    const fs::path a = docs / "a.md";
    write(a, "# Alpha\n\nFirst line.\n");
    write(docs / "old.md", "old\n");
    session({a});
    open_window();
    click("#ta .cm-content");
    xdotool("key --clearmodifiers ctrl+End");
    ASSERT_TRUE(wait_page("edSel()[0] === edText().length"));

    const std::string v2 = "Intro from elsewhere.\n\n# Alpha\n\nFirst line.\n";
    write(a, v2);
    ASSERT_TRUE(wait_page("cur().raw === " + json(v2).dump() +
                          " && edText() === cur().raw && !cur().dirty"))
        << state();
    EXPECT_EQ(page("return edSel()[0];"), v2.size()) << "the caret stays at the end";

    // Another editor's safe save: a new file renamed over the document.
    const std::string v3 = "# Alpha\n\nRewritten by another editor.\n";
    write(docs / ".a.md.swp", v3);
    fs::rename(docs / ".a.md.swp", a);
    ASSERT_TRUE(wait_page("cur().raw === " + json(v3).dump())) << state();
    EXPECT_EQ(page("return document.querySelector('#tabbar .tab').className;"), "tab active");

    // The tree: a file and a folder added, one renamed, one removed.
    fs::create_directories(docs / "added folder");
    write(docs / "added.md", "x\n");
    fs::remove(docs / "old.md");
    const std::string names =
        "[...$('tree').children].map((n) => n.querySelector('.nm').textContent).join('|')";
    ASSERT_TRUE(wait_page(names + " === 'added folder|a.md|added.md'"))
        << page("return " + names + ";");

    fs::rename(a, docs / "b.md");
    ASSERT_TRUE(wait_page("cur().disk === 'gone' && !$('notice').classList.contains('hidden')"))
        << state();
    ASSERT_TRUE(wait_page(names + " === 'added folder|added.md|b.md'"))
        << page("return " + names + ";");
    EXPECT_EQ(page("return [document.querySelector('#tabbar .tab').className, "
                   "$('n-text').textContent];"),
              json::parse(R"(["tab active gone", "“a.md” was renamed on disk to “b.md”. Saving )"
                          R"(will ask where to keep it."])"));
    shot("disk-renamed");
}

// A dirty tab keeps its text when the file changes or goes; the save asks, and each answer
// leaves the disk as the user chose.
TEST_F(DiskJourney, DirtyTabsAskBeforeReplacing) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> disk;  // what the other program does
        const char* answer;                         // the button clicked
        bool mine_on_disk;                          // else theirs (or nothing) stays
    };
    const std::string theirs = "# Theirs\n\nWritten by another program.\r\n";
    const std::vector<Case> cases = {
        {"rewrite-keep-mine", [&](const fs::path& p) { write(p, theirs); }, "mine", true},
        {"append-take-theirs",
         [&](const fs::path& p) { std::ofstream(p, std::ios::app) << "Appended.\n"; }, "theirs",
         false},
        {"rewrite-cancel", [&](const fs::path& p) { write(p, theirs); }, "cancel", false},
        {"delete-recreate", [](const fs::path& p) { fs::remove(p); }, "recreate", true},
    };
    std::vector<fs::path> files;
    for (const auto& c : cases) {
        files.push_back(docs / (std::string(c.name) + ".md"));
        write(files.back(), "# " + std::string(c.name) + "\n\nOriginal text.\n");
    }
    session(files);
    open_window();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path& f = files[i];
        const std::string original = slurp(f);
        click("#tabbar .tab:nth-child(" + std::to_string(i + 1) + ")");
        ASSERT_TRUE(wait_page("cur().name === " + json(f.filename().string()).dump()));
        type_at_end("Typed here.");
        const std::string mine = original + "Typed here.";
        ASSERT_TRUE(wait_page("cur().raw === " + json(mine).dump() + " && cur().dirty")) << state();
        ASSERT_TRUE(wait_page("docView('prev').textContent.includes('Typed here.')"))
            << page("return docView('prev').innerHTML.slice(0, 300);").dump();

        c.disk(f);
        const std::string after = fs::exists(f) ? slurp(f) : std::string("(none)");
        ASSERT_TRUE(wait_page("cur().disk && !$('notice').classList.contains('hidden')"))
            << state();
        EXPECT_EQ(page("return cur().raw;"), mine) << "the edits are kept";

        xdotool("key --clearmodifiers ctrl+s");
        ASSERT_TRUE(
            wait_page("$('n-acts').querySelector('[data-act=" + std::string(c.answer) + "]')"))
            << state();
        if (i == 0) shot("disk-save-asks");
        click("#n-acts [data-act=" + std::string(c.answer) + "]");
        if (c.mine_on_disk) {
            ASSERT_TRUE(wait_file(f, mine)) << state();
            ASSERT_TRUE(wait_page("!cur().dirty && !cur().disk")) << state();
        } else if (std::string(c.answer) == "theirs") {
            ASSERT_TRUE(wait_page("!cur().dirty && cur().raw === " + json(after).dump()))
                << state();
            EXPECT_EQ(slurp(f), after);
        } else {
            ASSERT_TRUE(wait_page("cur().dirty && !$('n-acts').querySelector('[data-act=mine]')"))
                << state();
            EXPECT_EQ(slurp(f), after);
        }
    }
}

// A kill -9 while typing: the next start offers the edits back, and saving them writes exactly
// what was typed.
TEST_F(DiskJourney, KillWhileTypingThenRestore) {
    const fs::path e = docs / "essay.md";
    const std::string original = "# Essay\n\nThe first draft.\n";
    const std::string typed = "Typed before the crash. ";
    const fs::path state_dir = local / "tarnvale", journal = state_dir / "journal";
    write(e, original);

    // The text the journal keeps (after its header line), or nullopt while there is none.
    std::string kept;
    auto journaled = [&]() -> std::optional<std::string> {
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(journal, ec)) {
            if (f.path().extension() != ".journal") continue;  // a write on its way
            kept = slurp(f.path());
            return kept.substr(kept.find('\n') + 1);
        }
        return std::nullopt;
    };

    // Where the first letter went in: the editor's text is the original with that one letter
    // put in at `at` (the click and ctrl+End aim at the end, but keys that come before the new
    // window takes input are lost, and the page puts the caret at the start when it boots).
    std::size_t at = std::string::npos;
    auto first_letter_in = [&]() {
        const std::optional<std::string> now = journaled();
        if (!now || now->size() != original.size() + 1) return false;
        std::size_t i = 0;
        while (i < original.size() && (*now)[i] == original[i]) ++i;
        if (now->compare(i + 1, std::string::npos, original, i) != 0 || (*now)[i] != typed[0])
            return false;
        at = i;
        return true;
    };

    // The program in a process of its own, its page booted, the first letter typed. A start
    // whose first letter did not come out as one letter in the text is ended and made again.
    pid_t pid = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        fs::remove_all(journal);
        session({e});
        pid = fork();
        if (pid == 0) {
            const char* exe = LUMAREL_DESKTOP_EXE;
            execl(exe, exe, docs.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        std::string win_id;
        ASSERT_TRUE(pump_until(
            [&] {
                win_id = lumarel::gui::sh("xdotool search --onlyvisible --pid " +
                                          std::to_string(pid) + " 2>/dev/null | head -n1");
                while (!win_id.empty() && std::isspace(static_cast<unsigned char>(win_id.back())))
                    win_id.pop_back();
                return !win_id.empty();
            },
            60));
        // The page has booted once it has reported its layout (the session written here has
        // none).
        ASSERT_TRUE(pump_until(
            [&] {
                return json::parse(slurp(state_dir / "session.json"), nullptr, false)
                    .contains("split");
            },
            60));
        xdotool("windowactivate --sync " + win_id);
        // Into the editor (the left half of the edit view), to the end of the text, and the
        // first letter. Keys that come before the new window takes input are lost: the letter is
        // typed again until the journal shows it.
        for (int k = 0; k < 8 && !journaled(); ++k) {
            xdotool("mousemove --window " + win_id + " 400 400 click 1");
            xdotool("key --clearmodifiers ctrl+End");
            xdotool("type --delay 25 " + lumarel::gui::quoted(typed.substr(0, 1)));
            pump_until([&] { return journaled().has_value(); }, 4);
        }
        ASSERT_TRUE(journaled()) << "no journal";
        if (first_letter_in()) break;
    }
    ASSERT_TRUE(first_letter_in()) << kept;
    // The rest follows the first letter, wherever that went.
    const std::string text = std::string(original).insert(at, typed);
    xdotool("type --delay 25 " + lumarel::gui::quoted(typed.substr(1)));
    ASSERT_TRUE(pump_until([&] { return journaled() == text; }, 20)) << kept;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(slurp(e), original) << "nothing was saved";

    open_window();
    ASSERT_TRUE(wait_page("$('n-acts').querySelector('[data-act=restore]')"))
        << state() << lumarel::gui::sh("ls -la " + lumarel::gui::quoted(journal.string()));
    EXPECT_EQ(page("return $('n-text').textContent;"),
              "Unsaved edits from the last session were kept: essay.md.");
    shot("disk-restore-offer");
    click("#n-acts [data-act=restore]");
    ASSERT_TRUE(wait_page("cur().dirty && cur().raw === " + json(text).dump())) << state();
    click("#ta .cm-content");
    xdotool("key --clearmodifiers ctrl+s");
    ASSERT_TRUE(wait_file(e, text)) << state();
    ASSERT_TRUE(wait_page("!cur().dirty"));
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(journal, ec)) << "the journal goes with the save";
}

// The web processes this test process started: its descendants named WebKitWebProcess.
std::vector<pid_t> own_web_processes() {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string id = entry.path().filename().string();
        if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = slurp(entry.path() / "stat");  // pid (name) state ppid ...
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const pid_t pid = std::stoi(id);
        name[pid] = stat.substr(open + 1, close - open - 1);
        parent[pid] = std::atoi(stat.c_str() + close + 4);
    }
    std::vector<pid_t> out;
    for (const auto& [pid, n] : name) {
        if (n.rfind("WebKitWebProces", 0) != 0) continue;
        for (pid_t p = parent[pid]; p > 1; p = parent[p])
            if (p == getpid()) {
                out.push_back(pid);
                break;
            }
    }
    return out;
}

// The web view's process dies while a tab has unsaved edits: the window shows its page again on
// its own, with the tab, and offers the edits back; saving them writes what was typed.
TEST_F(DiskJourney, PageComesBackWhenItsWebProcessDies) {
    const fs::path e = docs / "essay.md";
    const std::string original = "# Essay\n\nThe first draft.\n";
    write(e, original);
    session({e});
    open_window();
    lumarel::gui::click(view(), "#ta .cm-content");
    xdotool("key --clearmodifiers ctrl+End");
    xdotool("type --delay 25 " + lumarel::gui::quoted("More."));
    const std::string text = original + "More.";
    ASSERT_TRUE(wait_page("cur().dirty && cur().raw === " + json(text).dump())) << state();
    // The journal has the edits once the host has them.
    const fs::path journal = local / "tarnvale" / "journal";
    ASSERT_TRUE(pump_until(
        [&] {
            std::error_code ec;
            for (const auto& f : fs::directory_iterator(journal, ec))
                if (f.path().extension() == ".journal" && slurp(f.path()).ends_with(text))
                    return true;
            return false;
        },
        20));

    const std::vector<pid_t> web = own_web_processes();
    ASSERT_FALSE(web.empty()) << "no web process found";
    for (pid_t p : web) kill(p, SIGKILL);
    ASSERT_TRUE(wait_page(
        "_booted && tabs.length === 1 && $('n-acts').querySelector('[data-act=restore]')", 60))
        << state();
    EXPECT_EQ(page("return tabs[0].path;"), e.string());
    EXPECT_EQ(page("return $('toast').textContent;"),
              "The window's page stopped working and was shown again.");
    lumarel::gui::click(view(), "#n-acts [data-act=restore]");
    ASSERT_TRUE(wait_page("cur().dirty && cur().raw === " + json(text).dump())) << state();
    lumarel::gui::click(view(), "#ta .cm-content");
    xdotool("key --clearmodifiers ctrl+s");
    ASSERT_TRUE(pump_until([&] { return slurp(e) == text; }, 20)) << state();
}

}  // namespace

int main(int argc, char** argv) {
    return lumarel::gui::run_window_suite(argc, argv, "disk_journey", HOME);
}
