/*
 * Turns counter readings into seconds: the constructor fixes the frequency once, reset marks a
 * start, and elapsed measures from it, moving it when the counter runs backwards.
 */
#include "tstopwatch.h"

#include "platform.h"

TStopwatch::TStopwatch()
{
    platform::queryPerformanceFrequency(&frequency);
    // Zero would become the divisor in elapsed.
    unavailable = frequency == 0;
    reset();
}

void TStopwatch::reset()
{
    if (!unavailable)
        platform::queryPerformanceCounter(&startCount);
    lastDeltaCounts = 0.0;
    carriedSeconds = 0.0;
}

double TStopwatch::elapsed()
{
    if (unavailable)
        return 0.0;
    platform::queryPerformanceCounter(&nowCount);
    // Wrap rather than overflow: the difference of two arbitrary readings must stay defined.
    const auto wrapped =
        static_cast<std::uint64_t>(nowCount) - static_cast<std::uint64_t>(startCount);
    const double d = static_cast<double>(static_cast<std::int64_t>(wrapped));
    const double perSecond = static_cast<double>(frequency);
    if (d >= 0.0) {
        lastDeltaCounts = d;
        return d / perSecond + carriedSeconds;
    }
    // At 1000 counts a second from start 100, readings 400, 50 and 150 give 0.3, 0.3 and 0.4 s.
    carriedSeconds = lastDeltaCounts / perSecond + carriedSeconds;
    startCount = nowCount;
    lastDeltaCounts = 0.0;
    return carriedSeconds;
}
