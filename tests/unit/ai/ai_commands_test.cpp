// The five writing commands against loopback stand-ins for Ollama and the cloud service.
#include <gtest/gtest.h>

#include "md_desktop/ai/ai.h"
#include "standin_server.h"

using lumarel::AiService;
using lumarel::json;
using lumarel::testing::dead_url;
using lumarel::testing::Reply;
using lumarel::testing::reply;
using lumarel::testing::Request;
using lumarel::testing::StandinServer;

namespace {

// The servers are declared before `svc` because its initializer calls their `url()`. Members are
// built in that order and destroyed in reverse, so the service goes away before the servers it
// talks to. Every TEST_F gets a new fixture, so request counts start at zero.
struct Fixture : ::testing::Test {
    StandinServer ollama, cloud;
    AiService svc{ollama.url(), cloud.url() + "/api/write"};

    // The handler holds its own copy of the reply and gives it to every request. Calling this
    // again swaps the answer, which the table-driven tests rely on when they go from case to case
    // with one service.
    void generate_answers(Reply r) {
        ollama.route("POST", "/api/generate", [r](const Request&) { return r; });
    }
    void cloud_answers(Reply r) {
        cloud.route("POST", "/api/write", [r](const Request&) { return r; });
    }
    // Needs at least one received request, since `back()` on an empty list is undefined.
    json last_body(const StandinServer& s) { return json::parse(s.requests().back().body); }
};

}  // namespace

TEST(AiPrompts, InstructionLinesAreExact) {
    const auto& p = lumarel::AI_PROMPTS();
    ASSERT_EQ(p.size(), 5u);
    // Compared byte for byte, with the dash and the accented letter spelled as UTF-8 bytes, so the
    // result doesn't depend on the encoding the compiler assumes for this source.
    EXPECT_EQ(
        p.at("rewrite"),
        "Rewrite the following in a clear, confident, non-hype voice \xE2\x80\x94 plain, direct, "
        "no clich\xC3\xA9s or filler. Keep the Markdown. Return ONLY the rewritten "
        "text.\n\n{text}");
    // The literal is split after \x93 because a hex escape takes in every hex digit that follows;
    // unsplit, the "5" would become part of the escape.
    EXPECT_NE(p.at("summarize")
                  .find("3\xE2\x80\x93"
                        "5 tight bullet points"),
              std::string::npos);
    EXPECT_NE(p.at("notes").find("1\xE2\x80\x93"
                                 "3 sentences each"),
              std::string::npos);
    for (const auto& [key, tpl] : p) {
        // "\n\n{text}" is 8 characters long. A first match at size - 8 means the template ends
        // with the placeholder and has it nowhere earlier.
        EXPECT_EQ(tpl.find("\n\n{text}"), tpl.size() - 8) << key;
        // The first line feed is the one just before the placeholder, so the instruction itself
        // stays on a single line.
        EXPECT_EQ(tpl.find('\n'), tpl.size() - 8) << key;
    }
}

// Blank and non-string fields drop out. The rest are trimmed and joined by a blank line in the
// order system, persona, tone. The full stop after the tone is added even when the tone has one,
// so "Warm." gives "Warm..".
TEST(AiPreamble, Cases) {
    struct Case {
        json instr;
        std::string want;
    } cases[] = {
        {nullptr, ""},
        {json::object(), ""},
        {{{"persona", "  "}, {"tone", "\t\n"}, {"system", " "}}, ""},
        {{{"tone", "Warm."}}, "Preferred voice/tone: Warm.."},
        {{{"persona", " a poet "}}, "About the user (for context): a poet"},
        {{{"system", "Be brief."}, {"persona", "an editor"}, {"tone", "dry"}},
         "Be brief.\n\nAbout the user (for context): an editor\n\nPreferred voice/tone: dry."},
        {{{"system", 42}, {"tone", nullptr}}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lumarel::_build_system(c.instr), c.want) << c.instr.dump();
}

// Each removal runs from an opening tag to the nearest closing one, across line breaks. In the
// nested case the first "<think>" pairs with the first "</think>", which leaves "y</think>". A tag
// without its partner stays, and so does the white space around a removed block: trimming is a
// separate step, seen in LocalOutcomes.
TEST(AiThink, Removal) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"<think>a\nb</think>\n\nHello <think>x</think>world", "\n\nHello world"},
        {"keep <think>open", "keep <think>open"},
        {"<think>1</think><think>2</think>end", "end"},
        {"a</think>b", "a</think>b"},
        {"<think><think>x</think>y</think>", "y</think>"},
    };
    for (const auto& c : cases) EXPECT_EQ(lumarel::_strip_think(c.in), c.out) << c.in;
}

TEST_F(Fixture, LocalRequestBodyAndDefaultModel) {
    generate_answers(reply(200, R"({"response":"  Done.  "})"));
    // A null model and an empty one both fall back to the default name.
    for (json model : {json(nullptr), json("")}) {
        json r = svc.ai("improve", "Some {text} and {x}", model, nullptr);
        EXPECT_EQ(r, json::parse(R"({"ok":true,"text":"Done."})"));
        const auto req = ollama.requests().back();
        EXPECT_EQ(req.target, "/api/generate");
        EXPECT_EQ(req.headers.at("content-type"), "application/json");
        std::string prompt = lumarel::AI_PROMPTS().at("improve");
        // Only the template's own placeholder is replaced, 6 being the length of "{text}". The
        // user's text holds "{text}" and "{x}" on purpose: a second round of substitution would
        // alter it and break the comparison below.
        prompt.replace(prompt.find("{text}"), 6, "Some {text} and {x}");
        json want{{"model", "qwen3:8b"},
                  {"prompt", prompt},
                  {"stream", false},
                  {"options", {{"temperature", 0.7}}}};
        EXPECT_EQ(req.body, want.dump());  // field order and no "system"
    }
    EXPECT_EQ(cloud.requests().size(), 0u);
}

TEST_F(Fixture, LocalSystemPreambleIsLastField) {
    generate_answers(reply(200, R"({"response":"x"})"));
    svc.ai("summarize", "t", "llama3", json{{"tone", "calm."}});
    json body = last_body(ollama);
    EXPECT_EQ(body["model"], "llama3");
    EXPECT_EQ(body["system"], "Preferred voice/tone: calm..");
    // The preamble goes after the fixed fields. With no instructions the field is left out
    // altogether, as the test above shows, while the cloud request sends it as an empty string.
    EXPECT_EQ(body.items().begin().key(), "model");
    EXPECT_EQ(std::prev(body.end()).key(), "system");
}

// A 404 means a missing model whatever its body says, and so does another error status whose
// message contains "not found" in any letter case. Other errors pass on the server's message, or
// the status line when that message is empty or the body isn't JSON. A 200 without "response" is a
// success with empty text.
TEST_F(Fixture, LocalOutcomes) {
    struct Case {
        Reply reply;
        json want;
    } cases[] = {
        {reply(
             200,
             R"({"response":"<think>plan\nmore</think>\n\nA sentence <think>aside</think>ends."})"),
         {{"ok", true}, {"text", "A sentence ends."}}},
        {reply(200, R"({"done":true})"), {{"ok", true}, {"text", ""}}},
        {reply(404, R"({"error":"whatever"})"),
         {{"ok", false},
          {"code", "no_model"},
          {"error", "Model 'm1' isn't installed yet."},
          {"model", "m1"}}},
        {reply(404, "plain text"),
         {{"ok", false},
          {"code", "no_model"},
          {"error", "Model 'm1' isn't installed yet."},
          {"model", "m1"}}},
        {reply(500, R"({"error":"model \"m1\" NOT Found, try pulling"})"),
         {{"ok", false},
          {"code", "no_model"},
          {"error", "Model 'm1' isn't installed yet."},
          {"model", "m1"}}},
        {reply(500, R"({"error":"out of memory"})"),
         {{"ok", false}, {"code", "http"}, {"error", "out of memory"}}},
        {reply(500, R"({"error":""})"),
         {{"ok", false}, {"code", "http"}, {"error", "500 Internal Server Error"}}},
        {reply(503, "<html>busy</html>"),
         {{"ok", false}, {"code", "http"}, {"error", "503 Service Unavailable"}}},
    };
    // The name in "Model 'm1' isn't installed yet." has to come from this call, since most of the
    // replies don't mention it.
    for (const auto& c : cases) {
        generate_answers(c.reply);
        EXPECT_EQ(svc.ai("expand", "x", "m1", nullptr), c.want) << c.reply.body;
    }
    // Answers that are not a JSON object.
    for (const char* body : {"[1,2]", "not json", "\"text\""}) {
        // The array and the quoted string are valid JSON, so parsing alone isn't enough: the
        // service must also check that it got an object.
        generate_answers(reply(200, body));
        json r = svc.ai("expand", "x", "m1", nullptr);
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r["code"], "error") << body;
        EXPECT_FALSE(r["error"].get<std::string>().empty());
    }
}

TEST_F(Fixture, BadCommandSendsNothing) {
    EXPECT_EQ(svc.ai("poem", "x", nullptr, nullptr),
              json::parse(R"({"ok":false,"code":"bad_command","error":"unknown command: poem"})"));
    // Both counts are unsigned, so a zero sum means that neither server was contacted.
    EXPECT_EQ(ollama.requests().size() + cloud.requests().size(), 0u);
}

// A refused connection has its own code, "no_ollama", apart from "http" for error statuses and
// "error" for unusable answers.
TEST(AiLocal, NothingListeningIsNoOllama) {
    AiService svc(dead_url(), dead_url());
    EXPECT_EQ(
        svc.ai("improve", "x", nullptr, nullptr),
        json::parse(
            R"({"ok":false,"code":"no_ollama","error":"Local AI (Ollama) isn't running on this machine."})"));
}

// A model goes to the cloud when ":cloud" appears anywhere in its name, not just at the end, so
// "x:cloud-beta:7b" counts and "my-cloud", which lacks the colon, doesn't. The two servers answer
// with different texts, so the result tells which one was asked.
TEST_F(Fixture, CloudRouting) {
    generate_answers(reply(200, R"({"response":"local"})"));
    cloud_answers(reply(200, R"({"ok":true,"text":" cloud "})"));
    struct Case {
        std::string model;
        bool cloud;
    } cases[] = {
        {"glm-5.2:cloud", true},
        {"x:cloud-beta:7b", true},
        {"cloudy", false},
        {"my-cloud", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(svc.ai("notes", "t", c.model, nullptr)["text"], c.cloud ? "cloud" : "local")
            << c.model;
}

TEST_F(Fixture, CloudRequestBody) {
    cloud_answers(reply(200, R"({"ok":true,"text":"x"})"));
    svc.ai("rewrite", "Body {text}", "glm-5.2:cloud", json{{"persona", " "}});
    const auto req = cloud.requests().back();
    EXPECT_EQ(req.headers.at("content-type"), "application/json");
    // The cloud gets the command's name and the raw text instead of a finished prompt. A persona
    // of blanks yields an empty preamble, which is still sent as "system".
    EXPECT_EQ(req.body,
              R"({"command":"rewrite","text":"Body {text}","model":"glm-5.2:cloud","system":""})");
    svc.ai("rewrite", "t", "glm-5.2:cloud", json{{"system", "S"}});
    EXPECT_EQ(last_body(cloud)["system"], "S");
}

// Unlike local answers, cloud text keeps its think blocks. Success needs "ok" to be true; a
// missing "ok" is a failure. An empty "error" is passed on as it is, and only a missing one gets a
// default: "Cloud AI error" on a 200, "HTTP 503" on an error status with a JSON object. A body
// that isn't JSON gives the status line.
TEST_F(Fixture, CloudOutcomes) {
    struct Case {
        Reply reply;
        json want;
    } cases[] = {
        {reply(200, R"({"ok":true})"), {{"ok", true}, {"text", ""}}},
        {reply(200, R"({"ok":true,"text":null})"), {{"ok", true}, {"text", ""}}},
        {reply(200, R"({"ok":true,"text":"<think>k</think> kept"})"),
         {{"ok", true}, {"text", "<think>k</think> kept"}}},
        {reply(200, R"({"ok":false})"),
         {{"ok", false}, {"code", "cloud"}, {"error", "Cloud AI error"}}},
        {reply(200, R"({"text":"no ok"})"),
         {{"ok", false}, {"code", "cloud"}, {"error", "Cloud AI error"}}},
        {reply(200, R"({"ok":false,"error":"quota used up"})"),
         {{"ok", false}, {"code", "cloud"}, {"error", "quota used up"}}},
        {reply(200, R"({"ok":false,"error":""})"),
         {{"ok", false}, {"code", "cloud"}, {"error", ""}}},
        {reply(503, R"({})"), {{"ok", false}, {"code", "cloud"}, {"error", "HTTP 503"}}},
        {reply(429, R"({"error":"slow down"})"),
         {{"ok", false}, {"code", "cloud"}, {"error", "slow down"}}},
        {reply(502, "bad gateway page"),
         {{"ok", false}, {"code", "cloud"}, {"error", "502 Bad Gateway"}}},
    };
    for (const auto& c : cases) {
        cloud_answers(c.reply);
        EXPECT_EQ(svc.ai("improve", "x", "m:cloud", nullptr), c.want) << c.reply.body;
    }
    cloud_answers(reply(200, "[]"));
    json r = svc.ai("improve", "x", "m:cloud", nullptr);
    EXPECT_EQ(r["code"], "cloud");
    EXPECT_FALSE(r["error"].get<std::string>().empty());
}

TEST(AiCloud, WorksWhileOllamaIsDownAndFailsCleanlyWhenUnreachable) {
    StandinServer cloud;
    cloud.route("POST", "/w",
                [](const Request&) { return reply(200, R"({"ok":true,"text":"fine"})"); });
    AiService svc(dead_url(), cloud.url() + "/w");
    EXPECT_EQ(svc.ai("improve", "x", "a:cloud", nullptr),
              json::parse(R"({"ok":true,"text":"fine"})"));
    AiService none(dead_url(), dead_url() + "/w");
    // An unreachable cloud service keeps the code "cloud"; "no_ollama" is for the local server,
    // although that one is down here too.
    json r = none.ai("improve", "x", "a:cloud", nullptr);
    EXPECT_EQ(r["code"], "cloud");
    EXPECT_FALSE(r["error"].get<std::string>().empty());
}
