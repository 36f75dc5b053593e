// Many threads patch the session while others move and resize the window and a reader keeps
// loading the file: every load sees one complete record, and the last file holds every change.
// Built twice: in the host suite and, with ThreadSanitizer, as host_tsan_tests.
#include <atomic>
#include <thread>

#include "host_test_support.h"
#include "md_desktop/store.h"

namespace lumarel::test {
namespace {

class ConcurrencyTest : public HostTest {};

TEST_F(ConcurrencyTest, SessionPatchesAndWindowEventsAllReachOneCompleteFile) {
    Api& a = api();
    constexpr int PATCHERS = 8, PATCHES = 40, MOVES = 400;
    std::atomic<bool> done{false};
    std::atomic<int> broken{0}, loads{0};

    std::thread reader([&] {
        while (!done) {
            std::string text = slurp(state() / "session.json");
            if (text.empty()) continue;  // not written yet
            json j = json::parse(text, nullptr, false);
            if (j.is_discarded() || !j.is_object() || !j.contains("sidebarW")) ++broken;
            ++loads;
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < PATCHERS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < PATCHES; ++i)
                a.call("set_session",
                       json::array({{{"k" + std::to_string(t) + "_" + std::to_string(i), i},
                                     {"mode", t % 2 ? "edit" : "read"}}}));
        });
    threads.emplace_back([&] {
        for (int i = 1; i <= MOVES; ++i) a.window_moved(i, -i);
    });
    threads.emplace_back([&] {
        for (int i = 1; i <= MOVES; ++i) a.window_resized(1000 + i, 500 + i);
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) (void)a.session();
    });
    for (auto& th : threads) th.join();
    a.write_session();  // the window closing
    done = true;
    reader.join();

    EXPECT_EQ(broken, 0) << "of " << loads << " loads";
    json file = load_session();
    for (int t = 0; t < PATCHERS; ++t)
        for (int i = 0; i < PATCHES; ++i)
            EXPECT_EQ(file["k" + std::to_string(t) + "_" + std::to_string(i)], i);
    // Key order follows whichever event came first; the values are the last ones.
    EXPECT_EQ(nlohmann::json(file["window"]),
              nlohmann::json(
                  {{"x", MOVES}, {"y", -MOVES}, {"width", 1000 + MOVES}, {"height", 500 + MOVES}}));
    EXPECT_EQ(file, a.session());
    // Only the session file: no temporary file left by any of the writes.
    EXPECT_EQ(names(state()), (std::vector<std::string>{"session.json"}));
}

}  // namespace
}  // namespace lumarel::test
