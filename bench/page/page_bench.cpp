// Composing the page and writing the page file: done at every start, before the window opens.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "md_desktop/page_file.h"
#include "render_md/theme/theme.h"

namespace {

using json = nlohmann::ordered_json;

// A root listing of `n` entries (the listing stops at 4000) and a settings record with long
// instructions full of markup characters.
std::string tree_json(int n) {
    json tree = json::array();
    for (int i = 0; i < n; ++i)
        tree.push_back({{"type", i % 5 ? "file" : "dir"},
                        {"name", "note <" + std::to_string(i) + ">.md"},
                        {"path", "/home/user/Documents/notes/note <" + std::to_string(i) + ">.md"},
                        {"haskids", i % 5 == 0}});
    return json{{"name", "notes"}, {"tree", tree}}.dump();
}

const std::string& settings_json() {
    static const std::string s =
        json{{"aiPersona", std::string(20000, '<')}, {"aiSystem", "</script>"}}.dump();
    return s;
}

void BM_ComposePage(benchmark::State& state) {
    const std::string tree = tree_json(static_cast<int>(state.range(0)));
    lumarel::CSS();  // built once per process, not part of each start's cost
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string page = lumarel::_page(tree, "null", settings_json(), "{\"tabs\":[]}");
        bytes = page.size();
        benchmark::DoNotOptimize(page);
    }
    state.counters["page_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_ComposePage)->Arg(0)->Arg(400)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_WritePageFile(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "lumarel-page-bench";
    setenv("LOCALAPPDATA", dir.c_str(), 1);
    const std::string page = lumarel::_page(tree_json(4000), "null", settings_json(), "{}");
    for (auto _ : state)
        benchmark::DoNotOptimize(lumarel::write_page_file("/home/user/Documents", page));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WritePageFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
