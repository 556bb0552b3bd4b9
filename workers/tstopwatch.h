#pragma once

#include <cstdint>

// Times short intervals with the high-resolution counter, in seconds. A reading below the
// start never gives a negative time: what was measured up to the latest good reading is
// carried and timing goes on from the lower reading. Without a counter it reports 0.0.
class TStopwatch
{
public:
    TStopwatch();

    void reset();
    double elapsed();

private:
    friend class TStopwatchInspector;

    std::int64_t startCount = 0;
    std::int64_t nowCount = 0;
    std::int64_t frequency = 0;
    double carriedSeconds = 0.0;
    double lastDeltaCounts = 0.0;
    bool unavailable = true;
};
