// A new user's first session in the real window (run through run_gui.sh), as one scenario:
// the welcome document on first start; a folder of awkward documents chosen in the folder
// dialog; three tabs; an edit in the split view; find and replace; a pasted image; Ctrl+S;
// PDF, HTML and EPUB exports; theme, font and width saved in the settings; then a restart
// that brings back the same tabs, layout and settings. Pointer and keys come from xdotool.
// With LUMAREL_SHOTS_DIR set, screenshots of the window are written there along the way.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "gui_support.h"
#include "md_desktop/startup.h"
#include "md_desktop/window.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/paths.h"
#include "render_md/common/common.h"

namespace fs = std::filesystem;
using lumarel::json;
using namespace std::chrono_literals;
using namespace lumarel::gui;
namespace gui = lumarel::gui;

namespace {

fs::path HOME;

// The real dialogs, but what would be opened with a default application or shown in the file
// manager is recorded instead (no viewer starts on the test's display).
class RecordingPlatform : public lumarel::platform::GtkPlatform {
  public:
    std::string open_default(const std::string& p) override {
        std::lock_guard lock(mu);
        opened.push_back(p);
        return {};
    }
    std::string reveal(const std::string& p) override { return open_default(p); }
    std::vector<std::string> seen() {
        std::lock_guard lock(mu);
        return opened;
    }

  private:
    std::mutex mu;
    std::vector<std::string> opened;
};

// The sample folder: the encodings and shapes a user's folder really holds.
void write_samples(const fs::path& dir) {
    // UTF-16 little-endian with its byte-order mark.
    std::u16string u16 = u"# Sixteen\n\nGrüße in UTF-16, with a quick brown fox.\n";
    std::string le = "\xFF\xFE";
    for (char16_t c : u16) le += char(c & 0xFF), le += char(c >> 8);
    write(dir / "utf16.md", le);
    // Windows-1252: é, the euro sign and curly quotes.
    write(dir / "legacy.md",
          "# Caf\xE9 notes\n\nThe fox paid 5 \x80 for \x93"
          "coffee\x94.\n\n"
          "Another fox came by.\n");
    std::string big = "# Big book\n\n";
    for (int i = 1; big.size() < 400 * 1024; ++i) {
        big += "## Chapter " + std::to_string(i) + "\n\n";
        for (int p = 0; p < 6; ++p)
            big +=
                "A paragraph of *plain* prose with `code`, a [link](#top) and **strong** words, "
                "long enough to be justified and hyphenated across the measure.\n\n";
        big += "- one\n- two\n\n";
    }
    write(dir / "big.md", big);
    write(dir / "plain.txt", "Just text, <b>not markup</b>.\n");
    write(dir / "nested" / "deeper" / "chapter.md", "# Deep chapter\n\nFound two folders down.\n");
}

class Journey : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (HOME / "journey-XXXXXX").string();
        base = mkdtemp(tmpl.data());
        samples = base / "samples";
        write_samples(samples);
        setenv("LOCALAPPDATA", (base / "local").c_str(), 1);
        if (const char* d = std::getenv("LUMAREL_SHOTS_DIR"); d && *d) shots = d;
    }
    void TearDown() override {
        close_window();
        fs::remove_all(base);
    }

    // Starts as the program does (no argument) and waits for the page's first session report.
    void start() {
        calls.clear();
        s = lumarel::prepare({}, platform, lumarel::platform::resource_dir());
        win =
            std::make_unique<lumarel::MainWindow>(*s.api, platform, s.window, s.page_file, s.icon);
        win->on_call([this](const std::string& m) { calls.push_back(m); });
        ASSERT_TRUE(pump_until([&] { return count("set_session") > 0; }, 30))
            << "the page did not boot";
        gtk_window_present(lumarel::gui::window_of(*win));
        pump_until([&] { return gtk_window_is_active(lumarel::gui::window_of(*win)); }, 5);
        pump_for(0.5);
    }
    void close_window() {
        if (!win) return;
        // A dialog left open by a failed step holds a modal grab that swallows the close:
        // cancel such dialogs first.
        platform.set_window(nullptr);
        lumarel::gui::close_unasked(*win);
        EXPECT_TRUE(pump_until([&] { return win->closed() && win->calls_in_flight() == 0; }));
        win.reset();
        s.api.reset();
        pump_for(0.3);
    }

    int count(const std::string& method) const {
        return int(std::count(calls.begin(), calls.end(), method));
    }
    WebKitWebView* view() { return lumarel::gui::view_of(*win); }
    json page(const std::string& body, double timeout = 20) {
        return page_value(view(), body, timeout);
    }
    bool wait_page(const std::string& condition, double seconds = 30) {
        return gui::wait_page(view(), condition, seconds);
    }
    // Lets a pending repaint settle, then takes the screenshot when screenshots are wanted.
    void shot(const std::string& name) {
        if (shots.empty()) return;
        pump_for(0.8);
        EXPECT_TRUE(snapshot(view(), shots / (name + ".png"))) << name;
    }

    void click(const std::string& selector) { gui::click(view(), selector); }
    void key(const std::string& keys) { xdotool("key --clearmodifiers " + keys); }
    // Types `text` as keystrokes, a Return for each line end. Keys reach the page through the
    // input method and clicks reach it directly, so a step waits for what it typed before it
    // clicks anything.
    void type(const std::string& text) {
        size_t from = 0;
        while (true) {
            const size_t nl = text.find('\n', from);
            const std::string line =
                text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
            if (!line.empty()) xdotool("type --delay 20 " + quoted(line));
            if (nl == std::string::npos) break;
            key("Return");
            from = nl + 1;
        }
    }

    json stored(const std::string& name) {
        return json::parse(lumarel::read_file_bytes(lumarel::platform::state_dir() / name));
    }
    // The page's layout and tabs as a user sees them.
    json layout() {
        return page(R"(return { tabs: tabs.map((t) => t.name), active, mode, split: curSplit,
            nosb: document.body.classList.contains('nosb'), outline: !document.body.classList.contains('noout'),
            shown: [...document.querySelectorAll('#tabbar .tab')].length, root: $('root-name').textContent };)");
    }

    RecordingPlatform platform;
    lumarel::Startup s;
    std::unique_ptr<lumarel::MainWindow> win;
    std::vector<std::string> calls;
    fs::path base, samples, shots;
};

TEST_F(Journey, FirstSessionThenRestart) {
    // ---- First start: the welcome document in the read view.
    start();
    ASSERT_TRUE(wait_page("tabs.length === 1 && docView('read').querySelector('h1')"));
    EXPECT_EQ(page("return [tabs.map((t) => t.name), mode, $('edit').classList.contains('on')];"),
              json::parse(R"([["WELCOME.md"], "read", false])"));
    shot("welcome-light");

    // ---- The sample folder, chosen in the folder dialog by typing its path.
    click("#openf");
    // Alt+Home leaves the dialog's "Recent" list for a folder, where a typed path is taken;
    // Delete drops the inline completion of a subfolder that the entry offers meanwhile.
    auto answered = in_background(answer_dialog(
        "Choose a folder",
        "key alt+Home; sleep 0.6; xdotool key ctrl+l; sleep 0.3; xdotool type --delay 10 " +
            quoted(samples.string()) +
            "; sleep 0.8; xdotool key Delete; sleep 0.2; xdotool key Return"));
    ASSERT_TRUE(
        pump_until([&] { return answered.wait_for(0ms) == std::future_status::ready; }, 60));
    ASSERT_TRUE(wait_page("$('root-name').textContent === 'samples'", 20))
        << page("return $('root-name').textContent;").dump();
    EXPECT_EQ(page("return [...document.querySelectorAll('#tree > .node > .row .nm')].map((e) => "
                   "e.textContent);"),
              json::parse(R"(["nested", "big.md", "legacy.md", "plain.txt", "utf16.md"])"));

    // The welcome tab is done with: Ctrl+W closes it (it has no changes to lose).
    key("ctrl+w");
    ASSERT_TRUE(wait_page("tabs.length === 0 && !document.querySelector('#tabbar .tab')"));

    // Nested folders open one level at a time.
    click("#tree .node.dir > .row");
    ASSERT_TRUE(wait_page("document.querySelector('#tree .node.dir .kids .node.dir')"));
    click("#tree .node.dir .kids .node.dir > .row");
    ASSERT_TRUE(wait_page(
        "document.querySelector(\"#tree .row[data-path$='/nested/deeper/chapter.md']\")"));

    // ---- Three documents in tabs: UTF-16, the big one, Windows-1252.
    click("#tree .row[data-path$='/utf16.md']");
    // Each wait names the new document's own heading: the view shows the previous one until
    // the new render is in.
    ASSERT_TRUE(wait_page(
        "cur() && cur().name === 'utf16.md' && docView('read').textContent.includes('Sixteen')"));
    EXPECT_NE(
        page("return docView('read').textContent;").get<std::string>().find("Grüße in UTF-16"),
        std::string::npos);
    click("#tree .row[data-path$='/big.md']");
    ASSERT_TRUE(wait_page(
        "cur() && cur().name === 'big.md' && docView('read').querySelectorAll('h2').length > 100",
        30));
    EXPECT_GE(page("return cur().raw.length;").get<int>(), 400 * 1024);
    shot("read-light");
    click("#tree .row[data-path$='/legacy.md']");
    ASSERT_TRUE(
        wait_page("cur() && cur().name === 'legacy.md' && docView('read').querySelector('h1')"
                  " && docView('read').querySelector('h1').textContent === 'Café notes'"));
    EXPECT_EQ(
        page("return [docView('read').querySelector('h1').textContent, tabs.map((t) => t.name)];"),
        json::parse(R"(["Café notes", ["utf16.md", "big.md", "legacy.md"]])"));
    EXPECT_NE(
        page("return docView('read').textContent;").get<std::string>().find("5 € for “coffee”"),
        std::string::npos);

    // A .txt document shows its text as it is, markup included; Ctrl+W closes it again.
    click("#tree .row[data-path$='/plain.txt']");
    ASSERT_TRUE(
        wait_page("cur() && cur().name === 'plain.txt' && "
                  "docView('read').textContent.includes('Just text')"));
    EXPECT_EQ(page("return [docView('read').textContent.includes('<b>not markup</b>'), "
                   "!!docView('read').querySelector('b')];"),
              json::parse("[true, false]"));
    key("ctrl+w");
    ASSERT_TRUE(wait_page("tabs.length === 3 && cur().name === 'legacy.md'"))
        << page("return tabs.map((t) => t.name);").dump();

    // ---- Edit it in the split view: the preview follows the keyboard.
    click("#btn-edit");
    ASSERT_TRUE(
        wait_page("$('edit').classList.contains('on') && docView('prev').querySelector('h1')"));
    json split =
        page(R"(const a = $('ta').getBoundingClientRect(), p = $('prev').getBoundingClientRect();
        return { side: a.right <= p.left + 1, ta: a.width > 200, prev: p.width > 200 };)");
    EXPECT_EQ(split, json::parse(R"({"side": true, "ta": true, "prev": true})"));
    click("#ta .cm-content");
    key("ctrl+End");
    type("\n\n## Added by hand\n\nThe fox typed this.\n");
    ASSERT_TRUE(wait_page(
        "[...docView('prev').querySelectorAll('h2')].some((h) => h.textContent === 'Added "
        "by hand')"))
        << page("return edText();").dump();
    EXPECT_EQ(page("return [cur().dirty, $('save').disabled];"), json::parse("[true, false]"));

    // ---- Find and replace: Ctrl+F, type, Enter selects a match, replace all, Escape.
    key("ctrl+f");
    ASSERT_TRUE(wait_page(
        "!$('findbar').classList.contains('hidden') && document.activeElement === $('f-find')"));
    type("fox");
    ASSERT_TRUE(wait_page("$('f-count').textContent === '3 found'"))
        << page("return $('f-count').textContent;").dump();
    // Enter steps from match to match and keeps the focus in the field, so a second Enter steps
    // on instead of typing a line break over the selected match.
    const std::string before_find = page("return edText();");
    key("Return");
    EXPECT_TRUE(
        wait_page("document.activeElement === $('f-find') && "
                  "edText().slice(...edSel()) === 'fox'"))
        << page("return [document.activeElement.id, edSel()];").dump();
    const json first = page("return edSel();");
    key("Return");
    EXPECT_TRUE(wait_page("edSel()[0] > " + std::to_string(first[0].get<int>()) +
                          " && edText().slice(...edSel()) === 'fox'"))
        << page("return [document.activeElement.id, edSel()];").dump();
    key("Return");
    EXPECT_TRUE(
        wait_page("document.activeElement === $('f-find') && "
                  "edText().slice(...edSel()) === 'fox'"));
    EXPECT_EQ(page("return edText();").get<std::string>(), before_find);
    shot("find-light");
    click("#f-repl");
    type("wolf");
    ASSERT_TRUE(wait_page("$('f-repl').value === 'wolf'"))
        << page("return $('f-repl').value;").dump();
    click("#f-all");
    ASSERT_TRUE(wait_page("!edText().includes('fox') && edText().split('wolf').length === 4"))
        << page("return edText();").dump();
    click("#f-find");
    key("Escape");
    ASSERT_TRUE(wait_page("$('findbar').classList.contains('hidden')"));
    ASSERT_TRUE(wait_page("docView('prev').textContent.includes('The wolf typed this.')"));

    // ---- A pasted image: a PNG put on the X clipboard by another program, then Ctrl+V.
    const std::string png = lumarel::gui::png_bytes();
    const fs::path png_file = base / "band.png";
    write(png_file, png);
    click("#ta .cm-content");
    key("ctrl+End");
    // xclip stays in the background as the clipboard's owner until another program takes it.
    sh("xclip -selection clipboard -t image/png -i " + quoted(png_file.string()) +
       " >/dev/null 2>&1 &");
    ASSERT_TRUE(pump_until(
        [&] {
            return sh("xclip -selection clipboard -t TARGETS -o 2>/dev/null").find("image/png") !=
                   std::string::npos;
        },
        10));
    key("ctrl+v");
    const std::string image_rel = "images/img-" + lumarel::sha1_hex(png).substr(0, 10) + ".png";
    ASSERT_TRUE(wait_page("edText().includes(" + json("![](" + image_rel + ")").dump() + ")"))
        << page("return edText();").dump();
    EXPECT_EQ(lumarel::read_file_bytes(samples / image_rel), png);
    // Ctrl+Z takes the reference out, Ctrl+Shift+Z puts it back, and so does Ctrl+Y.
    const std::string has_ref = "edText().includes(" + json("![](" + image_rel + ")").dump() + ")";
    key("ctrl+z");
    ASSERT_TRUE(wait_page("!" + has_ref)) << page("return edText();").dump();
    key("ctrl+shift+z");
    ASSERT_TRUE(wait_page(has_ref)) << page("return edText();").dump();
    key("ctrl+z");
    ASSERT_TRUE(wait_page("!" + has_ref));
    key("ctrl+y");
    ASSERT_TRUE(wait_page(has_ref));
    EXPECT_TRUE(
        wait_page("[...docView('prev').querySelectorAll('img')].some((i) => i.complete && "
                  "i.naturalWidth === 240)"))
        << page("return [...docView('prev').querySelectorAll('img')].map((i) => i.src);").dump();
    shot("edit-light");

    // ---- Ctrl+S: the file holds the editor's text, now as UTF-8.
    key("ctrl+s");
    ASSERT_TRUE(wait_page("!cur().dirty && $('save').disabled"));
    const std::string text = page("return edText();");
    EXPECT_EQ(lumarel::read_file_bytes(samples / "legacy.md"), text);
    EXPECT_NE(text.find("# Café notes\n\nThe wolf paid 5 € for “coffee”."), std::string::npos)
        << text;

    // ---- Exports beside the document; each is opened (here: recorded) once written.
    for (const std::string kind : {"html", "epub", "pdf"}) {
        const size_t before = platform.seen().size();
        click("#" + kind);
        ASSERT_TRUE(pump_until([&] { return platform.seen().size() > before; }, 90))
            << kind << ": " << page("return $('toast').textContent;").dump();
        EXPECT_EQ(platform.seen().back(), (samples / ("legacy." + kind)).string());
        EXPECT_TRUE(wait_page("$('toast').textContent.endsWith('saved')"))
            << page("return $('toast').textContent;").dump();
    }
    const std::string html = lumarel::read_file_bytes(samples / "legacy.html");
    EXPECT_NE(html.find("The wolf paid 5 € for “coffee”."), std::string::npos);
    EXPECT_NE(html.find(image_rel), std::string::npos);
    const std::string check =
        sh("java -jar /usr/share/java/epubcheck.jar " + quoted((samples / "legacy.epub").string()) +
           " 2>&1; echo \"rc=$?\"");
    EXPECT_NE(check.find("rc=0"), std::string::npos) << check;
    EXPECT_EQ(lumarel::read_file_bytes(samples / "legacy.pdf").substr(0, 5), "%PDF-");
    const std::string pdf_text =
        sh("pdftotext " + quoted((samples / "legacy.pdf").string()) + " - 2>&1");
    EXPECT_NE(pdf_text.find("Added by hand"), std::string::npos) << pdf_text;

    // ---- Settings: dark theme, another face, a narrower measure; saved.
    click("#gear");
    ASSERT_TRUE(wait_page("!$('settings').classList.contains('hidden')"));
    // From the keyboard, as a user would: a label click focuses its control; a letter picks
    // the option it starts; Home and Right step the slider (640 px, then 12 steps of 10).
    click("label[for=s-theme]");
    key("d");
    ASSERT_TRUE(wait_page("$('s-theme').value === 'dark'"));
    click("label[for=s-font]");
    key("g");
    ASSERT_TRUE(wait_page("$('s-font').value === 'Georgia'"));
    click("label[for=s-width]");
    key("Home");
    key("Right Right Right Right Right Right Right Right Right Right Right Right");
    ASSERT_TRUE(
        wait_page("document.body.classList.contains('force-dark') && "
                  "$('s-width-v').textContent.includes('760')"));
    shot("settings-dark");
    click("#s-save");
    ASSERT_TRUE(wait_page("$('settings').classList.contains('hidden')"));
    const json settings = stored("settings.json");
    EXPECT_EQ(settings["theme"], "dark");
    EXPECT_EQ(settings["bodyFont"], "Georgia");
    EXPECT_EQ(settings["width"], 760);
    shot("edit-dark");
    click("#btn-read");
    ASSERT_TRUE(wait_page("mode === 'read' && docView('read').querySelector('h1')"));
    shot("read-dark");

    // The layout the user leaves: legacy.md active, the read view, the outline toggled.
    const bool outline_shown = page("return !document.body.classList.contains('noout');");
    const int reports = count("set_session");
    click("#toggle-ol");
    ASSERT_TRUE(wait_page(std::string(outline_shown ? "" : "!") +
                          "document.body.classList.contains('noout')"));
    ASSERT_TRUE(pump_until([&] { return count("set_session") > reports; }, 10))
        << "the toggle reached no session";
    shot("outline-dark");
    const json before = layout();
    EXPECT_EQ(before["tabs"], json::parse(R"(["utf16.md", "big.md", "legacy.md"])"));
    EXPECT_EQ(before["active"], 2);

    // ---- Close the window and start again: the same tabs, layout and settings.
    close_window();
    const json session = stored("session.json");
    EXPECT_EQ(session["root"], samples.string());
    EXPECT_EQ(session["active"], 2);
    start();
    ASSERT_TRUE(wait_page("tabs.length === 3 && docView('read').querySelector('h1')", 30));
    EXPECT_EQ(layout(), before);
    const json look = page(R"(const cs = getComputedStyle(docView('read').querySelector('.wrap'));
        return { dark: document.body.classList.contains('force-dark'), font: cs.fontFamily.split(',')[0].replace(/['"]/g, ''),
                 width: cs.maxWidth, heading: docView('read').querySelector('h1').textContent };)");
    EXPECT_EQ(
        look,
        json::parse(
            R"({"dark": true, "font": "Georgia", "width": "760px", "heading": "Café notes"})"));
}

// The editor with real keys: typing undone and redone, a CR LF document saved with its line
// ends, and each tab's caret and editor scroll kept across tab switches.
TEST_F(Journey, EditorKeysLineEndsAndTabs) {
    const std::string crlf = "# Windows notes\r\n\r\nFirst line.\r\nSecond line.\r\n";
    write(samples / "crlf.md", crlf);
    std::string longer = "# Long\n\n";
    for (int i = 1; i <= 300; ++i) longer += "Line " + std::to_string(i) + " of the long one.\n\n";
    write(samples / "long.md", longer);
    fs::create_directories(base / "local" / "tarnvale");
    write(base / "local" / "tarnvale" / "session.json",
          json{{"root", samples.string()},
               {"tabs", {(samples / "crlf.md").string(), (samples / "long.md").string()}},
               {"active", 0},
               {"mode", "edit"}}
              .dump());
    start();
    ASSERT_TRUE(wait_page("tabs.length === 2 && mode === 'edit' && cur().name === 'crlf.md'", 30))
        << layout().dump();
    const std::string original = page("return edText();");
    EXPECT_EQ(original, "# Windows notes\n\nFirst line.\nSecond line.\n");

    click("#ta .cm-content");
    key("ctrl+End");
    type("Third line.");
    ASSERT_TRUE(wait_page("edText().endsWith('Second line.\\nThird line.')"))
        << page("return edText();").dump();
    key("ctrl+z");
    ASSERT_TRUE(wait_page("edText() === " + json(original).dump()))
        << page("return edText();").dump();
    key("ctrl+shift+z");
    ASSERT_TRUE(wait_page("edText().endsWith('Third line.')")) << page("return edText();").dump();
    key("ctrl+s");
    ASSERT_TRUE(wait_page("!cur().dirty"));
    EXPECT_EQ(lumarel::read_file_bytes(samples / "crlf.md"), crlf + "Third line.");

    // The long tab: caret to its end (the editor scrolls there), then away and back.
    const json caret_before = page("return edSel();");
    click("#tabbar .tab:nth-child(2)");
    ASSERT_TRUE(wait_page("cur().name === 'long.md' && edText().startsWith('# Long')"));
    EXPECT_EQ(page("return edSel();"), json::parse("[0, 0]")) << "a tab opens at its top";
    click("#ta .cm-line");
    key("ctrl+End");
    ASSERT_TRUE(wait_page("edSel()[0] === edText().length && ED.view.scrollDOM.scrollTop > 1000"))
        << page("return [edSel(), ED.view.scrollDOM.scrollTop];").dump();
    const int scrolled = page("return ED.view.scrollDOM.scrollTop;");
    click("#tabbar .tab:nth-child(1)");
    ASSERT_TRUE(wait_page("cur().name === 'crlf.md'"));
    EXPECT_EQ(page("return edSel();"), caret_before);
    EXPECT_EQ(page("return ED.view.scrollDOM.scrollTop;").get<int>(), 0);
    click("#tabbar .tab:nth-child(2)");
    ASSERT_TRUE(wait_page("cur().name === 'long.md' && edSel()[0] === edText().length"));
    EXPECT_TRUE(
        wait_page("Math.abs(ED.view.scrollDOM.scrollTop - " + std::to_string(scrolled) + ") < 30"))
        << page("return ED.view.scrollDOM.scrollTop;").dump() << " vs " << scrolled;
    // The preview stands where the editor does; the wheel over the preview leads: the editor
    // follows it up the document.
    ASSERT_TRUE(wait_page("$('prev').scrollTop > 1000"))
        << page("return [edTopLine(), $('prev').scrollTop];").dump();
    const int bottom_line = page("return edTopLine();");
    gui::pointer(view(), "#prev", "click --repeat 10 --delay 30 4");
    EXPECT_TRUE(wait_page("edTopLine() < " + std::to_string(bottom_line - 20)))
        << page("return [edTopLine(), $('prev').scrollTop];").dump() << " from " << bottom_line;
    shot("editor-long");
}

}  // namespace

int main(int argc, char** argv) {
    return lumarel::gui::run_window_suite(argc, argv, "journey_test", HOME);
}
