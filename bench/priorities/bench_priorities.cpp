// The worker pool at the window's levels, each worker put under its level by the timing layer
// itself (no help from the benchmark), measured from inside: per level, the pacing and the
// cycle times the window would show. Prints one key=value line per level, so that
// bench/priorities/run can put runs with and without the right side by side.
//
//   bench_priorities SECONDS [mlock]
//       mlock: lock all memory first (mlockall), to see what that is worth.
#include "benchpool.h"

#include <sys/mman.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SECONDS [mlock]\n", argv[0]);
        return 2;
    }
    const std::int64_t seconds = std::strtoll(argv[1], nullptr, 10);
    if (argc > 2 && std::strcmp(argv[2], "mlock") == 0 && mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        std::perror("mlockall");
        return 1;
    }
    std::int64_t until = 0;
    const bench::Pool pool = bench::runPool(seconds, 0, until);

    // One line per level, the workers of a level taken together; pacing is their mean.
    for (int first = 0; first < WorkerCount;) {
        const QThread::Priority level = workerPriority(first);
        bench::Figures f;
        int last = first;
        for (; last < WorkerCount && workerPriority(last) == level; ++last)
            f.add(bench::analyse(*pool[last], until));
        const bench::RecordingWorker &w = *pool[first];
        const bench::Quantiles c = bench::summarise(f.cycleUs);
        const bench::Quantiles l = bench::summarise(f.latenessUs);
        std::printf("level=%s policy=%s prio=%d nice=%d cycles_per_s=%.3f missed_ticks=%" PRId64
                    " cycle_median_us=%.2f cycle_p99_us=%.2f cycle_max_us=%.1f"
                    " late_mean_us=%.1f late_median_us=%.1f late_p99_us=%.1f late_max_us=%.1f\n",
                    bench::levelName(level), bench::policyName(w.policy), w.schedPriority, w.nice,
                    f.cyclesPerSecond / (last - first), f.missedTicks, c.median, c.p99, c.max,
                    l.mean, l.median, l.p99, l.max);
        first = last;
    }
    return 0;
}
