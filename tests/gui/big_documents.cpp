// Big documents in the real WebKitGTK window (run through run_gui.sh): a 5 MB document opens,
// scrolls, takes typing and is saved while the window goes on answering the keyboard; a 50 MB
// one opens as plain text under a note and takes typing too. Pointer and keys come from
// xdotool, as from a user. Every wait is for a condition; nothing here is timed.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include "gui_support.h"
#include "md_desktop/startup.h"
#include "md_desktop/window.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/paths.h"

namespace fs = std::filesystem;
using lumarel::json;
using lumarel::gui::page_value;
using lumarel::gui::pump_until;
using lumarel::gui::write;
using lumarel::gui::xdotool;

namespace {

fs::path HOME;

// A document of about `bytes` bytes as books and notes hold them: chapters of headings,
// paragraphs, lists, code and tables.
std::string book(std::size_t bytes) {
    std::string out = "# A big book\n\n";
    for (int i = 1; out.size() < bytes; ++i) {
        out += "## Chapter " + std::to_string(i) + "\n\n";
        for (int p = 0; p < 5; ++p)
            out += "Paragraph " + std::to_string(p) + " of chapter " + std::to_string(i) +
                   ", with *emphasis*, `code` and a [link](#top), long enough to be justified "
                   "and hyphenated across the measure of the page.\n\n";
        out += "- one\n- two\n\n```c\nint chapter = " + std::to_string(i) +
               ";\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n";
    }
    return out;
}

class BigDocuments : public lumarel::gui::WindowFixture {
  protected:
    void SetUp() override {
        std::string tmpl = (HOME / "big-XXXXXX").string();
        base = mkdtemp(tmpl.data());
        docs = base / "books";
        fs::create_directories(docs);
        setenv("LOCALAPPDATA", (base / "local").c_str(), 1);
    }
    void start() {
        s = lumarel::prepare({docs.string()}, platform, lumarel::platform::resource_dir());
        open();
    }

    // Big documents take their time: each condition may take up to two minutes.
    bool wait_page(const std::string& condition, double seconds = 120) {
        return lumarel::gui::wait_page(view(), condition, seconds);
    }

    // Opens `name` from the tree and, while it is still being shown, toggles the sidebar twice
    // from the keyboard: each toggle must land. Then waits until the read view holds it all.
    void open_and_toggle(const std::string& name) {
        lumarel::gui::click(view(), "#tree .row[data-path$='/" + name + "']");
        ASSERT_TRUE(wait_page("cur() && cur().name === '" + name +
                              "' && _stateOf($('read')).tab === cur()"));
        for (bool hidden : {true, false}) {
            xdotool("key --clearmodifiers ctrl+b");
            ASSERT_TRUE(wait_page(std::string(hidden ? "" : "!") +
                                  "document.body.classList.contains('nosb')"));
        }
        ASSERT_TRUE(wait_page("!_stateOf($('read')).pending"));
    }

    // Types `words` where a click in the middle of the editor's visible part put the caret,
    // and waits until the preview shows them.
    void type_in_editor(const std::string& words) {
        xdotool("key --clearmodifiers ctrl+e");
        ASSERT_TRUE(wait_page("mode === 'edit' && _stateOf($('prev')).tab === cur()"));
        lumarel::gui::pointer(view(), "#ta .cm-scroller", "click --repeat 12 5");
        ASSERT_TRUE(wait_page("ED.view.scrollDOM.scrollTop > 0"));
        lumarel::gui::click(view(), "#ta .cm-scroller");
        xdotool("type --delay 40 " + lumarel::gui::quoted(words));
        ASSERT_TRUE(wait_page("edText().includes(" + json(words).dump() + ")"));
        ASSERT_TRUE(
            wait_page("cur()._html && !_stateOf($('prev')).pending && "
                      "_stateOf($('prev')).blocks.some((r) => r.nodes.some((n) => "
                      "n.isConnected && n.textContent.includes(" +
                      json(words).dump() + ")))"));
    }
};

TEST_F(BigDocuments, FiveMegabytesOpenScrollTakeTypingAndAreSaved) {
    const std::string text = book(5'000'000);
    write(docs / "big.md", text);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(open_and_toggle("big.md"));
    EXPECT_EQ(page("return [docView('read').querySelector('h1').textContent, "
                   "docView('read').querySelector('.large-note').hidden];"),
              json::parse(R"(["A big book", true])"));

    // The wheel scrolls the read view.
    lumarel::gui::pointer(view(), "#read", "click --repeat 15 5");
    ASSERT_TRUE(wait_page("$('read').scrollTop > 0"));
    // End goes to the very end and stays there, though the chunks below stood in by estimated
    // heights until they were laid out.
    const std::string at_end =
        "Math.abs($('read').scrollTop - ($('read').scrollHeight - $('read').clientHeight)) < 1";
    xdotool("key --clearmodifiers End");
    ASSERT_TRUE(wait_page(at_end));
    EXPECT_EQ(
        page("for (let i = 0; i < 20; i++) await new Promise((r) => requestAnimationFrame(r));"
             "return " +
             at_end + ";"),
        true);

    const std::string words = "Typed into a big book.";
    ASSERT_NO_FATAL_FAILURE(type_in_editor(words));

    // A repaint that changes blocks above the top of the preview leaves the text at its top
    // where it stands (the change is put straight into the preview, so that the scroll sync
    // stays out of it): its source line moves by the lines added.
    json moved = page(R"(
        const view = $('prev');
        view.scrollTop = view.scrollHeight / 2;
        await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
        const before = viewTopLine(view);
        const old = cur()._html;
        const at = old.findIndex((b) => b[1] > before - 400);
        const added = [['<p>' + 'A paragraph long enough to wrap. '.repeat(12) + '</p>', old[at][1], old[at][1]]];
        const rest = old.slice(at).map(([h, a, e]) => [h, a + 2, e + 2]);
        _insertDoc(view, [...old.slice(0, at), ...added, ...rest], cur());
        await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
        const after = viewTopLine(view);
        _insertDoc(view, old, cur());
        return after - before;)");
    EXPECT_NEAR(moved.get<double>(), 2, 0.5);

    xdotool("key --clearmodifiers ctrl+s");
    ASSERT_TRUE(wait_page("!cur().dirty"));
    const std::string saved = lumarel::gui::slurp(docs / "big.md");
    EXPECT_EQ(saved.size(), text.size() + words.size());
    EXPECT_NE(saved.find(words), std::string::npos);
}

// A table of 200,000 rows, a code block of 200,000 lines and a paragraph of 100,000 links each
// come into the read view in pieces: a key pressed while one is still coming in is answered
// before it is all in, all of it arrives, and its pieces make one whole (a table's columns line
// up, a code block's and a paragraph's pieces adjoin without a gap).
TEST_F(BigDocuments, LongBlocksComeInPiecesWhileKeysAreAnswered) {
    struct Case {
        std::string name, text, check, want;
    };
    std::vector<Case> cases(3);
    cases[0].name = "rows.md";
    cases[0].text = "| n | name | value |\n|---:|---|---|\n";
    for (int i = 0; i < 200000; ++i)
        cases[0].text += "| " + std::to_string(i) + " | row " + std::to_string(i) + " | " +
                         std::to_string(7 * i) + " |\n";
    cases[0].check = R"(const tables = docView('read').querySelectorAll('table');
        const left = (t) => t.querySelector('tbody tr:last-child td:last-child').getBoundingClientRect().left;
        return [docView('read').querySelectorAll('tr').length, tables.length > 1,
                Math.abs(left(tables[0]) - left(tables[tables.length - 1])) < 1];)";
    cases[0].want = "[200001, true, true]";
    cases[1].name = "code.md";
    cases[1].text = "```\n";
    for (int i = 0; i < 200000; ++i) cases[1].text += "line " + std::to_string(i) + " of a log\n";
    cases[1].text += "```\n";
    cases[1].check =
        R"(const lines = [...docView('read').querySelectorAll('pre')].map((p) => p.textContent).join('').split('\n');
        return [lines.length - 1, lines[199999], ...adjoin('pre')];)";
    cases[1].want = R"([200000, "line 199999 of a log", true, true])";
    cases[2].name = "links.md";
    for (int i = 0; i < 100000; ++i)
        cases[2].text += "See [page " + std::to_string(i) + "](#p" + std::to_string(i) + ").\n";
    cases[2].check = "return [docView('read').querySelectorAll('p > a').length, ...adjoin('p')];";
    cases[2].want = "[100000, true, true]";
    for (const Case& c : cases) write(docs / c.name, c.text);
    ASSERT_NO_FATAL_FAILURE(start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        page(R"(window._toggledDuringFill = null;
            new MutationObserver(() => {
              if (window._toggledDuringFill === null && document.body.classList.contains('nosb'))
                window._toggledDuringFill = !!_stateOf($('read')).pending;
            }).observe(document.body, { attributes: true, attributeFilter: ['class'] });
            return true;)");
        lumarel::gui::click(view(), "#tree .row[data-path$='/" + c.name + "']");
        ASSERT_TRUE(
            wait_page("cur() && cur().name === '" + c.name +
                      "' && _stateOf($('read')).tab === cur() && _stateOf($('read')).pending"));
        xdotool("key --clearmodifiers ctrl+b");
        ASSERT_TRUE(wait_page("window._toggledDuringFill !== null"));
        ASSERT_TRUE(wait_page("!_stateOf($('read')).pending"));
        EXPECT_EQ(page("return window._toggledDuringFill;"), true);
        // The pieces of a block, in order, adjoin: each top where the last one's bottom is (within
        // a chunk: a chunk off screen keeps the height it is estimated at).
        EXPECT_EQ(page(R"(const adjoin = (sel) => {
              const all = [...docView('read').querySelectorAll(sel)];
              let worst = 0;
              for (let i = 1; i < all.length; i++)
                if (all[i].closest('.chunk') === all[i - 1].closest('.chunk'))
                  worst = Math.max(worst, Math.abs(all[i].getBoundingClientRect().top - all[i - 1].getBoundingClientRect().bottom));
              return [all.length > 1, worst < 1];
            };
            )" + c.check),
                  json::parse(c.want));
        xdotool("key --clearmodifiers ctrl+b");  // the tree back for the next one
        ASSERT_TRUE(wait_page("!document.body.classList.contains('nosb')"));
    }
}

TEST_F(BigDocuments, FiftyMegabytesOpenAsPlainTextUnderANote) {
    const std::string text = book(50'000'000);
    write(docs / "huge.md", text);
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(open_and_toggle("huge.md"));
    json r = page(
        "const note = docView('read').querySelector('.large-note'); return [note.hidden, "
        "note.textContent, docView('read').querySelectorAll('h1, h2, table').length, "
        "docView('read').querySelector('.chunk pre').textContent.slice(0, 12)];");
    EXPECT_EQ(r[0], false);
    EXPECT_NE(r[1].get<std::string>().find("shown as plain text"), std::string::npos) << r[1];
    EXPECT_EQ(r[2], 0);
    EXPECT_EQ(r[3], "# A big book");

    ASSERT_NO_FATAL_FAILURE(type_in_editor("Typed into a huge book."));
    xdotool("key --clearmodifiers ctrl+s");
    ASSERT_TRUE(wait_page("!cur().dirty"));
    EXPECT_EQ(fs::file_size(docs / "huge.md"), text.size() + 23);
}

}  // namespace

int main(int argc, char** argv) {
    return lumarel::gui::run_window_suite(argc, argv, "big_documents", HOME);
}
