#pragma once

#include "platform.h"

#include <cstdint>
#include <optional>
#include <vector>

// What applyThreadLevel decides on Linux, apart from the system calls that read the rights and
// apply the result, so that every kind of launch can be checked without holding its rights.
namespace platform {

enum class SchedPolicy { Other, Fifo, RoundRobin };

// What RealtimeKit grants a thread of this process on request, as the daemon says: untrusted
// values of any size, which chooseLevel holds within what the kernel accepts.
struct RealtimeKitLimits
{
    std::int64_t maxRealtimePriority = 0;
    std::int64_t minNiceLevel = 0;
    // The most the process's RLIMIT_RTTIME may be for the daemon to grant real time at all;
    // none above 0 grants no real time.
    std::int64_t rttimeUsecMax = 0;
};

// Who makes a choice real: the thread itself, or RealtimeKit for it.
enum class Grantor { Self, RealtimeKit };

// What the calling thread may do, as the process was launched.
struct SchedulingRights
{
    // The real-time policy the process was launched under (chrt); priority 0 when none.
    SchedPolicy launchPolicy = SchedPolicy::Other;
    int launchPriority = 0;
    bool sysNice = false;
    // Soft RLIMIT_RTPRIO, unlimited as 99; soft RLIMIT_NICE (20 - the best nice), unlimited as 40.
    int rtprioLimit = 0;
    int niceLimit = 0;
    int currentNice = 0;
    // Read only where the process has no real-time right of its own (asksRealtimeKit); none
    // where there is no daemon to ask or it did not answer.
    std::optional<RealtimeKitLimits> realtimeKit;
};

struct RealtimeChoice
{
    SchedPolicy policy = SchedPolicy::Fifo;
    int priority = 0;
    Grantor grantor = Grantor::Self;
    bool operator==(const RealtimeChoice &other) const
    {
        return policy == other.policy && priority == other.priority && grantor == other.grantor;
    }
};

// Real time is tried first; the nice is taken when there is no real-time choice or the system
// refuses it. Neither: the thread stays as Qt made it.
struct LevelChoice
{
    std::optional<RealtimeChoice> realtime;
    std::optional<int> nice;
    Grantor niceGrantor = Grantor::Self;
};

// True where a raised level has no real-time right of the process's own to use, so that
// RealtimeKit is worth asking; the rights' realtimeKit is not looked at.
bool asksRealtimeKit(ThreadLevel level, const SchedulingRights &rights);

LevelChoice chooseLevel(ThreadLevel level, const SchedulingRights &rights);

// How high a thread runs, as read back from the system, and the order of the levels among
// themselves: any real-time priority above any nice, then the priority, then the nice.
struct Standing
{
    bool realtime = false;
    int priority = 0;
    int nice = 0;
};
bool runsAbove(const Standing &a, const Standing &b);
bool operator==(const Standing &a, const Standing &b);

struct RankedStanding
{
    int rank = 0;
    Standing standing;
};

// What each thread is to run at so that none runs above a thread of a higher rank, whatever
// each was granted: every rank, from the top, is taken down to the lowest of the ranks above
// it, as far as a thread can take itself down without a right (a real-time thread to a lower
// priority, or out of real time at its own nice or the lower one's, whichever is worse).
std::vector<Standing> keptInOrder(const std::vector<RankedStanding> &threads);

// The place of a level in the order that the workers' levels must keep: Normal 0, High 1,
// Highest 2, TimeCritical 3; -1 for the levels that stay as Qt made them and are not ranked.
int levelRank(ThreadLevel level);

} // namespace platform
