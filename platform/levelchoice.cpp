#include "levelchoice.h"

#include <algorithm>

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

} // namespace

namespace platform {

bool asksRealtimeKit(ThreadLevel level, const SchedulingRights &rights)
{
    return raisedRank(level) > 0 && !hasRealtimeRight(rights);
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
    } else if (kit && kit->maxRealtimePriority > 0) {
        // The daemon sets its own policy, round-robin unless it was told otherwise.
        choice.realtime = RealtimeChoice{SchedPolicy::RoundRobin,
                                         realtimePriority(rank, 0, kit->maxRealtimePriority),
                                         Grantor::RealtimeKit};
    }
    // One step of nice per level, from the best the process may take or the daemon grants;
    // never a worse one than the thread has.
    const int best = rights.sysNice ? MinNice : std::max(MinNice, 20 - rights.niceLimit);
    int wanted = best + (RaisedLevels - rank);
    if (kit) {
        const int granted = std::max(MinNice, kit->minNiceLevel) + (RaisedLevels - rank);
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
