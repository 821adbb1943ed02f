#!/usr/bin/env python3
"""Ratios of the standard-form cases from Google Benchmark JSON files of alternating rounds.

Each file is one process run with --benchmark_repetitions and random interleaving: repetition i
of every case ran in round i, so a ratio is taken round by round. The rounds of every file that
holds a pair are pooled (several processes, as a process runs fast or slow as a whole) and the
ratio reported as its median, its middle half and its lowest and highest round. Where the piece is
not the whole case, a case row adds what the standard form costs beyond the library's piece to
the library's own case measured in the same rounds: (case + standard - piece) / case.
With --instructions FILE, reads "case count" lines of standardFormsCount's instructions per
operation instead and prints the same rows in instructions (no rounds: the counts are exact).
Usage: standardFormsRatios.py FILE.json... | standardFormsRatios.py --instructions FILE
"""
import json
import statistics
import sys

# (what, standard form, the library's piece, the library's case the piece serves or None). The
# name index's piece is the library's own _log(), which is the case as well.
PAIRS = []
for count in (20, 300, 3000):
    for threads in (1, 8):
        suffix = f"/{count}/real_time/threads:{threads}"
        PAIRS.append((f"name table, {count} tags, {threads} thread(s)",
                      "BM_StandardFormName<Lookup::Map>" + suffix,
                      "BM_StandardFormName<Lookup::Library>" + suffix, None))
        PAIRS.append((f"name table, {count} tags, {threads} thread(s), map with the library's hash",
                      "BM_StandardFormName<Lookup::MapWithLibraryHash>" + suffix,
                      "BM_StandardFormName<Lookup::Library>" + suffix, None))
PAIRS.append(("coarse clock", "BM_StandardFormClock<Clock::ClockGettime>",
              "BM_StandardFormClock<Clock::Reader>", "BM_EveryMsSkipped"))


def rounds(paths):
    """{file: {case: {round: ns per iteration}}}"""
    out = {}
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        cases = {}
        for run in data["benchmarks"]:
            if run.get("run_type") != "iteration":
                continue
            scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[run.get("time_unit", "ns")]
            cases.setdefault(run["run_name"], {})[run["repetition_index"]] = \
                run["real_time"] * scale
        out[path] = cases
    return out


def spread(values):
    values = sorted(values)
    quarter = len(values) // 4
    return (f"{statistics.median(values):.3f} ({values[quarter]:.3f} to "
            f"{values[len(values) - 1 - quarter]:.3f}; {values[0]:.3f}..{values[-1]:.3f})")


def main(paths):
    found = rounds(paths)
    print("| piece | rounds | standard ns | piece ns | standard / piece | case ns | on the case |")
    print("|---|---|---|---|---|---|---|")
    for what, standard, piece, case in PAIRS:
        times = {"standard": [], "piece": [], "case": []}
        ratio, on_case = [], []
        for cases in found.values():
            if standard not in cases or piece not in cases:
                continue
            for r in sorted(set(cases[standard]) & set(cases[piece])):
                times["standard"].append(cases[standard][r])
                times["piece"].append(cases[piece][r])
                ratio.append(cases[standard][r] / cases[piece][r])
                if case is not None and r in cases.get(case, {}):
                    times["case"].append(cases[case][r])
                    on_case.append((cases[case][r] + cases[standard][r] - cases[piece][r]) /
                                   cases[case][r])
        if not ratio:
            continue
        row = [what, str(len(ratio)), f"{statistics.median(times['standard']):.1f}",
               f"{statistics.median(times['piece']):.1f}", spread(ratio)]
        if on_case:
            row += [f"{statistics.median(times['case']):.1f}", spread(on_case)]
        else:
            row += ["", ""]
        print("| " + " | ".join(row) + " |")


# The same by standardFormsCount's case names, and the rule table's, which only instructions
# price (registration runs on one thread). Its cases make a name and append a rule each time,
# the same in both forms: the names' own cost ("fresh-names") is taken out of both.
INSTRUCTION_PAIRS = []
for n in (20, 300, 3000):
    INSTRUCTION_PAIRS += [(f"name table, {n} tags", f"name-map-{n}", f"name-library-{n}", None),
                          (f"name table, {n} tags, map with the library's hash",
                           f"name-hashed-map-{n}", f"name-library-{n}", None)]
INSTRUCTION_PAIRS += [(f"rule table, {n} rules", f"rules-map-{n}", f"rules-index-{n}", f"first-use-{n}")
                      for n in (200, 100000)]


def instructions(path):
    with open(path) as f:
        counts = dict((name, int(value)) for name, value in (line.split() for line in f if line.strip()))
    if "fresh-names" in counts:
        for name in counts:
            if name.startswith("rules-"):
                counts[name] -= counts["fresh-names"]
    print("| piece | standard | piece | standard / piece | case | on the case |")
    print("|---|---|---|---|---|---|")
    for what, standard, piece, case in INSTRUCTION_PAIRS:
        if standard not in counts or piece not in counts:
            continue
        row = [what, str(counts[standard]), str(counts[piece]),
               f"{counts[standard] / counts[piece]:.3f}"]
        if case in counts:
            row += [str(counts[case]),
                    f"{(counts[case] + counts[standard] - counts[piece]) / counts[case]:.3f}"]
        else:
            row += ["", ""]
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--instructions"]:
        instructions(sys.argv[2])
    else:
        main(sys.argv[1:])
