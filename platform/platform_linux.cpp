#include "platform.h"

#include <cxxabi.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>

struct platform::WaitableTimer
{
    int fd = -1;
    // The signal of a due time of 0, given by the next wait rather than by the timerfd, so
    // that it is there the moment the timer is set.
    bool signalledAtOnce = false;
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
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0)
        return nullptr;
    auto *timer = new (std::nothrow) WaitableTimer;
    if (!timer) {
        close(fd);
        return nullptr;
    }
    timer->fd = fd;
    return timer;
}

bool setWaitableTimer(TimerHandle timer, std::int64_t dueTime, long periodMs, bool)
{
    // Only due times relative to now are supported; waking a suspended machine (resume) is not,
    // and, as on Windows, asking for it is not a failure.
    if (!timer || dueTime > 0 || periodMs < 0 || periodMs > MaxPeriodMs)
        return false;
    if (dueTime < -MaxRelativeDue)
        dueTime = -MaxRelativeDue;
    const Ticks period = static_cast<Ticks>(periodMs) * NanosPerMs;
    itimerspec spec{};
    spec.it_interval = toTimespec(period);
    // The timerfd's first expiry is one period after an immediate signal; for a one-shot timer
    // it stays zero, which leaves the timerfd disarmed.
    const Ticks first = dueTime == 0 ? period : -dueTime * 100;
    if (first > 0)
        spec.it_value = toTimespec(monotonicNanos() + first);
    if (timerfd_settime(timer->fd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0)
        return false;
    timer->signalledAtOnce = dueTime == 0;
    return true;
}

WaitResult waitForSingleObject(TimerHandle timer, unsigned long timeoutMs)
{
    // A thread ended by force (a deferred cancel) must end here even when the timer is already
    // signalled and nothing below would block.
    pthread_testcancel();
    if (!timer)
        return WaitResult::Failed;
    std::uint64_t expirations = 0;
    if (timer->signalledAtOnce) {
        // The signal is one state, not a count: an expiry that came meanwhile is part of it.
        timer->signalledAtOnce = false;
        [[maybe_unused]] const ssize_t drained = read(timer->fd, &expirations, sizeof expirations);
        return WaitResult::Signaled;
    }
    const bool forever = timeoutMs >= Infinite;
    const Ticks deadline = monotonicNanos() + static_cast<Ticks>(timeoutMs) * NanosPerMs;
    pollfd pfd{timer->fd, POLLIN, 0};
    for (;;) {
        const Ticks left = forever ? 0 : deadline - monotonicNanos();
        const timespec wait = toTimespec(left > 0 ? left : 0);
        const int ready = ppoll(&pfd, 1, forever ? nullptr : &wait, nullptr);
        if (ready < 0 && errno != EINTR)
            return WaitResult::Failed;
        if (ready > 0) {
            // Taking every expiry that is pending is what keeps missed ticks from piling up.
            if (read(timer->fd, &expirations, sizeof expirations) == sizeof expirations)
                return WaitResult::Signaled;
            if (errno != EAGAIN && errno != EINTR)
                return WaitResult::Failed;
        }
        if (ready == 0 || (!forever && monotonicNanos() >= deadline))
            return WaitResult::TimedOut;
    }
}

bool closeHandle(TimerHandle timer)
{
    if (!timer)
        return false;
    const bool closed = close(timer->fd) == 0;
    delete timer;
    return closed;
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
