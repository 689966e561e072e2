// Typed decoding of a 10,000-item folder listing against a bare JSON parse of the same bytes.
#include <benchmark/benchmark.h>

#include "bench/core/RatioReporter.h"
#include "core/WireDecoding.h"

namespace {

std::string listing() {
    nlohmann::json items = nlohmann::json::array();
    // i % 10 is 0 for 0, 10, 20 and so on, which makes 1,000 folders and 9,000 files.
    for (int i = 0; i < 10000; ++i) {
        items.push_back({{"type", i % 10 ? "file" : "folder"}, {"id", 100000 + i}, {"parent_id", 42}, {"root_id", 1},
                         {"project_id", 7}, {"name", "Quarterly report " + std::to_string(i) + ".pdf"},
                         {"size", 123456 + i}, {"mime", "application/pdf"}, {"version_id", 900000 + i},
                         {"version_number", 3}, {"content_hash", std::string(64, 'a')}, {"deleted", false},
                         {"updated_at", "2024-05-01T10:00:00Z"}, {"modified_at", "2024-05-01T10:00:00Z"},
                         {"access", "edit"}});
    }
    return nlohmann::json{{"cursor", 99}, {"items", items}}.dump();
}

// Built on first use and then kept, so both benchmarks read identical bytes and later iterations
// do not rebuild them.
const std::string& body() {
    static const std::string b = listing();
    return b;
}

void BareParse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body()));
    // The 10000 must match the item count in listing(), or the items-per-second figure is wrong.
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BareParse)->Unit(benchmark::kMillisecond);

void TypedDecode(benchmark::State& state) {
    for (auto _ : state) {
        auto r = wendra::decode<wendra::ItemsResponse>(body());
        // Reported as an error so that a quick failure cannot pass for fast decoding.
        if (!r.ok()) state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(TypedDecode)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Must follow the run, which fills the reporter's times. Both names must equal the registered
    // ones; if a filter leaves one out, no ratio is printed. Times of 60 ms and 40 ms would print
    // 1.50x, and the goal is only part of the label.
    reporter.printRatio("typed decode / bare parse (goal <= 2.00x)", "TypedDecode", "BareParse");
    return 0;
}
