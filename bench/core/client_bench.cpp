// 100 sequential GETs on one client against a loopback server: requests per second and the
// number of TCP connections the server saw (one when keep-alive works).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "core/DriveAPI.h"
#include "tests/support/ScriptedServer.h"

namespace {

void SequentialGets(benchmark::State& state) {
    wendra::test::ScriptedServer server;
    server.onAPI("GET", "/me", wendra::test::Reply{200, R"({"user":{"id":1,"name":"A","email":"a@x"},"chunk_size":4194304,"cursor":1})"});
    wendra::DriveAPI api(wendra::DriveConfig{server.baseUrl(), "t", "bench", {}, {}, {}, {}, {}});
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) {
            auto r = api.get<wendra::MeResponse>("/me");
            if (!r.ok()) state.SkipWithError("request failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * 100);
    state.counters["connections"] = static_cast<double>(server.connectionsOpened());
    state.counters["requests"] = static_cast<double>(server.requests().size());
}
BENCHMARK(SequentialGets)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
