#include "fakeplatform.h"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <cxxabi.h>
#include <pthread.h>
#endif
#if defined(_WIN32)
#include <windows.h>
#endif

struct platform::WaitableTimer
{
    bool armed = false;
    bool firstSignalPending = false;
    long periodMs = 0;
};

namespace {

struct State
{
    std::mutex mutex;
    platform::Ticks frequency = 1000000000;
    std::deque<platform::Ticks> script;
    bool creationFails = false;
    bool settingFails = false;
    int open = 0;
    bool randThrows = false;
    int randHangMs = 0;
    std::map<std::string, int> calls;
    std::vector<std::string> events;
    std::vector<fakeplatform::LevelRequest> levels;
};

State &state()
{
    static State s;
    return s;
}

platform::Ticks steadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One field of the shared state, read or written under its lock.
template <typename T> T read(T State::*field)
{
    const std::lock_guard<std::mutex> lock(state().mutex);
    return state().*field;
}

template <typename T> void write(T State::*field, T value)
{
    const std::lock_guard<std::mutex> lock(state().mutex);
    state().*field = value;
}

// Counts one call; the caller holds the state's lock.
void tally(State &s, const std::string &call)
{
    ++s.calls[call];
}

void tally(const std::string &call)
{
    const std::lock_guard<std::mutex> lock(state().mutex);
    tally(state(), call);
}

} // namespace

namespace fakeplatform {

void reset()
{
    State &s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.frequency = 1000000000;
    s.script.clear();
    s.creationFails = false;
    s.settingFails = false;
    s.open = 0;
    s.randThrows = false;
    s.randHangMs = 0;
    s.calls.clear();
    s.events.clear();
    s.levels.clear();
}

void setFrequency(platform::Ticks ticksPerSecond)
{
    write(&State::frequency, ticksPerSecond);
}

void scriptCounter(const std::vector<platform::Ticks> &readings)
{
    const std::lock_guard<std::mutex> lock(state().mutex);
    state().script.assign(readings.begin(), readings.end());
}

int counterReads()
{
    return calls("queryPerformanceCounter");
}

void setTimerCreationFails(bool fails)
{
    write(&State::creationFails, fails);
}

void setTimerSettingFails(bool fails)
{
    write(&State::settingFails, fails);
}

int timersOpen()
{
    return read(&State::open);
}

int sleepCalls()
{
    return calls("sleep");
}

int waitCalls()
{
    return calls("waitForSingleObject");
}

void setRandThrows(bool throws)
{
    write(&State::randThrows, throws);
}

void hangNextRand(int ms)
{
    write(&State::randHangMs, ms);
}

void note(const std::string &event)
{
    const std::lock_guard<std::mutex> lock(state().mutex);
    state().events.push_back(event);
}

std::map<std::string, int> calls()
{
    return read(&State::calls);
}

int calls(const std::string &operation)
{
    const std::string prefix = operation + "(";
    int count = 0;
    for (const auto &[call, times] : calls()) {
        if (call.compare(0, prefix.size(), prefix) == 0)
            count += times;
    }
    return count;
}

std::vector<std::string> events()
{
    const std::lock_guard<std::mutex> lock(state().mutex);
    return state().events;
}

std::vector<LevelRequest> levelRequests()
{
    const std::lock_guard<std::mutex> lock(state().mutex);
    return state().levels;
}

} // namespace fakeplatform

namespace platform {

unsigned timeBeginPeriod(unsigned periodMs)
{
    const std::string call = "timeBeginPeriod(" + std::to_string(periodMs) + ")";
    tally(call);
    fakeplatform::note(call);
    return 0;
}

unsigned timeEndPeriod(unsigned periodMs)
{
    const std::string call = "timeEndPeriod(" + std::to_string(periodMs) + ")";
    tally(call);
    fakeplatform::note(call);
    return 0;
}

bool queryPerformanceFrequency(Ticks *frequency)
{
    State &s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    tally(s, "queryPerformanceFrequency()");
    s.events.push_back("queryPerformanceFrequency");
    *frequency = s.frequency;
    return s.frequency != 0;
}

bool queryPerformanceCounter(Ticks *count)
{
    State &s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    tally(s, "queryPerformanceCounter()");
    if (s.script.empty()) {
        *count = steadyNanoseconds();
    } else {
        *count = s.script.front();
        s.script.pop_front();
    }
    return true;
}

TimerHandle createWaitableTimer()
{
    State &s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    tally(s, "createWaitableTimer()");
    s.events.push_back("createWaitableTimer");
    if (s.creationFails)
        return nullptr;
    ++s.open;
    return new WaitableTimer;
}

bool setWaitableTimer(TimerHandle timer, std::int64_t dueTime, long periodMs, bool resume)
{
    State &s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    const std::string call = "setWaitableTimer(" + std::to_string(dueTime) + ", " +
                             std::to_string(periodMs) + ", " + (resume ? "true" : "false") + ")";
    tally(s, call);
    s.events.push_back(call);
    if (s.settingFails || !timer)
        return false;
    timer->armed = true;
    timer->firstSignalPending = dueTime == 0;
    timer->periodMs = periodMs;
    return true;
}

WaitResult waitForSingleObject(TimerHandle timer, unsigned long timeoutMs)
{
    tally("waitForSingleObject(" + std::to_string(timeoutMs) + ")");
    if (!timer)
        return WaitResult::Failed;
    if (timer->firstSignalPending) {
        timer->firstSignalPending = false;
        return WaitResult::Signaled;
    }
    const bool signals = timer->armed && static_cast<unsigned long>(timer->periodMs) <= timeoutMs;
    std::this_thread::sleep_for(
        std::chrono::milliseconds(signals ? timer->periodMs : static_cast<long>(timeoutMs)));
    return signals ? WaitResult::Signaled : WaitResult::TimedOut;
}

bool closeHandle(TimerHandle timer)
{
    State &s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    tally(s, "closeHandle()");
    s.events.push_back("closeHandle");
    if (!timer)
        return false;
    --s.open;
    delete timer;
    return true;
}

void sleep(unsigned long ms)
{
    tally("sleep(" + std::to_string(ms) + ")");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int rand()
{
    bool throws = false;
    int hangMs = 0;
    {
        const std::lock_guard<std::mutex> lock(state().mutex);
        tally(state(), "rand()");
        throws = state().randThrows;
        hangMs = state().randHangMs;
        state().randHangMs = 0;
    }
    if (throws)
        throw 42;
    if (hangMs > 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hangMs);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    return std::rand();
}

void applyThreadLevel(ThreadLevel level)
{
    fakeplatform::LevelRequest request{level, std::nullopt};
#if defined(_WIN32)
    request.systemPriority = ::GetThreadPriority(::GetCurrentThread());
#endif
    const std::lock_guard<std::mutex> lock(state().mutex);
    tally(state(), "applyThreadLevel(" + std::to_string(static_cast<int>(level)) + ")");
    state().levels.push_back(request);
}

// A forced unwind carries no C++ object, so the reference the handler binds is null by design;
// UBSan would call that a fault.
__attribute__((no_sanitize("undefined"))) void rethrowIfThreadCancel()
{
#if defined(__GLIBC__)
    try {
        throw;
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
    }
#endif
}

void disableThreadCancel()
{
#if defined(__GLIBC__)
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
#endif
}

} // namespace platform
