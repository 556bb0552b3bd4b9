// The worker pool as the program runs it, measured from inside: eleven chained workers at the
// window's priority levels, each cycle's time and start recorded by a subclass; and what
// currentUtcTime() costs against Qt's direct UTC clock. Each mode prints key=value lines so
// that bench/run can put runs side by side.
//
//   bench_workers pace SECONDS [fifo PRIO] [mlock] [levels] [dump DIR] [settled]
//       fifo: each worker puts itself under SCHED_FIFO PRIO before its run (what the program
//       would get if the level were made real-time); mlock: all memory locked first; levels:
//       one line per level, its workers taken together, instead of one per worker; dump: tail
//       files for the plots.
//   bench_workers utc CALLS THREADS [settled]
//   settled: the local time zone settled first, as the program's main does; without it, the
//   environment's TZ as it is.
#include "benchstats.h"
#include "platform.h"
#include "tcrashthread.h"
#include "workerpool.h"

#include <QCoreApplication>
#include <QDateTime>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *levelName(QThread::Priority p)
{
    switch (p) {
    case QThread::TimeCriticalPriority:
        return "TimeCritical";
    case QThread::HighestPriority:
        return "Highest";
    case QThread::HighPriority:
        return "High";
    default:
        return "Normal";
    }
}

const char *policyName(int policy)
{
    switch (policy) {
    case SCHED_OTHER:
        return "other";
    case SCHED_FIFO:
        return "fifo";
    case SCHED_RR:
        return "rr";
    case SCHED_BATCH:
        return "batch";
    case SCHED_IDLE:
        return "idle";
    default:
        return "?";
    }
}

// Records every cycle into buffers sized up front, so that recording allocates nothing while
// the workers run; cycles past the capacity are counted by the worker but not recorded.
class RecordingWorker : public TCrashThread
{
public:
    // fifoPriority > 0: the worker puts itself under SCHED_FIFO at it before its run (what the
    // program would get if the level were made real-time); 0 leaves it to the timing layer.
    explicit RecordingWorker(std::size_t capacity, int fifoPriority = 0)
        : begins(capacity), times(capacity), fifo(fifoPriority)
    {
    }

    std::vector<std::int64_t> begins;
    std::vector<double> times;
    std::size_t recorded = 0;
    int policy = -1;
    int schedPriority = 0;
    int nice = 0;
    bool fifoRefused = false;

protected:
    void run() override
    {
        if (fifo > 0) {
            sched_param param{};
            param.sched_priority = fifo;
            fifoRefused = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0;
        }
        TCrashThread::run();
    }

    void beginCycle() override
    {
        pendingBegin = bench::nowNs();
        if (policy < 0) {
            // Taken in the first cycle: what the cycles really run under, whatever set it.
            sched_param param{};
            // The layer marks real-time workers reset-on-fork; the policy is what is left.
            policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
            sched_getparam(0, &param);
            schedPriority = param.sched_priority;
            nice = getpriority(PRIO_PROCESS, 0);
        }
        TCrashThread::beginCycle();
    }

    void endCycle() override
    {
        TCrashThread::endCycle();
        if (recorded < begins.size()) {
            begins[recorded] = pendingBegin;
            times[recorded] = getLastCycleTime();
            ++recorded;
        }
    }

private:
    std::int64_t pendingBegin = 0;
    int fifo;
};

using Pool = std::vector<std::unique_ptr<RecordingWorker>>;

// WorkerCount chained workers at the window's levels for `seconds`, then stopped; `until` is
// when the run ended. As the window does: the resolution request comes before the workers,
// which inherit it.
Pool runPool(std::int64_t seconds, int fifoPriority, std::int64_t &until)
{
    platform::timeBeginPeriod(CyclePeriodMs);
    const auto capacity = static_cast<std::size_t>(seconds * 1000 / CyclePeriodMs * 3 / 2 + 1000);
    Pool pool;
    for (int i = 0; i < WorkerCount; ++i) {
        pool.push_back(std::make_unique<RecordingWorker>(capacity, fifoPriority));
        if (i > 0)
            pool[i]->neighbour = pool[i - 1].get();
    }
    for (int i = 0; i < WorkerCount; ++i)
        pool[i]->start(workerPriority(i));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    until = bench::nowNs();
    for (auto &w : pool)
        w->stop();
    platform::timeEndPeriod(CyclePeriodMs);
    return pool;
}

struct Figures
{
    // Summed over the workers taken together; their mean is the caller's to take.
    double cyclesPerSecond = 0;
    std::int64_t cycles = 0;
    std::int64_t missedTicks = 0;
    std::vector<double> cycleUs;
    std::vector<double> latenessUs;

    void add(const Figures &f)
    {
        cyclesPerSecond += f.cyclesPerSecond;
        cycles += f.cycles;
        missedTicks += f.missedTicks;
        cycleUs.insert(cycleUs.end(), f.cycleUs.begin(), f.cycleUs.end());
        latenessUs.insert(latenessUs.end(), f.latenessUs.begin(), f.latenessUs.end());
    }
};

// Cycle 0 starts as the timer is set and cycle 1 on its immediate signal; from cycle 2 on each
// one starts on a tick of the grid that began at cycle 0. Only cycles that started before
// `until` count, so that stopping the pool does not show in the figures. Fewer than three
// give none.
Figures analyse(const RecordingWorker &w, std::int64_t until)
{
    constexpr std::int64_t PeriodNs = std::int64_t{CyclePeriodMs} * 1000000;
    Figures f;
    std::size_t n = 0;
    while (n < w.recorded && w.begins[n] < until)
        ++n;
    if (n < 3)
        return f;
    const std::int64_t origin = w.begins[0];
    f.cycles = static_cast<std::int64_t>(n);
    f.cyclesPerSecond =
        static_cast<double>(n - 2) / (static_cast<double>(w.begins[n - 1] - origin) / 1e9);
    for (std::size_t i = 0; i < n; ++i)
        f.cycleUs.push_back(w.times[i] * 1e6);
    for (std::size_t i = 2; i < n; ++i) {
        const std::int64_t previous = w.begins[i - 1];
        const std::int64_t now = w.begins[i];
        std::int64_t due = origin + ((previous - origin) / PeriodNs + 1) * PeriodNs;
        // A tick that fell between the previous wake-up and its time stamp was already due.
        if (now < due)
            due -= PeriodNs;
        f.latenessUs.push_back(static_cast<double>(now - due) / 1000.0);
        f.missedTicks += std::max<std::int64_t>(0, (now - origin) / PeriodNs -
                                                       (previous - origin) / PeriodNs - 1);
    }
    return f;
}

void printFigures(const char *who, const Figures &f)
{
    const bench::Quantiles c = bench::summarise(f.cycleUs);
    const bench::Quantiles l = bench::summarise(f.latenessUs);
    std::printf("%s cycles_per_s=%.3f cycles=%" PRId64 " missed_ticks=%" PRId64
                " cycle_median_us=%.2f cycle_p99_us=%.2f cycle_max_us=%.1f"
                " late_mean_us=%.1f late_median_us=%.1f late_p99_us=%.1f late_max_us=%.1f\n",
                who, f.cyclesPerSecond, f.cycles, f.missedTicks, c.median, c.p99, c.max, l.mean,
                l.median, l.p99, l.max);
}

// The pool's checks and figures; `levels` takes the workers of a level together.
int pace(std::int64_t seconds, int fifoPriority, bool levels, const std::string &dumpDir)
{
    std::int64_t until = 0;
    const Pool pool = runPool(seconds, fifoPriority, until);
    Figures perWorker[WorkerCount];
    for (int i = 0; i < WorkerCount; ++i) {
        const RecordingWorker &w = *pool[i];
        if (w.isRunning()) {
            std::fprintf(stderr, "a worker did not stop\n");
            return 1;
        }
        if (w.fifoRefused) {
            std::fprintf(stderr, "SCHED_FIFO refused\n");
            return 1;
        }
        perWorker[i] = analyse(w, until);
        if (perWorker[i].cycles == 0) {
            std::fprintf(stderr, "worker %d recorded too few cycles\n", i);
            return 1;
        }
    }

    char who[160];
    for (int first = 0; levels && first < WorkerCount;) {
        const QThread::Priority level = workerPriority(first);
        Figures f;
        int last = first;
        for (; last < WorkerCount && workerPriority(last) == level; ++last)
            f.add(perWorker[last]);
        // Pacing over a level is its workers' mean.
        f.cyclesPerSecond /= last - first;
        const RecordingWorker &w = *pool[first];
        std::snprintf(who, sizeof who, "level=%s policy=%s prio=%d nice=%d", levelName(level),
                      policyName(w.policy), w.schedPriority, w.nice);
        printFigures(who, f);
        first = last;
    }
    if (levels)
        return 0;

    Figures all;
    Figures raised;
    int raisedCount = 0;
    for (int i = 0; i < WorkerCount; ++i) {
        const RecordingWorker &w = *pool[i];
        const Figures &f = perWorker[i];
        std::snprintf(who, sizeof who, "worker=%d level=%s policy=%s prio=%d nice=%d", i,
                      levelName(workerPriority(i)), policyName(w.policy), w.schedPriority, w.nice);
        printFigures(who, f);
        all.add(f);
        if (workerPriority(i) != QThread::NormalPriority) {
            raised.add(f);
            ++raisedCount;
        }
        if (!dumpDir.empty()) {
            const std::string base = dumpDir + "/w" + std::to_string(i);
            if (!bench::writeTail(base + "-cycle.dat", f.cycleUs) ||
                !bench::writeTail(base + "-late.dat", f.latenessUs)) {
                std::fprintf(stderr, "cannot write to %s\n", dumpDir.c_str());
                return 1;
            }
        }
    }
    // Pacing over the pool is the workers' mean; "raised": the workers above the normal level.
    all.cyclesPerSecond /= WorkerCount;
    printFigures("worker=all level=- policy=- prio=- nice=-", all);
    raised.cyclesPerSecond /= std::max(raisedCount, 1);
    printFigures("worker=raised level=- policy=- prio=- nice=-", raised);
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
    std::fprintf(stderr,
                 "usage: bench_workers pace SECONDS [fifo PRIO] [mlock] [levels] [dump DIR] "
                 "[settled]\n"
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
        bool levels = false;
        std::string dump;
        for (std::size_t i = 2; i < args.size(); ++i) {
            if (args[i] == "fifo" && i + 1 < args.size()) {
                fifo = std::atoi(args[++i].c_str());
            } else if (args[i] == "levels") {
                levels = true;
            } else if (args[i] == "mlock") {
                if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
                    std::perror("mlockall");
                    return 1;
                }
            } else if (args[i] == "dump" && i + 1 < args.size()) {
                dump = args[++i];
            } else {
                return usage();
            }
        }
        const std::int64_t seconds = std::atoll(args[1].c_str());
        if (seconds < 1)
            return usage();
        return pace(seconds, fifo, levels, dump);
    }
    if (args.size() == 3 && args[0] == "utc")
        return utc(std::atoi(args[1].c_str()), std::atoi(args[2].c_str()), settled);
    return usage();
}
