// Time of the three exports of one document (LUMAREL_BENCH_DOC, a Markdown file), each written
// beside a copy of it in a temporary folder. The PDF runs the real headless browser.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "md_desktop/export/export.h"
#include "platform/test_platform.h"

namespace fs = std::filesystem;
using namespace lumarel;

namespace {

// Times the HTML, EPUB and PDF exports over one shared input, which is loaded on first use and
// kept in a function-local static. Each benchmark passes a lambda to a common loop that supplies
// the platform object and checks the "ok" field of the JSON result. main loads the input before
// the benchmarks run, so reading and copying the source stays out of the timings, and it deletes
// the temporary folder last.
struct Doc {
    fs::path dir, path;
    std::string text;
};

const Doc& doc() {
    static Doc d = [] {
        const char* src = getenv("LUMAREL_BENCH_DOC");
        if (!src) {
            std::fprintf(stderr, "set LUMAREL_BENCH_DOC to a Markdown file\n");
            std::exit(2);
        }
        std::string tmpl = (fs::temp_directory_path() / "lumarel-export-bench-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so from here on tmpl holds the path of the
        // folder it created.
        if (!mkdtemp(tmpl.data())) std::exit(2);
        Doc out{tmpl, fs::path(tmpl) / "bench.md", {}};
        std::ifstream in(src, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        out.text = ss.str();
        std::ofstream(out.path, std::ios::binary) << out.text;
        setenv("LOCALAPPDATA", (out.dir / "state").c_str(), 1);
        return out;
    }();
    return d;
}

template <class F>
void run(benchmark::State& state, F&& fn) {
    platform::TestPlatform pf;
    for (auto _ : state) {
        json r = fn(pf);
        if (!r["ok"].get<bool>()) state.SkipWithError(r.value("error", "failed").c_str());
    }
    // Throughput counts Markdown bytes read, not bytes exported, so the three formats share one
    // scale.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc().text.size()));
}

void BM_export_html(benchmark::State& s) {
    run(s, [](platform::Platform& pf) { return export_html(doc().path.string(), doc().text, pf); });
}
void BM_export_epub(benchmark::State& s) {
    run(s, [](platform::Platform& pf) { return export_epub(doc().path.string(), doc().text, pf); });
}
void BM_export_pdf(benchmark::State& s) {
    run(s, [](platform::Platform& pf) { return export_pdf(doc().path.string(), doc().text, pf); });
}

}  // namespace

BENCHMARK(BM_export_html)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_export_epub)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// A fixed count bounds the slow browser runs. Wall time matters here because another process's
// work does not appear in this one's CPU time.
BENCHMARK(BM_export_pdf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    doc();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(doc().dir, ec);
}
