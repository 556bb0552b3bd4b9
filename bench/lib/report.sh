#!/usr/bin/env bash
# Turns the results of bench/run into the Markdown tables of docs/: each section's tables when
# its results are there.
#   bench/lib/report.sh RESULTS_DIR
set -euo pipefail
out=$1
source "$(dirname "$0")/bench.sh"

echo "## Machine"
echo
sed 's/^/    /' "$out/env.txt"
echo

pool_tables()
{
    # Per-worker tables for the runs under the default policy.
    awk "$BENCH_AWK_VAL"'
    $2 == "workers-other" || $2 == "workers-chrt" || $2 == "workers-fifo" {
        key = $1 " " $2
        if (!(key in seen)) { seen[key] = 1; order[++n] = key }
        rows[key] = rows[key] sprintf("| %s | %s | %s %s | %.3f | %.1f | %.1f | %.0f | %.1f | %.1f | %.0f |\n",
            val("worker"), val("level"), val("policy"), val("prio") == "-" ? "" : val("prio"),
            val("cycles_per_s"), val("cycle_median_us"), val("cycle_p99_us"), val("cycle_max_us"),
            val("late_median_us"), val("late_p99_us"), val("late_max_us"))
}
END {
    for (k = 1; k <= n; ++k) {
        split(order[k], f, " ")
        if (f[2] != "workers-other" && f[1] != "idle") continue
        printf "### Per worker: load %s, %s\n\n", f[1], f[2]
        print "| worker | level | policy seen | cycles/s | cycle median µs | cycle p99 µs | cycle max µs | late median µs | late p99 µs | late max µs |"
        print "|---|---|---|---|---|---|---|---|---|---|"
        printf "%s\n", rows[order[k]]
    }
}' "$out/runs.txt"

# The matrix: every variant pooled over its eleven threads, with the ratio to cyclictest.
echo "### Load matrix: all eleven threads pooled, against cyclictest at the same policy"
echo
echo "| load | run | policy seen | cycles/s | missed ticks | cycle median µs | cycle p99 µs | cycle max µs | late mean µs | late median µs | late p99 µs | late max µs | cycles/s ÷ ct | late mean ÷ ct | late p99 ÷ ct |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
awk "$BENCH_AWK_VAL"'
$3 ~ /^worker=[0-9]/ { key = $1 " " $2; pol = val("policy") " " val("prio"); if (index(pols[key], pol) == 0) pols[key] = pols[key] (pols[key] == "" ? "" : ", ") pol }
$3 == "worker=all" {
    key = $1 " " $2; order[++n] = key
    tps[key] = $2 ~ /^cyclictest/ ? val("ticks_per_s") : val("cycles_per_s")
    mean[key] = val($2 ~ /^cyclictest/ ? "mean_us" : "late_mean_us")
    med[key] = val($2 ~ /^cyclictest/ ? "median_us" : "late_median_us")
    p99[key] = val($2 ~ /^cyclictest/ ? "p99_us" : "late_p99_us")
    mx[key] = val($2 ~ /^cyclictest/ ? "max_us" : "late_max_us")
    line[key] = $0
}
END {
    for (k = 1; k <= n; ++k) {
        key = order[k]; split(key, f, " "); $0 = line[key]
        # A later round (VARIANT#N) is paired with cyclictest of the same round.
        base = f[2]; round = ""
        if (match(base, /#[0-9]+$/)) { round = substr(base, RSTART); base = substr(base, 1, RSTART - 1) }
        # Paired by the policy the workers really ran under, whatever the run asked for.
        ct = f[1] " " (index(pols[key], "fifo") ? "cyclictest-fifo" : "cyclictest-other") round
        iscyc = base ~ /^cyclictest/
        policy = iscyc ? (base == "cyclictest-fifo" ? "fifo 80" : "other 0") : pols[key]
        printf "| %s | %s | %s | %.3f | %s | %s | %s | %s | %.1f | %.1f | %.1f | %.0f |", f[1], f[2], policy, tps[key],
            iscyc ? "" : val("missed_ticks"), iscyc ? "" : val("cycle_median_us"), iscyc ? "" : val("cycle_p99_us"),
            iscyc ? "" : val("cycle_max_us"), mean[key], med[key], p99[key], mx[key]
        if (!iscyc && (ct in tps) && mean[ct] > 0 && p99[ct] > 0)
            printf " %.4f | %.2f | %.2f |\n", tps[key] / tps[ct], mean[key] / mean[ct], p99[key] / p99[ct]
        else
            printf " | | |\n"
    }
}' "$out/runs.txt"
echo

echo "### Missed ticks per run: the raised workers (0-9) and the normal one (10)"
echo
echo "| load | run | policy seen (0-9) | missed, workers 0-9 | missed, worker 10 | longest cycle, workers 0-9 µs | longest cycle, worker 10 µs |"
echo "|---|---|---|---|---|---|---|"
awk "$BENCH_AWK_VAL"'
$3 ~ /^worker=[0-9]/ {
    key = $1 " " $2
    if (!(key in seen)) { seen[key] = 1; order[++n] = key }
    w = val("worker") + 0
    if (w < 10) {
        raised[key] += val("missed_ticks"); c = val("cycle_max_us") + 0
        if (c > rmax[key]) rmax[key] = c
        pol = val("policy") " " val("prio"); if (index(pols[key], pol) == 0) pols[key] = pols[key] (pols[key] == "" ? "" : ", ") pol
    } else {
        normal[key] = val("missed_ticks"); nmax[key] = val("cycle_max_us")
    }
}
END {
    for (k = 1; k <= n; ++k) {
        key = order[k]; split(key, f, " ")
        printf "| %s | %s | %s | %d | %s | %.0f | %.0f |\n", f[1], f[2], pols[key], raised[key], normal[key], rmax[key], nmax[key]
    }
}' "$out/runs.txt"
echo

echo "### currentUtcTime() against QDateTime::currentDateTimeUtc(), TZ unset, 10^5 calls a thread"
echo
echo "| round | zone | threads | currentUtcTime µs/call | currentDateTimeUtc µs/call | ratio | 5 calls ÷ median cycle (idle pool, same zone) |"
echo "|---|---|---|---|---|---|---|"
settled_median=$(grep '^idle workers-other worker=all' "$out/runs.txt" | kv cycle_median_us)
unsettled_median=$(grep '^idle workers-unsettled worker=all' "$out/runs.txt" | kv cycle_median_us)
while read -r line; do
    settled=$(kv settled <<<"$line")
    median=$unsettled_median zone="as the C library leaves it"
    [ "$settled" = 1 ] && median=$settled_median zone="settled"
    awk -v r="$(kv round <<<"$line")" -v zone="$zone" -v th="$(kv threads <<<"$line")" \
        -v a="$(kv current_utc_time_us <<<"$line")" -v b="$(kv qt_current_utc_us <<<"$line")" -v m="$median" \
        'BEGIN { share = th == 1 ? sprintf("%.0f %% (median cycle %.1f µs)", 100 * 5 * a / m, m) : "(contention bound, see text)"
                 printf "| %s | %s | %s | %.3f | %.3f | %.0f | %s |\n", r, zone, th, a, b, a / b, share }'
done <"$out/utc.txt"
echo

echo "### One runDisplay with eleven running workers (offscreen, 2000 calls)"
echo
echo "| load | runDisplay median µs | p99 µs | max µs | repaint after it, median µs | p99 µs |"
echo "|---|---|---|---|---|---|"
while read -r load line; do
    printf '| %s | %s | %s | %s | %s | %s |\n' "$load" "$(kv run_display_median_us <<<"$line")" \
        "$(kv run_display_p99_us <<<"$line")" "$(kv run_display_max_us <<<"$line")" \
        "$(kv repaint_median_us <<<"$line")" "$(kv repaint_p99_us <<<"$line")"
done <"$out/display.txt"
echo
}

program_tables()
{
    if [ -f "$out/program-runs.txt" ]; then
        echo "### The whole program beside the floor (under Xvfb with openbox, TZ unset; pidstat every second)"
        echo
        echo "| round | program CPU % of one core | its GUI thread % | floor CPU % | its GUI thread % | program ÷ floor | program RSS kB | floor RSS kB |"
        echo "|---|---|---|---|---|---|---|---|"
        awk "$BENCH_AWK_VAL"'
        {
            r = val("round"); key = r " " val("run")
            if (!(r in seen)) { seen[r] = 1; order[++n] = r }
            cpu[key] = val("cpu_mean_pct"); gui[key] = val("gui_cpu_mean_pct")
            rss[key] = val("rss_min_kb") ".." val("rss_max_kb")
        }
        function span(v, k) { if (!(k in lo) || v < lo[k]) lo[k] = v; if (!(k in hi) || v > hi[k]) hi[k] = v }
        END {
            for (i = 1; i <= n; ++i) {
                p = order[i] " program"; f = order[i] " floor"
                ratio = cpu[f] > 0 ? cpu[p] / cpu[f] : 0
                printf "| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %s | %s |\n", order[i], cpu[p], gui[p], cpu[f],
                    gui[f], ratio, rss[p], rss[f]
                span(cpu[p], "p"); span(gui[p], "pg"); span(cpu[f], "f"); span(gui[f], "fg"); span(ratio, "r")
            }
            printf "\nOver the %d rounds: program %.2f–%.2f %% of one core (GUI thread %.2f–%.2f %%), floor %.2f–%.2f %% (GUI thread %.2f–%.2f %%), program ÷ floor %.2f–%.2f.\n",
                n, lo["p"], hi["p"], lo["pg"], hi["pg"], lo["f"], hi["f"], lo["fg"], hi["fg"], lo["r"], hi["r"]
        }' "$out/program-runs.txt"
        echo
    fi
    if [ -f "$out/soak-program.txt" ]; then
        echo "### The soak: the program sampled every 10 s, and the window in-process beside it"
        echo
        echo "| run | samples | CPU % of one core (mean) | its GUI thread % | RSS first kB | RSS last kB | RSS min..max kB | RSS slope kB/min |"
        echo "|---|---|---|---|---|---|---|---|"
        for f in soak-program soak-inprocess; do
            [ -f "$out/$f.txt" ] || continue
            line=$(cat "$out/$f.txt")
            cpu=$(kv cpu_mean_pct <<<"$line")
            gui=$(kv gui_cpu_mean_pct <<<"$line")
            [ "$f" = soak-inprocess ] && cpu="n/a" gui="n/a"
            printf '| %s | %s | %s | %s | %s | %s | %s..%s | %s |\n' "$f" "$(kv samples <<<"$line")" "$cpu" "$gui" \
                "$(kv rss_first_kb <<<"$line")" "$(kv rss_last_kb <<<"$line")" "$(kv rss_min_kb <<<"$line")" \
                "$(kv rss_max_kb <<<"$line")" "$(kv rss_slope_kb_per_min <<<"$line")"
        done
        echo
    fi
    if [ -f "$out/soak.txt" ]; then
        echo "### Soak, in-process window"
        echo
        echo "| seconds | refreshes | refresh gap median ms | p99 ms | max ms | slowest worker cycles/s | fastest | lowest over any 10 s |"
        echo "|---|---|---|---|---|---|---|---|"
        line=$(cat "$out/soak.txt")
        printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$(kv seconds <<<"$line")" "$(kv refreshes <<<"$line")" \
            "$(kv gap_median_ms <<<"$line")" "$(kv gap_p99_ms <<<"$line")" "$(kv gap_max_ms <<<"$line")" \
            "$(kv rate_slowest_worker <<<"$line")" "$(kv rate_fastest_worker <<<"$line")" "$(kv rate_lowest_10s <<<"$line")"
        echo
    fi
}

timing_tables()
{
    echo "### The timing layer: eleven threads, 5 ms period; lateness in µs against the ideal grid"
    echo
    echo '"layer" is the layer as the program uses it (sleeps to absolute deadlines, the timer'
    echo 'resolution requested); "timerfd" is the alternative; "-slack" runs keep the default timer'
    echo "slack. Means over the rounds; max: the largest of any round."
    echo
    echo "| load | policy | pacing | ticks/s | mean | median | p99 | max |"
    echo "|---|---|---|---|---|---|---|---|"
    awk "$BENCH_AWK_VAL"'
    {
        key = $1 " " $2 " " $3
        if (!(key in n)) order[++keys] = key
        n[key]++
        tps[key] += val("ticks_per_s"); mean[key] += val("mean_us"); med[key] += val("median_us")
        p99[key] += val("p99_us"); if (val("max_us") + 0 > mx[key]) mx[key] = val("max_us") + 0
    }
    END {
        for (k = 1; k <= keys; ++k) {
            key = order[k]; split(key, f, " ")
            printf "| %s | %s | %s | %.3f | %.1f | %.1f | %.1f | %.1f |\n", f[1], f[2], f[3],
                tps[key] / n[key], mean[key] / n[key], med[key] / n[key], p99[key] / n[key], mx[key]
        }
        printf "\nRatios of the means at the same load and policy (below 1: the first is better)\n\n"
        print "| load | policy | pacing | mean | median | p99 |"
        print "|---|---|---|---|---|---|"
        np = split("layer/cyclictest layer/timerfd layer/layer-slack timerfd/timerfd-slack", pair, " ")
        for (k = 1; k <= keys; ++k) {
            key = order[k]; split(key, f, " ")
            for (p = 1; p <= np; ++p) {
                split(pair[p], ab, "/")
                c = f[1] " " f[2] " " ab[2]
                if (f[3] != ab[1] || !(c in n)) continue
                printf "| %s | %s | %s | %.2f | %.2f | %.2f |\n", f[1], f[2], pair[p],
                    (mean[key] / n[key]) / (mean[c] / n[c]), (med[key] / n[key]) / (med[c] / n[c]),
                    (p99[key] / n[key]) / (p99[c] / n[c])
            }
        }
    }' "$out/timing-runs.txt"
    echo
    echo "Stopwatch cost (best of 5 passes of 5 000 000): $(cat "$out/stopwatch.txt")"
    echo
}

levels_tables()
{
    echo "### The pool at the window's levels, every core busy; times in µs"
    echo
    echo "Per level, its workers together (cyclictest: all its threads, lateness only); cycle: the"
    echo 'latest cycle time the window shows; "missed": ticks missed, summed over the workers and'
    echo "rounds. Means over the rounds; max: the largest of any round."
    echo
    echo "| load | run | level | policy prio nice | cycles/s | missed | cycle median | cycle p99 | cycle max | late mean | late median | late p99 | late max |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    awk "$BENCH_AWK_VAL"'
    {
        key = $1 " " $2 " " val("level")
        if (!(key in n)) { order[++keys] = key; got[key] = val("policy") " " val("prio") " " val("nice") }
        n[key]++
        cps[key] += val("cycles_per_s"); missed[key] += val("missed_ticks")
        cmed[key] += val("cycle_median_us"); cp99[key] += val("cycle_p99_us")
        if (val("cycle_max_us") + 0 > cmax[key]) cmax[key] = val("cycle_max_us") + 0
        lmean[key] += val("late_mean_us"); lmed[key] += val("late_median_us"); lp99[key] += val("late_p99_us")
        if (val("late_max_us") + 0 > lmax[key]) lmax[key] = val("late_max_us") + 0
    }
    END {
        for (k = 1; k <= keys; ++k) {
            key = order[k]; split(key, f, " "); c = n[key]; cyc = f[3] != "all"
            printf "| %s | %s | %s | %s | %.3f | %s | %s | %s | %s | %.1f | %.1f | %.1f | %.1f |\n",
                f[1], f[2], f[3], got[key], cps[key] / c, cyc ? missed[key] : "-",
                cyc ? sprintf("%.1f", cmed[key] / c) : "-", cyc ? sprintf("%.1f", cp99[key] / c) : "-",
                cyc ? sprintf("%.1f", cmax[key]) : "-", lmean[key] / c, lmed[key] / c, lp99[key] / c, lmax[key]
        }
    }' "$out/levels-runs.txt"
    echo
}

[ -f "$out/runs.txt" ] && pool_tables
[ -f "$out/timing-runs.txt" ] && timing_tables
[ -f "$out/levels-runs.txt" ] && levels_tables
[ -f "$out/program-runs.txt" ] || [ -f "$out/soak.txt" ] && program_tables
echo "Load average before each phase: $(tr '\n' ';' <"$out/loadavg.txt")"
