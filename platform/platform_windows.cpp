#include "platform.h"

#include <windows.h>

#include <mmsystem.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

// Nothing to keep: the system's own thread start gives the level.
struct platform::LevelOutcome
{
};

namespace {

HANDLE toHandle(platform::TimerHandle timer)
{
    return static_cast<HANDLE>(timer);
}

// The periods this process's requests hold. Windows 11 stops honouring them while the process
// has no visible window unless the process takes the timer resolution out of power
// throttling, and it runs such a process's threads in efficiency mode unless execution speed
// is taken out too: both go with the first hold and back to the system with the last release.
struct ResolutionHolds
{
    std::mutex mutex;
    std::vector<unsigned> periods;
};

ResolutionHolds &resolutionHolds()
{
    static ResolutionHolds holds;
    return holds;
}

// Refused before Windows 10 1709 (and by wine), which then throttles as it always did.
void keepTimersOutOfPowerThrottling(bool keep)
{
    PROCESS_POWER_THROTTLING_STATE state{};
    state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
    // A bit in ControlMask and not in StateMask turns that throttling off; ControlMask 0
    // leaves all of it to the system again.
    state.ControlMask = keep ? PROCESS_POWER_THROTTLING_EXECUTION_SPEED |
                                   PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION
                             : 0;
    state.StateMask = 0;
    ::SetProcessInformation(::GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state);
}

} // namespace

namespace platform {

unsigned timeBeginPeriod(unsigned periodMs)
{
    ResolutionHolds &holds = resolutionHolds();
    const std::lock_guard<std::mutex> lock(holds.mutex);
    const unsigned result = ::timeBeginPeriod(periodMs);
    if (result != TIMERR_NOERROR)
        return result;
    if (holds.periods.empty())
        keepTimersOutOfPowerThrottling(true);
    holds.periods.push_back(periodMs);
    return result;
}

// A release with no request of its period behind it is refused here, whatever the system
// would say (wine takes it), so that a stray one cannot give the throttling back early.
unsigned timeEndPeriod(unsigned periodMs)
{
    ResolutionHolds &holds = resolutionHolds();
    const std::lock_guard<std::mutex> lock(holds.mutex);
    const auto held = std::find(holds.periods.begin(), holds.periods.end(), periodMs);
    if (held == holds.periods.end())
        return TIMERR_NOCANDO;
    const unsigned result = ::timeEndPeriod(periodMs);
    if (result != TIMERR_NOERROR)
        return result;
    holds.periods.erase(held);
    if (holds.periods.empty())
        keepTimersOutOfPowerThrottling(false);
    return result;
}

bool queryPerformanceFrequency(Ticks *frequency)
{
    LARGE_INTEGER value{};
    const bool ok = ::QueryPerformanceFrequency(&value) != 0;
    *frequency = ok ? value.QuadPart : 0;
    return ok;
}

bool queryPerformanceCounter(Ticks *count)
{
    LARGE_INTEGER value{};
    const bool ok = ::QueryPerformanceCounter(&value) != 0;
    *count = value.QuadPart;
    return ok;
}

TimerHandle createWaitableTimer()
{
    return static_cast<TimerHandle>(::CreateWaitableTimerW(nullptr, FALSE, nullptr));
}

bool setWaitableTimer(TimerHandle timer, std::int64_t dueTime, long periodMs, bool resume)
{
    LARGE_INTEGER due{};
    due.QuadPart = dueTime;
    // With resume set, success can leave ERROR_NOT_SUPPORTED behind; only the result counts.
    return ::SetWaitableTimer(toHandle(timer), &due, periodMs, nullptr, nullptr,
                              resume ? TRUE : FALSE) != 0;
}

WaitResult waitForSingleObject(TimerHandle timer, unsigned long timeoutMs)
{
    switch (::WaitForSingleObject(toHandle(timer), timeoutMs)) {
    case WAIT_OBJECT_0:
        return WaitResult::Signaled;
    case WAIT_TIMEOUT:
        return WaitResult::TimedOut;
    default:
        return WaitResult::Failed;
    }
}

bool closeHandle(TimerHandle timer)
{
    return timer && ::CloseHandle(toHandle(timer)) != 0;
}

void sleep(unsigned long ms)
{
    ::Sleep(ms);
}

int rand()
{
    return std::rand();
}

// A thread ended by force here is not unwound, so there is never anything to pass on.
void rethrowIfThreadCancel() {}

// QThread::start already gives the thread its priority level here.
// Windows gives each thread its level at its start, and no level falls short of its own.
LevelOutcomeHandle applyThreadLevel(ThreadLevel)
{
    return std::make_shared<LevelOutcome>();
}

LevelShortfall levelShortfall(const LevelOutcomeHandle &)
{
    return {};
}

void settleLocalTimeZone() {}

bool launchIsPrivileged()
{
    return false;
}

} // namespace platform
