// The worker pool as the program runs it, measured from inside: eleven chained workers at the
// window's priority levels, each cycle's time and start recorded by a subclass; and what
// currentUtcTime() costs against Qt's direct UTC clock. Each mode prints key=value lines so
// that bench/run can put runs side by side.
//
//   bench_workers pace SECONDS [fifo PRIO] [dump DIR] [settled]
//       fifo: each worker puts itself under SCHED_FIFO PRIO before its run (what the program
//       would get if the level were made real-time); dump: tail files for the plots.
//   bench_workers utc CALLS THREADS [settled]
//   settled: the local time zone settled first, as the program's main does; without it, the
//   environment's TZ as it is.
#include "benchpool.h"

#include <QCoreApplication>
#include <QDateTime>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

void printFigures(const char *who, const bench::Figures &f)
{
    const bench::Quantiles c = bench::summarise(f.cycleUs);
    const bench::Quantiles l = bench::summarise(f.latenessUs);
    std::printf("%s cycles_per_s=%.3f cycles=%" PRId64 " missed_ticks=%" PRId64
                " cycle_median_us=%.2f cycle_p99_us=%.2f cycle_max_us=%.1f"
                " late_mean_us=%.1f late_median_us=%.1f late_p99_us=%.1f late_max_us=%.1f\n",
                who, f.cyclesPerSecond, f.cycles, f.missedTicks, c.median, c.p99, c.max, l.mean,
                l.median, l.p99, l.max);
}

int pace(std::int64_t seconds, int fifoPriority, const std::string &dumpDir)
{
    std::int64_t until = 0;
    const bench::Pool pool = bench::runPool(seconds, fifoPriority, until);
    for (auto &w : pool) {
        if (w->isRunning()) {
            std::fprintf(stderr, "a worker did not stop\n");
            return 1;
        }
    }

    bench::Figures all;
    for (int i = 0; i < WorkerCount; ++i) {
        const bench::RecordingWorker &w = *pool[i];
        if (w.fifoRefused) {
            std::fprintf(stderr, "SCHED_FIFO refused\n");
            return 1;
        }
        const bench::Figures f = bench::analyse(w, until);
        if (f.cycles == 0) {
            std::fprintf(stderr, "worker %d recorded too few cycles\n", i);
            return 1;
        }
        char who[160];
        std::snprintf(who, sizeof who, "worker=%d level=%s policy=%s prio=%d nice=%d", i,
                      bench::levelName(workerPriority(i)), bench::policyName(w.policy),
                      w.schedPriority, w.nice);
        printFigures(who, f);
        all.add(f);
        if (!dumpDir.empty()) {
            const std::string base = dumpDir + "/w" + std::to_string(i);
            if (!bench::writeTail(base + "-cycle.dat", f.cycleUs) ||
                !bench::writeTail(base + "-late.dat", f.latenessUs)) {
                std::fprintf(stderr, "cannot write to %s\n", dumpDir.c_str());
                return 1;
            }
        }
    }
    // Pacing over the pool is the workers' mean.
    all.cyclesPerSecond /= WorkerCount;
    printFigures("worker=all level=- policy=- prio=- nice=-", all);
    if (!dumpDir.empty() && (!bench::writeTail(dumpDir + "/all-cycle.dat", all.cycleUs) ||
                             !bench::writeTail(dumpDir + "/all-late.dat", all.latenessUs)))
        return 1;
    return 0;
}

// Each thread makes CALLS calls of one clock after all have lined up; the figure is the mean
// of the threads' own per-call times, so contention among them shows as a higher cost.
double perCallUs(int threads, int calls, QDateTime (*clock)())
{
    std::atomic<int> ready{0};
    std::vector<double> us(static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    std::atomic<std::int64_t> sink{0};
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < threads) {
            }
            std::int64_t local = 0;
            const std::int64_t t0 = bench::nowNs();
            for (int i = 0; i < calls; ++i)
                local += clock().toMSecsSinceEpoch();
            us[static_cast<std::size_t>(t)] =
                static_cast<double>(bench::nowNs() - t0) / 1000.0 / calls;
            sink.fetch_add(local);
        });
    }
    for (auto &t : pool)
        t.join();
    double sum = 0;
    for (const double v : us)
        sum += v;
    return sum / threads;
}

int utc(int calls, int threads, bool settled)
{
    const char *tz = std::getenv("TZ");
    const double local = perCallUs(threads, calls, currentUtcTime);
    const double direct = perCallUs(threads, calls, [] { return QDateTime::currentDateTimeUtc(); });
    std::printf("tz=%s settled=%d threads=%d calls=%d current_utc_time_us=%.3f "
                "qt_current_utc_us=%.3f ratio=%.1f\n",
                tz ? (*tz ? tz : "empty") : "unset", settled ? 1 : 0, threads, calls, local, direct,
                local / direct);
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: bench_workers pace SECONDS [fifo PRIO] [dump DIR] [settled]\n"
                         "       bench_workers utc CALLS THREADS [settled]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Before anything else, as in the program: no other thread may exist yet.
    const bool settled = !args.empty() && args.back() == "settled";
    if (settled) {
        args.pop_back();
        platform::settleLocalTimeZone();
    }
    QCoreApplication application(argc, argv);
    if (args.size() >= 2 && args[0] == "pace") {
        int fifo = 0;
        std::string dump;
        for (std::size_t i = 2; i < args.size(); ++i) {
            if (args[i] == "fifo" && i + 1 < args.size())
                fifo = std::atoi(args[++i].c_str());
            else if (args[i] == "dump" && i + 1 < args.size())
                dump = args[++i];
            else
                return usage();
        }
        const std::int64_t seconds = std::atoll(args[1].c_str());
        if (seconds < 1)
            return usage();
        return pace(seconds, fifo, dump);
    }
    if (args.size() == 3 && args[0] == "utc")
        return utc(std::atoi(args[1].c_str()), std::atoi(args[2].c_str()), settled);
    return usage();
}
