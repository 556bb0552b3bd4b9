// The worker pool at the window's levels, each worker put under its level by the timing layer
// itself (no help from the benchmark), measured from inside: per level, the pacing and the
// cycle times the window would show. Prints one key=value line per level, so that
// bench/priorities/run can put runs with and without the right side by side.
//
//   bench_priorities SECONDS [mlock]
//       mlock: lock all memory first (mlockall), to see what that is worth.
#include "benchstats.h"
#include "platform.h"
#include "tcrashthread.h"

#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int Workers = 11;
constexpr std::int64_t PeriodNs = std::int64_t{CyclePeriodMs} * 1000000;

QThread::Priority levelOf(int index)
{
    if (index < 5)
        return QThread::TimeCriticalPriority;
    if (index < 8)
        return QThread::HighestPriority;
    if (index < 10)
        return QThread::HighPriority;
    return QThread::NormalPriority;
}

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
    default:
        return "?";
    }
}

// Records each cycle's start and time into buffers sized up front, so that the recording
// allocates nothing while the pool runs.
class RecordingWorker : public TCrashThread
{
public:
    explicit RecordingWorker(std::size_t capacity) : begins(capacity), times(capacity) {}

    std::vector<std::int64_t> begins;
    std::vector<double> times;
    std::size_t recorded = 0;
    int policy = -1;
    int rtPriority = 0;
    int nice = 0;

protected:
    void beginCycle() override
    {
        pendingBegin = bench::nowNs();
        if (policy < 0) {
            // Taken in the first cycle: what the cycles really run under.
            sched_param param{};
            policy = sched_getscheduler(0);
            sched_getparam(0, &param);
            rtPriority = param.sched_priority;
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
};

struct Figures
{
    double cyclesPerSecond = 0;
    std::int64_t missedTicks = 0;
    std::vector<double> cycleUs;
    std::vector<double> latenessUs;
};

// Cycle 0 starts as the timer is set and cycle 1 on its immediate signal; from cycle 2 on each
// starts on a tick of the grid that began at cycle 0. Cycles that began after `until` are left
// out, so that stopping the pool does not show.
void analyse(const RecordingWorker &w, std::int64_t until, Figures &f)
{
    std::size_t n = 0;
    while (n < w.recorded && w.begins[n] < until)
        ++n;
    if (n < 3)
        return;
    const std::int64_t origin = w.begins[0];
    f.cyclesPerSecond +=
        static_cast<double>(n - 2) / (static_cast<double>(w.begins[n - 1] - origin) / 1e9);
    for (std::size_t i = 0; i < n; ++i)
        f.cycleUs.push_back(w.times[i] * 1e6);
    for (std::size_t i = 2; i < n; ++i) {
        const std::int64_t previous = w.begins[i - 1];
        const std::int64_t now = w.begins[i];
        std::int64_t due = origin + ((previous - origin) / PeriodNs + 1) * PeriodNs;
        if (now < due)
            due -= PeriodNs;
        f.latenessUs.push_back(static_cast<double>(now - due) / 1000.0);
        f.missedTicks += std::max<std::int64_t>(0, (now - origin) / PeriodNs -
                                                       (previous - origin) / PeriodNs - 1);
    }
}

} // namespace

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
    platform::timeBeginPeriod(CyclePeriodMs);
    const auto capacity = static_cast<std::size_t>(seconds * 1000 / CyclePeriodMs * 3 / 2 + 1000);
    std::vector<std::unique_ptr<RecordingWorker>> pool;
    for (int i = 0; i < Workers; ++i) {
        pool.push_back(std::make_unique<RecordingWorker>(capacity));
        if (i > 0)
            pool[i]->neighbour = pool[i - 1].get();
    }
    for (int i = 0; i < Workers; ++i)
        pool[i]->start(levelOf(i));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const std::int64_t until = bench::nowNs();
    for (auto &w : pool)
        w->stop();
    platform::timeEndPeriod(CyclePeriodMs);

    // One line per level, the workers of a level taken together; pacing is their mean.
    for (int first = 0; first < Workers;) {
        const QThread::Priority level = levelOf(first);
        Figures f;
        int last = first;
        for (; last < Workers && levelOf(last) == level; ++last)
            analyse(*pool[last], until, f);
        const RecordingWorker &w = *pool[first];
        const bench::Quantiles c = bench::summarise(f.cycleUs);
        const bench::Quantiles l = bench::summarise(f.latenessUs);
        std::printf("level=%s policy=%s prio=%d nice=%d cycles_per_s=%.3f missed_ticks=%" PRId64
                    " cycle_median_us=%.2f cycle_p99_us=%.2f cycle_max_us=%.1f"
                    " late_mean_us=%.1f late_median_us=%.1f late_p99_us=%.1f late_max_us=%.1f\n",
                    levelName(level), policyName(w.policy), w.rtPriority, w.nice,
                    f.cyclesPerSecond / (last - first), f.missedTicks, c.median, c.p99, c.max,
                    l.mean, l.median, l.p99, l.max);
        first = last;
    }
    return 0;
}
