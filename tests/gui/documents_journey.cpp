// The documents journey in the real WebKitGTK window (run through run_gui.sh): open a folder,
// click a file in the tree, switch to the editor, type, and see the preview follow; a link
// to another document opens it in a tab, and a hostile document runs nothing. Pointer and
// keyboard come from xdotool, as from a user.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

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
using lumarel::gui::write;
using lumarel::gui::xdotool;
using namespace std::chrono_literals;

namespace {

fs::path HOME;

class DocumentsJourney : public lumarel::gui::WindowFixture {
  protected:
    void SetUp() override {
        std::string tmpl = (HOME / "journey-XXXXXX").string();
        base = mkdtemp(tmpl.data());
        docs = base / "notes";
        write(docs / "guide.md", "# Guide\n\nStart here. See [the other page](more/other.md).\n");
        write(docs / "more" / "other.md", "# Other\n\nThe other page.\n");
        write(docs / "hostile.md",
              "# Hostile\n\n<img src=x onerror=\"window.__ran = 1\">\n\n"
              "<a href=\"javascript:window.__ran = 2\">bad link</a>\n\nSafe text.\n");
        write(
            docs / "cover.md",
            "# Cover\n\n## TA\n\n## Settings\n\n## Main {#main .hidden}\n\n## Prev\n\n## Toast\n\n"
            "<a href=\"https://cover.test/\" style=\"position:fixed;left:0;top:0;width:100vw;"
            "height:100vh;z-index:2147483647;display:block;background:rgba(255,0,0,.3)\">"
            "cover</a>\n\nUnder the cover.\n");
        setenv("LOCALAPPDATA", (base / "local").c_str(), 1);
        s = lumarel::prepare({docs.string()}, platform, lumarel::platform::resource_dir());
        // The window on top and focused, so that the pointer and the keys reach it.
        open();
    }
};

TEST_F(DocumentsJourney, OpenClickEditTypeAndThePreviewFollows) {
    EXPECT_EQ(page("return $('root-name').textContent;"), "notes");

    click("#tree .row[data-path$='/guide.md']");
    ASSERT_TRUE(
        wait_page("docView('read').querySelector('h1') && docView('read').querySelector('"
                  "h1').textContent === 'Guide'"))
        << page(
               "const r = document.querySelector(\"#tree "
               ".row[data-path$='/guide.md']\").getBoundingClientRect();"
               " return { tabs: tabs.length, rect: [r.left, r.top, r.width, r.height], rows: "
               "$('tree').children.length,"
               " win: [window.innerWidth, window.innerHeight, window.screenX, window.screenY] };")
               .dump();
    // (A first start may also have opened the welcome document in a tab of its own.)
    EXPECT_EQ(
        page("return [cur().name, document.querySelector('#tree .row.active .nm').textContent];"),
        json::parse(R"(["guide.md", "guide.md"])"));

    click("#btn-edit");
    ASSERT_TRUE(
        wait_page("$('edit').classList.contains('on') && docView('prev').querySelector('h1')"));
    click("#ta .cm-content");
    xdotool("key --clearmodifiers ctrl+End");
    xdotool("key Return Return");
    xdotool("type --delay 30 '## Typed here'");
    xdotool("key Return Return");
    xdotool("type --delay 30 'Words from the keyboard.'");
    ASSERT_TRUE(wait_page(
        "[...docView('prev').querySelectorAll('h2')].some((h) => h.textContent === 'Typed here')"))
        << page(
               "return { ta: edText(), focus: document.activeElement.id, prev: "
               "docView('prev').querySelector('.wrap').innerHTML };")
               .dump();
    json st = page(
        "return { dirty: cur().dirty, save: !$('save').disabled, dot: "
        "!!document.querySelector('#tabbar .tab .dot'),"
        " wc: $('wc').textContent, outline: [...document.querySelectorAll('#ol-list "
        ".ol-item')].map((e) => e.textContent) };");
    EXPECT_EQ(st["dirty"], true);
    EXPECT_EQ(st["save"], true);
    EXPECT_EQ(st["dot"], true);
    EXPECT_EQ(st["wc"], "15 words");

    // Back to reading: the read view shows the edited text from the cache.
    click("#btn-read");
    ASSERT_TRUE(
        wait_page("!$('edit').classList.contains('on') && docView('read').querySelector('h2')"));

    // A link to another document opens it in a tab, and the page stays where it is.
    const std::string uri = win->page_uri();
    click("#read .doc >>> a[href='more/other.md']");
    ASSERT_TRUE(
        wait_page("cur().name === 'other.md' && tabs.some((t) => t.name === 'guide.md') && "
                  "docView('read').querySelector('h1').textContent === 'Other'"));
    EXPECT_EQ(page("return location.href;"), uri);
}

TEST_F(DocumentsJourney, AHostileDocumentRunsNothing) {
    click("#tree .row[data-path$='/hostile.md']");
    ASSERT_TRUE(wait_page("docView('read').querySelector('h1')"));
    click("#read .doc >>> a");
    pump_until([] { return false; }, 0.8);
    json r = page(
        "return { ran: window.__ran ?? 0, text: docView('read').querySelector('"
        ".wrap').textContent.includes('Safe text.'),"
        " handlers: [...docView('read').querySelectorAll('[onerror], "
        "[href^=javascript]')].length, href: location.href };");
    EXPECT_EQ(r["ran"], 0);
    EXPECT_EQ(r["text"], true);
    EXPECT_EQ(r["handlers"], 0);
    EXPECT_EQ(r["href"], win->page_uri());
}

// A document whose headings take the ids of the page's own elements and whose link covers the
// whole window: real clicks still reach the tree row and the tab's close cross.
TEST_F(DocumentsJourney, AFixedCoveringLinkStaysInsideItsView) {
    click("#tree .row[data-path$='/cover.md']");
    ASSERT_TRUE(
        wait_page("cur() && cur().name === 'cover.md' && docView('read').getElementById('toast')"));
    EXPECT_EQ(page("return [$('ta').tagName, $('main').tagName, $('settings').className, "
                   "getComputedStyle($('main')).display];"),
              json::parse(R"(["DIV", "DIV", "hidden", "flex"])"));
    const int open = page("return tabs.length;").get<int>();
    click("#tree .row[data-path$='/guide.md']");
    ASSERT_TRUE(
        wait_page("tabs.length === " + std::to_string(open + 1) + " && cur().name === 'guide.md'"))
        << page("return tabs.map((t) => t.name);").dump();
    const int at = page("return tabs.findIndex((t) => t.name === 'cover.md');").get<int>();
    click("#tabbar .tab:nth-child(" + std::to_string(at + 1) + ") .x");
    ASSERT_TRUE(
        wait_page("tabs.length === " + std::to_string(open) +
                  " && cur().name === 'guide.md' && !tabs.some((t) => t.name === 'cover.md')"))
        << page("return tabs.map((t) => t.name);").dump();
    EXPECT_EQ(count("open_external"), 0);
}

// Files dragged from another program's window with the real pointer: a document dropped on
// the read view opens in a tab; an image dropped on the editor is stored beside the document
// and referenced where it fell, as a pasted image is.
TEST_F(DocumentsJourney, FilesDraggedFromAnotherWindow) {
    write(base / "elsewhere" / "dropped.md", "# Dropped\n\nCame by the pointer.\n");
    const std::string png = lumarel::gui::png_bytes();
    write(base / "elsewhere" / "band.png", png);
    auto uri = [](const fs::path& p) {
        gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
        std::string out = u;
        g_free(u);
        return out;
    };
    GtkWidget* files = lumarel::gui::file_source_window({uri(base / "elsewhere" / "dropped.md")});
    ASSERT_EQ(lumarel::gui::drag_to(files, view(), "#read"), "");
    EXPECT_TRUE(
        wait_page("cur() && cur().name === 'dropped.md' && "
                  "docView('read').querySelector('h1')?.textContent === 'Dropped'"))
        << page("return tabs.map((t) => t.name);").dump();
    gtk_widget_destroy(files);

    click("#tree .row[data-path$='/guide.md']");
    ASSERT_TRUE(wait_page("cur().name === 'guide.md'"));
    click("#btn-edit");
    ASSERT_TRUE(wait_page("$('edit').classList.contains('on')"));
    const std::string before = page("return edText();");
    files = lumarel::gui::file_source_window({uri(base / "elsewhere" / "band.png")});
    ASSERT_EQ(lumarel::gui::drag_to(files, view(), "#ta .cm-line"), "");
    const std::string rel = "images/img-" + lumarel::sha1_hex(png).substr(0, 10) + ".png";
    EXPECT_TRUE(wait_page("edText().includes(" + json("![](" + rel + ")").dump() + ")"))
        << page("return edText();").dump();
    EXPECT_TRUE(pump_until([&] { return fs::exists(docs / rel); }, 10));
    EXPECT_EQ(lumarel::read_file_bytes(docs / rel), png);
    EXPECT_FALSE(page("return edText().includes('file://');").get<bool>());
    gtk_widget_destroy(files);
    // One undo takes the drop back out.
    click("#ta .cm-content");
    xdotool("key --clearmodifiers ctrl+z");
    EXPECT_TRUE(wait_page("edText() === " + json(before).dump()))
        << page("return edText();").dump();
}

}  // namespace

int main(int argc, char** argv) {
    return lumarel::gui::run_window_suite(argc, argv, "documents_journey", HOME);
}
