#include "levelchoice.h"

#include <algorithm>
#include <cstddef>

namespace {

// The raised levels in rising order; their real-time priorities when the process was not
// launched under a real-time policy of its own, below the threaded interrupt handlers
// (SCHED_FIFO 50). Why there: docs/priorities.md.
constexpr int RaisedLevels = 3;
constexpr int RealtimePriorities[RaisedLevels] = {45, 47, 49};
constexpr int MaxRealtimePriority = 99;
// 99 is the kernel's own (migration, watchdogs).
constexpr int TopRealtimePriority = 98;
constexpr int MinNice = -20;
constexpr int MaxNice = 19;

// 1 for High up to 3 for TimeCritical, 0 for Normal, -1 for the levels left alone.
int raisedRank(platform::ThreadLevel level)
{
    switch (level) {
    case platform::ThreadLevel::Normal:
        return 0;
    case platform::ThreadLevel::High:
        return 1;
    case platform::ThreadLevel::Highest:
        return 2;
    case platform::ThreadLevel::TimeCritical:
        return 3;
    default:
        return -1;
    }
}

// Ordered like the levels and never below the launch priority; a low ceiling squeezes the
// levels together before it lets them fall below it.
int realtimePriority(int rank, int floor, int ceiling)
{
    const int wanted = std::max(RealtimePriorities[rank - 1], floor + rank);
    const int top = std::max(std::min(ceiling, TopRealtimePriority), floor);
    return std::max({std::min(wanted, top - (RaisedLevels - rank)), floor, 1});
}

bool hasRealtimeRight(const platform::SchedulingRights &rights)
{
    return rights.sysNice || rights.rtprioLimit > 0 || rights.launchPriority > 0;
}

int clamped(std::int64_t value, int low, int high)
{
    return static_cast<int>(std::clamp<std::int64_t>(value, low, high));
}

// The real-time priority the daemon may grant, 0 for none: a priority beyond the kernel's is
// no grant, and without an RLIMIT_RTTIME to hold it to the daemon grants nothing.
int grantablePriority(const platform::RealtimeKitLimits &kit)
{
    if (kit.rttimeUsecMax <= 0)
        return 0;
    return clamped(kit.maxRealtimePriority, 0, MaxRealtimePriority);
}

} // namespace

namespace platform {

bool asksRealtimeKit(ThreadLevel level, const SchedulingRights &rights)
{
    return raisedRank(level) > 0 && !hasRealtimeRight(rights);
}

int levelRank(ThreadLevel level)
{
    return raisedRank(level);
}

bool runsAbove(const Standing &a, const Standing &b)
{
    if (a.realtime != b.realtime)
        return a.realtime;
    if (a.realtime)
        return a.priority > b.priority;
    return a.nice < b.nice;
}

bool operator==(const Standing &a, const Standing &b)
{
    return a.realtime == b.realtime && a.priority == b.priority && a.nice == b.nice;
}

std::vector<Standing> keptInOrder(const std::vector<RankedStanding> &threads)
{
    std::vector<Standing> kept;
    for (const RankedStanding &t : threads)
        kept.push_back(t.standing);
    std::optional<Standing> bound;
    for (int rank = raisedRank(ThreadLevel::TimeCritical); rank >= 0; --rank) {
        std::optional<Standing> lowest;
        for (std::size_t i = 0; i < threads.size(); ++i) {
            if (threads[i].rank != rank)
                continue;
            Standing &s = kept[i];
            if (bound && runsAbove(s, *bound)) {
                if (bound->realtime)
                    s.priority = bound->priority;
                else
                    s = Standing{false, 0, std::max(s.nice, bound->nice)};
            }
            if (!lowest || runsAbove(*lowest, s))
                lowest = s;
        }
        if (lowest && (!bound || runsAbove(*bound, *lowest)))
            bound = lowest;
    }
    return kept;
}

LevelChoice chooseLevel(ThreadLevel level, const SchedulingRights &rights)
{
    LevelChoice choice;
    const int rank = raisedRank(level);
    const bool launchedRealtime = rights.launchPriority > 0;
    if (rank < 0)
        return choice;
    if (rank == 0) {
        // Normal is what the process was launched with.
        if (launchedRealtime)
            choice.realtime = RealtimeChoice{rights.launchPolicy, rights.launchPriority};
        return choice;
    }
    const int ceiling = rights.sysNice ? MaxRealtimePriority : rights.rtprioLimit;
    const RealtimeKitLimits *kit = rights.realtimeKit ? &*rights.realtimeKit : nullptr;
    if (hasRealtimeRight(rights)) {
        // The launcher's round-robin is kept if it chose one; FIFO otherwise, as cyclictest uses.
        const SchedPolicy policy = launchedRealtime ? rights.launchPolicy : SchedPolicy::Fifo;
        choice.realtime =
            RealtimeChoice{policy, realtimePriority(rank, rights.launchPriority, ceiling)};
    } else if (kit && grantablePriority(*kit) > 0) {
        // The daemon sets its own policy, round-robin unless it was told otherwise.
        choice.realtime = RealtimeChoice{SchedPolicy::RoundRobin,
                                         realtimePriority(rank, 0, grantablePriority(*kit)),
                                         Grantor::RealtimeKit};
    }
    // One step of nice per level, from the best the process may take or the daemon grants;
    // never a worse one than the thread has.
    const int best = rights.sysNice ? MinNice : std::max(MinNice, 20 - rights.niceLimit);
    int wanted = best + (RaisedLevels - rank);
    if (kit) {
        const int granted = clamped(kit->minNiceLevel, MinNice, MaxNice) + (RaisedLevels - rank);
        if (granted < wanted) {
            wanted = granted;
            choice.niceGrantor = Grantor::RealtimeKit;
        }
    }
    if (wanted < rights.currentNice)
        choice.nice = wanted;
    else
        choice.niceGrantor = Grantor::Self;
    return choice;
}

} // namespace platform
