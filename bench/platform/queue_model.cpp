// The long run of the replica's and the change queue's reference model (see
// tests/platform/host/QueueModel.h): random sequences of STEPS steps, seed after seed, until
// one fails or SECONDS have passed. A failure is shrunk and printed as a sequence to keep as a
// case of the model's tests, with what the model saw at each of its steps.
//
// usage: bench_host_queue_model [STEPS] [SECONDS] [FIRST-SEED] [IN-FLIGHT]   (exit status 1 on a failure)
//        bench_host_queue_model 'SEQUENCE' [IN-FLIGHT]   (one sequence, traced)
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "tests/platform/host/QueueModel.h"

using namespace fp::host::model;

int main(int argc, char** argv) {
    if (argc > 1 && std::isalpha(static_cast<unsigned char>(argv[1][0]))) {
        // One sequence, traced.
        std::string trace;
        Options traced;
        traced.trace = &trace;
        if (argc > 2) traced.maxInFlight = std::strtoull(argv[2], nullptr, 10);
        auto failed = run(parse(argv[1]), traced);
        std::printf("%s%s\n", trace.c_str(), failed ? ("fails after step " + std::to_string(failed->step) + ": " + failed->what).c_str() : "holds");
        return failed ? 1 : 0;
    }
    const size_t steps = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 60;
    uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : std::random_device{}();
    Options options;
    if (argc > 4) options.maxInFlight = std::strtoull(argv[4], nullptr, 10);
    const auto start = std::chrono::steady_clock::now();
    size_t runs = 0;
    for (;; ++seed, ++runs) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (runs > 0 && elapsed > seconds) {
            std::printf("queue model: %zu runs of %zu steps (%zu out at once) in %.1f s, %.0f steps/s: no failure\n", runs,
                        steps, options.maxInFlight, elapsed, static_cast<double>(runs * steps) / elapsed);
            return 0;
        }
        const auto sequence = generate(seed, steps);
        auto failed = run(sequence, options);
        if (!failed) continue;
        std::printf("queue model: seed %llu fails after step %zu: %s\n", static_cast<unsigned long long>(seed), failed->step,
                    failed->what.c_str());
        Failure shrunk = *failed;
        const auto shortest = shrink(sequence, options, shrunk);
        std::string trace;
        Options traced = options;
        traced.trace = &trace;
        (void)run(shortest, traced);
        std::printf("shrunk to %zu steps (%s):\n  \"%s\"\n%s", shortest.size(), shrunk.what.c_str(), format(shortest).c_str(),
                    trace.c_str());
        return 1;
    }
}
