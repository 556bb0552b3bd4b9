#!/usr/bin/env bash
# Draws the plots of docs/performance.md from the results of bench/run, with gnuplot.
#   bench/lib/plot.sh RESULTS_DIR PLOTS_DIR
set -euo pipefail
out=$1
plots=$2
source "$(dirname "$0")/bench.sh"
loads=(idle cpu vm)
titles=("idle" "stress-ng --cpu $(nproc)" "stress-ng --vm $(nproc) --vm-bytes 256M")
label()
{
    case $1 in
    workers-other) echo "pool, plain start" ;;
    workers-fifo) echo "pool, worker 10 real-time too" ;;
    cyclictest-other) echo "cyclictest, policy other" ;;
    cyclictest-fifo) echo "cyclictest -p 49" ;;
    esac
}

common='set terminal pngcairo size 1500,520 font "Liberation Sans,11"; set grid; set key font ",9"'

if [ -f "$out/runs.txt" ]; then
# Per-worker cycles per second of every run, as "worker cycles_per_s" rows.
for load in "${loads[@]}"; do
    for dir in "$out/$load"/workers-*; do
        [ -f "$dir/pace.txt" ] || continue
        awk "$BENCH_AWK_VAL"'$1 ~ /^worker=[0-9]/ { print val("worker"), val("cycles_per_s") }' \
            "$dir/pace.txt" >"$dir/rates.dat"
    done
done


# 1. The latest-cycle time of each worker, as the share of cycles at or above a time.
{
    echo "$common"
    echo "set output '$plots/perf-cycletime.png'"
    echo "set multiplot layout 1,3 title 'Latest cycle time per worker, round 1 (pool started plainly, at the levels the layer gives): share of cycles at or above'"
    echo "set logscale xy; set format y '10^{%L}'; set xlabel 'cycle time (µs)'; set ylabel 'share of cycles'"
    echo "set yrange [1e-5:1.2]; set xrange [1:20000]"
    for i in 0 1 2; do
        echo "set title '${titles[$i]}'"
        [ "$i" = 0 ] && echo "set key top right" || echo "unset key"
        printf "plot "
        pace="$out/${loads[$i]}/workers-other/pace.txt"
        for w in $(seq 0 10); do
            level=$(grep "^worker=$w " "$pace" | kv level)
            printf "'%s' using 1:2 with steps lw 1.5 title 'w%s %s'" "$out/${loads[$i]}/workers-other/w$w-cycle.dat" "$w" "$level"
            [ "$w" -lt 10 ] && printf ", "
        done
        echo
    done
    echo "unset multiplot"
} | gnuplot

# 2. Pacing: cycles per second per worker, and the wake-up lateness against the 5 ms grid
# beside cyclictest at the same policy.
{
    echo "set terminal pngcairo size 1500,900 font 'Liberation Sans,11'; set grid; set key font ',9'"
    echo "set output '$plots/perf-pacing.png'"
    echo "set multiplot layout 2,3 title 'Pacing of the eleven workers, round 1: cycles per second, and lateness of each cycle start against the 5 ms grid'"
    for i in 0 1 2; do
        dir="$out/${loads[$i]}"
        echo "set title '${titles[$i]}'; set xlabel 'worker'; set ylabel 'cycles per second - 200'"
        echo "set xrange [-0.5:10.5]; set xtics 1; unset logscale; set format y '%+.2f'; set yrange [*<-0.5:0.1]"
        echo "set key bottom left"
        printf "plot 0 with lines dt 2 lc 'black' title 'ideal 200 per second'"
        for v in workers-other workers-fifo; do
            [ -f "$dir/$v/rates.dat" ] && printf ", '%s' using 1:(\$2-200) with linespoints pt 7 title '%s'" "$dir/$v/rates.dat" "$(label "$v")"
        done
        echo
    done
    for i in 0 1 2; do
        dir="$out/${loads[$i]}"
        echo "set title '${titles[$i]}'; set xlabel 'lateness (µs)'; set ylabel 'share of cycles at or above'"
        echo "set logscale xy; set format y '10^{%L}'; set xrange [1:20000]; set yrange [1e-5:1.2]; set xtics auto"
        echo "set key top right"
        printf "plot "
        first=1
        for v in workers-other workers-fifo cyclictest-fifo cyclictest-other; do
            [ -f "$dir/$v/all-late.dat" ] || continue
            [ "$first" = 1 ] || printf ", "
            first=0
            style="lw 2"
            case $v in cyclictest-*) style="lw 2 dt 2" ;; esac
            printf "'%s' using 1:2 with steps %s title '%s'" "$dir/$v/all-late.dat" "$style" "$(label "$v")"
        done
        echo
    done
    echo "unset multiplot"
} | gnuplot
fi

# 3. The whole program: resident memory and CPU over the runs, and the soak's pace.
if [ -f "$out/soak-counts.dat" ]; then
    # The slowest and fastest worker over each 10 s of the soak.
    awk '{ t[NR] = $1; for (i = 2; i <= 12; ++i) c[NR, i] = $i }
        END { for (k = 11; k <= NR; k += 10) { lo = 1e9; hi = 0
            for (i = 2; i <= 12; ++i) { r = (c[k, i] - c[k - 10, i]) / (t[k] - t[k - 10]); if (r < lo) lo = r; if (r > hi) hi = r }
            printf "%.1f %.3f %.3f\n", t[k], lo, hi } }' "$out/soak-counts.dat" >"$out/soak-rate.dat"
fi
[ -f "$out/program-1.dat" ] && {
    echo "$common"
    echo "set output '$plots/perf-program.png'"
    echo "set multiplot layout 1,3 title 'The whole program (real binary under Xvfb with openbox; the soak also runs the window in-process)'"
    echo "set title 'resident memory'; set xlabel 'time (s)'; set ylabel 'VmRSS (MB)'; set yrange [0:*]; set key bottom right"
    printf "plot '%s' using 1:(\$3/1024) with lines lw 2 title 'program, 1 s samples'" "$out/program-1.dat"
    [ -f "$out/soak-program.dat" ] && printf ", '%s' using 1:(\$3/1024) with linespoints pt 7 ps 0.5 title 'program, soak, 10 s samples'" "$out/soak-program.dat"
    [ -f "$out/soak-rss.dat" ] && printf ", '%s' using 1:(\$2/1024) with linespoints pt 6 ps 0.5 title 'in-process window, soak'" "$out/soak-rss.dat"
    echo
    # pidstat counts whole ticks, 1 % of a core in a 1 s sample: the 1 s rows are drawn as 10 s means.
    for f in "$out"/program-*.dat "$out"/floor-*.dat; do
        awk '{ t += $1; c += $2; g += $5 } NR % 10 == 0 { printf "%.1f %.2f %.2f\n", t / 10, c / 10, g / 10; t = c = g = 0 }' \
            "$f" >"${f%.dat}.mean10"
    done
    echo "set title 'CPU use, each 10 s (rounds alternating)'; set ylabel '% of one core'; set yrange [0:*]; set key bottom right"
    printf "plot '%s' using 1:2 with linespoints lw 2 pt 7 lc 1 title 'program'" "$out/program-1.mean10"
    printf ", '%s' using 1:3 with linespoints lw 1 pt 6 lc 1 title 'program, GUI thread'" "$out/program-1.mean10"
    for f in "$out"/program-[2-9].mean10; do
        [ -f "$f" ] && printf ", '%s' using 1:2 with linespoints lw 2 pt 7 lc 1 notitle" "$f"
    done
    for f in "$out"/floor-[0-9]*.mean10; do
        [ -f "$f" ] || continue
        printf ", '%s' using 1:2 with linespoints lw 2 pt 5 lc 2 %s" "$f" \
            "$([ "$f" = "$out/floor-1.mean10" ] && echo "title 'floor'" || echo notitle)"
    done
    [ -f "$out/soak-program.dat" ] && printf ", '%s' using 1:2 with linespoints pt 7 ps 0.5 lc 3 title 'program, soak, 10 s samples'" "$out/soak-program.dat"
    echo
    if [ -f "$out/soak-rate.dat" ]; then
        echo "set title 'soak: cycles per second over each 10 s'; set ylabel 'cycles per second'; set yrange [199.5:200.5]; set format y '%.1f'; set key bottom right"
        printf "plot 200 with lines dt 2 lc 'black' title 'ideal 200', '%s' using 1:2 with lines lw 2 title 'slowest worker', '%s' using 1:3 with lines lw 2 title 'fastest worker'\n" \
            "$out/soak-rate.dat" "$out/soak-rate.dat"
    fi
    echo "unset multiplot"
} | gnuplot
ls "$plots"/perf-*.png 2>/dev/null || true
