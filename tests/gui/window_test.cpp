// The real window under X (run_gui.sh starts Xvfb and openbox): boot, the bridge, overlapping
// calls, dialogs, navigation, geometry, title, minimum size and icon. Part of the suite drives
// the window in this process (MainWindow, as the program builds it); part starts the program.
#include "md_desktop/window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "gui_support.h"
#include "md_desktop/startup.h"
#include "md_desktop/store.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/paths.h"
#include "render_md/common/common.h"
#include "standin_server.h"

// After GoogleTest: Xlib's macros (Bool, None) would break its headers.
// clang-format off
#include <gdk/gdkx.h>
// clang-format on

namespace fs = std::filesystem;
using lumarel::json;
using namespace std::chrono_literals;
using namespace lumarel::gui;

namespace {

const fs::path SNAPSHOTS = fs::path(LUMAREL_BINARY_DIR) / "tests" / "gui" / "snapshots";

// One home folder for the whole run (GLib and WebKit's sandbox keep the first one they see);
// every test has its own state folder and documents.
fs::path HOME;

class TempHome : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (HOME / "test-XXXXXX").string();
        base = mkdtemp(tmpl.data());
        docs = base / "docs";
        write(docs / "a.md", "# Alpha\n\nThe first document, with *emphasis*.\n");
        write(docs / "b.md", "# Beta\n\nThe second document.\n\n| x | y |\n|---|---|\n| 1 | 2 |\n");
        setenv("LOCALAPPDATA", (base / "local").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(base); }

    void save_session(const json& patch) {
        lumarel::save_session(lumarel::overlay(lumarel::DEFAULT_SESSION(), patch));
    }
    json stored_session() {
        return json::parse(
            lumarel::read_file_bytes(lumarel::platform::state_dir() / "session.json"));
    }

    fs::path base, docs;
};

// ---- the window in this process ---------------------------------------------------------

class Window : public TempHome {
  protected:
    void TearDown() override {
        if (win) {
            // A dialog still open holds a modal grab that swallows the close: cancel it first,
            // so that the call it held answers before the bridge goes.
            platform.set_window(nullptr);
            lumarel::gui::close_unasked(*win);
            EXPECT_TRUE(pump_until([&] { return win->closed() && win->calls_in_flight() == 0; }));
            win.reset();
            pump_for(0.2);  // the window leaves the screen before the next test looks at it
        }
        s.api.reset();
        TempHome::TearDown();
    }

    // Starts as the program does and waits until the page has booted (its first session report).
    void open(std::vector<std::string> args = {},
              std::unique_ptr<lumarel::AiService> ai = nullptr) {
        s = lumarel::prepare(args, platform, lumarel::platform::resource_dir(), std::move(ai));
        win =
            std::make_unique<lumarel::MainWindow>(*s.api, platform, s.window, s.page_file, s.icon);
        win->on_call([this](const std::string& m) { calls.push_back(m); });
        ASSERT_TRUE(pump_until([&] { return booted(); }, 90)) << "the page did not boot";
    }
    // The X window id of the main window.
    std::string xid() {
        return std::to_string(gdk_x11_window_get_xid(
            gtk_widget_get_window(GTK_WIDGET(lumarel::gui::window_of(*win)))));
    }
    // A visible window titled "Lumarel" other than the main window (a dialog of the program),
    // once it is there; "" after `seconds`.
    std::string dialog_window(double seconds = 30) {
        std::string main = xid(), found;
        pump_until(
            [&] {
                std::string ids = sh("xdotool search --onlyvisible --name '^Lumarel$' 2>/dev/null");
                std::istringstream in(ids);
                for (std::string id; in >> id;)
                    if (id != main) found = id;
                return !found.empty();
            },
            seconds);
        return found;
    }
    bool dialog_gone(const std::string& id) {
        return pump_until(
            [&] { return sh("xdotool getwindowname " + id + " 2>/dev/null").empty(); });
    }
    // The page element's rectangle on the screen: {x, y} of a point `dx` in from its left.
    std::pair<int, int> screen_point(const std::string& selector, int dx = 40) {
        json r =
            page_value(view(), "const el = document.querySelector(" + json(selector).dump() +
                                   "); if (!el) return null; const b = el.getBoundingClientRect();"
                                   " return [Math.round(b.left + Math.min(b.width / 2, " +
                                   std::to_string(dx) + ")), Math.round(b.top + b.height / 2)];");
        if (r.is_null()) throw std::runtime_error("no element " + selector);
        int ox = 0, oy = 0;
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(view())), &ox, &oy);
        return {ox + r[0].get<int>(), oy + r[1].get<int>()};
    }
    // A click where the element is now, without scrolling it into view first.
    void click_in_place(const std::string& selector) {
        auto [x, y] = screen_point(selector);
        xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    }
    void key(const std::string& keys) { xdotool("key --clearmodifiers " + keys); }
    // The whole screen, dialogs included, taken while the main loop keeps drawing. Only for
    // looking at: the picture may be a frame behind.
    void screen_shot(const std::string& name) {
        fs::create_directories(SNAPSHOTS);
        pump_for(0.3);
        auto shot = in_background("import -window root " + quoted((SNAPSHOTS / name).string()));
        pump_until([&] { return shot.wait_for(0ms) == std::future_status::ready; }, 30);
    }

    bool booted() const {
        return std::find(calls.begin(), calls.end(), "set_session") != calls.end();
    }
    WebKitWebView* view() { return lumarel::gui::view_of(*win); }

    lumarel::platform::GtkPlatform platform;
    lumarel::Startup s;
    std::unique_ptr<lumarel::MainWindow> win;
    std::vector<std::string> calls;
};

TEST_F(Window, BootsTheSessionsTwoTabs) {
    save_session(json{{"root", docs.string()},
                      {"tabs", json::array({(docs / "a.md").string(), (docs / "b.md").string()})},
                      {"active", 1}});
    open();
    json state = page_value(view(), R"(
        await new Promise((r) => setTimeout(r, 300));
        return { names: tabs.map((t) => t.name), active,
                 shown: document.querySelectorAll('#tabbar .tab').length,
                 heading: (docView('read').querySelector('h1') || {}).textContent || '',
                 bridge: Object.keys(window.lumarel).length };)");
    EXPECT_EQ(state["names"], json::array({"a.md", "b.md"}));
    EXPECT_EQ(state["active"], 1);
    EXPECT_EQ(state["shown"], 2);
    EXPECT_EQ(state["heading"], "Beta");
    EXPECT_EQ(state["bridge"], lumarel::Api::method_names().size());
    EXPECT_TRUE(snapshot(view(), SNAPSHOTS / "two-tabs.png"));
}

TEST_F(Window, WelcomeOnFirstStart) {
    open();
    json state = page_value(view(), R"(
        await new Promise((r) => setTimeout(r, 300));
        return { names: tabs.map((t) => t.name), active, title: document.title };)");
    EXPECT_EQ(state["names"], json::array({"WELCOME.md"}));
    EXPECT_EQ(state["active"], 0);
    EXPECT_EQ(state["title"], "Lumarel");
    // The book's faces, linked from the font folder, are the ones the text is set in.
    EXPECT_EQ(page_value(view(), R"(
        await document.fonts.ready;
        const p = docView('read').querySelector('p');
        return document.fonts.check('16px Vollkorn') && getComputedStyle(p).fontFamily.startsWith("Vollkorn") &&
            [...document.fonts].some((f) => f.family.includes('Vollkorn') && f.status === 'loaded');)"),
              true);
    EXPECT_TRUE(snapshot(view(), SNAPSHOTS / "welcome.png"));
}

TEST_F(Window, SettingsThatLookLikeMarkupReachThePageAsText) {
    json settings = lumarel::DEFAULT_SETTINGS();
    settings["aiPersona"] = "</script><script>window.__owned = true</script>";
    ASSERT_EQ(lumarel::save_settings(settings), "");
    write(docs / "<img src=x onerror=window.__owned=1>.md", "# odd name\n");
    open({docs.string()});
    json r = page_value(view(), R"(
        return { persona: SET.aiPersona, owned: window.__owned === undefined ? null : window.__owned,
                 names: [...document.querySelectorAll('#tree .nm, #tree span')].map((e) => e.textContent) };)");
    EXPECT_EQ(r["persona"], "</script><script>window.__owned = true</script>");
    EXPECT_TRUE(r["owned"].is_null());
    EXPECT_NE(r["names"].dump().find("<img src=x onerror=window.__owned=1>.md"), std::string::npos)
        << r.dump();
}

TEST_F(Window, BridgeRoundTripAndRejections) {
    open({docs.string()});
    json r = page_value(view(), R"(
        const html = await lumarel.render('# Hi *there*');
        const doc = await lumarel.read_file(__TREE__.tree[0].path);
        const outcome = async (p) => { try { return { value: await p }; }
                                       catch (e) { return { error: e.message, isError: e instanceof Error }; } };
        return { html, name: doc.name, raw: doc.raw,
                 unknown: await outcome(window.webkit.messageHandlers.lumarel.postMessage(['no_such', '[]'])),
                 badArgs: await outcome(lumarel.save(1, 2)),
                 malformed: await outcome(window.webkit.messageHandlers.lumarel.postMessage(42)),
                 surrogate: await outcome(lumarel.save(__TREE__.root + '/s.md', 'a\ud800b')) };)");
    EXPECT_NE(r["html"].get<std::string>().find("<h1 id="), std::string::npos) << r["html"];
    EXPECT_NE(r["html"].get<std::string>().find("<em>there</em>"), std::string::npos);
    EXPECT_EQ(r["name"], "a.md");
    EXPECT_EQ(r["raw"], "# Alpha\n\nThe first document, with *emphasis*.\n");
    EXPECT_EQ(r["unknown"]["error"], "unknown method: no_such");
    EXPECT_EQ(r["unknown"]["isError"], true);
    EXPECT_TRUE(r["badArgs"].contains("error")) << r.dump();
    EXPECT_EQ(r["malformed"]["error"], "malformed bridge call");
    // A lone surrogate from the page reaches the host and is refused as a save, not as a call.
    EXPECT_EQ(r["surrogate"]["value"]["ok"], false) << r.dump();
    EXPECT_FALSE(fs::exists(docs / "s.md"));
}

TEST_F(Window, SlowCallsOverlapAndAnswerOutOfOrder) {
    lumarel::testing::StandinServer ollama;
    ollama.route("POST", "/api/generate", [](const lumarel::testing::Request& req) {
        bool slow = req.body.find("SLOW-TEXT") != std::string::npos;
        auto r = lumarel::testing::reply(
            200, json{{"response", slow ? "slow answer" : "fast answer"}}.dump());
        r.delay = slow ? 1500ms : 100ms;
        return r;
    });
    open({}, std::make_unique<lumarel::AiService>(ollama.url(), ollama.url() + "/cloud"));
    json r = page_value(view(), R"(
        let ticks = 0;
        const timer = setInterval(() => ticks++, 20);
        const order = [];
        const slow = lumarel.ai('improve', 'SLOW-TEXT', null, null).then((a) => order.push([a.text, ticks]));
        await new Promise((r) => setTimeout(r, 200));
        const fast = lumarel.ai('improve', 'FAST-TEXT', null, null).then((a) => order.push([a.text, ticks]));
        const saved = await lumarel.save(__TREE__.root + '/during.md', 'saved while the AI thinks');
        order.push(['save', ticks]);
        await Promise.all([slow, fast]);
        clearInterval(timer);
        return { order, saved, ticks };)",
                        90);
    ASSERT_EQ(r["order"].size(), 3u) << r.dump();
    // The save and the fast call, asked for while the slow one was out, both came back before
    // it (which of the two first depends on the machine's load).
    const std::set<std::string> first{r["order"][0][0].get<std::string>(),
                                      r["order"][1][0].get<std::string>()};
    EXPECT_EQ(first, (std::set<std::string>{"save", "fast answer"})) << r.dump();
    EXPECT_EQ(r["order"][2][0], "slow answer");
    EXPECT_EQ(r["saved"]["ok"], true);
    // The page's timers kept running while the slow call was out: ticks came between the fast
    // answer and the slow one (how many depends on the machine's load, not on the window).
    EXPECT_GT(r["order"][2][1].get<int>(), r["order"][1][1].get<int>()) << r.dump();
    EXPECT_EQ(win->calls_in_flight(), 0);
}

TEST_F(Window, DialogFromAWorkerIsAnsweredByTheUser) {
    open();
    const std::string target = (docs / "b.md").string();
    // Choosing a document: typed into the dialog's location field, as a user would.
    page_value(view(), "window.__answer = lumarel.open_file(); return null;");
    auto typed = in_background(
        answer_dialog("Open a document", "key ctrl+l; sleep 0.3; xdotool type --delay 10 " +
                                             quoted(target) + "; sleep 0.3; xdotool key Return"));
    json chosen = page_value(view(), "return await window.__answer;", 90);
    typed.wait();
    EXPECT_EQ(chosen["ok"], true) << chosen.dump();
    EXPECT_EQ(chosen["file"]["path"], target);
    EXPECT_EQ(chosen["file"]["name"], "b.md");

    // Cancelling: Escape gives {ok: false} without an error.
    page_value(view(), "window.__answer = lumarel.pick_folder(); return null;");
    auto cancelled = in_background(answer_dialog("Choose a folder", "key Escape"));
    json none = page_value(view(), "return await window.__answer;", 90);
    cancelled.wait();
    EXPECT_EQ(none, (json{{"ok", false}}));
}

TEST_F(Window, ADialogHoldsTheWindowAndItsEndWakesTheWaitingCall) {
    open();
    page_value(view(), "window.__answer = lumarel.new_file(); return null;");
    ASSERT_TRUE(pump_until(
        [] { return sh("xdotool search --onlyvisible --name '^Save as$'").size() > 0; }, 20));
    pump_until([&] { return win->calls_in_flight() == 1; }, 5);
    EXPECT_EQ(win->calls_in_flight(), 1) << ::testing::PrintToString(calls);
    // The dialog is modal: a close request meanwhile leaves the window open.
    win->close();
    pump_for(0.5);
    EXPECT_FALSE(win->closed());
    // A window that goes away hides its dialog, which answers nothing by itself: the waiting
    // call must still be released.
    gtk_widget_destroy(GTK_WIDGET(lumarel::gui::window_of(*win)));
    EXPECT_TRUE(pump_until([&] { return win->closed() && win->calls_in_flight() == 0; }, 10));
}

TEST_F(Window, ThePageNeverNavigatesAway) {
    open();
    const std::string page = win->page_uri();
    json r = page_value(view(), R"(
        const a = document.createElement('a');
        a.href = 'https://example.invalid/'; a.textContent = 'away'; document.body.append(a);
        a.click();
        const b = document.createElement('a');
        b.href = 'file:///etc/hostname'; b.target = '_blank'; document.body.append(b);
        b.click();
        const opened = window.open('https://example.invalid/popup');
        location.href = 'mailto:someone@example.invalid';
        await new Promise((r) => setTimeout(r, 500));
        location.hash = '#somewhere';
        await new Promise((r) => setTimeout(r, 100));
        return { href: location.href, opened: opened === null };)");
    EXPECT_EQ(r["href"], page + "#somewhere");
    EXPECT_EQ(r["opened"], true);
    pump_for(0.5);
    // Still the same document: the page's state survived.
    EXPECT_EQ(page_value(view(), "return typeof tabs + ':' + location.pathname;"),
              "object:" + fs::path(s.page_file).string());
}

TEST_F(Window, ConfirmAndClipboardForThePage) {
    // The page's questions are the program's own dialogs: ClosingWithUnsavedEditsAsksFirst.
    open();
    json clip = page_value(view(), R"(
        try { await navigator.clipboard.writeText('copied from the page');
              return await navigator.clipboard.readText(); }
        catch (e) { return 'failed: ' + e.message; })");
    EXPECT_EQ(clip, "copied from the page");
}

TEST_F(Window, TitleMinimumSizeAndIcon) {
    open();
    GtkWindow* w = lumarel::gui::window_of(*win);
    EXPECT_STREQ(gtk_window_get_title(w), "Lumarel");
    GList* icons = gtk_window_get_icon_list(w);
    EXPECT_GE(g_list_length(icons), 3u);
    g_list_free(icons);
    // The window manager keeps the window at its minimum size.
    gtk_window_resize(w, 300, 200);
    int width = 0, height = 0;
    pump_until(
        [&] {
            gtk_window_get_size(w, &width, &height);
            return width == lumarel::MIN_WIDTH && height == lumarel::MIN_HEIGHT;
        },
        10);
    EXPECT_EQ(width, lumarel::MIN_WIDTH);
    EXPECT_EQ(height, lumarel::MIN_HEIGHT);
}

// Seven tabs and the outline: more tabs than the bar has room for. No scroll bar lies over them;
// each tab takes its click, the wheel scrolls the bar, and the active tab comes into view.
TEST_F(Window, OverflowingTabsStayClickable) {
    json paths = json::array();
    for (int i = 1; i <= 7; ++i) {
        fs::path p = docs / ("chapter-" + std::to_string(i) + "-of-a-long-book.md");
        write(p, "# Chapter " + std::to_string(i) + "\n\nText.\n");
        paths.push_back(p.string());
    }
    save_session(json{{"root", docs.string()}, {"tabs", paths}, {"active", 0}, {"outline", true}});
    open();
    ASSERT_TRUE(wait_page(
        view(), "tabs.length === 7 && document.querySelectorAll('#tabbar .tab').length === 7"));
    json bar = page_value(view(), R"(const b = $('tabbar');
        return { over: b.scrollWidth > b.clientWidth, under: b.offsetHeight - b.clientHeight,
                 tab: document.querySelector('#tabbar .tab').offsetHeight, inner: b.clientHeight };)");
    ASSERT_EQ(bar["over"], true) << bar.dump();
    EXPECT_EQ(bar["under"], 1) << "only the bottom border, no scroll bar: " << bar.dump();
    EXPECT_EQ(bar["inner"], bar["tab"]) << bar.dump();
    ASSERT_TRUE(wait_page(view(), "docView('read').querySelector('h1')"));
    EXPECT_TRUE(snapshot(view(), SNAPSHOTS / "tabs-overflow.png"));

    click_in_place("#tabbar .tab:nth-child(2)");
    ASSERT_TRUE(wait_page(
        view(), "active === 1 && docView('read').querySelector('h1').textContent === 'Chapter 2'"));
    // The wheel over the bar scrolls it sideways until the last tab is in sight.
    auto [x, y] = screen_point("#tabbar .tab:nth-child(2)");
    xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y));
    const std::string last_in_sight =
        "(() => { const b = $('tabbar').getBoundingClientRect(), t = "
        "document.querySelector('#tabbar "
        ".tab:last-child').getBoundingClientRect(); return t.left >= b.left && t.right <= b.right "
        "+ 1; })()";
    ASSERT_TRUE(pump_until([&] {
        xdotool("click 5");
        return page_value(view(), "return " + last_in_sight + ";").get<bool>();
    }));
    click_in_place("#tabbar .tab:last-child");
    ASSERT_TRUE(wait_page(
        view(), "active === 6 && docView('read').querySelector('h1').textContent === 'Chapter 7'"));
    EXPECT_TRUE(snapshot(view(), SNAPSHOTS / "tabs-overflow-scrolled.png"));
    // Ctrl+Tab goes round to the first tab, which is scrolled back into view.
    key("ctrl+Tab");
    ASSERT_TRUE(wait_page(view(), "active === 0 && $('tabbar').scrollLeft === 0"));
    key("ctrl+shift+Tab");
    ASSERT_TRUE(wait_page(view(), "active === 6 && " + last_in_sight));
}

// The window's close button with unsaved edits asks first; No keeps the window and the edits,
// Yes closes it.
TEST_F(Window, ClosingWithUnsavedEditsAsksFirst) {
    open({(docs / "a.md").string()});
    ASSERT_TRUE(wait_page(view(), "cur() && cur().name === 'a.md'"));
    click(view(), "#btn-edit");
    ASSERT_TRUE(wait_page(view(), "$('edit').classList.contains('on')"));
    click(view(), "#ta .cm-content");
    xdotool("type --delay 20 'Unsaved words. '");
    ASSERT_TRUE(wait_page(view(), "cur().dirty"));

    xdotool("windowactivate --sync " + xid() + " key --clearmodifiers alt+F4");
    std::string dialog = dialog_window();
    ASSERT_FALSE(dialog.empty()) << "no question before closing";
    screen_shot("close-question.png");
    xdotool("windowactivate --sync " + dialog + " key Escape");
    ASSERT_TRUE(dialog_gone(dialog));
    ASSERT_TRUE(wait_page(view(), "cur().dirty && edText().includes('Unsaved words.')"));
    EXPECT_FALSE(win->closed());

    xdotool("windowactivate --sync " + xid() + " key --clearmodifiers alt+F4");
    dialog = dialog_window();
    ASSERT_FALSE(dialog.empty());
    xdotool("windowactivate --sync " + dialog + " key Return");
    EXPECT_TRUE(pump_until([&] { return win->closed(); }));
}

TEST_F(Window, AWindowWithoutUnsavedEditsClosesAtOnce) {
    open({(docs / "a.md").string()});
    ASSERT_TRUE(wait_page(view(), "cur() && cur().name === 'a.md'"));
    xdotool("windowactivate --sync " + xid() + " key --clearmodifiers alt+F4");
    EXPECT_TRUE(pump_until([&] { return win->closed(); }));
}

// Tree rows, tabs and outline items from the keyboard alone: Tab reaches each list, arrows move
// in it, Enter acts; the lists carry their roles.
TEST_F(Window, KeyboardReachesTreeTabsAndOutline) {
    write(
        docs / "c.md", "# Gamma\n\nIntro.\n\n## Later\n\n" + [] {
            std::string t;
            for (int i = 0; i < 200; ++i) t += "A paragraph of filler.\n\n";
            return t;
        }() + "\n\n## Last\n\nEnd.\n");
    open({docs.string()});
    ASSERT_TRUE(wait_page(view(), "document.querySelectorAll('#tree .row').length === 3"));
    page_value(view(), "$('openf').focus(); return null;");
    key("Tab");
    ASSERT_TRUE(wait_page(view(),
                          "document.activeElement.matches('#tree .row') && "
                          "document.activeElement.textContent.includes('a.md')"));
    EXPECT_TRUE(snapshot(view(), SNAPSHOTS / "keyboard-focus-tree.png"));
    key("Down");
    key("Return");
    ASSERT_TRUE(wait_page(view(), "cur() && cur().name === 'b.md'"));
    key("Down");
    key("space");
    ASSERT_TRUE(wait_page(view(), "tabs.length === 3 && cur().name === 'c.md'"))
        << page_value(view(),
                      "const a = document.activeElement; return [a.id, a.className, a.textContent, "
                      "tabs.map((t) => t.name)];");
    json roles = page_value(view(), R"(return { tree: $('tree').getAttribute('role'),
        row: document.querySelector('#tree .row').getAttribute('role'),
        bar: $('tabbar').getAttribute('role'), tab: document.querySelector('#tabbar .tab').getAttribute('role'),
        selected: document.querySelector('#tabbar .tab.active').getAttribute('aria-selected'),
        toast: $('toast').getAttribute('aria-live'), gear: $('gear').getAttribute('aria-label') };)");
    EXPECT_EQ(roles, json::parse(R"({"tree":"tree","row":"treeitem","bar":"tablist","tab":"tab",
        "selected":"true","toast":"polite","gear":"Settings"})"));

    // Tab from the tree goes to the tab bar's active tab; Left shows the one before it.
    key("Tab");
    ASSERT_TRUE(wait_page(view(), "document.activeElement.matches('#tabbar .tab.active')"));
    key("Left");
    ASSERT_TRUE(wait_page(
        view(), "cur().name === 'b.md' && document.activeElement.matches('#tabbar .tab.active')"));
    key("Right");
    ASSERT_TRUE(wait_page(
        view(),
        "cur().name === 'c.md' && docView('read').querySelector('h1').textContent === 'Gamma'"));
    EXPECT_TRUE(snapshot(view(), SNAPSHOTS / "keyboard-focus-tab.png"));
    // On to the outline (the read view has nothing focusable): Down and Enter scroll to a heading.
    page_value(
        view(),
        "if (document.body.classList.contains('noout')) $('toggle-ol').click(); return null;");
    ASSERT_TRUE(wait_page(view(), "document.querySelectorAll('#ol-list .ol-item').length === 3"));
    page_value(view(), "document.querySelector('#tabbar .tab.active').focus(); return null;");
    for (int i = 0;
         i < 6 &&
         !page_value(view(), "return document.activeElement.matches('.ol-item');").get<bool>();
         ++i)
        key("Tab");
    ASSERT_TRUE(wait_page(view(), "document.activeElement.matches('.ol-item')"));
    key("End");
    key("Return");
    EXPECT_TRUE(wait_page(view(), "$('read').scrollTop > 100"));
}

// Long words break with a hyphen in a narrow column: English, and the other languages a `lang`
// attribute names whose dictionary is installed.
TEST_F(Window, NarrowParagraphsAreHyphenated) {
    write(docs / "h.md",
          "# Words\n\nIntroduction.\n\n"
          "<p lang=\"en\">Incomprehensibilities characterize internationalization.</p>\n\n"
          "<p lang=\"de\">Donaudampfschifffahrtsgesellschaftskapitän.</p>\n\n"
          "<p lang=\"fr\">Anticonstitutionnellement.</p>\n\n"
          "<p lang=\"es\">Electroencefalografistas.</p>\n");
    open({(docs / "h.md").string()});
    ASSERT_TRUE(wait_page(view(), "docView('read').querySelectorAll('p[lang]').length === 4"));
    page_value(view(),
               "docView('read').querySelector('.wrap').style.maxWidth = '150px'; return null;");
    // Unbroken, a word runs out of its box and the paragraph keeps to one line per word.
    json r = page_value(view(), R"(
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return [...docView('read').querySelectorAll('p[lang]')].map((p) => ({
            lang: p.lang, fits: p.scrollWidth <= p.clientWidth,
            hyphens: getComputedStyle(p).webkitHyphens || getComputedStyle(p).hyphens }));)");
    for (const json& p : r) EXPECT_EQ(p["fits"], true) << p.dump();
    EXPECT_TRUE(snapshot(view(), SNAPSHOTS / "hyphenated-narrow.png"));
}

// `:-:` and `--:` columns show centred and right-aligned in the read view and the preview.
TEST_F(Window, TableColumnsKeepTheirAlignment) {
    write(docs / "t.md",
          "# T\n\n| left | centre | right |\n|:-----|:------:|------:|\n| a | b | c |\n");
    open({(docs / "t.md").string()});
    const std::string aligns =
        "[...docView('VIEW').querySelectorAll('tr')].map((tr) => [...tr.children].map((c) => "
        "getComputedStyle(c).textAlign).join(','))";
    auto in = [&](const std::string& v) {
        return std::regex_replace(aligns, std::regex("VIEW"), v);
    };
    ASSERT_TRUE(wait_page(view(), "docView('read').querySelector('td')"));
    EXPECT_EQ(page_value(view(), "return " + in("read") + ";"),
              json::parse(R"(["left,center,right","left,center,right"])"));
    click(view(), "#btn-edit");
    ASSERT_TRUE(wait_page(view(), "docView('prev').querySelector('td')"));
    EXPECT_EQ(page_value(view(), "return " + in("prev") + ";"),
              json::parse(R"(["left,center,right","left,center,right"])"));
}

// In a window 975 px high the settings panel's "Save changes" is on the screen and takes a
// click; the controls scroll with a visible scroll bar, in the light and the dark theme.
TEST_F(Window, SettingsSaveIsInReachInALowWindow) {
    for (const char* theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        json settings = lumarel::DEFAULT_SETTINGS();
        settings["theme"] = theme;
        ASSERT_EQ(lumarel::save_settings(settings), "");
        open();
        gtk_window_resize(lumarel::gui::window_of(*win), 1240, 975);
        ASSERT_TRUE(pump_until([&] {
            int w = 0, h = 0;
            gtk_window_get_size(lumarel::gui::window_of(*win), &w, &h);
            return h == 975 && page_value(view(), "return innerHeight <= 975;").get<bool>();
        }));
        click(view(), "#gear");
        ASSERT_TRUE(wait_page(view(), "!$('settings').classList.contains('hidden')"));
        json r = page_value(
            view(),
            R"(const b = $('s-save').getBoundingClientRect(), pg = document.querySelector('#settings .pg');
            const thumb = getComputedStyle(pg, '::-webkit-scrollbar-thumb').backgroundColor;
            return { inside: b.top >= 0 && b.bottom <= innerHeight, scrolls: pg.scrollHeight > pg.clientHeight,
                     bar: pg.offsetWidth - pg.clientWidth, thumb };)");
        EXPECT_EQ(r["inside"], true) << r.dump();
        EXPECT_EQ(r["scrolls"], true) << r.dump();
        EXPECT_GE(r["bar"].get<int>(), 8) << r.dump();
        EXPECT_TRUE(snapshot(view(), SNAPSHOTS / (std::string("settings-975-") + theme + ".png")));
        click_in_place("#s-save");
        ASSERT_TRUE(wait_page(view(), "$('settings').classList.contains('hidden')"));
        win->close();
        ASSERT_TRUE(pump_until([&] { return win->closed() && win->calls_in_flight() == 0; }));
        win.reset();
        calls.clear();
    }
}

// ---- the program itself -----------------------------------------------------------------

const std::string PROGRAM = LUMAREL_DESKTOP_EXE;

struct Running {
    pid_t pid = -1;
    fs::path err;

    int wait_exit(double seconds = 60) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    ~Running() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

class Program : public TempHome {
  protected:
    std::unique_ptr<Running> start(std::vector<std::string> args = {}) {
        auto r = std::make_unique<Running>();
        r->err = base / ("stderr-" + std::to_string(++starts) + ".txt");
        r->pid = fork();
        if (r->pid == 0) {
            freopen(r->err.c_str(), "w", stderr);
            std::vector<char*> argv{const_cast<char*>(PROGRAM.c_str())};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(PROGRAM.c_str(), argv.data());
            _exit(127);
        }
        return r;
    }
    // The program's window named `name`, once it is shown ("" after 60 s). A search can fail
    // while other windows come and go, so it is repeated rather than left waiting.
    std::string window_of(const Running& r, const std::string& name = "^Lumarel$") {
        for (int i = 0; i < 600; ++i) {
            std::string id =
                sh("xdotool search --all --onlyvisible --pid " + std::to_string(r.pid) +
                   " --name " + quoted(name) + " 2>/dev/null | head -n1");
            while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
            if (!id.empty()) return id;
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }
    struct Geometry {
        int x = 0, y = 0, w = 0, h = 0;
    };
    Geometry geometry(const std::string& id) {
        std::string out = sh("xdotool getwindowgeometry " + id);
        std::smatch m;
        Geometry g;
        if (std::regex_search(out, m, std::regex(R"(Position: (-?\d+),(-?\d+))")))
            g.x = std::stoi(m[1]), g.y = std::stoi(m[2]);
        if (std::regex_search(out, m, std::regex(R"(Geometry: (\d+)x(\d+))")))
            g.w = std::stoi(m[1]), g.h = std::stoi(m[2]);
        return g;
    }
    // Whether the stored session lists a tab of `path`, once it does (false after 60 s).
    bool tab_stored(const std::string& path) {
        return pump_until(
            [&] {
                json tabs = stored_session()["tabs"];
                return tabs.is_array() && std::find(tabs.begin(), tabs.end(), path) != tabs.end();
            },
            60);
    }
    // Closes the window as a user does: Alt+F4, handled by the window manager.
    void close_window(const std::string& id) {
        sh("xdotool windowactivate --sync " + id + " key --clearmodifiers alt+F4");
    }

    int starts = 0;
};

TEST_F(Program, GeometryIsStoredOnCloseAndRestored) {
    auto first = start();
    std::string id = window_of(*first);
    ASSERT_FALSE(id.empty()) << lumarel::read_file_bytes(first->err);
    sh("xdotool windowsize --sync " + id + " 1000 700");
    sh("xdotool windowmove --sync " + id + " 160 120");
    std::this_thread::sleep_for(500ms);
    Geometry before = geometry(id);
    EXPECT_EQ(before.w, 1000);
    EXPECT_EQ(before.h, 700);
    close_window(id);
    ASSERT_EQ(first->wait_exit(), 0) << lumarel::read_file_bytes(first->err);
    json win1 = stored_session()["window"];
    EXPECT_EQ(win1["width"], 1000);
    EXPECT_EQ(win1["height"], 700);
    ASSERT_TRUE(win1.contains("x") && win1.contains("y")) << win1.dump();

    // The second start comes back where the first one was left, and stores the same again.
    auto second = start();
    id = window_of(*second);
    ASSERT_FALSE(id.empty());
    std::this_thread::sleep_for(500ms);
    Geometry after = geometry(id);
    EXPECT_EQ(after.x, before.x);
    EXPECT_EQ(after.y, before.y);
    EXPECT_EQ(after.w, 1000);
    EXPECT_EQ(after.h, 700);
    close_window(id);
    ASSERT_EQ(second->wait_exit(), 0);
    EXPECT_EQ(stored_session()["window"], win1);
}

TEST_F(Program, WindowPropertiesForTheDesktop) {
    auto run = start();
    std::string id = window_of(*run);
    ASSERT_FALSE(id.empty()) << lumarel::read_file_bytes(run->err);
    std::string props =
        sh("xprop -id " + id + " WM_NAME WM_CLASS WM_NORMAL_HINTS _NET_WM_ICON | head -c 2000");
    EXPECT_NE(props.find("WM_NAME(STRING) = \"Lumarel\""), std::string::npos) << props;
    EXPECT_NE(props.find("WM_CLASS(STRING) = \"lumarel\", \"Lumarel\""), std::string::npos)
        << props;
    EXPECT_NE(props.find("minimum size: 820 by 620"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_ICON(CARDINAL) = \tIcon (16 x 16)"), std::string::npos) << props;
    Geometry g = geometry(id);
    EXPECT_EQ(g.w, 1240);  // the default size, the screen being large enough
    close_window(id);
    EXPECT_EQ(run->wait_exit(), 0);
}

TEST_F(Program, UnwritableStateFolderIsReportedAndExitsWithOne) {
    write(base / "blocker", "a file where a folder should be");
    setenv("LOCALAPPDATA", (base / "blocker" / "local").c_str(), 1);
    auto run = start();
    std::string id = window_of(*run);  // the message box
    ASSERT_FALSE(id.empty());
    EXPECT_NE(sh("xdotool getwindowname " + id).find("Lumarel"), std::string::npos);
    sh("xdotool windowactivate --sync " + id + " key Return");
    EXPECT_EQ(run->wait_exit(), 1);
    std::string err = lumarel::read_file_bytes(run->err);
    EXPECT_NE(err.find("lumarel: Cannot write the page file"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(lumarel::platform::state_dir()));
}

TEST_F(Program, HelpAndVersionPrintWithoutAWindow) {
    // No display at all: printing must not need one.
    std::string help = sh("env -u DISPLAY " + quoted(PROGRAM) + " --help; echo \"rc=$?\"");
    EXPECT_NE(help.find("Usage: lumarel"), std::string::npos) << help;
    EXPECT_NE(help.find("--version"), std::string::npos) << help;
    EXPECT_NE(help.find("rc=0"), std::string::npos) << help;
    std::string version = sh("env -u DISPLAY " + quoted(PROGRAM) + " --version; echo \"rc=$?\"");
    EXPECT_TRUE(std::regex_search(version, std::regex(R"(^lumarel \d+\.\d+\.\d+\nrc=0)")))
        << version;
}

// A path that does not exist, or a file that is no document, is said on standard error; the
// window opens all the same, on the fallback folder.
TEST_F(Program, AnUnusableArgumentIsReportedAndTheWindowOpens) {
    write(base / "report.pdf", "%PDF");
    fs::create_directories(lumarel::platform::home_dir() / "Documents");
    for (const fs::path& arg : {base / "missing" / "notes.md", base / "report.pdf"}) {
        SCOPED_TRACE(arg.string());
        auto run = start({arg.string()});
        std::string id = window_of(*run);
        ASSERT_FALSE(id.empty()) << lumarel::read_file_bytes(run->err);
        std::string err = lumarel::read_file_bytes(run->err);
        EXPECT_NE(err.find("lumarel: " + arg.string() + ": "), std::string::npos) << err;
        EXPECT_EQ(stored_session()["root"], (lumarel::platform::home_dir() / "Documents").string());
        close_window(id);
        EXPECT_EQ(run->wait_exit(), 0);
    }
}

// A second start hands its document to the running window, which shows it in a tab; the second
// process ends without a window of its own and leaves the state files to the first.
TEST_F(Program, ASecondStartOpensItsDocumentInTheRunningWindow) {
    auto first = start({docs.string()});
    std::string id = window_of(*first);
    ASSERT_FALSE(id.empty()) << lumarel::read_file_bytes(first->err);
    ASSERT_TRUE(pump_until([&] { return stored_session()["tabs"].is_array(); }, 60));
    auto second = start({(docs / "b.md").string()});
    EXPECT_EQ(second->wait_exit(), 0) << lumarel::read_file_bytes(second->err);
    const std::string b = (docs / "b.md").string();
    EXPECT_TRUE(tab_stored(b)) << stored_session().dump();
    // The program's windows (the test process's own last window may still be leaving, and a
    // search that meets a window as it goes ends with an X error and lists nothing: it is asked
    // again).
    std::string windows;
    EXPECT_TRUE(pump_until(
        [&] {
            windows = sh("xdotool search --onlyvisible --classname '^lumarel$' 2>/dev/null");
            return std::count(windows.begin(), windows.end(), '\n') == 1;
        },
        10))
        << windows;
    // A start without a document raises the running window and changes nothing.
    auto third = start();
    EXPECT_EQ(third->wait_exit(), 0) << lumarel::read_file_bytes(third->err);
    close_window(id);
    EXPECT_EQ(first->wait_exit(), 0);
}

// A document handed over while the program is still starting (it has claimed its bus name, its
// window is not there yet) is kept for the window, which shows it once it opens. The hand-over is
// sent as a later start sends it (the application's Open call) as soon as the name is taken, by a
// shell loop started before the program; the folder of many documents that the start lists before
// its window opens leaves the call time to arrive first.
TEST_F(Program, ADocumentHandedOverDuringTheStartIsShown) {
    const std::string b = (docs / "b.md").string();
    const std::string id = lumarel::APPLICATION_ID;
    std::string object = "/" + id;
    std::replace(object.begin(), object.end(), '.', '/');
    for (int i = 0; i < 40000; ++i) std::ofstream(docs / ("n" + std::to_string(i) + ".md"));
    const fs::path sent = base / "sent.txt";
    const std::string hand_over =
        "until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:" +
        id + " 2>/dev/null | grep -q 'boolean true'; do :; done; gdbus call --session --dest " +
        id + " --object-path " + object + " --method org.gtk.Application.Open \"['file://" + b +
        "']\" '' '{}' >" + quoted(sent.string()) + " 2>&1";
    auto caller =
        std::async(std::launch::async, [&] { sh("timeout 60 sh -c " + quoted(hand_over)); });
    auto first = start({docs.string()});
    caller.wait();
    EXPECT_EQ(lumarel::read_file_bytes(sent), "()\n");
    std::string win = window_of(*first);
    ASSERT_FALSE(win.empty()) << lumarel::read_file_bytes(first->err);
    EXPECT_TRUE(tab_stored(b)) << stored_session().dump();
    close_window(win);
    EXPECT_EQ(first->wait_exit(), 0);
}

TEST_F(Program, StartsWithoutASessionBus) {
    const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string saved = bus ? bus : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (base / "no-bus").string()).c_str(), 1);
    auto run = start({docs.string()});
    std::string id = window_of(*run);
    if (bus)
        setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_FALSE(id.empty()) << lumarel::read_file_bytes(run->err);
    close_window(id);
    EXPECT_EQ(run->wait_exit(), 0);
}

}  // namespace

int main(int argc, char** argv) {
    return lumarel::gui::run_window_suite(argc, argv, "window_test", HOME);
}
