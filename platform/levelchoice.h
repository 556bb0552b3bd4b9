#pragma once

#include "platform.h"

#include <optional>

// What applyThreadLevel decides on Linux, apart from the system calls that read the rights and
// apply the result, so that every kind of launch can be checked without holding its rights.
namespace platform {

enum class SchedPolicy { Other, Fifo, RoundRobin };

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
};

struct RealtimeChoice
{
    SchedPolicy policy = SchedPolicy::Fifo;
    int priority = 0;
    bool operator==(const RealtimeChoice &other) const
    {
        return policy == other.policy && priority == other.priority;
    }
};

// Real time is tried first; the nice is taken when there is no real-time choice or the system
// refuses it. Neither: the thread stays as Qt made it.
struct LevelChoice
{
    std::optional<RealtimeChoice> realtime;
    std::optional<int> nice;
};

LevelChoice chooseLevel(ThreadLevel level, const SchedulingRights &rights);

} // namespace platform
