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

} // namespace

namespace platform {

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
    if (rights.sysNice || ceiling > 0 || launchedRealtime) {
        // The launcher's round-robin is kept if it chose one; FIFO otherwise, as cyclictest uses.
        const SchedPolicy policy = launchedRealtime ? rights.launchPolicy : SchedPolicy::Fifo;
        choice.realtime =
            RealtimeChoice{policy, realtimePriority(rank, rights.launchPriority, ceiling)};
    }
    // One step of nice per level, from the best the process may take; never a worse one.
    const int best = rights.sysNice ? MinNice : std::max(MinNice, 20 - rights.niceLimit);
    const int wanted = best + (RaisedLevels - rank);
    if (wanted < rights.currentNice)
        choice.nice = wanted;
    return choice;
}

} // namespace platform
