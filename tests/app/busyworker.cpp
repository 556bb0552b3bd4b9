// One thread at the highest level that, once it runs at real time, never blocks again: what
// the kernel then does to the process beside RealtimeKit is what a worker of the program
// would meet if its cycle never reached its wait.
#include "platform.h"

#include <sched.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

namespace {

// The process's RLIMIT_RTTIME as the kernel shows it (soft, hard, unit).
void printRealtimeLimit()
{
    std::FILE *limits = std::fopen("/proc/self/limits", "r");
    char line[256];
    while (limits && std::fgets(line, sizeof line, limits))
        if (std::strncmp(line, "Max realtime timeout", 20) == 0)
            std::printf("%s", line);
    if (limits)
        std::fclose(limits);
}

} // namespace

int main()
{
    int status = 0;
    std::thread busy([&status] {
        platform::applyThreadLevel(platform::ThreadLevel::TimeCritical);
        sched_param param{};
        // The daemon adds reset-on-fork to the policy it sets.
        if ((sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) != SCHED_RR ||
            sched_getparam(0, &param) != 0) {
            std::printf("not granted real time\n");
            status = 3;
            return;
        }
        std::printf("granted RR %d; ", param.sched_priority);
        printRealtimeLimit();
        std::fflush(stdout);
        // The clock is read without a system call, so nothing here ever sleeps.
        timespec start{}, now{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        do
            clock_gettime(CLOCK_MONOTONIC, &now);
        while (now.tv_sec - start.tv_sec < 5);
        std::printf("still running after 5 s\n");
    });
    busy.join();
    return status;
}
