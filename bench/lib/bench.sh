# What only the benchmarks do: cyclictest beside the pool, and reading the key=value lines the
# benchmarks print. The X session, the loads, the sampling and the cleanup are the tests' too
# (scripts/lib/harness.sh, which bench/run sources; the report and the plots need only this).
# shellcheck shell=bash

# A command prefix for every measured run, e.g. (taskset -c 0-6); empty: no prefix.
BENCH_PIN=()
# bench_timing, which summarises a cyclictest histogram.
BENCH_TIMING=
# The command cyclictest_command makes.
BENCH_CT=()

# For awk programs over key=value lines: val(FIELD) is FIELD's value on the current line.
# shellcheck disable=SC2016 # awk's fields, not the shell's
BENCH_AWK_VAL='function val(f,   i, p) { for (i = 1; i <= NF; ++i) { split($i, p, "="); if (p[1] == f) return p[2] } return "" }'

# kv FIELD <<<LINE: the value of FIELD in a line of key=value pairs.
kv()
{
    awk -v f="$1" "$BENCH_AWK_VAL"'{ print val(f); exit }'
}

# cyclictest_command DIR SECONDS PRIO [OPTION...]: in BENCH_CT, cyclictest as the pool runs,
# eleven threads on a 5 ms grid (PRIO 0: SCHED_OTHER), under BENCH_PIN, its histogram to
# DIR/hist. Start it between slack_for_children and slack_for_children 0.
cyclictest_command()
{
    local dir=$1 seconds=$2 prio=$3
    shift 3
    BENCH_CT=("${BENCH_PIN[@]}" cyclictest -t 11 -i 5000 -d 0 -q -D "$seconds" -h 50000
        --histfile="$dir/hist")
    [ "$prio" -gt 0 ] && BENCH_CT+=(-p "$prio")
    BENCH_CT+=("$@")
}

# slack_for_children NS: this shell's timer slack, which what it starts next inherits as its
# slack and as its default; 0: the shell's own default again. 1 is the program's, which
# timeBeginPeriod gives the workers; 50000 the kernel's default. cyclictest moves itself to
# SCHED_FIFO and back at its start, and its threads too, which puts their slack back at their
# default: a slack set before an exec alone would be lost, one a process is forked with is
# not. Real-time threads ignore slack.
slack_for_children() { echo "$1" >/proc/self/timerslack_ns; }

# bench_cyclictest DIR SECONDS PRIO SLACK [OPTION...]: cyclictest_command's at timer slack
# SLACK (slack_for_children); leaves DIR/hist and prints its summary in bench_timing's
# key=value form.
bench_cyclictest()
{
    local dir=$1 seconds=$2 prio=$3 slack=$4 status=0
    shift 4
    cyclictest_command "$dir" "$seconds" "$prio" "$@"
    slack_for_children "$slack"
    "${BENCH_CT[@]}" >"$dir/cyclictest.txt" 2>&1 || status=$?
    slack_for_children 0
    [ "$status" = 0 ] || fail "cyclictest failed: $(cat "$dir/cyclictest.txt")"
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

# What the processors' wake-up latency request stands at: the lowest value any process holds
# open in /dev/cpu_dma_latency, in µs, or "none" when nobody holds one (the kernel's default).
# Opening the file to read adds a request at the default, which changes nothing. It sees holds
# from every namespace, which latency_holders below may not.
latency_target()
{
    local value
    value=$(od -An -t d4 -N4 /dev/cpu_dma_latency 2>/dev/null | tr -d ' ') || value=
    case $value in
    '') echo "not-available" ;;
    2000000000) echo "none" ;;
    *) echo "$value" ;;
    esac
}

# latency_holders [PID...]: the processes but PIDs that hold /dev/cpu_dma_latency open, as
# "pid/name,..." or "none".
latency_holders()
{
    local fd pid found=()
    while IFS= read -r fd; do
        pid=${fd#/proc/}
        pid=${pid%%/*}
        [[ " $* " == *" $pid "* ]] && continue
        found+=("$pid/$(cat "/proc/$pid/comm" 2>/dev/null)")
    done < <(find /proc/[0-9]*/fd -maxdepth 1 -lname /dev/cpu_dma_latency 2>/dev/null)
    [ ${#found[@]} -gt 0 ] || { echo none; return; }
    local IFS=,
    echo "${found[*]}"
}

# Every core's time in each idle state so far, as "uptime_s" then "cpu state_name time_us"
# lines (spaces in a name made "_"); only the uptime where the kernel has no cpuidle.
idle_snapshot()
{
    local state
    cut -d' ' -f1 /proc/uptime
    for state in /sys/devices/system/cpu/cpu[0-9]*/cpuidle/state[0-9]*; do
        [ -r "$state/time" ] || continue
        local cpu=${state#/sys/devices/system/cpu/cpu}
        echo "${cpu%%/*} $(tr ' ' _ <"$state/name") $(cat "$state/time")"
    done
}

# idle_shares BEFORE AFTER CORES: between two snapshots, how much of their time the cores of
# CORES (one a line) and the others spent idle, and the share of that idle time in each state,
# as "cores_idle_pct= cores_states=NAME:PCT,... others_idle_pct= others_states=...";
# "cpuidle=not-available" where the kernel keeps no idle states.
idle_shares()
{
    awk -v cores="$(paste -sd, "$3")" '
        BEGIN { n = split(cores, c, ","); for (i = 1; i <= n; ++i) mine[c[i]] = 1 }
        FNR == 1 { if (NR == 1) t0 = $1; else t1 = $1; next }
        NR == FNR { before[$1, $2] = $3; next }
        {
            g = ($1 in mine) ? "cores" : "others"; d = $3 - before[$1, $2]
            if (!((g, $2) in per)) { names[g] = names[g] " " $2 }
            per[g, $2] += d; idle[g] += d; cpus[g, $1] = 1
        }
        END {
            if (!length(per)) { print "cpuidle=not-available"; exit }
            for (k in cpus) { split(k, f, SUBSEP); ncpu[f[1]]++ }
            for (gi = 1; gi <= 2; ++gi) {
                g = gi == 1 ? "cores" : "others"
                if (!ncpu[g]) continue
                printf "%s%s_idle_pct=%.1f %s_states=", gi == 1 ? "" : " ", g,
                    100 * idle[g] / (1e6 * (t1 - t0) * ncpu[g]), g
                m = split(substr(names[g], 2), s, " ")
                for (i = 1; i <= m; ++i)
                    printf "%s%s:%.1f", i == 1 ? "" : ",", s[i], (idle[g] > 0 ? 100 * per[g, s[i]] / idle[g] : 0)
            }
            print ""
        }' "$1" "$2"
}

# Whether wake-ups can be traced here: perf, root, and the kernel's tracepoints.
trace_available()
{
    [ "$(id -u)" = 0 ] && command -v perf >/dev/null && grep -qw tracefs /proc/filesystems
}

# trace_wakeups DIR SECONDS PID PATTERN: for SECONDS, the wake-ups of PID's threads named
# PATTERN (a glob), its main thread left out: each time such a thread, having started a sleep's
# timer and gone to sleep, runs again, how long after that timer's deadline, which is the point
# of the 5 ms grid it waited for. Writes "worker late_ns" rows to DIR/late.dat, the worker
# being the number at the end of the thread's name or else its place in the order of creation,
# and a row a worker to DIR/grid.dat: "worker sleeps skipped offgrid slack_min_ns slack_max_ns
# busy_max_ns". skipped: the grid points between one sleep's deadline and the next, which nobody
# slept for (the thread was still busy, or woke past the next one); offgrid: deadlines not a
# whole number of periods after the one before, which that count cannot judge; slack: the
# sleeps' expires - softexpires, what the kernel may defer them by; busy: from a wake-up to the
# start of the next sleep, the longest any cycle took, its waits and preemptions included.
# perf needs the tracing file system: where the machine has not mounted it, it is mounted in a
# mount namespace of the trace's own. perf keeps its own buffers; the kernel's trace buffer,
# which others may be using, is not touched.
trace_wakeups()
{
    local dir=$1 seconds=$2 pid=$3 pattern=$4 tid name i=0 list=()
    mkdir -p "$dir"
    while read -r tid; do
        # cyclictest's main thread has its workers' name and sleeps on a timer of its own.
        [ "$tid" != "$pid" ] || continue
        name=$(cat "/proc/$pid/task/$tid/comm" 2>/dev/null) || continue
        # shellcheck disable=SC2053 # a glob on purpose
        [[ $name == $pattern ]] || continue
        if [[ $name =~ -w([0-9]+)$ ]]; then echo "$tid ${BASH_REMATCH[1]}"; else echo "$tid $i"; fi
        list+=("$tid")
        i=$((i + 1))
    done < <(find "/proc/$pid/task" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort -n) >"$dir/threads"
    [ ${#list[@]} -gt 0 ] || fail "no thread named $pattern in process $pid"
    local IFS=,
    # shellcheck disable=SC2016 # the inner shell's
    unshare --mount --propagation private -- sh -c 'mountpoint -q /sys/kernel/tracing ||
        mount -t tracefs nodev /sys/kernel/tracing; exec "$@"' sh \
        perf record -q -k mono --switch-events -e timer:hrtimer_start -t "${list[*]}" \
        -o "$dir/perf.data" -- sleep "$seconds" >"$dir/perf.log" 2>&1 ||
        fail "perf record failed: $(cat "$dir/perf.log")"
    unset IFS
    # A sleep's timer is the one that wakes its thread (hrtimer_wakeup); a switch-out that is
    # not a preemption is the sleep; the next switch-in, its wake-up. The deadline is the soft
    # expiry, the time asked for.
    perf script -i "$dir/perf.data" --ns --show-switch-events -F tid,time,event,trace 2>/dev/null |
        awk -v map="$dir/threads" -v grid="$dir/grid.dat" -v period=5000000 '
        BEGIN { while ((getline line < map) > 0) { split(line, f, " "); worker[f[1]] = f[2] } }
        { tid = $1; t = $2; sub(/:$/, "", t); split(t, s, "."); ns = s[1] * 1e9 + s[2] }
        /hrtimer_start:/ && /function=hrtimer_wakeup/ {
            soft = ""; hard = ""
            for (i = 1; i <= NF; ++i) {
                if ($i ~ /^softexpires=/) soft = substr($i, 13) + 0
                else if ($i ~ /^expires=/) hard = substr($i, 9) + 0
            }
            if (soft == "") next
            if (hard != "") {
                sl = hard - soft
                if (!(tid in slo) || sl < slo[tid]) slo[tid] = sl
                if (!(tid in shi) || sl > shi[tid]) shi[tid] = sl
            }
            if (tid in woke) { b = ns - woke[tid]; if (b > busy[tid]) busy[tid] = b; delete woke[tid] }
            if (tid in last) {
                k = int((soft - last[tid]) / period + 0.5)
                d = soft - last[tid] - k * period
                if (d < -100000 || d > 100000) offgrid[tid]++
                else if (k > 1) skipped[tid] += k - 1
            }
            last[tid] = soft; sleeps[tid]++
            due[tid] = soft; slept[tid] = 0
            next
        }
        /PERF_RECORD_SWITCH OUT/ { if ((tid in due) && !/preempt/) slept[tid] = 1; next }
        /PERF_RECORD_SWITCH IN/ {
            if ((tid in due) && slept[tid]) {
                if (ns >= due[tid]) printf "%s %d\n", worker[tid], ns - due[tid]
                delete due[tid]
                woke[tid] = ns
            }
        }
        END {
            for (tid in sleeps)
                printf "%s %d %d %d %s %s %d\n", worker[tid], sleeps[tid], skipped[tid], offgrid[tid],
                    (tid in slo) ? slo[tid] : "-", (tid in shi) ? shi[tid] : "-", busy[tid] > grid
        }' >"$dir/late.dat"
    rm -f "$dir/perf.data"
}

# late_summary DIR: the traced wake-ups of DIR/late.dat, and DIR/grid.dat beside them, as
# key=value lines for all the workers, the raised ones (0-9) and worker 10; times in µs,
# quantiles by nearest rank.
late_summary()
{
    local group grid
    for group in all raised 10; do
        grid=$(awk -v g="$group" 'g == "all" || (g == "raised" && $1 < 10) || $1 == g {
                n += $2; k += $3; o += $4
                if ($5 != "-" && (lo == "" || $5 + 0 < lo)) lo = $5 + 0
                if ($6 != "-" && (hi == "" || $6 + 0 > hi)) hi = $6 + 0
                if ($7 > b) b = $7 }
            END { printf "sleeps=%d skipped=%d offgrid=%d slack_min_ns=%s slack_max_ns=%s busy_max_us=%.1f",
                n, k, o, lo == "" ? "-" : lo, hi == "" ? "-" : hi, b / 1000 }' "$1/grid.dat")
        awk -v g="$group" 'g == "all" || (g == "raised" && $1 < 10) || $1 == g { print $2 }' \
            "$1/late.dat" | sort -n | awk -v g="$group" -v grid="$grid" '
            { v[++n] = $1; sum += $1 }
            function q(p,   r) { r = int(p * n); if (r < p * n) ++r; return v[r < 1 ? 1 : r] / 1000 }
            END {
                if (!n) { printf "worker=%s wakeups=0 %s\n", g, grid; exit }
                printf "worker=%s wakeups=%d late_mean_us=%.1f late_median_us=%.1f late_p99_us=%.1f late_max_us=%.1f %s\n",
                    g, n, sum / n / 1000, q(0.5), q(0.99), v[n] / 1000, grid }'
    done
}
