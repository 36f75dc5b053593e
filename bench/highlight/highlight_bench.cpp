// In-process timings: highlighting alone (per language, warm repository) and one call from a
// fresh thread (as the host makes its calls), which borrows a pooled repository.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "render_md/highlight/highlight.h"

namespace {

// Times the highlighter on two large texts built by repetition before main starts, and on a
// one-line snippet from a new thread. The large cases stay on the benchmark's own thread and
// report throughput by source size, while the snippet case reports time per call only.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// 100 copies of a six-line function give 600 lines that mix a docstring, keywords, numbers and a
// comment.
const std::string PY = repeat(
    "def fib(n: int) -> int:\n    \"\"\"Return the n-th number.\"\"\"\n    a, b = 0, 1\n"
    "    for _ in range(n):\n        a, b = b, a + b  # step\n    return a\n",
    100);
const std::string CPP = repeat(
    "#include <vector>\nint sum(const std::vector<int>& v) {\n    int s = 0;\n"
    "    for (int x : v) s += x * 0x10;  // mixed\n    return s;\n}\n",
    100);

void BM_HighlightPython(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(lumarel::highlight::highlight_code("python", PY));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PY.size()));
}
BENCHMARK(BM_HighlightPython);

void BM_HighlightCpp(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(lumarel::highlight::highlight_code("cpp", CPP));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CPP.size()));
}
BENCHMARK(BM_HighlightCpp);

void BM_CallOnFreshThread(benchmark::State& state) {
    // Each iteration starts and joins its own thread, so the wall time includes thread creation
    // and teardown as well as the highlighting.
    for (auto _ : state)
        std::thread([] {
            benchmark::DoNotOptimize(lumarel::highlight::highlight_code("python", "x = 1\n"));
        }).join();
}
BENCHMARK(BM_CallOnFreshThread)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
