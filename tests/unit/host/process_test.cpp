// Starting programs: argument lists reach the program verbatim, detached programs leave no
// zombie, time limits kill the whole process group.
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "host_test_support.h"

namespace lumarel::test {
namespace {

using namespace std::chrono_literals;
using platform::run_process;
using platform::spawn_detached;

// Runs small shell scripts through run_process, which waits and reports, and spawn_detached, which
// returns without waiting for the program to end. Scripts report through files below dir; for
// detached ones the test polls until the file exists, so those scripts write to a .tmp name and
// rename it, which keeps a half-written file from being read. zombie_children() then tells whether
// a finished child was left unreaped.
class ProcessTest : public HostTest {};

// Our own children that have exited but were not reaped.
int zombie_children() {
    int count = 0;
    DIR* d = opendir("/proc");
    while (dirent* e = readdir(d)) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        std::string stat = slurp(fs::path("/proc") / e->d_name / "stat");
        // The program name in the stat line stands in parentheses and may itself contain spaces or
        // a ')', so the fields are counted from the last one. State and parent id follow it
        // directly.
        auto close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid);
        if (state == 'Z' && ppid == getpid()) ++count;
    }
    closedir(d);
    return count;
}

TEST_F(ProcessTest, RunProcessPassesArgumentsWithoutAShell) {
    fs::path out = dir / "out";
    std::string tricky = "a b; rm -rf / $(x) 'q' \"d\"";
    // The word "sh" after the script fills $0, so tricky arrives as $1 and the output path as $2.
    // Any second round of shell parsing would split or expand tricky.
    auto r = run_process(
        {"/bin/sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", tricky, out.string()}, 10s);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(slurp(out), tricky);
    EXPECT_EQ(run_process({"sh", "-c", "exit 7"}, 10s).exit_code, 7);  // found on PATH
}

// Descriptors of ours without close-on-exec do not reach the program.
TEST_F(ProcessTest, ProgramsInheritOnlyTheStandardStreams) {
    int leaky = ::open("/dev/zero", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaky, 3);
    fs::path out = dir / "fds";
    // The shell replaces $$ with its own process id, so the script looks at its own descriptor
    // table.
    std::string fd = "/proc/$$/fd/" + std::to_string(leaky);
    std::string script =
        "if [ -e " + fd +
        " ]; then echo leaked; else echo closed; fi > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"";
    ASSERT_EQ(run_process({"/bin/sh", "-c", script, out.string()}, 10s).exit_code, 0);
    EXPECT_EQ(slurp(out), "closed\n");
    // The file from the first run has to go, or the polling below would end at once and read the
    // old answer.
    fs::remove(out);
    ASSERT_EQ(spawn_detached({"/bin/sh", "-c", script, out.string()}), "");
    // Waits at most 1000 times 20 ms, which is 20 seconds.
    for (int i = 0; i < 1000 && !fs::exists(out); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(slurp(out), "closed\n");
    ::close(leaky);
}

TEST_F(ProcessTest, RunProcessCannotStart) {
    auto r = run_process({(dir / "no-such-program").string()}, 1s);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.error, "No such file or directory");
    r = run_process({"no-such-program-on-path-lumarel"}, 1s);
    EXPECT_EQ(r.error, "No such file or directory");
    // Written without the execute permission, so the file is found but cannot be started, unlike
    // the two missing programs above.
    spit(dir / "not-exec", "#!/bin/sh\n");
    r = run_process({(dir / "not-exec").string()}, 1s);
    EXPECT_EQ(r.error, "Permission denied");
    EXPECT_FALSE(run_process({}, 1s).started);
}

TEST_F(ProcessTest, TimeOutKillsTheGroup) {
    fs::path pidfile = dir / "grandchild.pid";
    auto start = std::chrono::steady_clock::now();
    // The shell starts a background sleep, records its process id and waits for it. Killing the
    // shell alone would leave that sleep running.
    auto r = run_process({"/bin/sh", "-c", "sleep 30 & echo $! > \"$0\"; wait", pidfile.string()},
                         500ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_LT(took, 10s);
    pid_t grandchild = std::stoi(slurp(pidfile));
    // The background sleep was in the group and died with it.
    for (int i = 0; i < 100 && kill(grandchild, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
    // Signal 0 tests for existence without sending anything. A killed process still exists until
    // its new parent reaps it, hence the polling of up to 2 seconds before this check.
    EXPECT_NE(kill(grandchild, 0), 0);
    EXPECT_EQ(zombie_children(), 0);
}

TEST_F(ProcessTest, SpawnDetachedRunsInItsOwnSessionAndLeavesNoZombie) {
    fs::path out = dir / "out";
    // Field 6 of the stat line is the session id, and the link of descriptor 2 shows where
    // standard error goes.
    std::string err = spawn_detached({"/bin/sh", "-c",
                                      "cut -d' ' -f6 /proc/$$/stat > \"$0.tmp\"; readlink "
                                      "/proc/$$/fd/2 >> \"$0.tmp\"; mv \"$0.tmp\" \"$0\"",
                                      out.string()});
    EXPECT_EQ(err, "");
    for (int i = 0; i < 1000 && !fs::exists(out); ++i) std::this_thread::sleep_for(20ms);
    std::string text = slurp(out);
    ASSERT_FALSE(text.empty());
    // stoi stops at the line end after the session id, so the second line does not disturb it.
    EXPECT_NE(std::stoi(text), getsid(0));
    EXPECT_NE(text.find("/dev/null"), std::string::npos) << text;
    EXPECT_EQ(zombie_children(), 0);
    // A failed start is reported to the caller even though the program would have run detached.
    EXPECT_EQ(spawn_detached({(dir / "missing").string()}), "No such file or directory");
    EXPECT_EQ(spawn_detached({}), "Invalid argument");
}

}  // namespace
}  // namespace lumarel::test
