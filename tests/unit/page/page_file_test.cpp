// The composed page and its file in the state folder.
#include "md_desktop/page_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "page/page_assets.h"
#include "render_md/common/common.h"
#include "render_md/theme/theme.h"

namespace fs = std::filesystem;
using namespace lumarel;

namespace {

// A temporary LOCALAPPDATA for one test.
struct TempState {
    fs::path dir;
    TempState() {
        char tmpl[] = "/tmp/lumarel-pagefile-XXXXXX";
        // mkdtemp replaces the X's in the buffer itself, so the template has to be a writable
        // array, not a string literal.
        dir = mkdtemp(tmpl);
        setenv("LOCALAPPDATA", dir.c_str(), 1);
    }
    ~TempState() {
        // Both calls take an error_code, so a clean-up that fails does not throw out of the
        // destructor.
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, ec);
        fs::remove_all(dir, ec);
    }
};

}  // namespace

TEST(PageFile, PartsInOrderWithTheCspFirstInHead) {
    PageOptions o;
    o.nonce = "N0nce";
    // The empty second argument is the missing first document: it must come out as
    // window.__INIT__=null, since an empty text there would leave a syntax error in the script.
    const std::string p = _page("{\"t\":1}", "", "{\"s\":2}", "{\"x\":3}", o);
    // A policy in a meta element does not cover what stands before it in the document, so it has
    // to come ahead of the title, the styles and the scripts. rfind with position 0 tests for a
    // prefix.
    const std::string head =
        "<!doctype html><html lang='en'><head><meta http-equiv=\"Content-Security-Policy\"";
    ASSERT_EQ(p.rfind(head, 0), 0u);
    // Finds a part and reports a miss without ending the test. The message is cut to 60 characters
    // because the style and script parts are long.
    const auto pos = [&](std::string_view part) {
        const auto at = p.find(part);
        EXPECT_NE(at, std::string::npos) << part.substr(0, 60);
        return at;
    };
    const auto csp = pos("script-src 'nonce-N0nce'");
    const auto title = pos("<title>Lumarel</title><style>");
    const auto css = pos(CSS());
    const auto app = pos(page::APP_CSS());
    const auto views = pos("</style></head><body><template id=\"doc-css\"><style>");
    const auto body = pos("</style></template>" + std::string(page::BODY_HTML()));
    const auto values =
        pos("<script nonce=\"N0nce\">window.__TREE__={\"t\":1};window.__INIT__=null;"
            "window.__SETTINGS__={\"s\":2};window.__SESSION__={\"x\":3};window.__NOTICES__=[];"
            "</script>");
    // As text/plain the library is not run when the page is parsed; it waits in the element as
    // text, and so the element carries no nonce, unlike the two scripts around it.
    const auto editor = pos("<script type=\"text/plain\" id=\"editor-lib\">" +
                            std::string(page::EDITOR_JS()) + "</script>");
    const auto js =
        pos("<script nonce=\"N0nce\">" + std::string(page::APP_JS()) + "</script></body></html>");
    EXPECT_LT(csp, title);
    EXPECT_LT(title, css);
    EXPECT_LT(css, app);
    EXPECT_LT(app, views);
    EXPECT_LT(views, body);
    EXPECT_LT(body, values);
    EXPECT_LT(values, editor);
    EXPECT_LT(editor, js);
    // What is left from the start of the last script must be exactly that script and the closing
    // tags, so nothing may follow it.
    EXPECT_EQ(p.size() - js,
              page::APP_JS().size() +
                  std::string("<script nonce=\"N0nce\"></script></body></html>").size());
}

// The window's own page links the faces by file URL; any other page embeds them.
TEST(PageFile, LinkedFacesForTheWindowsOwnPage) {
    PageOptions o;
    o.link_fonts = true;
    const std::string linked = _page("{}", "null", "{}", "{}", o);
    const std::string embedded = _page("{}", "null", "{}", "{}");
    EXPECT_NE(linked.find("font-src data: file:;"), std::string::npos);
    EXPECT_NE(embedded.find("font-src data:;"), std::string::npos);
    EXPECT_EQ(linked.find("data:font/ttf"), std::string::npos);
    EXPECT_NE(embedded.find(FONT_CSS()), std::string::npos);
    // The face has to be present in the font folder, or the assertion ends the test here: the rule
    // below is expected to name this very file.
    const fs::path regular = theme::font_dir() / "Vollkorn-Regular.ttf";
    ASSERT_TRUE(fs::is_regular_file(regular));
    EXPECT_NE(linked.find("font-weight:400;font-style:normal;font-display:block;src:url(\"file://" +
                          regular.string() + "\") format('truetype');}"),
              std::string::npos);
    EXPECT_NE(linked.find(theme::THEME_CSS()), std::string::npos);
    // The embedded page carries the faces as base64, so it must be larger by more than 1,500,000
    // bytes.
    EXPECT_LT(linked.size() + 1500000, embedded.size());
    // Its font stacks are this machine's, after the theme's whole ones; other pages keep those.
    const auto fitted = linked.find("\n:root{--serif:\"Vollkorn\",");
    ASSERT_NE(fitted, std::string::npos);
    EXPECT_GT(fitted, linked.find(theme::THEME_CSS()));
    // Cut at the first "}" so that the two checks below see this one rule and not the theme's
    // stacks, which do name Segoe UI.
    const std::string rule = linked.substr(fitted, linked.find('}', fitted) - fitted);
    EXPECT_NE(rule.find("--mono:"), std::string::npos);
    EXPECT_EQ(rule.find("Segoe UI"), std::string::npos);
    EXPECT_EQ(embedded.find("\n:root{--serif:\"Vollkorn\","), std::string::npos);
}

TEST(PageFile, StartUpValuesCannotCloseTheScript) {
    const std::string persona = R"({"aiPersona":"</script><script>alert(1)</script><!--"})";
    EXPECT_EQ(script_safe_json(persona),
              R"({"aiPersona":"\u003c/script>\u003cscript>alert(1)\u003c/script>\u003c!--"})");
    // The path holds "<b>" to show that the first document goes through the same escaping as the
    // settings.
    const std::string p = _page("{}", R"({"path":"/a/<b>.md"})", persona, "{}");
    const auto values = p.find("window.__TREE__");
    const auto end = p.find("</script>", values);
    EXPECT_EQ(p.substr(values, end - values).find('<'), std::string::npos);
}

TEST(PageFile, EveryPageGetsItsOwnNonce) {
    const auto nonce_of = [](const std::string& p) {
        // 'nonce- with its opening quote is 7 characters long; the value runs from there to the
        // next quote.
        const auto at = p.find("'nonce-") + 7;
        return p.substr(at, p.find('\'', at) - at);
    };
    const std::string a = nonce_of(_page("{}", "null", "{}", "{}"));
    EXPECT_EQ(a.size(), 24u);
    EXPECT_NE(a, nonce_of(_page("{}", "null", "{}", "{}")));
}

TEST(PageFile, AssetsAreEmbeddedInTheirFixedOrder) {
    const std::string js(page::APP_JS());
    // The directive works for the whole script when it stands before the first statement, hence
    // the prefix test.
    EXPECT_EQ(js.rfind("'use strict';\n", 0), 0u);
    const auto purify = js.find("DOMPurify");
    const auto state = js.find("/* state.js */");
    const auto appearance = js.find("/* appearance.js */");
    const auto boot = js.find("/* boot.js */");
    ASSERT_NE(state, std::string::npos);
    // A missing DOMPurify would give npos, the largest value, and fail here too.
    EXPECT_LT(purify, state);
    EXPECT_LT(state, appearance);
    if (boot != std::string::npos)
        EXPECT_EQ(js.find(".js */\n", boot + 14), std::string::npos) << "boot.js comes last";
    EXPECT_EQ(js.find("sourceMappingURL"), std::string::npos);
    EXPECT_NE(std::string(page::BODY_HTML()).find("id=\"toast\""), std::string::npos);
    // The editor's library is its own text, defining its global; the page's script holds the
    // word count the page uses before the editor has run.
    const std::string editor(page::EDITOR_JS());
    EXPECT_NE(editor.find("LumarelEditor"), std::string::npos);
    EXPECT_EQ(js.find("LumarelEditor="), std::string::npos);
    EXPECT_NE(js.find("LumarelWords"), std::string::npos);
    // The library is put into its script element unchanged, where this text would end the element
    // early.
    EXPECT_EQ(editor.find("</script"), std::string::npos);
}

// The file name depends on the root through a hash of 12 digits, so writing a root again replaces
// its page. Three writes for two roots leave two files.
TEST(PageFile, WrittenPerRootIntoTheStateFolder) {
    TempState t;
    const fs::path one = write_page_file("/home/u/Notes", "<p>one</p>");
    EXPECT_EQ(one, t.dir / "tarnvale" / ("studio." + sha1_hex("/home/u/Notes", 12) + ".html"));
    EXPECT_EQ(read_file_bytes(one), "<p>one</p>");
    const fs::path two = write_page_file("/home/u/Other", "<p>two</p>");
    EXPECT_NE(one, two);
    EXPECT_EQ(write_page_file("/home/u/Notes", "<p>again</p>"), one);
    EXPECT_EQ(read_file_bytes(one), "<p>again</p>");
    int pages = 0;
    for (const auto& e : fs::directory_iterator(t.dir / "tarnvale"))
        pages += e.path().extension() == ".html";
    EXPECT_EQ(pages, 2);
}

TEST(PageFile, FailureIsReported) {
    TempState t;
    // The state folder cannot be created: a file stands where its parent should be.
    std::ofstream(t.dir / "blocker") << "x";
    setenv("LOCALAPPDATA", (t.dir / "blocker").c_str(), 1);
    EXPECT_THROW(write_page_file("/r", "<p>x</p>"), std::runtime_error);
    // A read-only state folder (not for root, who writes anyway).
    if (geteuid() != 0) {
        setenv("LOCALAPPDATA", t.dir.c_str(), 1);
        fs::create_directories(t.dir / "tarnvale");
        // Without the write permission no file can be created in the folder. It stays empty and
        // its parent stays writable, so TempState can still remove it.
        fs::permissions(t.dir / "tarnvale", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_THROW(write_page_file("/r", "<p>x</p>"), std::runtime_error);
    }
}
