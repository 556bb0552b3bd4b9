# Shared by bench/run and its report: background loads, cyclictest beside the pool, a private X
# server, sampling a process from /proc, and reading the key=value lines the benchmarks print.
# Everything started here is ended by bench_cleanup, by process id, and nothing else.
# shellcheck shell=bash

BENCH_LOAD=
BENCH_XVFB=
BENCH_PIDS=()
# A command prefix for every measured run, e.g. (taskset -c 0-6); empty: no prefix.
BENCH_PIN=()
# bench_timing, which summarises a cyclictest histogram.
BENCH_TIMING=

bench_note() { printf '%s\n' "-- $*" >&2; }
bench_fail()
{
    printf 'FAIL: %s\n' "$*" >&2
    exit 1
}

# Ends a process of ours, politely first.
bench_end()
{
    local pid=$1 i
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    for ((i = 0; i < 50; ++i)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

bench_cleanup()
{
    local pid
    for pid in "${BENCH_PIDS[@]}"; do
        bench_end "$pid"
    done
    BENCH_PIDS=()
    stop_load
    bench_end "$BENCH_XVFB"
    BENCH_XVFB=
}

# The cores that the same-core case confines both the load and the measured run to: the lower
# half of the machine, at least one.
same_cores()
{
    local half=$(($(nproc) / 2))
    [ "$half" -ge 1 ] || half=1
    echo "0-$((half - 1))"
}

# start_load idle|cpu|cpu-samecore|vm: the load runs in a process group of its own, one worker
# a core (cpu-samecore: one a core of same_cores, and only there).
start_load()
{
    local kind=$1 cpus
    cpus=$(nproc)
    case $kind in
    idle) return 0 ;;
    cpu) setsid stress-ng --cpu "$cpus" --quiet >/dev/null 2>&1 & ;;
    cpu-samecore)
        local cores
        cores=$(same_cores)
        cpus=$((${cores#0-} + 1))
        setsid stress-ng --cpu "$cpus" --taskset "$cores" --quiet >/dev/null 2>&1 &
        ;;
    # Each worker keeps writing and re-reading its own 256 MB: the caches and the memory bus.
    vm) setsid stress-ng --vm "$cpus" --vm-bytes 256M --quiet >/dev/null 2>&1 & ;;
    *) bench_fail "unknown load $kind" ;;
    esac
    BENCH_LOAD=$!
    local i
    for ((i = 0; i < 200; ++i)); do
        [ "$(pgrep -c -P "$BENCH_LOAD" 2>/dev/null)" -ge "$cpus" ] && break
        sleep 0.1
    done
    [ "$(pgrep -c -P "$BENCH_LOAD")" -ge "$cpus" ] || bench_fail "stress-ng did not start $cpus workers"
    # Let the load reach its steady state (the vm workers fault their memory in first).
    sleep 3
}

stop_load()
{
    [ -n "$BENCH_LOAD" ] || return 0
    kill -TERM -- "-$BENCH_LOAD" 2>/dev/null || true
    local i
    for ((i = 0; i < 50; ++i)); do
        kill -0 "$BENCH_LOAD" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL -- "-$BENCH_LOAD" 2>/dev/null || true
    wait "$BENCH_LOAD" 2>/dev/null || true
    BENCH_LOAD=
}

# Starts Xvfb on a free display and exports DISPLAY; no window manager is needed to run.
start_xvfb()
{
    local dir=$1
    : >"$dir/display"
    # -noreset: a client connecting while the server resets after the last one left is dropped.
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$dir/display" \
        >"$dir/xvfb.log" 2>&1 &
    BENCH_XVFB=$!
    local i
    for ((i = 0; i < 200; ++i)); do
        [ -s "$dir/display" ] && break
        sleep 0.1
    done
    [ -s "$dir/display" ] || bench_fail "Xvfb did not start: $(cat "$dir/xvfb.log")"
    DISPLAY=":$(head -n1 "$dir/display")"
    export DISPLAY
}

# sample_process PID SECONDS INTERVAL OUT: writes "t cpu_percent rss_kb threads" rows, the CPU
# use being that of the interval before, in percent of one core.
sample_process()
{
    local pid=$1 seconds=$2 interval=$3 out=$4 hz start
    hz=$(getconf CLK_TCK)
    start=$(date +%s.%N)
    : >"$out"
    local prev_ticks='' prev_t='' stat rest ticks t rss threads
    while kill -0 "$pid" 2>/dev/null; do
        stat=$(cat "/proc/$pid/stat" 2>/dev/null) || break
        t=$(date +%s.%N)
        rest=${stat##*) }
        # Fields 14 and 15 of stat (utime, stime) are the 12th and 13th after the name.
        ticks=$(awk '{print $12 + $13}' <<<"$rest")
        rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || break
        threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || break
        if [ -n "$prev_t" ]; then
            awk -v t="$t" -v s="$start" -v pt="$prev_t" -v k="$ticks" -v pk="$prev_ticks" \
                -v hz="$hz" -v rss="$rss" -v th="$threads" \
                'BEGIN { printf "%.2f %.2f %d %d\n", t - s, 100 * (k - pk) / hz / (t - pt), rss, th }' >>"$out"
        fi
        prev_t=$t
        prev_ticks=$ticks
        awk -v t="$t" -v s="$start" -v d="$seconds" 'BEGIN { exit !(t - s >= d) }' && break
        sleep "$interval"
    done
}

# Summary of a sample_process file: mean CPU, RSS first/last/min/max and its least-squares slope.
summarise_samples()
{
    awk '{
        n++; t[n] = $1; cpu += $2; r[n] = $3
        if (n == 1 || $3 < lo) lo = $3
        if ($3 > hi) hi = $3
    }
    END {
        if (n < 2) { print "samples=" n; exit 1 }
        for (i = 1; i <= n; i++) { st += t[i]; sr += r[i] }
        mt = st / n; mr = sr / n
        for (i = 1; i <= n; i++) { num += (t[i] - mt) * (r[i] - mr); den += (t[i] - mt) ^ 2 }
        printf "samples=%d cpu_mean_pct=%.2f rss_first_kb=%d rss_last_kb=%d rss_min_kb=%d rss_max_kb=%d rss_slope_kb_per_min=%.2f\n",
            n, cpu / n, r[1], r[n], lo, hi, 60 * num / den
    }' "$1"
}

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
        bench_fail "cyclictest failed: $(cat "$dir/cyclictest.txt")"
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
