#pragma once

// Shared by the benchmarks of the worker pool: a worker that records its cycles, the pool run
// at the window's levels, and the pacing figures taken from the records. Header only, like
// benchstats.h, so that each benchmark stays one target; the window's own table of levels
// comes from the monitor library.

#include "benchstats.h"
#include "pelmora.h"
#include "platform.h"
#include "tcrashthread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace bench {

inline const char *levelName(QThread::Priority p)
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

inline const char *policyName(int policy)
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
        pendingBegin = nowNs();
        if (policy < 0) {
            // Taken in the first cycle: what the cycles really run under, whatever set it.
            sched_param param{};
            policy = sched_getscheduler(0);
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
inline Pool runPool(std::int64_t seconds, int fifoPriority, std::int64_t &until)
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
    until = nowNs();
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
inline Figures analyse(const RecordingWorker &w, std::int64_t until)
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

} // namespace bench
