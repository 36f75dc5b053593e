// read_many over 200 documents of mixed encodings, and listing one folder of 20,000 entries
// (documents, other files, subfolders). Fixtures live in a temporary folder made once.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "md_desktop/api.h"
#include "md_desktop/documents/documents.h"
#include "platform/test_platform.h"

namespace fs = std::filesystem;
using lumarel::documents::json;

namespace {

// Measures reading many documents, listing a large folder, saving a session and moving the window
// during saves. Fixtures are built on first use in function-local statics under one temporary
// root, so when the library calls a benchmark function again to settle its iteration count, the
// files are reused. The two session benchmarks each point LOCALAPPDATA at their own folder before
// constructing an Api. main deletes the root only after the benchmarks have finished.
fs::path fixture_root() {
    static fs::path root = [] {
        char tmpl[] = "/tmp/lumarel-bench-XXXXXX";
        fs::path p = mkdtemp(tmpl);
        return p;
    }();
    return root;
}

void write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// 200 documents of about 20 KB: mostly UTF-8, some Windows-1252 and UTF-16 with a mark.
json documents_fixture() {
    static json paths = [] {
        fs::path d = fixture_root() / "docs";
        fs::create_directories(d);
        std::string para =
            "Caf\xC3\xA9 society met at the *corner*, where the light fell on the page; "
            "every line ran justified and hyphenated, like a printed book.\r\n";
        json out = json::array();
        for (int i = 0; i < 200; ++i) {
            std::string text = "# Chapter " + std::to_string(i) + "\r\n\r\n";
            while (text.size() < 20000) text += para;
            // The last digit of i picks the encoding: of 200 documents, 20 become Windows-1252, 20
            // become UTF-16 and 160 stay UTF-8.
            if (i % 10 == 1) {  // Windows-1252
                // The only non-ASCII character is é, stored as C3 A9. Turning C3 into E9 and then
                // dropping A9 leaves the single byte E9, which is é in Windows-1252.
                for (auto& c : text)
                    if (static_cast<unsigned char>(c) == 0xC3) c = '\xE9';
                std::erase(text, '\xA9');
            } else if (i % 10 == 2) {  // UTF-16 LE with a mark
                std::string u = "\xFF\xFE";
                // Little-endian order puts the low byte first, so a zero follows each byte and the
                // file grows to a little over 40 KB.
                for (char c : text) {
                    u += c;
                    u += '\0';
                }
                text = u;
            }
            fs::path p = d / ("doc" + std::to_string(i) + ".md");
            write(p, text);
            out.push_back(p.string());
        }
        return out;
    }();
    return paths;
}

fs::path listing_fixture() {
    static fs::path d = [] {
        fs::path f = fixture_root() / "big";
        fs::create_directories(f);
        // The fixed seed yields the same names on every run, so results stay comparable.
        std::mt19937 rng(7);
        for (int i = 0; i < 20000; ++i) {
            // The random part keeps creation order from matching name order, and the index suffix
            // keeps names unique when a random number repeats.
            std::string name = "Entry " + std::to_string(rng() % 100000) + "-" + std::to_string(i);
            // Every 50th entry is a folder with one subfolder, 400 in all. The other 19,600 are
            // empty files: 13,067 .md and 6,533 .png, the latter where i divides by 3.
            if (i % 50 == 0) {
                fs::create_directories(f / name / "sub");
            } else {
                write(f / (name + (i % 3 ? ".md" : ".png")), "");
            }
        }
        return f;
    }();
    return d;
}

void BM_read_many_200(benchmark::State& state) {
    json paths = documents_fixture();
    std::size_t bytes = 0;
    for (auto _ : state) {
        json r = lumarel::documents::read_many(paths);
        // Reset on each pass, so the total covers one read of all documents and can be multiplied
        // by the iteration count below.
        bytes = 0;
        for (const auto& rec : r) bytes += rec["raw"].get_ref<const std::string&>().size();
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_read_many_200)->Unit(benchmark::kMillisecond);

void BM_list_20000(benchmark::State& state) {
    fs::path d = listing_fixture();
    std::size_t nodes = 0;
    for (auto _ : state) {
        json r = lumarel::documents::list_dir(d.string());
        nodes = r["children"].size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_list_20000)->Unit(benchmark::kMillisecond);

// One page patch: merge, serialise and replace "session.json" (fsync included), the cost a
// window event may wait for behind the lock.
void BM_set_session(benchmark::State& state) {
    fs::path st = fixture_root() / "state";
    setenv("LOCALAPPDATA", st.c_str(), 1);
    lumarel::platform::TestPlatform pf;
    lumarel::Api api(fixture_root().string(), pf);
    json tabs = json::array();
    for (int i = 0; i < 30; ++i)
        tabs.push_back("/home/user/notes/chapter-" + std::to_string(i) + ".md");
    int i = 0;
    // The active index moves on with each call (1, 2, … 29, 0, 1), so each patch differs from the
    // one before.
    for (auto _ : state)
        api.call("set_session",
                 json::array({{{"tabs", tabs}, {"active", ++i % 30}, {"split", 48.5}}}));
}
BENCHMARK(BM_set_session)->Unit(benchmark::kMicrosecond);

// A window move while another thread keeps patching the session: what the window's thread waits.
void BM_window_moved_during_writes(benchmark::State& state) {
    fs::path st = fixture_root() / "state2";
    setenv("LOCALAPPDATA", st.c_str(), 1);
    lumarel::platform::TestPlatform pf;
    lumarel::Api api(fixture_root().string(), pf);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        int i = 0;
        while (!stop) api.call("set_session", json::array({{{"active", ++i}}}));
    });
    int i = 0;
    for (auto _ : state) api.window_moved(++i, i);
    // The writer uses api and stop by reference, so it must be stopped and joined before they go
    // out of scope. Destroying a thread that is still joinable would also end the program.
    stop = true;
    writer.join();
}
// Time spent blocked on a lock uses no CPU, so only wall time shows the wait.
BENCHMARK(BM_window_moved_during_writes)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(fixture_root(), ec);
    return 0;
}
