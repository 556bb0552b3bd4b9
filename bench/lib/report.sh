#!/usr/bin/env bash
# Turns the results of bench/run into the Markdown tables of docs/: each section's tables when
# its results are there.
#   bench/lib/report.sh RESULTS_DIR
set -euo pipefail
out=$1
source "$(dirname "$0")/bench.sh"

# For awk: span(KEY, WHAT, V) widens the range of WHAT for KEY by V; range(KEY, WHAT, FORMAT) is
# that range as "low–high" (one figure when both print alike), empty when nothing was added.
AWK_RANGE='
function span(g, what, v) {
    if (v == "") return
    v += 0
    if (!((g, what) in lo) || v < lo[g, what]) lo[g, what] = v
    if (!((g, what) in hi) || v > hi[g, what]) hi[g, what] = v
}
function range(g, what, fmt,   a, b) {
    if (!((g, what) in lo)) return ""
    a = sprintf(fmt, lo[g, what]); b = sprintf(fmt, hi[g, what])
    return a == b ? a : a "–" b
}'

echo "## Machine"
echo
sed 's/^/    /' "$out/env.txt"
echo

pool_tables()
{
    # Per-worker tables for the runs under the default policy.
    awk "$BENCH_AWK_VAL"'
    $2 == "workers-other" || $2 == "workers-fifo" {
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

# Every run by group of threads (all eleven, the raised 0-9, the normal 10), each against the
# cyclictest run of the same load and round whose policy and priority are those of the group's
# highest thread; then the same over the rounds, as ranges.
pool_groups()
{
    awk "$BENCH_AWK_VAL$AWK_RANGE"'
    function addpol(k, p) { if (index(pols[k], p) == 0) pols[k] = pols[k] (pols[k] == "" ? "" : ", ") p }
    function raise(k, p, prio) { if (!(k in topprio) || prio > topprio[k]) { topprio[k] = prio; top[k] = p } }
    {
        load = $1; run = $2; r = 1
        if (match(run, /#[0-9]+$/)) { r = substr(run, RSTART + 1) + 0; run = substr(run, 1, RSTART - 1) }
        w = val("worker"); cyc = run ~ /^cyclictest/
        if (w ~ /^[0-9]+$/) {
            g = val("level") == "Normal" ? "normal" : "raised"
            p = val("policy") " " val("prio")
            addpol(load SUBSEP run SUBSEP r SUBSEP g, p); addpol(load SUBSEP run SUBSEP r SUBSEP "all", p)
            raise(load SUBSEP run SUBSEP r SUBSEP g, p, val("prio") + 0)
            raise(load SUBSEP run SUBSEP r SUBSEP "all", p, val("prio") + 0)
            if (g != "normal") next
            w = "normal"
        } else if (cyc) {
            p = val("policy") " " val("prio")
            pols[load SUBSEP run SUBSEP r SUBSEP "all"] = p; top[load SUBSEP run SUBSEP r SUBSEP "all"] = p
        }
        k = load SUBSEP run SUBSEP r SUBSEP w
        rk = load SUBSEP run SUBSEP r
        if (!(rk in seen)) { seen[rk] = 1; runs[++nr] = rk }
        have[k] = 1
        cps[k] = cyc ? val("ticks_per_s") : val("cycles_per_s")
        mean[k] = val(cyc ? "mean_us" : "late_mean_us"); p99[k] = val(cyc ? "p99_us" : "late_p99_us")
        mx[k] = val(cyc ? "max_us" : "late_max_us"); med[k] = val(cyc ? "median_us" : "late_median_us")
        missed[k] = cyc ? "" : val("missed_ticks"); cmax[k] = cyc ? "" : val("cycle_max_us")
        cmed[k] = cyc ? "" : val("cycle_median_us")
        iscyc[k] = cyc
    }
    END {
        # The groups of each run in one order: all eleven, the raised, the normal.
        ng = split("all raised normal", groups, " ")
        for (i = 1; i <= nr; ++i)
            for (j = 1; j <= ng; ++j)
                if ((runs[i] SUBSEP groups[j]) in have) order[++n] = runs[i] SUBSEP groups[j]
        # The peer of each workers group: the cyclictest run of its load and round at its top.
        for (i = 1; i <= n; ++i) {
            k = order[i]; split(k, f, SUBSEP)
            if (iscyc[k]) peers[f[1] SUBSEP f[3] SUBSEP top[k]] = k
        }
        for (i = 1; i <= n; ++i) {
            k = order[i]; split(k, f, SUBSEP)
            t = top[f[1] SUBSEP f[2] SUBSEP f[3] SUBSEP f[4]]
            peer[k] = iscyc[k] ? "" : peers[f[1] SUBSEP f[3] SUBSEP t]
        }
        printf "### Every run by group of threads, against cyclictest at the policy and priority of the group'\''s highest thread\n\n"
        print "| load | run | round | threads | policy seen | cycles/s | missed | cycle median µs | cycle max µs | late mean µs | late median µs | late p99 µs | late max µs | peer | mean ÷ peer | p99 ÷ peer |"
        print "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
        for (i = 1; i <= n; ++i) {
            k = order[i]; split(k, f, SUBSEP); q = peer[k]
            printf "| %s | %s | %s | %s | %s | %.3f | %s | %s | %s | %.1f | %.1f | %.1f | %.0f |", f[1], f[2], f[3],
                f[4] == "normal" ? "10 (normal)" : f[4] == "raised" ? "0-9 (raised)" : "all 11", pols[k], cps[k],
                missed[k], cmed[k], cmax[k] == "" ? "" : sprintf("%.0f", cmax[k]), mean[k], med[k], p99[k], mx[k]
            if (q != "" && mean[q] > 0 && p99[q] > 0) {
                printf " cyclictest %s | %.2f | %.2f |\n", top[q], mean[k] / mean[q], p99[k] / p99[q]
                rm[k] = mean[k] / mean[q]; rp[k] = p99[k] / p99[q]
            } else
                printf " - | | |\n"
        }
        # Over the rounds: one row per load, run and group.
        for (i = 1; i <= n; ++i) {
            k = order[i]; split(k, f, SUBSEP); g = f[1] SUBSEP f[2] SUBSEP f[4]
            if (!(g in rounds)) { gorder[++gn] = g; gpols[g] = pols[k]; gpeer[g] = peer[k] == "" ? "-" : "cyclictest " top[peer[k]] }
            rounds[g]++
            if (pols[k] != gpols[g]) gpols[g] = gpols[g] " / " pols[k]
            span(g, "mean", mean[k]); span(g, "p99", p99[k]); span(g, "max", mx[k]); span(g, "cmax", cmax[k])
            span(g, "cps", cps[k])
            if (k in rm) { span(g, "rm", rm[k]); span(g, "rp", rp[k]) }
            if (missed[k] != "") msum[g] += missed[k]
        }
        printf "\n### Over the rounds: ranges (lowest-highest) of the runs above\n\n"
        print "| load | run | threads | policy seen | rounds | missed, all rounds | cycle max µs | late mean µs | late p99 µs | late max µs | peer | mean ÷ peer | p99 ÷ peer |"
        print "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
        for (i = 1; i <= gn; ++i) {
            g = gorder[i]; split(g, f, SUBSEP); cyc = f[2] ~ /^cyclictest/
            printf "| %s | %s | %s | %s | %d | %s | %s | %s | %s | %s | %s | %s | %s |\n", f[1], f[2],
                f[3] == "normal" ? "10 (normal)" : f[3] == "raised" ? "0-9 (raised)" : "all 11", gpols[g], rounds[g],
                cyc ? "" : msum[g] + 0, cyc ? "" : range(g, "cmax", "%.0f"), range(g, "mean", "%.1f"),
                range(g, "p99", "%.1f"), range(g, "max", "%.0f"), gpeer[g], range(g, "rm", "%.2f"), range(g, "rp", "%.2f")
        }
    }' "$out/runs.txt"
    echo
}
pool_groups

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
        echo 'With the wake-up latency hold as the program takes it, and "-nohold": the same runs with'
        echo "nothing held (as root only). \"others\": whether another process held the request during"
        echo "the run; \"poll\": the share of the run's cores' idle time in the polling idle state."
        echo
        echo "| round | hold | program CPU % of one core | its GUI thread % | floor CPU % | its GUI thread % | program ÷ floor | program RSS kB | floor RSS kB | others: program / floor | poll % of idle: program / floor |"
        echo "|---|---|---|---|---|---|---|---|---|---|---|"
        awk "$BENCH_AWK_VAL"'
        NR == FNR {
            if ($1 != "program") next
            held[$2] = val("held_by_other"); poll[$2] = val("cores_states")
            if (poll[$2] == "") poll[$2] = "n/a"
            else { sub(/,.*/, "", poll[$2]); sub(/^[^:]*:/, "", poll[$2]) }
            next
        }
        {
            h = val("run") ~ /-nohold$/ ? "none" : "held"
            r = val("round") " " h; run = val("run"); sub(/-nohold$/, "", run); key = r " " run
            c[key] = held[val("run") "#" val("round")]; pl[key] = poll[val("run") "#" val("round")]
            if (!(r in seen)) { seen[r] = 1; order[++n] = r }
            cpu[key] = val("cpu_mean_pct"); gui[key] = val("gui_cpu_mean_pct")
            rss[key] = val("rss_min_kb") ".." val("rss_max_kb")
        }
        function span(v, k) { if (v == "" || v == "n/a") return; if (!(k in lo) || v + 0 < lo[k]) lo[k] = v + 0; if (!(k in hi) || v + 0 > hi[k]) hi[k] = v + 0 }
        function range2(k) { return (k in lo) ? sprintf("%.0f–%.0f", lo[k], hi[k]) : "-" }
        END {
            for (i = 1; i <= n; ++i) {
                p = order[i] " program"; f = order[i] " floor"; split(order[i], o, " ")
                ratio = cpu[f] > 0 ? cpu[p] / cpu[f] : 0
                printf "| %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f | %s | %s | %s / %s | %s / %s |\n", o[1], o[2], cpu[p], gui[p],
                    cpu[f], gui[f], ratio, rss[p], rss[f], c[p], c[f], pl[p], pl[f]
                h = o[2]; hs[h] = 1
                span(cpu[p], h "p"); span(gui[p], h "pg"); span(cpu[f], h "f"); span(gui[f], h "fg"); span(ratio, h "r")
                rounds[h]++
            }
            for (h in hs)
                printf "\nOver the %d rounds, hold %s: program %.2f–%.2f %% of one core (GUI thread %.2f–%.2f %%), floor %.2f–%.2f %% (GUI thread %.2f–%.2f %%), program ÷ floor %.2f–%.2f.\n",
                    rounds[h], h, lo[h "p"], hi[h "p"], lo[h "pg"], hi[h "pg"], lo[h "f"], hi[h "f"], lo[h "fg"], hi[h "fg"], lo[h "r"], hi[h "r"]
            if (("held" in hs) && ("none" in hs)) {
                # A run without the hold says what the hold costs only where nobody else held it.
                for (i = 1; i <= n; ++i) {
                    split(order[i], o, " "); if (o[2] != "held") continue
                    for (k = 1; k <= 2; ++k) {
                        w = k == 1 ? "program" : "floor"; a = o[1] " none " w; b = o[1] " held " w
                        if (!(a in cpu) || cpu[b] <= 0) continue
                        if (c[a] == "no") { span(cpu[a] / cpu[b], w "clean"); m[w]++ } else skipped[w]++
                        span(pl[b], w "pollheld"); if (c[a] == "no") span(pl[a], w "pollnone")
                    }
                }
                printf "\nWithout the hold ÷ with it, in the rounds where nobody else held it meanwhile: program %s (%d of %d rounds), floor %s (%d of %d); the share of the idle time polled: with the hold %s / %s %%, without %s / %s %% (program / floor).\n",
                    m["program"] ? sprintf("%.2f–%.2f", lo["programclean"], hi["programclean"]) : "-", m["program"], m["program"] + skipped["program"],
                    m["floor"] ? sprintf("%.2f–%.2f", lo["floorclean"], hi["floorclean"]) : "-", m["floor"], m["floor"] + skipped["floor"],
                    range2("programpollheld"), range2("floorpollheld"), range2("programpollnone"), range2("floorpollnone")
            }
        }' "$out/conditions.txt" "$out/program-runs.txt"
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
    echo "slack and hold nothing; cyclictest runs at the same policy and priority as the runs beside"
    echo 'it, at the layer'"'"'s 1 ns slack and hold, "cyclictest-slack" at the default slack with'
    echo "--laptop (no hold). Ranges over the rounds (lowest–highest)."
    echo
    echo "| load | policy | pacing | rounds | ticks/s | mean | median | p99 | max |"
    echo "|---|---|---|---|---|---|---|---|---|"
    awk "$BENCH_AWK_VAL$AWK_RANGE"'
    {
        key = $1 " " $2 " " $3
        if (!(key in n)) order[++keys] = key
        r = ++n[key]
        mean[key, r] = val("mean_us"); med[key, r] = val("median_us"); p99[key, r] = val("p99_us")
        span(key, "tps", val("ticks_per_s")); span(key, "mean", val("mean_us")); span(key, "med", val("median_us"))
        span(key, "p99", val("p99_us")); span(key, "max", val("max_us"))
    }
    END {
        for (k = 1; k <= keys; ++k) {
            key = order[k]; split(key, f, " "); sub(/-/, " ", f[2])
            printf "| %s | %s | %s | %d | %s | %s | %s | %s | %s |\n", f[1], f[2], f[3], n[key], range(key, "tps", "%.3f"),
                range(key, "mean", "%.1f"), range(key, "med", "%.1f"), range(key, "p99", "%.1f"), range(key, "max", "%.0f")
        }
        printf "\nRatios at the same load and policy, round by round (below 1: the first is better)\n\n"
        print "| load | policy | pacing | rounds | mean | median | p99 |"
        print "|---|---|---|---|---|---|---|"
        np = split("layer/cyclictest layer/timerfd layer/layer-slack timerfd/timerfd-slack layer-slack/cyclictest-slack", pair, " ")
        for (k = 1; k <= keys; ++k) {
            key = order[k]; split(key, f, " ")
            for (p = 1; p <= np; ++p) {
                split(pair[p], ab, "/")
                c = f[1] " " f[2] " " ab[2]
                if (f[3] != ab[1] || !(c in n)) continue
                g = key SUBSEP pair[p]; m = n[key] < n[c] ? n[key] : n[c]
                for (r = 1; r <= m; ++r) {
                    span(g, "mean", mean[key, r] / mean[c, r]); span(g, "med", med[key, r] / med[c, r])
                    span(g, "p99", p99[key, r] / p99[c, r])
                }
                pol = f[2]; sub(/-/, " ", pol)
                printf "| %s | %s | %s | %d | %s | %s | %s |\n", f[1], pol, pair[p], m, range(g, "mean", "%.2f"),
                    range(g, "med", "%.2f"), range(g, "p99", "%.2f")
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
    echo "rounds. Ranges over the rounds (lowest–highest)."
    echo
    echo "| load | run | level | policy prio nice | rounds | cycles/s | missed | cycle median | cycle p99 | cycle max | late mean | late median | late p99 | late max |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    awk "$BENCH_AWK_VAL$AWK_RANGE"'
    {
        key = $1 " " $2 " " val("level")
        if (!(key in n)) { order[++keys] = key; got[key] = val("policy") " " val("prio") " " val("nice") }
        n[key]++
        missed[key] += val("missed_ticks")
        span(key, "cps", val("cycles_per_s")); span(key, "cmed", val("cycle_median_us"))
        span(key, "cp99", val("cycle_p99_us")); span(key, "cmax", val("cycle_max_us"))
        span(key, "lmean", val("late_mean_us")); span(key, "lmed", val("late_median_us"))
        span(key, "lp99", val("late_p99_us")); span(key, "lmax", val("late_max_us"))
    }
    END {
        for (k = 1; k <= keys; ++k) {
            key = order[k]; split(key, f, " "); cyc = f[3] != "all"
            printf "| %s | %s | %s | %s | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                f[1], f[2], f[3], got[key], n[key], range(key, "cps", "%.3f"), cyc ? missed[key] : "-",
                cyc ? range(key, "cmed", "%.1f") : "-", cyc ? range(key, "cp99", "%.1f") : "-",
                cyc ? range(key, "cmax", "%.0f") : "-", range(key, "lmean", "%.1f"), range(key, "lmed", "%.1f"),
                range(key, "lp99", "%.1f"), range(key, "lmax", "%.0f")
        }
    }' "$out/levels-runs.txt"
    echo
}

wakeups_tables()
{
    echo "### Wake-ups of the real program's workers beside the pool's and cyclictest's; µs after the deadline"
    echo
    echo '"trace": perf, each thread'"'"'s switch-in after a sleep against the deadline of that sleep'"'"'s'
    echo 'timer; "self": the pool'"'"'s own stamps (a cycle'"'"'s start against its 5 ms grid), the figure'
    echo 'the pool section reports; "program-nohold": the program with nothing held (see conditions for'
    echo 'another holder); cyclictest at FIFO 49, and under SCHED_OTHER at 1 ns slack ("other") and at'
    echo 'the default 50 µs ("other-slack"). "skipped": grid points nobody slept for (the thread still'
    echo 'busy, or late past the next one), summed over the threads and rounds; "slack": the traced'
    echo 'sleeps'"'"' expires - softexpires; "busy max": the longest span from a wake-up to the next sleep.'
    echo "Ranges over the rounds (lowest–highest); then the ratios taken round by round, each in one"
    echo "window."
    echo
    echo "| load | run | source | threads | rounds | wake-ups | skipped, all rounds | slack ns | mean | median | p99 | max | busy max |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    awk "$BENCH_AWK_VAL$AWK_RANGE"'
    $4 == "window" { next }
    {
        w = val("worker"); key = $1 SUBSEP $2 SUBSEP $4 SUBSEP w
        if (!(key in n)) order[++keys] = key
        n[key]++
        span(key, "k", val(val("wakeups") == "" ? "cycles" : "wakeups")); span(key, "mean", val("late_mean_us"))
        span(key, "med", val("late_median_us")); span(key, "p99", val("late_p99_us")); span(key, "max", val("late_max_us"))
        v = val("skipped"); if (v != "") { skip[key] += v; hasskip[key] = 1 }
        v = val("slack_min_ns"); if (v != "" && v != "-") span(key, "slack", v)
        v = val("slack_max_ns"); if (v != "" && v != "-") span(key, "slack", v)
        span(key, "busy", val("busy_max_us"))
        mean[key, $3] = val("late_mean_us"); med[key, $3] = val("late_median_us"); p99[key, $3] = val("late_p99_us")
        if ($3 > last) last = $3
    }
    function ratios(label, a, b,   r, g, m) {
        if (!((a, 1) in mean) || !((b, 1) in mean)) return
        g = a SUBSEP b; m = 0
        for (r = 1; r <= last; ++r) {
            if (!((a, r) in mean) || !((b, r) in mean) || mean[b, r] <= 0) continue
            span(g, "mean", mean[a, r] / mean[b, r]); span(g, "med", med[a, r] / med[b, r]); span(g, "p99", p99[a, r] / p99[b, r]); ++m
        }
        split(a, f, SUBSEP)
        printf "| %s | %s | %s | %d | %s | %s | %s |\n", f[1], label, f[4], m, range(g, "mean", "%.2f"), range(g, "med", "%.2f"), range(g, "p99", "%.2f")
    }
    END {
        for (k = 1; k <= keys; ++k) {
            key = order[k]; split(key, f, SUBSEP)
            # cyclictest has no raised threads nor a worker 10.
            if (f[2] ~ /^cyclictest/ && f[4] != "all") continue
            printf "| %s | %s | %s | %s | %d | %s | %s | %s | %s | %s | %s | %s | %s |\n", f[1], f[2], f[3], f[4] == "10" ? "10 (normal)" : f[4],
                n[key], range(key, "k", "%d"), hasskip[key] ? skip[key] : "", range(key, "slack", "%d"), range(key, "mean", "%.1f"),
                range(key, "med", "%.1f"), range(key, "p99", "%.1f"), range(key, "max", "%.0f"), range(key, "busy", "%.0f")
        }
        print "\n| load | ratio | threads | rounds | mean | median | p99 |"
        print "|---|---|---|---|---|---|---|"
        nl = split("idle cpu", loads, " "); ng = split("all raised 10", groups, " ")
        for (l = 1; l <= nl; ++l) {
            for (g = 1; g <= ng; ++g) {
                L = loads[l]; G = groups[g]
                ratios("program trace ÷ pool trace", L SUBSEP "program" SUBSEP "trace" SUBSEP G, L SUBSEP "pool-traced" SUBSEP "trace" SUBSEP G)
                ratios("pool self ÷ pool trace, same run", L SUBSEP "pool-traced" SUBSEP "self" SUBSEP G, L SUBSEP "pool-traced" SUBSEP "trace" SUBSEP G)
                ratios("program trace ÷ pool self, untraced", L SUBSEP "program" SUBSEP "trace" SUBSEP G, L SUBSEP "pool" SUBSEP "self" SUBSEP G)
                ratios("program without the hold ÷ with it, traced", L SUBSEP "program-nohold" SUBSEP "trace" SUBSEP G, L SUBSEP "program" SUBSEP "trace" SUBSEP G)
            }
            C = L SUBSEP "cyclictest-fifo" SUBSEP "trace" SUBSEP "all"
            ratios("program trace ÷ cyclictest FIFO 49 trace", L SUBSEP "program" SUBSEP "trace" SUBSEP "all", C)
            ratios("program trace, raised ÷ cyclictest FIFO 49 trace", L SUBSEP "program" SUBSEP "trace" SUBSEP "raised", C)
            ratios("pool trace ÷ cyclictest FIFO 49 trace", L SUBSEP "pool-traced" SUBSEP "trace" SUBSEP "all", C)
            ratios("cyclictest other, 1 ns slack ÷ 50 µs, traced", L SUBSEP "cyclictest-other" SUBSEP "trace" SUBSEP "all",
                L SUBSEP "cyclictest-other-slack" SUBSEP "trace" SUBSEP "all")
        }
    }' "$out/wakeups-runs.txt"
    echo
    if grep -q ' window ' "$out/wakeups-runs.txt"; then
        echo "The window's maximum column, copied right after each traced program run, beside the longest"
        echo "traced span from a wake-up to the next sleep (all eleven workers):"
        echo
        echo "| load | run | round | traced busy max µs | traced late max µs | skipped | window's largest maximum s | rows above 0.0000 |"
        echo "|---|---|---|---|---|---|---|---|"
        awk "$BENCH_AWK_VAL"'
        val("worker") != "all" { next }
        { key = $1 " " $2 " " $3; if (!(key in seen)) { seen[key] = 1; order[++n] = key } }
        $4 == "trace" { busy[key] = val("busy_max_us"); late[key] = val("late_max_us"); skip[key] = val("skipped") }
        $4 == "window" { win[key] = val("window_max_s"); rows[key] = val("rows_above_0") }
        END {
            for (i = 1; i <= n; ++i) {
                k = order[i]; if (!(k in win)) continue; split(k, f, " ")
                printf "| %s | %s | %s | %.0f | %.0f | %s | %s | %s |\n", f[1], f[2], f[3], busy[k], late[k], skip[k], win[k], rows[k]
            }
        }' "$out/wakeups-runs.txt"
        echo
    fi
}

conditions_table()
{
    echo "### The conditions of each run"
    echo
    echo '"held by another": whether a process other than the one measured held the wake-up latency'
    echo "request (/dev/cpu_dma_latency) before, during (program runs) or after the run, and at what"
    echo "(µs; the lowest request counts); then how much of its time each group of cores was idle,"
    echo "and the share of that idle time in each idle state."
    echo
    echo "| run | held by another | request before / after | holders | run's cores idle % | their idle states % | other cores idle % | their idle states % |"
    echo "|---|---|---|---|---|---|---|---|"
    awk "$BENCH_AWK_VAL"'
    {
        label = $0; sub(/ held_by_other=.*/, "", label)
        # Every process seen holding it, once.
        h = ""; split("", seen)
        for (i = split(val("holders_before") "," val("holders_during") "," val("holders_after"), hs, ","); i > 0; --i)
            if (hs[i] != "none" && hs[i] != "unseen" && !(hs[i] in seen)) { seen[hs[i]] = 1; h = h (h == "" ? "" : ", ") hs[i] }
        if (h == "") h = "none"
        st = val("cores_states"); os = val("others_states"); gsub(",", ", ", st); gsub(",", ", ", os)
        if (val("cpuidle") == "not-available") st = os = "not available"
        printf "| %s | %s | %s / %s | %s | %s | %s | %s | %s |\n", label, val("held_by_other"), val("target_before"),
            val("target_after"), h, val("cores_idle_pct"), st, val("others_idle_pct"), os
    }' "$out/conditions.txt"
    echo
}

[ -f "$out/runs.txt" ] && pool_tables
[ -f "$out/timing-runs.txt" ] && timing_tables
[ -f "$out/levels-runs.txt" ] && levels_tables
[ -f "$out/program-runs.txt" ] || [ -f "$out/soak.txt" ] && program_tables
[ -f "$out/wakeups-runs.txt" ] && wakeups_tables
[ -f "$out/conditions.txt" ] && conditions_table
echo "Load average before each phase: $(tr '\n' ';' <"$out/loadavg.txt")"
