// The ratio table that the benchmark prints after its run. A bench/*.cpp file linked into the
// same binary adds its own rows at static initialisation:
//
//     const bool kMyRatios = addBenchRatios({
//             {"my case / its baseline, 1 thread", "BM_MyCase/1", "BM_MyBaseline/1", 1.5},
//     });
#pragma once

#include <initializer_list>

// times[numerator] / times[denominator] of one run, each named "<function name>/<threads>" (wall
// time over every thread's iterations) or "<function name>/<threads> cpu" (a call's CPU time on
// its thread). A
// target of 0 prints the ratio alone, under "for reference". A null denominator makes the row an
// absolute one: the numerator's time per iteration in nanoseconds against a target in ns.
struct BenchRatio {
    enum Bound { kAtMost, kAtLeast };
    const char* what;
    const char* numerator;
    const char* denominator;
    double target;
    Bound bound = kAtMost;
};

// Appends rows after the benchmark's own; returns true.
bool addBenchRatios(std::initializer_list<BenchRatio> rows);
