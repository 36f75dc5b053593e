// The local model runtime: status probe, starting the server, model downloads.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "md_desktop/ai/ai.h"
#include "standin_server.h"

namespace fs = std::filesystem;
using lumarel::AiService;
using lumarel::json;
using lumarel::testing::dead_url;
using lumarel::testing::free_port;
using lumarel::testing::Reply;
using lumarel::testing::reply;
using lumarel::testing::Request;
using lumarel::testing::StandinServer;
using namespace std::chrono_literals;

namespace {

// A temporary LOCALAPPDATA (and nothing named ollama on PATH or at the fixed places).
struct TempEnv : ::testing::Test {
    fs::path dir;
    // The environment belongs to the whole process and outlives the test, so SetUp saves these
    // values for TearDown to put back.
    std::string old_lad, old_path;
    void SetUp() override {
        // The process id and the test name keep test processes that run side by side out of each
        // other's directories.
        dir = fs::temp_directory_path() /
              ("lumarel-ai-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a run that ended before TearDown may have left under the same name, so that
        // no old marker or program is found.
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (const char* v = std::getenv("LOCALAPPDATA")) old_lad = v;
        if (const char* v = std::getenv("PATH")) old_path = v;
        setenv("LOCALAPPDATA", dir.c_str(), 1);
        // The system directories stay on PATH because the scripts written by these tests use
        // ordinary tools such as `touch`.
        setenv("PATH", "/usr/bin:/bin", 1);
    }
    void TearDown() override {
        setenv("LOCALAPPDATA", old_lad.c_str(), 1);
        setenv("PATH", old_path.c_str(), 1);
        fs::remove_all(dir);
    }
    // Puts a program named "ollama" where the per-user install would be.
    fs::path install_program(const std::string& script) {
        fs::path p = dir / "Programs" / "Ollama" / "ollama";
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement. That matters because Linux
        // refuses to execute a file that is still open for writing.
        std::ofstream(p) << script;
        // A new file has no execute permission, so without this step the script could not be
        // launched.
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }
    // Empties the list of fixed install places, so that a real Ollama on the machine running the
    // tests is not found and launched.
    void no_fixed(AiService& s) { s.set_fixed_exe_candidates({}); }
};

// Polls at most 500 times, 10 ms apart, so for about 5 seconds. After that it returns the
// unfinished record, and the caller's comparison fails instead of the test hanging.
json pull_until_done(AiService& svc) {
    for (int i = 0; i < 500; ++i) {
        json st = svc.pull_status();
        if (st["done"].get<bool>()) return st;
        std::this_thread::sleep_for(10ms);
    }
    return svc.pull_status();
}

// Each string becomes one chunk, sent without a pause. Line ends are up to the caller, so a JSON
// line can be cut across chunks. With no strings the stream is empty, and the reply is a plain 200
// with an empty body.
Reply pull_stream(std::vector<std::string> lines) {
    Reply r = reply(200, "", "application/x-ndjson");
    for (auto& l : lines) r.stream.emplace_back(0ms, l);
    return r;
}

}  // namespace

// A 200 with a JSON object counts as running even without "models", and an entry without a name is
// listed as "". An error status, a "models" that isn't an array or an entry that isn't an object
// makes the whole answer count as not running, with an empty list.
TEST(AiStatus, Probe) {
    StandinServer s;
    AiService svc(s.url(), dead_url());
    struct Case {
        Reply reply;
        json want;
    } cases[] = {
        {reply(200, "{}"), {{"running", true}, {"models", json::array()}}},
        {reply(200, R"({"models":[{"name":"b:1"},{"name":"a:2"},{"size":3}]})"),
         {{"running", true}, {"models", {"b:1", "a:2", ""}}}},
        {reply(500, R"({"models":[]})"), {{"running", false}, {"models", json::array()}}},
        {reply(200, "garbage"), {{"running", false}, {"models", json::array()}}},
        {reply(200, R"({"models":"none"})"), {{"running", false}, {"models", json::array()}}},
        {reply(200, R"({"models":[1]})"), {{"running", false}, {"models", json::array()}}},
        // A model list past its 1 MB bound is not an answer.
        {reply(200, R"({"models":[{"name":")" + std::string(2 << 20, 'm') + R"("}]})"),
         {{"running", false}, {"models", json::array()}}},
    };
    for (const auto& c : cases) {
        s.route("GET", "/api/tags", [r = c.reply](const Request&) { return r; });
        EXPECT_EQ(svc.ai_status(), c.want) << c.reply.body;
    }
}

TEST(AiStatus, NothingListeningAndSilentServer) {
    AiService dead(dead_url(), dead_url());
    EXPECT_EQ(dead.ai_status()["running"], false);

    StandinServer s;
    s.route("GET", "/api/tags", [](const Request&) {
        Reply r;
        r.silent = true;
        return r;
    });
    AiService svc(s.url(), dead_url());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(svc.ai_status()["running"], false);
    auto took = std::chrono::steady_clock::now() - t0;
    // The lower bound shows that the probe really waited for the silent server instead of failing
    // at once. It sits half a second under the limit to allow for timer slack.
    EXPECT_GE(took, 2500ms);  // the probe's 3-second limit, not a hang
    EXPECT_LT(took, 20s);
}

TEST_F(TempEnv, StartWhenAlreadyRunningLaunchesNothing) {
    StandinServer s;
    s.route("GET", "/api/tags", [](const Request&) { return reply(200, R"({"models":[]})"); });
    // The installed program does nothing but create this file, so the file's absence proves that
    // it was never run.
    fs::path marker = dir / "launched";
    install_program("#!/bin/sh\ntouch '" + marker.string() + "'\n");
    AiService svc(s.url(), dead_url());
    EXPECT_EQ(svc.start_ollama(), json::parse(R"({"ok":true,"already":true})"));
    // A launched program runs on its own and could still be starting when the call returns; the
    // pause gives a wrong launch time to show itself.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(TempEnv, StartWithoutProgramIsNotInstalled) {
    AiService svc(dead_url(), dead_url());
    // With this, all three places come up empty: the per-user directory is new, the fixed list is
    // cleared, and PATH was cut down in SetUp.
    no_fixed(svc);
    EXPECT_FALSE(svc._ollama_exe().has_value());
    EXPECT_EQ(svc.start_ollama(),
              json::parse(R"({"ok":false,"error":"Ollama is not installed."})"));
}

TEST_F(TempEnv, ProgramCandidatesInOrder) {
    AiService svc(dead_url(), dead_url());
    fs::path fixed = dir / "fixed" / "ollama";
    fs::create_directories(fixed.parent_path());
    std::ofstream(fixed) << "#!/bin/sh\n";
    fs::permissions(fixed, fs::perms::owner_all);
    fs::path onpath = dir / "bin" / "ollama";
    fs::create_directories(onpath.parent_path());
    std::ofstream(onpath) << "#!/bin/sh\n";
    fs::permissions(onpath, fs::perms::owner_all);
    // The missing directory and the empty entry between the two colons must be passed over for the
    // search to reach the real one.
    setenv("PATH", ("/nonexistent::" + onpath.parent_path().string()).c_str(), 1);

    // Candidates are added from the weakest to the strongest: PATH, then the fixed places, then
    // the per-user install. Earlier ones stay available, so each new result shows that the
    // stronger place wins, not merely that it is found.
    svc.set_fixed_exe_candidates({});
    EXPECT_EQ(svc._ollama_exe(), onpath.string());
    svc.set_fixed_exe_candidates({fixed.string()});
    EXPECT_EQ(svc._ollama_exe(), fixed.string());
    fs::path user = install_program("#!/bin/sh\n");
    EXPECT_EQ(svc._ollama_exe(), user.string());
}

TEST_F(TempEnv, StartLaunchesServeAndWaitsUntilReady) {
    // The stand-in program starts answering a moment after launch.
    unsigned short port = free_port();
    fs::path pidfile = dir / "pid";
    fs::path args = dir / "args";
    install_program("#!/bin/sh\necho \"$@\" > '" + args.string() + "'\nexec '" +
                    std::string(LUMAREL_BINARY_DIR) + "/tests/support/ollama_standin' \"$@\"\n");
    // The launched program gets its settings through the environment it inherits, so these must be
    // set before `start_ollama`.
    setenv("LUMAREL_STANDIN_PORT", std::to_string(port).c_str(), 1);
    setenv("LUMAREL_STANDIN_PIDFILE", pidfile.c_str(), 1);
    // With 700 ms before it answers, the first probe after the launch can come too early, so
    // success depends on the service probing again.
    setenv("LUMAREL_STANDIN_DELAY_MS", "700", 1);
    setenv("LUMAREL_STANDIN_LIFETIME", "20", 1);
    AiService svc("http://127.0.0.1:" + std::to_string(port), dead_url());
    no_fixed(svc);
    // No "already" in the result: this call launched the server itself, unlike the one in
    // StartWhenAlreadyRunningLaunchesNothing.
    EXPECT_EQ(svc.start_ollama(), json::parse(R"({"ok":true})"));
    unsetenv("LUMAREL_STANDIN_DELAY_MS");
    EXPECT_EQ(svc.ai_status()["running"], true);
    std::string a;
    std::getline(std::ifstream(args), a);
    EXPECT_EQ(a, "serve");
    // The server keeps running after the call; stop it here.
    int pid = 0;
    std::ifstream(pidfile) >> pid;
    // `pid` stays 0 if the file could not be read, and `kill(0, ...)` would signal the whole
    // process group, this test included. The assertion ends the test before that can happen.
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
}

TEST_F(TempEnv, StartedButNeverReady) {
    StandinServer s;
    // An error status counts as not running, so the service goes on to launch the program, and
    // every later probe fails in the same way. The requests still reach this server, which is what
    // lets the test count them.
    s.route("GET", "/api/tags", [](const Request&) { return reply(500, "{}"); });
    install_program("#!/bin/sh\nexit 0\n");
    AiService svc(s.url(), dead_url());
    no_fixed(svc);
    // Shortens the wait between probes: twenty of them at 20 ms take about 0.4 seconds.
    svc.set_ready_interval(20ms);
    EXPECT_EQ(svc.start_ollama(),
              json::parse(R"({"ok":false,"error":"Ollama started but did not become ready."})"));
    EXPECT_EQ(s.requests().size(), 21u);  // one probe before the launch, twenty after
}

// "done" is false before any download as well, so on its own it doesn't mean that one is in
// progress.
TEST(AiPull, InitialRecord) {
    AiService svc(dead_url(), dead_url());
    EXPECT_EQ(
        svc.pull_status(),
        json::parse(R"({"model":"","pct":0,"status":"","done":false,"ok":false,"error":""})"));
}

TEST(AiPull, StreamCases) {
    StandinServer s;
    // The service probes this route before a download. An answer here keeps it from trying to
    // launch a program.
    s.route("GET", "/api/tags", [](const Request&) { return reply(200, "{}"); });
    AiService svc(s.url(), dead_url());
    // "pct" is completed / total, so 1 of 3 gives 33. A missing or zero total leaves it alone,
    // while a missing "completed" counts as 0: 2 of 4 gives 50, "b" keeps it, and "c" with a total
    // of 10 brings it to 0. Blank lines and lines that aren't JSON are skipped. An error sticks
    // although later lines still update the status; without one, the end of the stream sets "pct"
    // to 100.
    struct Case {
        const char* name;
        Reply reply;
        json want;
    } cases[] = {
        {"progress",
         pull_stream({"{\"status\":\"pulling manifest\"}\n",
                      "{\"status\":\"downloading\",\"completed\":1,\"total\":3}\n", "\n",
                      "not json\n", "{\"status\":\"success\"}\n"}),
         {{"model", "m"},
          {"pct", 100},
          {"status", "success"},
          {"done", true},
          {"ok", true},
          {"error", ""}}},
        {"no progress at all",
         pull_stream({}),
         {{"model", "m"},
          {"pct", 100},
          {"status", "starting"},
          {"done", true},
          {"ok", true},
          {"error", ""}}},
        {"error line keeps pct",
         pull_stream({"{\"status\":\"d\",\"completed\":1,\"total\":3}\n",
                      "{\"error\":\"disk full\"}\n",
                      "{\"status\":\"later\",\"total\":0,\"completed\":5}\n"}),
         {{"model", "m"},
          {"pct", 33},
          {"status", "later"},
          {"done", true},
          {"ok", false},
          {"error", "disk full"}}},
        {"total missing or zero, completed missing",
         pull_stream({"{\"status\":\"a\",\"completed\":2,\"total\":4}\n",
                      "{\"status\":\"b\",\"completed\":9}\n", "{\"status\":\"c\",\"total\":10}\n",
                      "{\"error\":\"x\"}\n"}),
         {{"model", "m"},
          {"pct", 0},
          {"status", "error"},
          {"done", true},
          {"ok", false},
          {"error", "x"}}},
        {"line split across chunks, no final line feed",
         pull_stream({"{\"status\":\"down", "loading\",\"completed\":7,\"tot", "al\":8}"}),
         {{"model", "m"},
          {"pct", 100},
          {"status", "downloading"},
          {"done", true},
          {"ok", true},
          {"error", ""}}},
    };
    // One service runs all the cases, so each pull has to reset the record. The second case would
    // otherwise show "success" instead of "starting", and the last would keep the error "x".
    for (const auto& c : cases) {
        s.route("POST", "/api/pull", [r = c.reply](const Request&) { return r; });
        // Only says that the download has begun; its outcome is found in `pull_status`. "done"
        // must already be false again when this returns, or `pull_until_done` would pick up the
        // previous case's record.
        EXPECT_EQ(svc.pull_model("m"), json::parse(R"({"ok":true})")) << c.name;
        EXPECT_EQ(pull_until_done(svc), c.want) << c.name;
        // The download request comes after the status probe, so it is the last one received.
        EXPECT_EQ(s.requests().back().body, R"({"model":"m","stream":true})");
    }
}

TEST(AiPull, Failures) {
    StandinServer s;
    s.route("GET", "/api/tags", [](const Request&) { return reply(200, "{}"); });
    AiService svc(s.url(), dead_url());
    // A progress stream whose line never ends.
    Reply endless = pull_stream({"{\"status\":\""});
    // `every` stays 0, so the pieces follow each other without a pause. Sixteen pieces of 64 KB
    // make 1 MB, so the limit on a line is reached quickly.
    endless.forever = std::string(64 * 1024, 's');
    // A line such as "[1,2]", valid JSON but not an object, fails the download, whereas
    // StreamCases shows that text which isn't JSON at all is skipped.
    struct Case {
        const char* name;
        Reply reply;
        std::string error;  // empty: any message
    } cases[] = {
        {"http error", reply(500, R"({"error":"boom"})"), ""},
        {"json that is not an object",
         pull_stream({"{\"status\":\"a\",\"completed\":1,\"total\":2}\n", "[1,2]\n",
                      "{\"status\":\"b\"}\n"}),
         ""},
        {"a line without end", endless,
         "Model download failed: the server sent a line longer than 1 MB."},
        {"an error answer past its bound", reply(500, std::string(2 << 20, ' ')),
         "Model download failed: the server's answer is larger than 1 MB."},
    };
    for (const auto& c : cases) {
        s.route("POST", "/api/pull", [r = c.reply](const Request&) { return r; });
        svc.pull_model("m");
        json st = pull_until_done(svc);
        // A failure must also finish the record, or a caller polling for "done" would wait
        // forever.
        EXPECT_EQ(st["done"], true) << c.name;
        EXPECT_EQ(st["ok"], false) << c.name;
        EXPECT_FALSE(st["error"].get<std::string>().empty()) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(st["error"], c.error) << c.name;
        }
    }
}

TEST_F(TempEnv, PullWithoutServerThatCannotStart) {
    AiService svc(dead_url(), dead_url());
    no_fixed(svc);
    EXPECT_EQ(
        svc.pull_model("m"),
        json::parse(R"({"ok":false,"error":"Ollama isn't running and could not be started."})"));
    // A refused pull leaves the record as it was: the status is still "", not the "starting" of a
    // download that has begun.
    EXPECT_EQ(svc.pull_status()["status"], "");
}

TEST(AiConcurrency, CommandsAndPullOverlap) {
    StandinServer s;
    s.route("GET", "/api/tags", [](const Request&) { return reply(200, "{}"); });
    s.route("POST", "/api/generate", [](const Request&) {
        Reply r = reply(200, R"({"response":"slow"})");
        r.delay = 1200ms;
        return r;
    });
    Reply pull = reply(200, "", "application/x-ndjson");
    // Four steps of 300 ms make the download last about 1.2 seconds, as long as each command, with
    // "pct" going through 25, 50, 75 and 100.
    for (int i = 1; i <= 4; ++i)
        pull.stream.emplace_back(
            300ms, "{\"status\":\"d\",\"completed\":" + std::to_string(i) + ",\"total\":4}\n");
    s.route("POST", "/api/pull", [pull](const Request&) { return pull; });
    AiService svc(s.url(), dead_url());

    auto t0 = std::chrono::steady_clock::now();
    json a, b;
    std::thread ta([&] { a = svc.ai("improve", "1", nullptr, nullptr); });
    std::thread tb([&] { b = svc.ai("expand", "2", nullptr, nullptr); });
    ASSERT_EQ(svc.pull_model("m")["ok"], true);
    int polls = 0;
    // At 20 ms a poll, a download of 1.2 seconds allows about 60 polls, far above the 10 required
    // below. The cap of 1000 ends the loop after some 20 seconds if the download never finishes.
    while (!svc.pull_status()["done"].get<bool>() && polls < 1000) {
        ++polls;
        std::this_thread::sleep_for(20ms);
    }
    // `a` and `b` are written by the two threads, so both must be joined before the results are
    // read.
    ta.join();
    tb.join();
    // Measured from before the threads start. One after the other, the commands alone would need
    // at least 2 x 1200 = 2400 ms.
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(a["text"], "slow");
    EXPECT_EQ(b["text"], "slow");
    EXPECT_EQ(svc.pull_status()["pct"], 100);
    EXPECT_GT(polls, 10);     // status stayed answerable during the download
    EXPECT_LT(took, 2400ms);  // the two 1.2 s commands ran side by side
}
