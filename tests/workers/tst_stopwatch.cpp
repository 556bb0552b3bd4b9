// The stopwatch against scripted counter readings: the segment rule for readings below the
// start, the frequency-zero case, and one counter reading per call.
#include "fakeplatform.h"
#include "tstopwatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

class TStopwatchInspector
{
public:
    static std::int64_t startCount(const TStopwatch &s) { return s.startCount; }
    static std::int64_t nowCount(const TStopwatch &s) { return s.nowCount; }
    static double lastDeltaCounts(const TStopwatch &s) { return s.lastDeltaCounts; }
    static double carriedSeconds(const TStopwatch &s) { return s.carriedSeconds; }
};

namespace {

using I = TStopwatchInspector;

constexpr std::int64_t Frequency = 500;

// The seconds of a difference of d counter ticks, formed as the stopwatch must form it.
double q(double d)
{
    return d / static_cast<double>(Frequency);
}

enum class Call { Reset, Elapsed };

struct Step
{
    Call call;
    std::int64_t reading;
    double returns; // of elapsed only
    std::int64_t startCount;
    double lastDeltaCounts;
    double carriedSeconds;
};

// Runs the steps on a stopwatch built while the counter reads constructorReading, checking
// every result and field after every step to the last bit.
void runSteps(const std::vector<Step> &steps, std::int64_t constructorReading = 0)
{
    fakeplatform::reset();
    fakeplatform::setFrequency(Frequency);
    std::vector<std::int64_t> script{constructorReading};
    for (const Step &s : steps)
        script.push_back(s.reading);
    fakeplatform::scriptCounter(script);

    TStopwatch stopwatch;
    ASSERT_EQ(fakeplatform::counterReads(), 1) << "construction reads the counter once";
    std::int64_t nowCount = I::nowCount(stopwatch);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step &s = steps[i];
        SCOPED_TRACE(::testing::Message() << "step " << i + 1);
        if (s.call == Call::Reset) {
            stopwatch.reset();
        } else {
            EXPECT_EQ(stopwatch.elapsed(), s.returns);
            nowCount = s.reading;
        }
        EXPECT_EQ(fakeplatform::counterReads(), static_cast<int>(i) + 2) << "one reading a call";
        EXPECT_EQ(I::startCount(stopwatch), s.startCount);
        EXPECT_EQ(I::lastDeltaCounts(stopwatch), s.lastDeltaCounts);
        EXPECT_EQ(I::carriedSeconds(stopwatch), s.carriedSeconds);
        EXPECT_EQ(I::nowCount(stopwatch), nowCount);
    }
}

TEST(Stopwatch, WorkedExample)
{
    const double carried5 = q(150) + 0.0;
    runSteps({
        {Call::Reset, 100, 0.0, 100, 0, 0.0},
        {Call::Elapsed, 200, q(100) + 0.0, 100, 100, 0.0},
        {Call::Elapsed, 300, q(200) + 0.0, 100, 200, 0.0},
        {Call::Elapsed, 250, q(150) + 0.0, 100, 150, 0.0}, // lower, but not below the start
        {Call::Elapsed, 40, carried5, 40, 0, carried5},    // below: the latest forward carried
        {Call::Elapsed, 140, q(100) + carried5, 40, 100, carried5},
        {Call::Reset, 900, 0.0, 900, 0, 0.0},
        {Call::Elapsed, 900, q(0) + 0.0, 900, 0, 0.0}, // zero difference counts as forward
        {Call::Elapsed, 899, 0.0, 899, 0, 0.0},        // below right after reset: nothing carried
        {Call::Elapsed, 999, q(100) + 0.0, 899, 100, 0.0},
    });
}

TEST(Stopwatch, TwoBackwardReadingsInARow)
{
    const double carried = q(300) + 0.0;
    runSteps({
        {Call::Reset, 1000, 0.0, 1000, 0, 0.0},
        {Call::Elapsed, 1300, q(300) + 0.0, 1000, 300, 0.0},
        {Call::Elapsed, 900, carried, 900, 0, carried},
        {Call::Elapsed, 800, q(0) + carried, 800, 0, q(0) + carried}, // carries nothing more
        {Call::Elapsed, 850, q(50) + (q(0) + carried), 800, 50, q(0) + carried},
    });
}

TEST(Stopwatch, OnlyAReadingBelowTheStartIsBackward)
{
    runSteps({
        {Call::Reset, 100, 0.0, 100, 0, 0.0},
        {Call::Elapsed, 300, q(200) + 0.0, 100, 200, 0.0},
        {Call::Elapsed, 100, q(0) + 0.0, 100, 0,
         0.0}, // back at the start: forward, nothing carried
        {Call::Elapsed, 99, 0.0, 99, 0, 0.0},
    });
}

TEST(Stopwatch, WrappingDifferencesStayDefined)
{
    constexpr std::int64_t Min = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t Max = std::numeric_limits<std::int64_t>::max();
    runSteps({
        // Max to Min wraps to +1: one tick forward.
        {Call::Reset, Max, 0.0, Max, 0, 0.0},
        {Call::Elapsed, Min, q(1) + 0.0, Max, 1, 0.0},
        // Min to Max wraps to -1: a backward reading, never a huge or negative time.
        {Call::Reset, Min, 0.0, Min, 0, 0.0},
        {Call::Elapsed, Max, 0.0, Max, 0, 0.0},
        {Call::Elapsed, Min + 5, q(6) + 0.0, Max, 6, 0.0},
    });
}

TEST(Stopwatch, WithoutACounterNeverReadsItAndMeasuresNothing)
{
    fakeplatform::reset();
    fakeplatform::setFrequency(0);
    fakeplatform::scriptCounter({100, 200, 50, 400});
    TStopwatch stopwatch;
    EXPECT_EQ(stopwatch.elapsed(), 0.0);
    stopwatch.reset();
    EXPECT_EQ(stopwatch.elapsed(), 0.0);
    EXPECT_EQ(stopwatch.elapsed(), 0.0);
    stopwatch.reset();
    EXPECT_EQ(stopwatch.elapsed(), 0.0);
    EXPECT_EQ(fakeplatform::counterReads(), 0);
    EXPECT_EQ(I::lastDeltaCounts(stopwatch), 0.0);
    EXPECT_EQ(I::carriedSeconds(stopwatch), 0.0);
}

TEST(Stopwatch, QueriesTheFrequencyOnce)
{
    fakeplatform::reset();
    TStopwatch stopwatch;
    stopwatch.reset();
    stopwatch.elapsed();
    const auto events = fakeplatform::events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "queryPerformanceFrequency"), 1);
}

} // namespace
