// Bounds of the writing commands: servers that send forever, trickle or fall silent end the call
// with a clear failure and little memory spent; a running call can be cancelled by its name.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "md_desktop/ai/ai.h"
#include "standin_server.h"

using lumarel::AiLimits;
using lumarel::AiService;
using lumarel::json;
using lumarel::testing::Reply;
using lumarel::testing::reply;
using lumarel::testing::Request;
using lumarel::testing::StandinServer;
using namespace std::chrono_literals;

namespace {

// Peak resident memory of this process so far, in bytes (0 when it cannot be read).
std::size_t peak_rss() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// A body that opens the JSON answer and then never closes it.
Reply forever(const std::string& start, const std::string& piece, std::chrono::milliseconds every) {
    Reply r = reply(200, start);
    r.forever = piece;
    r.every = every;
    return r;
}

// Headers and the first bytes of the answer, then silence for an hour.
Reply stalls(const std::string& start) {
    Reply r = reply(200, "");
    r.stream = {{0ms, start}, {3600s, "\"}"}};
    return r;
}

struct Bounds : ::testing::Test {
    StandinServer ollama, cloud;
    AiService svc{ollama.url(), cloud.url() + "/api/write"};

    void answers(StandinServer& s, const std::string& path, Reply r) {
        s.route("POST", path, [r](const Request&) { return r; });
    }
};

}  // namespace

TEST_F(Bounds, EndlessTricklingAndStalledAnswersEndWithTheirFailure) {
    const std::string big(64 * 1024, 'a');
    struct Case {
        const char* name;
        bool cloud;
        Reply reply;
        AiLimits limits;
        std::string error;
    } cases[] = {
        {"local, endless",
         false,
         forever(R"({"response":")", big, 0ms),
         {8u << 20, 30s, 10s, 10s},
         "Local AI sent more than 8 MB; the answer was dropped."},
        {"cloud, endless",
         true,
         forever(R"({"ok":true,"text":")", big, 0ms),
         {8u << 20, 30s, 10s, 10s},
         "Cloud AI sent more than 8 MB; the answer was dropped."},
        {"local, a byte every 100 ms",
         false,
         forever(R"({"response":")", "a", 100ms),
         {8u << 20, 30s, 2s, 120s},
         "Local AI did not finish its answer within 2 seconds."},
        {"cloud, a byte every 100 ms",
         true,
         forever(R"({"ok":true,"text":")", "a", 100ms),
         {8u << 20, 300s, 300s, 2s},
         "Cloud AI did not finish its answer within 2 seconds."},
        {"local, silent after the headers",
         false,
         stalls(R"({"response":"half)"),
         {8u << 20, 1s, 60s, 120s},
         "Local AI stopped answering: nothing came for 1 second."},
        {"cloud, silent after the headers",
         true,
         stalls(R"({"ok":true,"text":"half)"),
         {8u << 20, 300s, 300s, 2s},
         "Cloud AI did not finish its answer within 2 seconds."},
    };
    for (auto& c : cases) {
        answers(ollama, "/api/generate", c.reply);
        answers(cloud, "/api/write", c.reply);
        svc.set_limits(c.limits);
        const std::size_t before = peak_rss();
        const auto started = std::chrono::steady_clock::now();
        json r = svc.ai("improve", "x", c.cloud ? "m:cloud" : "m", nullptr);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(r,
                  (json{{"ok", false}, {"code", c.cloud ? "cloud" : "error"}, {"error", c.error}}))
            << c.name;
        EXPECT_LT(took, 20s) << c.name;
        // The answer read stays within its bound (and a few copies of it), not what was sent.
        // (The kernel's figure is a sum of per-CPU counts that may read a few pages lower later.)
        const std::size_t after = peak_rss();
        EXPECT_LT(after > before ? after - before : 0, 96u << 20) << c.name;
        // And the next call goes through as usual.
        answers(ollama, "/api/generate", reply(200, R"({"response":"fine"})"));
        answers(cloud, "/api/write", reply(200, R"({"ok":true,"text":"fine"})"));
        EXPECT_EQ(svc.ai("improve", "x", c.cloud ? "m:cloud" : "m", nullptr)["text"], "fine")
            << c.name;
    }
}

TEST_F(Bounds, LargeAndDeepAnswersWithinTheBound) {
    // Six MB of token numbers beside the text: only the text is kept.
    std::ostringstream context;
    context << R"({"response":"kept","context":[1)";
    while (context.tellp() < (6 << 20)) context << ",1";
    context << "]}";
    answers(ollama, "/api/generate", reply(200, context.str()));
    const std::size_t before = peak_rss();
    EXPECT_EQ(svc.ai("improve", "x", "m", nullptr), (json{{"ok", true}, {"text", "kept"}}));
    EXPECT_LT(peak_rss() - std::min(before, peak_rss()), 96u << 20);
    // A megabyte of brackets is not an answer, locally or from the cloud.
    const std::string deep = R"({"response":"x","n":)" + std::string(1 << 20, '[');
    answers(ollama, "/api/generate", reply(200, deep));
    EXPECT_EQ(svc.ai("improve", "x", "m", nullptr)["error"],
              "Local AI answered with something that is not a JSON object.");
    answers(cloud, "/api/write", reply(200, R"({"ok":true,"text":"x","n":)" + deep));
    EXPECT_EQ(svc.ai("improve", "x", "m:cloud", nullptr)["error"],
              "Cloud AI answered with something that is not a JSON object.");
    // An error answer past the bound is dropped too.
    answers(ollama, "/api/generate", reply(500, std::string(9 << 20, ' ')));
    EXPECT_EQ(svc.ai("improve", "x", "m", nullptr)["error"],
              "Local AI sent more than 8 MB; the answer was dropped.");
}

TEST_F(Bounds, CancelEndsTheNamedCallAndOnlyIt) {
    Reply slow = reply(200, R"({"response":"late","ok":true,"text":"late"})");
    slow.delay = 60s;
    answers(ollama, "/api/generate", slow);
    answers(cloud, "/api/write", slow);
    for (const char* model : {"m", "m:cloud"}) {
        const bool is_cloud = std::string(model).find(":cloud") != std::string::npos;
        StandinServer& server = is_cloud ? cloud : ollama;
        const std::size_t seen = server.requests().size();
        auto one = std::async(std::launch::async,
                              [&] { return svc.ai("improve", "x", model, nullptr, "one"); });
        auto two = std::async(std::launch::async,
                              [&] { return svc.ai("improve", "x", model, nullptr, "two"); });
        ASSERT_TRUE(server.wait_requests(seen + 2, 10s)) << model;
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(svc.ai_cancel("one"), (json{{"ok", true}, {"running", true}}));
        ASSERT_EQ(one.wait_for(5s), std::future_status::ready) << model;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
        EXPECT_EQ(one.get(), (json{{"ok", false},
                                   {"code", is_cloud ? "cloud" : "error"},
                                   {"error", "AI request cancelled."},
                                   {"cancelled", true}}))
            << model;
        EXPECT_EQ(two.wait_for(200ms), std::future_status::timeout) << "the other call runs on";
        EXPECT_EQ(svc.ai_cancel("two")["running"], true);
        EXPECT_EQ(two.get()["cancelled"], true);
    }
    // A cancel that overtakes its call: the call ends at once and sends nothing.
    const std::size_t seen = ollama.requests().size();
    EXPECT_EQ(svc.ai_cancel("early"), (json{{"ok", true}, {"running", false}}));
    EXPECT_EQ(svc.ai("improve", "x", "m", nullptr, "early")["cancelled"], true);
    EXPECT_EQ(ollama.requests().size(), seen);
    // The name is used up: a later call by the same name runs.
    answers(ollama, "/api/generate", reply(200, R"({"response":"ran"})"));
    EXPECT_EQ(svc.ai("improve", "x", "m", nullptr, "early")["text"], "ran");
}
