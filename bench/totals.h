#pragma once
// What the benchmarks of one program made in all (exchanges, round trips,
// connections), for the scripts that divide a count over the whole program,
// system calls under strace or instructions under callgrind, by it. With
// FIBERLOOP_BENCH_TOTALS set, each total is written to standard error at
// the end, "NAME COUNT" a line; FIBERLOOP_BENCH_ITERATIONS fixes the
// iterations of the benchmarks that take it, so that two runs differ only
// in how many they made (bench/instructions_per_round_trip.sh).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace benchsupport {

// The totals by name; each benchmark adds what it made.
inline std::map<std::string, long long>& totals() {
    static std::map<std::string, long long> t;
    return t;
}

// b, its iterations fixed by FIBERLOOP_BENCH_ITERATIONS when that is set.
inline benchmark::internal::Benchmark* withFixedIterations(benchmark::internal::Benchmark* b) {
    if (const char* fixed = std::getenv("FIBERLOOP_BENCH_ITERATIONS"))
        b->Iterations(std::atoll(fixed));
    return b;
}

// Runs the benchmarks the command line asks for, then writes the totals.
// The program's exit status: 1 for an argument nothing took.
inline int runAndReportTotals(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (std::getenv("FIBERLOOP_BENCH_TOTALS"))
        for (const auto& [name, total] : totals())
            std::fprintf(stderr, "%s %lld\n", name.c_str(), total);
    return 0;
}

}  // namespace benchsupport
