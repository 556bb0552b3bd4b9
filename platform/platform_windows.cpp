#include "platform.h"

#include <windows.h>

#include <mmsystem.h>

#include <cstdlib>

namespace {

HANDLE toHandle(platform::TimerHandle timer)
{
    return static_cast<HANDLE>(timer);
}

} // namespace

namespace platform {

unsigned timeBeginPeriod(unsigned periodMs)
{
    return ::timeBeginPeriod(periodMs);
}

unsigned timeEndPeriod(unsigned periodMs)
{
    return ::timeEndPeriod(periodMs);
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
void applyThreadLevel(ThreadLevel) {}

void settleLocalTimeZone() {}

bool launchIsPrivileged()
{
    return false;
}

} // namespace platform
