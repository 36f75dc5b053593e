// The AI commands in the real WebKitGTK window (run through run_gui.sh), against a loopback
// stand-in for the local model server that answers slowly: the command shows that it works,
// a click on Cancel or the Escape key ends it with the document and its undo history as they
// were, and the next command writes its answer as one undo step. Pointer and keys come from
// xdotool, as from a user. With LUMAREL_SHOTS_DIR set, screenshots are written there.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>

#include "gui_support.h"
#include "md_desktop/startup.h"
#include "md_desktop/window.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/paths.h"
#include "standin_server.h"

namespace fs = std::filesystem;
using lumarel::json;
using lumarel::gui::page_value;
using lumarel::gui::pump_until;
using lumarel::gui::write;
using lumarel::gui::xdotool;
using namespace std::chrono_literals;

namespace {

fs::path HOME;

const std::string DOC = "# Notes\n\nThe quick brown fox jumps over the lazy dog.\n";

class AiJourney : public lumarel::gui::WindowFixture {
  protected:
    void SetUp() override {
        std::string tmpl = (HOME / "ai-XXXXXX").string();
        base = mkdtemp(tmpl.data());
        docs = base / "notes";
        write(docs / "notes.md", DOC);
        setenv("LOCALAPPDATA", (base / "local").c_str(), 1);
        if (const char* d = std::getenv("LUMAREL_SHOTS_DIR"); d && *d) shots = d;
        // The local server: slow answers (a minute) until the test asks for a quick one.
        ollama.route("POST", "/api/generate", [this](const lumarel::testing::Request&) {
            auto r = lumarel::testing::reply(200, R"({"response":"A swift fox leaps."})");
            if (slow) r.delay = 60s;
            return r;
        });
        s = lumarel::prepare(
            {docs.string()}, platform, lumarel::platform::resource_dir(),
            std::make_unique<lumarel::AiService>(ollama.url(), ollama.url() + "/api/write"));
        open();
    }
    void shot(const std::string& name) {
        if (shots.empty()) return;
        lumarel::gui::pump_for(0.8);
        EXPECT_TRUE(lumarel::gui::snapshot(view(), shots / (name + ".png"))) << name;
    }
    // What the user can see of the document and the command, and the editor's undo depth.
    json state() {
        return page(R"(
            return { text: edText(), dirty: cur().dirty, undo: CM.undoDepth(ED.view.state),
                     working: !$('ai-work').classList.contains('hidden'), listOff: $('ai').disabled,
                     marked: !!document.querySelector('#ta .cm-working'),
                     toast: $('toast').textContent };)");
    }
    // "Improve" from the editor's context menu, opened with the right button in the text.
    void improve_from_menu() {
        lumarel::gui::pointer(view(), "#ta .cm-content", "click 3");
        ASSERT_TRUE(wait_page("!$('ctxmenu').classList.contains('hidden')"));
        click("#ctxmenu [data-ai='improve']");
    }

    lumarel::testing::StandinServer ollama;
    std::atomic<bool> slow{true};
    fs::path shots;
};

TEST_F(AiJourney, CancelByClickAndByEscapeThenAnAnswerThatLands) {
    click("#tree .row[data-path$='/notes.md']");
    ASSERT_TRUE(wait_page("cur() && cur().name === 'notes.md'"));
    click("#btn-edit");
    ASSERT_TRUE(wait_page("$('edit').classList.contains('on')"));
    click("#ta .cm-content");
    const json before = state();
    ASSERT_EQ(before["text"], DOC);
    ASSERT_EQ(before["working"], false);

    for (const std::string how : {"click", "Escape"}) {
        const int asked = count("ai");
        improve_from_menu();
        ASSERT_TRUE(wait_page("!$('ai-work').classList.contains('hidden')")) << how;
        json busy = state();
        EXPECT_EQ(busy["listOff"], true) << how;
        EXPECT_EQ(busy["marked"], true) << how;
        EXPECT_EQ(count("ai"), asked + 1) << how;
        if (how == "click") shot("ai-working");
        if (how == "click")
            click("#ai-cancel");
        else
            xdotool("key --clearmodifiers Escape");
        ASSERT_TRUE(wait_page("$('toast').textContent === 'AI cancelled — nothing changed'"))
            << how << " " << state().dump();
        json after = state();
        after.erase("toast");
        json want = before;
        want.erase("toast");
        EXPECT_EQ(after, want) << how;
        // The host let go of the request: the server would have answered only after a minute.
        EXPECT_TRUE(pump_until([&] { return win->calls_in_flight() == 0; }, 10)) << how;
    }
    shot("ai-cancelled");

    // The next command runs at once, and its answer is one step of the editor's history.
    slow = false;
    improve_from_menu();
    ASSERT_TRUE(wait_page("$('toast').textContent === 'AI done — review & Save'"));
    json done = state();
    EXPECT_EQ(done["text"], "A swift fox leaps.");
    EXPECT_EQ(done["dirty"], true);
    EXPECT_EQ(done["working"], false);
    EXPECT_EQ(done["undo"], before["undo"].get<int>() + 1);
    click("#ta .cm-content");
    xdotool("key --clearmodifiers ctrl+z");
    EXPECT_TRUE(wait_page("edText() === " + json(DOC).dump())) << state().dump();
}

}  // namespace

int main(int argc, char** argv) {
    return lumarel::gui::run_window_suite(argc, argv, "ai_journey", HOME);
}
