#include "platform.h"

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <new>

// A periodic timer kept as the absolute time of its next signal on the monotonic clock; a
// wait sleeps to that deadline with clock_nanosleep. Measured against a timerfd, this wakes
// sooner under real-time scheduling (one system call a tick instead of ppoll and read) and no
// later otherwise, provided the timer slack is down (see timeBeginPeriod).
struct platform::WaitableTimer
{
    bool armed = false;
    platform::Ticks due = 0;
    platform::Ticks period = 0;
};

namespace {

constexpr platform::Ticks NanosPerSecond = 1000000000;
constexpr long NanosPerMs = 1000000;
// Windows takes waits and sleeps as 32-bit milliseconds, with all ones meaning "forever".
constexpr unsigned long Infinite = 0xFFFFFFFFul;
constexpr long MaxPeriodMs = 0x7FFFFFFF;
// Relative due times beyond this (about 29 years) are taken as this, to keep the sum in range.
constexpr std::int64_t MaxRelativeDue = NanosPerSecond / 100 * 60 * 60 * 24 * 365 * 29;
// What Windows returns for a resolution it cannot give.
constexpr unsigned TimerNoCanDo = 97;

platform::Ticks monotonicNanos()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<platform::Ticks>(now.tv_sec) * NanosPerSecond + now.tv_nsec;
}

timespec toTimespec(platform::Ticks nanos)
{
    timespec t{};
    t.tv_sec = static_cast<time_t>(nanos / NanosPerSecond);
    t.tv_nsec = static_cast<long>(nanos % NanosPerSecond);
    return t;
}

// Takes the signal if it is due by now. The signal is a state, not a count: the next one is
// the first point of the period's grid still ahead, however many were missed.
bool takeSignal(platform::WaitableTimer &timer, platform::Ticks now)
{
    if (!timer.armed || now < timer.due)
        return false;
    if (timer.period == 0)
        timer.armed = false;
    else
        timer.due += ((now - timer.due) / timer.period + 1) * timer.period;
    return true;
}

} // namespace

namespace platform {

// Linux timers already wake far finer than 5 ms; what holds wake-ups back is the timer slack,
// which lets the kernel defer a sleep's expiry to batch it with others. The request therefore
// takes the slack of the calling thread, and of the threads it creates afterwards, down to the
// least, and the release gives the calling thread back the slack it was created with.
unsigned timeBeginPeriod(unsigned periodMs)
{
    if (periodMs == 0)
        return TimerNoCanDo;
    prctl(PR_SET_TIMERSLACK, 1ul, 0ul, 0ul, 0ul);
    return 0;
}

unsigned timeEndPeriod(unsigned periodMs)
{
    if (periodMs == 0)
        return TimerNoCanDo;
    prctl(PR_SET_TIMERSLACK, 0ul, 0ul, 0ul, 0ul);
    return 0;
}

bool queryPerformanceFrequency(Ticks *frequency)
{
    *frequency = NanosPerSecond;
    return true;
}

bool queryPerformanceCounter(Ticks *count)
{
    *count = monotonicNanos();
    return true;
}

TimerHandle createWaitableTimer()
{
    return new (std::nothrow) WaitableTimer;
}

bool setWaitableTimer(TimerHandle timer, std::int64_t dueTime, long periodMs, bool)
{
    // Only due times relative to now are supported; waking a suspended machine (resume) is not,
    // and, as on Windows, asking for it is not a failure.
    if (!timer || dueTime > 0 || periodMs < 0 || periodMs > MaxPeriodMs)
        return false;
    if (dueTime < -MaxRelativeDue)
        dueTime = -MaxRelativeDue;
    // Due now is signalled already: the first wait returns at once.
    timer->due = monotonicNanos() - dueTime * 100;
    timer->period = static_cast<Ticks>(periodMs) * NanosPerMs;
    timer->armed = true;
    return true;
}

WaitResult waitForSingleObject(TimerHandle timer, unsigned long timeoutMs)
{
    // A thread ended by force (a deferred cancel) must end here even when the timer is already
    // signalled and nothing below would block.
    pthread_testcancel();
    if (!timer)
        return WaitResult::Failed;
    Ticks now = monotonicNanos();
    if (takeSignal(*timer, now))
        return WaitResult::Signaled;
    const bool forever = timeoutMs >= Infinite;
    const Ticks limit = forever ? std::numeric_limits<Ticks>::max()
                                : now + static_cast<Ticks>(timeoutMs) * NanosPerMs;
    for (;;) {
        const timespec deadline = toTimespec(timer->armed ? std::min(timer->due, limit) : limit);
        // Against an absolute deadline, resuming after a signal sleeps exactly what is left.
        const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
        if (rc != 0 && rc != EINTR)
            return WaitResult::Failed;
        now = monotonicNanos();
        if (takeSignal(*timer, now))
            return WaitResult::Signaled;
        if (now >= limit)
            return WaitResult::TimedOut;
    }
}

bool closeHandle(TimerHandle timer)
{
    if (!timer)
        return false;
    delete timer;
    return true;
}

void sleep(unsigned long ms)
{
    pthread_testcancel();
    if (ms == 0) {
        sched_yield();
        return;
    }
    if (ms > Infinite)
        ms = Infinite;
    const timespec deadline = toTimespec(monotonicNanos() + static_cast<Ticks>(ms) * NanosPerMs);
    // Against an absolute deadline, resuming after a signal sleeps exactly what is left.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

int rand()
{
    return std::rand();
}

void rethrowIfThreadCancel()
{
    try {
        throw;
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
    }
}

void applyThreadLevel(ThreadLevel) {}

void disableThreadCancel()
{
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
}

} // namespace platform
