# What only the benchmarks do: cyclictest beside the pool, and reading the key=value lines the
# benchmarks print. The X session, the loads, the sampling and the cleanup are the tests' too
# (scripts/lib/harness.sh, which bench/run sources; the report and the plots need only this).
# shellcheck shell=bash

# A command prefix for every measured run, e.g. (taskset -c 0-6); empty: no prefix.
BENCH_PIN=()
# bench_timing, which summarises a cyclictest histogram.
BENCH_TIMING=

# For awk programs over key=value lines: val(FIELD) is FIELD's value on the current line.
# shellcheck disable=SC2016 # awk's fields, not the shell's
BENCH_AWK_VAL='function val(f,   i, p) { for (i = 1; i <= NF; ++i) { split($i, p, "="); if (p[1] == f) return p[2] } return "" }'

# kv FIELD <<<LINE: the value of FIELD in a line of key=value pairs.
kv()
{
    awk -v f="$1" "$BENCH_AWK_VAL"'{ print val(f); exit }'
}

# bench_cyclictest DIR SECONDS PRIO [OPTION...]: cyclictest as the pool runs, eleven threads on
# a 5 ms grid (PRIO 0: SCHED_OTHER), under BENCH_PIN; leaves DIR/hist and prints its summary
# in bench_timing's key=value form.
bench_cyclictest()
{
    local dir=$1 seconds=$2 prio=$3
    shift 3
    local ct=(-t 11 -i 5000 -d 0 -q -D "$seconds" -h 50000 --histfile="$dir/hist")
    [ "$prio" -gt 0 ] && ct+=(-p "$prio")
    "${BENCH_PIN[@]}" cyclictest "${ct[@]}" "$@" >"$dir/cyclictest.txt" 2>&1 ||
        fail "cyclictest failed: $(cat "$dir/cyclictest.txt")"
    "$BENCH_TIMING" cyclictest "$dir/hist" "$seconds"
}

# Writes a cyclictest histogram as "value share" rows, like the workers' tail files.
cyclictest_tail()
{
    awk '!/^#/ && NF > 1 { c = 0; for (i = 2; i <= NF; ++i) c += $i; if (c) { v[++n] = $1; k[n] = c; total += c } }
        /^# Total:/ { for (i = 3; i <= NF; ++i) all += $i }
        END {
            if (all < total) all = total
            above = all
            for (j = 1; j <= n; ++j) { printf "%d %.3e\n", v[j], above / all; above -= k[j] }
        }' "$1"
}
