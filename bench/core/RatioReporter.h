// A console reporter that also prints the ratio of two named benchmarks' real times, so a
// goal like "at most 2x the bare parse" reads straight off the output.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    void printRatio(const std::string& label, const std::string& numerator, const std::string& denominator) const {
        auto n = times_.find(numerator), d = times_.find(denominator);
        if (n == times_.end() || d == times_.end() || d->second <= 0) return;
        std::printf("%s: %.2fx\n", label.c_str(), n->second / d->second);
    }

private:
    std::map<std::string, double> times_;
};
