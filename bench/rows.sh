# Sourced by the benchmark scripts: the one row format of bench/BenchRows.h.
#   bench_header
#   bench_row CASE OURS REFERENCE UNIT [TARGET]   TARGET: "<= 1.25", ">= 0.8" or empty
bench_header() {
    printf '%-44s %16s %16s %8s %9s %7s\n' case ours reference ratio target result
}
bench_row() {
    awk -v c="$1" -v a="$2" -v b="$3" -v u="$4" -v t="${5:-}" 'BEGIN {
        r = (b != 0) ? a / b : 0
        res = "-"; tt = "-"
        if (t != "") {
            split(t, p, " "); tt = t
            ok = (b != 0) && ((p[1] == "<=") ? r <= p[2] + 0 : r >= p[2] + 0)
            res = ok ? "met" : "missed"
        }
        printf "%-44s %16s %16s %8.3f %9s %7s\n", c, sprintf("%.2f %s", a, u), sprintf("%.2f %s", b, u), r, tt, res
    }'
}
