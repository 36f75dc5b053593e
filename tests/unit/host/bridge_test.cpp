// The bridge object: method table, argument handling, rejections, the generated page script,
// the folder pick and lone surrogates from the page.
#include <cstdio>
#include <random>

#include "host_test_support.h"
#include "md_desktop/store.h"
#include "platform/process.h"

namespace lumarel::test {
namespace {

using platform::DialogAnswer;

class BridgeTest : public HostTest {};

TEST_F(BridgeTest, MethodNamesInIndexOrder) {
    EXPECT_EQ(
        Api::method_names(),
        (std::vector<std::string>{"read_file",    "read_many",   "set_session", "save_image",
                                  "paste_image",  "save",        "render",      "render_blocks",
                                  "tree",         "list_dir",    "pick_folder", "new_file",
                                  "open_file",    "ai",          "ai_cancel",   "ai_status",
                                  "start_ollama", "pull_model",  "pull_status", "open_external",
                                  "save_as",      "reveal",      "export_html", "save_settings",
                                  "export_pdf",   "export_epub", "drop_image",  "journal",
                                  "journals",     "journal_edit"}));
    EXPECT_EQ(Api::event_names(), (std::vector<std::string>{"file_changed", "file_gone",
                                                            "folder_changed", "open_document"}));
}

// Events reach the sink as name and JSON text, from any thread; a name outside the table is a
// fault of the caller.
TEST_F(BridgeTest, EventsGoToTheSink) {
    std::vector<std::pair<std::string, std::string>> got;
    api().emit("file_changed", {{"path", "/x"}});  // no sink yet: dropped
    api().set_event_sink(
        [&](const std::string& n, const std::string& d) { got.emplace_back(n, d); });
    api().emit("folder_changed", {{"path", "/d/\u00e9"}});
    EXPECT_THROW(api().emit("nonsense", json::object()), std::logic_error);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, "folder_changed");
    EXPECT_EQ(json::parse(got[0].second)["path"], "/d/\u00e9");
}

TEST_F(BridgeTest, RejectedCalls) {
    struct Case {
        const char* method;
        json args;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"nope", json::array()},
             {"_root", json::array()},
             {"_session", json::array()},
             {"session", json::array()},
             {"read_file", json::array()},            // missing argument
             {"read_file", json::array({1})},         // wrong type
             {"read_file", json::array({"a", "b"})},  // too many
             {"save", json::array({"/x.md"})},
             {"render", json::array({"x", "yes"})},
             {"set_session", json::array({"mode"})},
             {"read_many", json::array({"a.md"})},
             {"list_dir", {{"path", "/"}}},  // not a list
         }) {
        EXPECT_THROW(api().call(c.method, c.args), BridgeRejection) << c.method << c.args;
    }
}

// The blocks of a rendering joined by line feeds are the rendering, each with its source lines.
TEST_F(BridgeTest, RenderBlocksCutTheRenderingAtItsTopLevelBlocks) {
    const std::string text =
        "# Title\n\nOne\ntwo\n\n- a\n- b\n\n```py\nx = 1\n```\n\nNote[^1].\n\n[^1]: Foot.\n";
    json r = api().call("render_blocks", json::array({text}));
    ASSERT_EQ(r["ok"], true);
    std::string joined;
    json lines = json::array();
    for (const auto& b : r["blocks"]) {
        joined += (joined.empty() ? "" : "\n") + b[0].get<std::string>();
        lines.push_back(json::array({b[1], b[2]}));
    }
    EXPECT_EQ(joined, api().call("render", json::array({text})).get<std::string>());
    EXPECT_EQ(lines, json::parse("[[1,1],[3,4],[6,7],[9,11],[13,13],[0,0]]"));
    json plain = api().call("render_blocks", json::array({"a\nb\n<c>", true}));
    EXPECT_EQ(plain["blocks"],
              json::parse(R"([["<pre class=\"plaintext\">a\nb\n&lt;c&gt;</pre>", 1, 3]])"));
}

// How often `what` stands in `s`.
int count(const std::string& s, const std::string& what) {
    int n = 0;
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// A long top-level list or table comes in pieces of 64 items or rows, each a list or table of
// its own with its own lines: an ordered list goes on counting, a table's head is in the first
// piece only. A list of a thousand items stays whole. A long footnote list comes in pieces too.
TEST_F(BridgeTest, RenderBlocksCutLongListsAndTablesInPieces) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += std::to_string(i + 3) + ". item\n";
    text += "\n| a | b |\n|---|---|\n";
    for (int i = 0; i < 1500; ++i) text += "| " + std::to_string(i) + " | x |\n";
    text += "\n";
    for (int i = 0; i < 1000; ++i) text += "- short\n";
    json r = api().call("render_blocks", json::array({text}));
    ASSERT_EQ(r["ok"], true);
    const json& b = r["blocks"];
    ASSERT_EQ(b.size(), 32u + 24u + 1u);
    int items = 0, rows = 0;
    for (std::size_t k = 0; k < 32; ++k) {
        SCOPED_TRACE(k);
        const std::string html = b[k][0];
        const std::string cls = k == 0 ? "runs-on" : k == 31 ? "continued" : "continued runs-on";
        EXPECT_EQ(html.rfind(
                      "<ol start=\"" + std::to_string(3 + 64 * k) + "\" class=\"" + cls + "\">", 0),
                  0u);
        EXPECT_EQ(html.substr(html.size() - 5), "</ol>");
        items += count(html, "<li>");
        EXPECT_EQ(b[k][1], 64 * k + 1);
        EXPECT_EQ(b[k][2], std::min<std::size_t>(64 * k + 64, 2000));
    }
    for (std::size_t k = 0; k < 24; ++k) {
        SCOPED_TRACE(k);
        const std::string html = b[32 + k][0];
        EXPECT_EQ(count(html, "<thead>"), k == 0 ? 1 : 0);
        EXPECT_EQ(count(html, "<tbody>"), 1);
        EXPECT_EQ(html.substr(html.size() - 17), "</tbody>\n</table>");
        rows += count(html, "<tr>");
        EXPECT_EQ(b[32 + k][1], k == 0 ? 2002 : 2004 + 64 * k);
        EXPECT_EQ(b[32 + k][2], std::min<std::size_t>(2003 + 64 * k + 64, 3503));
    }
    EXPECT_EQ(items, 2000);
    EXPECT_EQ(rows, 1501);
    EXPECT_EQ(count(b[56][0], "<li>"), 1000);
    EXPECT_EQ(b[56][1], 3505);

    // The footnote list: its rule before the first piece only, numbered on across the pieces.
    std::string notes;
    for (int i = 1; i <= 1500; ++i) notes += "x[^" + std::to_string(i) + "]\n";
    for (int i = 1; i <= 1500; ++i) notes += "\n[^" + std::to_string(i) + "]: note\n";
    json n = api().call("render_blocks", json::array({notes}))["blocks"];
    ASSERT_GT(n.size(), 24u);
    const std::size_t from = n.size() - 24;  // the paragraph of references before them
    EXPECT_EQ(n[from - 1][0].get<std::string>().rfind("<p", 0), 0u);
    int li = 0;
    for (std::size_t k = from; k < n.size(); ++k) {
        SCOPED_TRACE(k);
        const std::string html = n[k][0];
        EXPECT_EQ(count(html, "<hr"), k == from ? 1 : 0);
        EXPECT_EQ(count(html, "<ol start=\"" + std::to_string(64 * (k - from) + 1) + "\""),
                  k == from ? 0 : 1);
        EXPECT_NE(html.find("<li id=\"fn:" + std::to_string(64 * (k - from) + 1) + "\">"),
                  std::string::npos);
        EXPECT_EQ(n[k][1], 0);
        li += count(html, "<li id=");
    }
    EXPECT_EQ(li, 1500);
}

// The text of HTML: tags left out, the writer's escapes undone.
std::string text_of(const std::string& html) {
    std::string out;
    for (std::size_t i = 0; i < html.size(); ++i) {
        if (html[i] == '<') {
            i = html.find('>', i);
            continue;
        }
        out += html[i];
    }
    for (const auto& [from, to] :
         {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}})
        for (std::size_t at; (at = out.find(from)) != std::string::npos;)
            out.replace(at, strlen(from), to);
    return out;
}

// A long code block goes in pieces of 64 lines, each balanced (a comment that spans a cut is
// closed and opened again) and with its own lines; a long paragraph goes in pieces cut after
// a line end, never inside a raw element around part of it, which together hold its text.
TEST_F(BridgeTest, RenderBlocksCutLongCodeAndParagraphsInPieces) {
    std::string code = "```cpp\n";
    for (int i = 0; i < 1500; ++i)
        code += i == 60    ? "/* a comment over the cut\n"
                : i == 70  ? "   ends here */ int a;\n"
                : i == 128 ? "\n"
                           : "int x" + std::to_string(i) + " = a < b;\n";
    code += "```\n";
    std::string para;  // each line ends in a text of its own
    for (int i = 0; i < 1500; ++i) para += "[one](a) and *two* " + std::to_string(i) + "\n";
    std::string prose;  // each line end inside a text, with the next line's start
    for (int i = 0; i < 1500; ++i)
        prose += "Line " + std::to_string(i) + " with [one](a) *two* in it\n";
    std::string raw = "<small>" + para + "</small> and after\n" + para;
    std::string line;  // one line: cut wherever its nodes run long
    for (int i = 0; i < 1500; ++i) line += "*a* b ";
    struct Case {
        std::string text;
        int last_line;
        bool code, at_line_ends;  // at_line_ends: every cut falls after a line end
    };
    for (const Case& c : {Case{code, 1502, true, true}, Case{para, 1500, false, true},
                          Case{prose, 1500, false, true}, Case{raw, 3001, false, false},
                          Case{line, 1, false, false}}) {
        SCOPED_TRACE(c.text.substr(0, 20));
        const json b = api().call("render_blocks", json::array({c.text}))["blocks"];
        ASSERT_GT(b.size(), 1u);
        const bool lined = c.last_line > 1;
        std::string joined;
        int next = 1;  // the line the next piece starts on
        for (std::size_t k = 0; k < b.size(); ++k) {
            SCOPED_TRACE(k);
            const std::string html = b[k][0];
            const std::string cls = k == 0              ? "runs-on"
                                    : k + 1 == b.size() ? "continued"
                                                        : "continued runs-on";
            EXPECT_NE(html.find("class=\"" + (c.code ? "highlight " + cls : cls) + "\""),
                      std::string::npos);
            EXPECT_EQ(count(html, "<span"), count(html, "</span>"));
            EXPECT_EQ(count(html, "<small>"), count(html, "</small>"));
            joined += text_of(html);
            EXPECT_EQ(b[k][1], next);
            EXPECT_GE(b[k][2].get<int>(), b[k][1].get<int>());
            if (c.code) {
                EXPECT_EQ(b[k][1], k == 0 ? 1 : 2 + 64 * k);
            } else if (c.at_line_ends && k + 1 < b.size()) {
                EXPECT_EQ(html.rfind("\n</p>") + 1, html.rfind("</p>"));
            }
            if (c.text == raw && k == 0) {
                EXPECT_EQ(count(html, "<small>"), 1);
            }
            if (c.text.rfind("Line", 0) == 0) {
                EXPECT_NE(html.find(">Line " + std::to_string(b[k][1].get<int>() - 1) + " "),
                          std::string::npos);
            }
            // a piece cut inside a line shares it with the next
            const bool line_end = c.code || html.rfind("\n</p>") + 1 == html.rfind("</p>");
            next = lined ? b[k][2].get<int>() + (line_end ? 1 : 0) : 1;
        }
        EXPECT_EQ(b.back()[2], c.last_line);
        if (c.code) {
            EXPECT_NE(b[2][0].get<std::string>().find("<code class=\"language-cpp\">\n"),
                      std::string::npos);
        }
        std::string whole = text_of(api().call("render", json::array({c.text})).get<std::string>());
        std::erase(joined, '\n'), std::erase(whole, '\n');
        EXPECT_EQ(joined, whole);
    }
    // At the limit a block stays whole.
    std::string short_code = "```\n";
    for (int i = 0; i < 1000; ++i) short_code += "x\n";
    EXPECT_EQ(api().call("render_blocks", json::array({short_code + "```\n"}))["blocks"].size(),
              1u);
}

// For a view, containers and inline spans nested past 64 levels lose their own markup but keep
// their content; the rendering keeps every level.
TEST_F(BridgeTest, RenderBlocksFlattenNestingPastSixtyFourLevels) {
    std::string quotes, items, open, close;
    for (int i = 0; i < 1000; ++i) quotes += "> ", items += "- ", open += "**a ", close += " a**";
    for (const auto& [text, tag] :
         {std::pair{quotes + "deep\n", "<blockquote>"}, std::pair{items + "deep\n", "<li>"},
          std::pair{open + "deep" + close + "\n", "<strong>"}}) {
        SCOPED_TRACE(tag);
        json r = api().call("render_blocks", json::array({text}));
        ASSERT_EQ(r["blocks"].size(), 1u);
        const std::string html = r["blocks"][0][0];
        EXPECT_EQ(count(html, tag), std::string(tag) == "<li>" ? 32 : 64);
        EXPECT_NE(html.find("deep"), std::string::npos);
        EXPECT_EQ(count(api().call("render", json::array({text})).get<std::string>(), tag), 1000);
    }
}

// The render made ahead at start-up answers only a render of its own text and kind; every
// other call gets its own rendering.
TEST_F(BridgeTest, RenderMadeAheadAnswersOnlyItsOwnText) {
    auto render = [&](const std::string& text, bool plain) {
        return api().call("render_blocks", json::array({text, plain}));
    };
    spit(dir / "crlf.md", "# A\r\n\r\nOne\r\n");
    spit(dir / "notes.txt", "a <b>\n");
    struct Case {
        const char* label;
        fs::path file;
        std::string text;  // what the page asks to render
        bool plain;
    } cases[] = {
        {"its own text, line ends as the page holds them", dir / "crlf.md", "# A\n\nOne\n", false},
        {"another text", dir / "crlf.md", "# B\n", false},
        {"its text as another kind", dir / "notes.txt", "a <b>\n", false},
        {"a file that cannot be read", dir / "missing.md", "# A\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        json expected = render(c.text, c.plain);
        api().render_ahead(c.file.string());
        EXPECT_EQ(render(c.text, c.plain), expected);
        EXPECT_EQ(render(c.text, c.plain), expected);  // and the call after it
    }
}

TEST_F(BridgeTest, TrailingArgumentsTakeTheirDefaults) {
    json one = api().call("render", json::array({"hi"}));
    ASSERT_TRUE(one.is_string());
    EXPECT_EQ(one, api().call("render", json::array({"hi", false})));
    EXPECT_EQ(one, api().call("render", json::array({"hi", nullptr})));
    EXPECT_EQ(api().call("read_many", nullptr), json::array());
    EXPECT_EQ(api().call("read_many", json::array({nullptr})), json::array());
}

TEST_F(BridgeTest, TreeListsTheRoot) {
    spit(dir / "root" / "a.md", "x");
    json t = api(dir / "root").call("tree", json::array());
    EXPECT_EQ(t["root"], (dir / "root").string());
    EXPECT_EQ(t["name"], "root");
    ASSERT_EQ(t["tree"].size(), 1u);
    EXPECT_EQ(t["tree"][0]["path"], (dir / "root" / "a.md").string());
}

TEST_F(BridgeTest, PickFolderChangesRootAndSession) {
    spit(dir / "other" / "n.md", "x");
    Api& a = api();
    a.record_root();
    std::string before = slurp(state() / "session.json");

    platform.push_answer(DialogAnswer::cancel());
    EXPECT_EQ(a.call("pick_folder", json::array()), (json{{"ok", false}}));
    EXPECT_EQ(a.root(), dir.string());
    EXPECT_EQ(slurp(state() / "session.json"), before);

    platform.push_answer(DialogAnswer::error("no display"));
    EXPECT_THROW(a.call("pick_folder", json::array()), BridgeRejection);
    EXPECT_EQ(a.root(), dir.string());

    platform.push_answer(DialogAnswer::chosen((dir / "other/").string()));
    json r = a.call("pick_folder", json::array());
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["root"], (dir / "other").string());
    EXPECT_EQ(r["name"], "other");
    EXPECT_EQ(r["tree"][0]["name"], "n.md");
    EXPECT_EQ(a.root(), (dir / "other").string());
    EXPECT_EQ(load_session()["root"], (dir / "other").string());
    EXPECT_EQ(platform.dialogs().back().kind, "folder");
    EXPECT_EQ(platform.dialogs().back().folder, "");  // no initial folder
}

TEST_F(BridgeTest, LoneSurrogateFromThePageFailsTheSaveAndLeavesTheFile) {
    fs::path doc = dir / "doc.md";
    spit(doc, "old");
    Api& a = api();
    std::string args = "[" + json(doc.string()).dump() + ", \"a\\ud800b\"]";
    json r = json::parse(a.call_json("save", args));
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r["error"].get<std::string>().find("surrogate"), std::string::npos);
    EXPECT_EQ(slurp(doc), "old");
    // A lone low surrogate, and one at the very end of the text.
    for (const char* bad : {"\"\\udc00x\"", "\"x\\uD83D\""}) {
        r = json::parse(a.call_json("save", "[" + json(doc.string()).dump() + "," + bad + "]"));
        EXPECT_EQ(r["ok"], false) << bad;
        EXPECT_EQ(slurp(doc), "old");
    }
    // A proper pair is an ordinary character.
    r = json::parse(a.call_json("save", "[" + json(doc.string()).dump() + ", \"\\ud83d\\ude00\"]"));
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(slurp(doc), "\xF0\x9F\x98\x80");
    // A read with a lone surrogate in the path still answers (the path cannot exist).
    r = json::parse(a.call_json("read_file", "[\"/x\\ud800.md\"]"));
    EXPECT_EQ(r["error"], "not a markdown file");
    // An escaped backslash before "u" is not an escape.
    r = json::parse(a.call_json("save", "[" + json(doc.string()).dump() + ", \"\\\\ud800\"]"));
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(slurp(doc), "\\ud800");
    EXPECT_THROW(a.call_json("save", "[\"x\""), BridgeRejection);
}

// Garbled argument texts (escapes cut short, stray surrogates, bad bytes) are answered or
// rejected, never more.
TEST_F(BridgeTest, HostileArgumentTextIsAnsweredOrRejected) {
    std::mt19937 rng(5);
    const std::vector<std::string> parts = {
        "[",    "]", "\"", "\\", "\\u", "d800", "\\ud83d",      "\\udc00", "\\uZZ", ",",
        "null", "1", "{",  "}",  ":",   "\xff", "\xed\xa0\x80", "\\n",     "x"};
    int answered = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = "[\"";
        for (int i = rng() % 12; i > 0; --i) text += parts[rng() % parts.size()];
        if (rng() % 2) text += "\"]";
        try {
            json r = json::parse(api().call_json("read_many", "[[" + text.substr(1) + "]"));
            EXPECT_TRUE(r.is_array());
            ++answered;
        } catch (const BridgeRejection&) {
        }
    }
    EXPECT_GT(answered, 0);
}

TEST_F(BridgeTest, DirectCallWithInvalidUtf8TextFailsTheSave) {
    fs::path doc = dir / "doc.md";
    spit(doc, "old");
    // WTF-8 form of U+D800, as a C++ caller might pass it.
    json r = api().call("save", json::array({doc.string(), "a\xED\xA0\x80"}));
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(slurp(doc), "old");
}

// The generated page script, run in Node against a minimal window, defines one promise-returning
// method per name, passes positional arguments without trailing undefined, freezes the object
// and announces itself.
TEST_F(BridgeTest, BridgeScriptDefinesThePageGlobal) {
    std::string script = Api::bridge_script(
        "(m, a) => { calls.push([m, a]); return m === 'render' ? 'html' : Promise.reject(new "
        "Error('x')); }",
        "(deliver) => { globalThis.push = deliver; }");
    std::string harness =
        "const calls = []; const events = [];\n"
        "globalThis.window = { dispatchEvent(e) { events.push(e.type); } };\n"
        "globalThis.Event = class { constructor(t) { this.type = t; } };\n" +
        script +
        "(async () => {\n"
        "  const l = window.lumarel;\n"
        "  const out = { names: Object.keys(l), events, heard: [] };\n"
        // An event before its first handler waits for it; unknown names are refused.
        "  push('file_gone', { path: 'early' });\n"
        "  l.on('file_gone', (d) => out.heard.push(d.path));\n"
        "  push('file_gone', { path: 'late' });\n"
        "  push('nonsense', {});\n"
        "  try { l.on('nonsense', () => {}); } catch (e) { out.refused = true; }\n"
        "  out.render = await l.render('t', undefined);\n"
        "  try { await l.save('p', 't'); } catch (e) { out.rejected = e.message; }\n"
        "  l.read_file = null; out.frozen = typeof l.read_file;\n"
        "  out.calls = calls;\n"
        "  console.log(JSON.stringify(out));\n"
        "})();\n";
    fs::path js = dir / "harness.js";
    spit(js, harness);
    std::string cmd = "node " + js.string();
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ASSERT_EQ(pclose(p), 0) << out;
    json r = json::parse(out);
    EXPECT_EQ(r["names"], json(Api::method_names()));
    EXPECT_EQ(r["events"], (json{"lumarel-ready"}));
    EXPECT_EQ(r["render"], "html");
    EXPECT_EQ(r["rejected"], "x");
    EXPECT_EQ(r["frozen"], "function");
    EXPECT_EQ(r["heard"], (json{"early", "late"}));
    EXPECT_EQ(r["refused"], true);
    EXPECT_EQ(r["calls"], json::parse(R"([["render", ["t"]], ["save", ["p", "t"]]])"));
}

}  // namespace
}  // namespace lumarel::test
