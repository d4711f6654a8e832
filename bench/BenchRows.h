#pragma once
// The one format every benchmark prints its results in (bench/rows.sh prints the same for the
// scripts):
//
//   case                                   ours       reference  ratio  target   result
//   <what was measured>                    <value unit> <value unit> <ours/ref> <bound>
//   met|missed|-
//
// The ratio is ours / reference; the target, when there is one, bounds that ratio ("<= 1.25",
// ">= 0.80"). A benchmark exits 0 whether or not its targets are met: the rows say so.

#include <cstdio>
#include <string>

namespace vbbench {

enum class Bound { None, AtMost, AtLeast };

struct Row {
    std::string name;
    double ours = 0;
    double reference = 0;
    std::string unit;  // of ours and reference ("MB/s", "ms", ...)
    Bound bound = Bound::None;
    double target = 0;  // the ratio's bound
};

inline void printHeader(FILE* out = stdout) {
    std::fprintf(out, "%-44s %16s %16s %8s %9s %7s\n", "case", "ours", "reference", "ratio",
                 "target", "result");
}

// True when the row has no target or meets it.
inline bool printRow(const Row& r, FILE* out = stdout) {
    const double ratio = r.reference != 0 ? r.ours / r.reference : 0;
    char ours[48], reference[48], target[24] = "-";
    std::snprintf(ours, sizeof ours, "%.2f %s", r.ours, r.unit.c_str());
    std::snprintf(reference, sizeof reference, "%.2f %s", r.reference, r.unit.c_str());
    bool met = true;
    const char* result = "-";
    if (r.bound != Bound::None) {
        std::snprintf(target, sizeof target, "%s %.2f",
                      r.bound == Bound::AtMost ? "<=" : ">=", r.target);
        met =
            r.reference != 0 && (r.bound == Bound::AtMost ? ratio <= r.target : ratio >= r.target);
        result = met ? "met" : "missed";
    }
    std::fprintf(out, "%-44s %16s %16s %8.3f %9s %7s\n", r.name.c_str(), ours, reference, ratio,
                 target, result);
    return met;
}

}  // namespace vbbench
