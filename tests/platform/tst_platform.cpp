// The real timing layer, as the worker and the stopwatch use it. The bounds on time are wide on
// purpose (wine's ticks wobble by a millisecond); how precise the pacing is, is benchmarked.
#include "platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr long PeriodMs = 5;
constexpr unsigned long BoundMs = 20;

// Closes the timer whatever the test's outcome.
class Timer
{
public:
    Timer() : handle(platform::createWaitableTimer()) {}
    ~Timer() { platform::closeHandle(handle); }
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;

    platform::TimerHandle get() const { return handle; }
    bool setPeriodic() const { return platform::setWaitableTimer(handle, 0, PeriodMs, true); }
    platform::WaitResult wait(unsigned long ms) const
    {
        return platform::waitForSingleObject(handle, ms);
    }

private:
    platform::TimerHandle handle;
};

double msSince(Clock::time_point start)
{
    return Ms(Clock::now() - start).count();
}

TEST(Counter, HasAFrequencyAndNeverFalls)
{
    platform::Ticks frequency = 0;
    EXPECT_TRUE(platform::queryPerformanceFrequency(&frequency));
    EXPECT_GT(frequency, 0);

    platform::Ticks previous = 0;
    ASSERT_TRUE(platform::queryPerformanceCounter(&previous));
    const platform::Ticks first = previous;
    for (int i = 0; i < 200000; ++i) {
        platform::Ticks now = 0;
        platform::queryPerformanceCounter(&now);
        ASSERT_GE(now, previous) << "reading " << i;
        previous = now;
    }
    EXPECT_GT(previous, first) << "the counter does not advance";
}

TEST(Counter, KeepsTimeWithTheSteadyClock)
{
    platform::Ticks frequency = 0;
    platform::queryPerformanceFrequency(&frequency);
    platform::Ticks before = 0;
    platform::Ticks after = 0;
    const auto start = Clock::now();
    platform::queryPerformanceCounter(&before);
    platform::sleep(50);
    platform::queryPerformanceCounter(&after);
    const double steadyMs = msSince(start);
    const double counterMs = static_cast<double>(after - before) * 1000.0 / frequency;
    EXPECT_GE(counterMs, 45.0);
    EXPECT_LE(counterMs, steadyMs + 1.0);
}

TEST(Resolution, RequestAndReleaseSucceedAndAZeroPeriodIsRefused)
{
    EXPECT_EQ(platform::timeBeginPeriod(5), 0u);
    EXPECT_EQ(platform::timeEndPeriod(5), 0u);
    EXPECT_NE(platform::timeBeginPeriod(0), 0u);
    EXPECT_NE(platform::timeEndPeriod(0), 0u);
}

TEST(Timer, SignalsAtOnceThenEveryPeriod)
{
    const Timer timer;
    ASSERT_NE(timer.get(), nullptr);
    const auto start = Clock::now();
    ASSERT_TRUE(timer.setPeriodic());
    // A zero time-out only succeeds on a timer that is signalled already.
    EXPECT_EQ(timer.wait(0), platform::WaitResult::Signaled);

    constexpr int Ticks = 20;
    for (int i = 1; i <= Ticks; ++i)
        ASSERT_EQ(timer.wait(BoundMs), platform::WaitResult::Signaled) << "tick " << i;
    const double spanMs = msSince(start);
    EXPECT_GE(spanMs, 0.9 * Ticks * PeriodMs) << "ticks come faster than the period";
}

TEST(Timer, MissedTicksDoNotPileUp)
{
    // A long period leaves wide margins around each check, even on a loaded machine.
    constexpr long LongPeriodMs = 10 * PeriodMs;
    const Timer timer;
    ASSERT_TRUE(platform::setWaitableTimer(timer.get(), 0, LongPeriodMs, true));
    ASSERT_EQ(timer.wait(0), platform::WaitResult::Signaled);
    EXPECT_EQ(timer.wait(0), platform::WaitResult::TimedOut) << "signalled twice at once";
    // Six ticks pass; ending mid-period keeps the next one clear of the two checks below.
    platform::sleep(6 * LongPeriodMs + LongPeriodMs / 2);
    EXPECT_EQ(timer.wait(0), platform::WaitResult::Signaled) << "the missed ticks left no signal";
    EXPECT_EQ(timer.wait(0), platform::WaitResult::TimedOut) << "missed ticks were kept";
    EXPECT_EQ(timer.wait(2 * LongPeriodMs), platform::WaitResult::Signaled)
        << "the period did not go on";
}

TEST(Timer, ResettingRestartsTheTimer)
{
    const Timer timer;
    ASSERT_TRUE(timer.setPeriodic());
    ASSERT_EQ(timer.wait(0), platform::WaitResult::Signaled);
    ASSERT_TRUE(timer.setPeriodic());
    EXPECT_EQ(timer.wait(0), platform::WaitResult::Signaled);
}

struct QuietTimerCase
{
    const char *name;
    bool set;
    std::int64_t dueTime;
    long periodMs;
};

class QuietTimer : public ::testing::TestWithParam<QuietTimerCase>
{
};

TEST_P(QuietTimer, WaitEndsAtItsBound)
{
    const QuietTimerCase &c = GetParam();
    const Timer timer;
    ASSERT_NE(timer.get(), nullptr);
    if (c.set) {
        ASSERT_TRUE(platform::setWaitableTimer(timer.get(), c.dueTime, c.periodMs, true));
    }
    const auto start = Clock::now();
    EXPECT_EQ(timer.wait(BoundMs), platform::WaitResult::TimedOut);
    const double waitedMs = msSince(start);
    EXPECT_GE(waitedMs, BoundMs - 1.0);
    EXPECT_LE(waitedMs, 50.0 * BoundMs) << "the wait is not bounded";
}

INSTANTIATE_TEST_SUITE_P(Timer, QuietTimer,
                         ::testing::Values(QuietTimerCase{"NeverSet", false, 0, 0},
                                           // 100 ns units, negative for "from now": 10 s.
                                           QuietTimerCase{"DueLater", true, -100000000, PeriodMs}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Timer, OneShotSignalsOnce)
{
    const Timer timer;
    ASSERT_TRUE(platform::setWaitableTimer(timer.get(), 0, 0, true));
    EXPECT_EQ(timer.wait(0), platform::WaitResult::Signaled);
    EXPECT_EQ(timer.wait(2 * PeriodMs), platform::WaitResult::TimedOut);
}

TEST(Timer, NullHandleFailsEverywhereWithoutHarm)
{
    EXPECT_FALSE(platform::setWaitableTimer(nullptr, 0, PeriodMs, true));
    EXPECT_EQ(platform::waitForSingleObject(nullptr, BoundMs), platform::WaitResult::Failed);
    EXPECT_FALSE(platform::closeHandle(nullptr));
}

TEST(Timer, ManyCanBeOpenAndClosed)
{
    // Eleven workers each hold one; a leak would show as creation failing in a long run.
    for (int round = 0; round < 200; ++round) {
        platform::TimerHandle timers[11] = {};
        for (auto &t : timers) {
            t = platform::createWaitableTimer();
            ASSERT_NE(t, nullptr) << "round " << round;
        }
        for (auto &t : timers)
            ASSERT_TRUE(platform::closeHandle(t));
    }
}

TEST(Sleep, LastsAtLeastItsTime)
{
    for (const unsigned long ms : {1ul, 5ul, 12ul}) {
        const auto start = Clock::now();
        platform::sleep(ms);
        EXPECT_GE(msSince(start), static_cast<double>(ms)) << ms << " ms";
    }
}

// The C library's own generator, shared with the rest of the process and never seeded by the
// layer: a seed of 1 is what an unseeded generator starts from.
TEST(Rand, IsTheCLibrarysUnseededGenerator)
{
    constexpr int Count = 8;
    std::vector<int> drawn;
    std::srand(1);
    for (int i = 0; i < Count; ++i)
        drawn.push_back(platform::rand());
    std::vector<int> expected;
    std::srand(1);
    for (int i = 0; i < Count; ++i)
        expected.push_back(std::rand());
    EXPECT_EQ(drawn, expected);
}

TEST(Rand, GivesNonNegativeNumbersThatVary)
{
    const int first = platform::rand();
    bool varied = false;
    for (int i = 0; i < 100; ++i) {
        const int r = platform::rand();
        ASSERT_GE(r, 0);
        varied = varied || r != first;
    }
    EXPECT_TRUE(varied);
}

TEST(ThreadCancel, OrdinaryExceptionsAreSwallowed)
{
    bool after = false;
    EXPECT_NO_THROW({
        try {
            throw std::runtime_error("cycle failed");
        } catch (...) {
            platform::rethrowIfThreadCancel();
            after = true;
        }
    });
    EXPECT_TRUE(after);
}

} // namespace
