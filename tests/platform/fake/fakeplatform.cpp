/*
 * Stands in for the timing layer of namespace platform, with its behaviour scripted and its use
 * recorded in one process-wide State that the functions of namespace fakeplatform set and read. A
 * call is tallied under its text, arguments included, and most calls are then shown to the test's
 * observer before they take effect. Set-up and teardown calls also join an ordered event log,
 * where note() adds the test's own entries. One mutex guards the State, but observers, scripted
 * functions and pauses run outside it, so they may call back into the layer and do not hold up
 * other threads.
 */
#include "fakeplatform.h"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#if defined(__GLIBC__)
#include <cxxabi.h>
#endif
#if defined(_WIN32)
#include <windows.h>
#endif

// These fields lie outside the State's lock, so a timer must not be used by two threads at once.
struct platform::WaitableTimer
{
    bool armed = false;
    bool firstSignalPending = false;
    long periodMs = 0;
};

// The shortfall scripted for the level when the thread applied it.
struct platform::LevelOutcome
{
    platform::LevelShortfall shortfall;
};

namespace {

struct State
{
    std::mutex mutex;
    platform::Ticks frequency = 1000000000;
    // Readings still to be handed out, front first; once empty, the counter follows the steady
    // clock.
    std::deque<platform::Ticks> script;
    bool creationFails = false;
    bool settingFails = false;
    // Timers created less timers closed; 0 at the end of a test means that none leaked.
    int open = 0;
    bool randThrows = false;
    int randHangMs = 0;
    // Keyed by the full text, so "timeBeginPeriod(5)" and "timeBeginPeriod(1)" are counted apart.
    std::map<std::string, int> calls;
    std::vector<std::string> events;
    std::vector<fakeplatform::LevelRequest> levels;
    std::map<platform::ThreadLevel, platform::LevelShortfall> shortfalls;
    std::function<void(const std::string &)> observer;
    std::function<platform::Ticks()> counter;
    std::function<int()> rand;
    bool pausesAtOnce = false;
};

// Built on first use, which the language makes safe even when several threads arrive together.
State &state()
{
    static State s;
    return s;
}

// One tick per nanosecond, which fits the default frequency of 1000000000; setFrequency() does not
// rescale it.
platform::Ticks steadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One field of the shared state, read or written under its lock.
template <typename T> T read(T State::*field)
{
    // Hands back a copy, so the caller works on without the lock. The mutex is not recursive:
    // never call this with it held.
    const std::lock_guard<std::mutex> lock(state().mutex);
    return state().*field;
}

// T is deduced from both arguments, so the value must have exactly the field's type.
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

// For callers that do not hold the lock; with it held, use the overload above.
void tally(const std::string &call)
{
    const std::lock_guard<std::mutex> lock(state().mutex);
    tally(state(), call);
}

// Tells the test's observer of a call; outside the state's lock, which the observer may need.
void observe(const std::string &call)
{
    // Calls a copy, so replacing the observer meanwhile cannot destroy it while it runs. A call
    // already under way may thus still reach the old observer, and what that one refers to must
    // live until then.
    const auto observer = read(&State::observer);
    if (observer)
        observer(call);
}

} // namespace

namespace fakeplatform {

// Meant for when no timer is open: the count goes to 0 but no timer is closed, so closing an older
// one afterwards would bring it to -1.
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
    s.shortfalls.clear();
    s.observer = nullptr;
    s.counter = nullptr;
    s.rand = nullptr;
    s.pausesAtOnce = false;
}

void setFrequency(platform::Ticks ticksPerSecond)
{
    write(&State::frequency, ticksPerSecond);
}

// Replaces what is left of an earlier script. Given {10, 30}, the next two readings are 10 and 30,
// and later ones come from the steady clock; a function set by setCounter() overrides the script
// without using it up.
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

// Applies to a single call, the next one from whichever thread makes it.
void hangNextRand(int ms)
{
    write(&State::randHangMs, ms);
}

void setObserver(std::function<void(const std::string &call)> observer)
{
    write(&State::observer, std::move(observer));
}

void setCounter(std::function<platform::Ticks()> counter)
{
    write(&State::counter, std::move(counter));
}

void setRand(std::function<int()> rand)
{
    write(&State::rand, std::move(rand));
}

void setPausesReturnAtOnce(bool atOnce)
{
    write(&State::pausesAtOnce, atOnce);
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

// Sums over all arguments: two "sleep(1)" and one "sleep(5)" give 3 for "sleep". The bracket in
// the prefix keeps an operation from matching a longer name that begins the same way.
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

void setLevelShortfall(platform::ThreadLevel level, const platform::LevelShortfall &shortfall)
{
    const std::lock_guard<std::mutex> lock(state().mutex);
    state().shortfalls[level] = shortfall;
}

} // namespace fakeplatform

namespace platform {

unsigned timeBeginPeriod(unsigned periodMs)
{
    const std::string call = "timeBeginPeriod(" + std::to_string(periodMs) + ")";
    tally(call);
    fakeplatform::note(call);
    observe(call);
    return 0;
}

unsigned timeEndPeriod(unsigned periodMs)
{
    const std::string call = "timeEndPeriod(" + std::to_string(periodMs) + ")";
    tally(call);
    fakeplatform::note(call);
    observe(call);
    return 0;
}

bool queryPerformanceFrequency(Ticks *frequency)
{
    {
        State &s = state();
        const std::lock_guard<std::mutex> lock(s.mutex);
        tally(s, "queryPerformanceFrequency()");
        // The event has no brackets while the tally and the observer's text do; tests match both
        // spellings exactly.
        s.events.push_back("queryPerformanceFrequency");
        *frequency = s.frequency;
    }
    observe("queryPerformanceFrequency()");
    return *frequency != 0;
}

bool queryPerformanceCounter(Ticks *count)
{
    std::function<Ticks()> counter;
    {
        State &s = state();
        const std::lock_guard<std::mutex> lock(s.mutex);
        tally(s, "queryPerformanceCounter()");
        // Only copied here and called after the lock is released, so a scripted counter may use
        // the layer and several threads may run it at once.
        counter = s.counter;
        if (!counter && s.script.empty()) {
            *count = steadyNanoseconds();
        } else if (!counter) {
            *count = s.script.front();
            s.script.pop_front();
        }
    }
    observe("queryPerformanceCounter()");
    if (counter)
        *count = counter();
    return true;
}

TimerHandle createWaitableTimer()
{
    bool fails = false;
    {
        State &s = state();
        const std::lock_guard<std::mutex> lock(s.mutex);
        tally(s, "createWaitableTimer()");
        s.events.push_back("createWaitableTimer");
        // Decided under the lock together with the count, so a failed creation never counts as
        // open.
        fails = s.creationFails;
        if (!fails)
            ++s.open;
    }
    observe("createWaitableTimer()");
    return fails ? nullptr : new WaitableTimer;
}

bool setWaitableTimer(TimerHandle timer, std::int64_t dueTime, long periodMs, bool resume)
{
    const std::string call = "setWaitableTimer(" + std::to_string(dueTime) + ", " +
                             std::to_string(periodMs) + ", " + (resume ? "true" : "false") + ")";
    bool fails = false;
    {
        State &s = state();
        const std::lock_guard<std::mutex> lock(s.mutex);
        tally(s, call);
        s.events.push_back(call);
        // A null timer, as a failed creation returns, fails here too; a failure leaves the timer's
        // earlier setting as it was.
        fails = s.settingFails || !timer;
    }
    observe(call);
    if (fails)
        return false;
    timer->armed = true;
    // A due time of 0 makes the first wait return at once; with any other, the first wait lasts a
    // period like the rest.
    timer->firstSignalPending = dueTime == 0;
    timer->periodMs = periodMs;
    return true;
}

WaitResult waitForSingleObject(TimerHandle timer, unsigned long timeoutMs)
{
    const std::string call = "waitForSingleObject(" + std::to_string(timeoutMs) + ")";
    tally(call);
    observe(call);
    if (!timer)
        return WaitResult::Failed;
    // Returns before the first signal is used up, so it is still pending if pauses become real
    // again.
    if (read(&State::pausesAtOnce))
        return timer->armed ? WaitResult::Signaled : WaitResult::TimedOut;
    if (timer->firstSignalPending) {
        timer->firstSignalPending = false;
        return WaitResult::Signaled;
    }
    // With a period of 5 and a timeout of 100 the wait sleeps 5 ms and signals; with a period of
    // 200 it sleeps 100 ms and times out, as does an unarmed timer.
    const bool signals = timer->armed && static_cast<unsigned long>(timer->periodMs) <= timeoutMs;
    std::this_thread::sleep_for(
        std::chrono::milliseconds(signals ? timer->periodMs : static_cast<long>(timeoutMs)));
    return signals ? WaitResult::Signaled : WaitResult::TimedOut;
}

bool closeHandle(TimerHandle timer)
{
    {
        State &s = state();
        const std::lock_guard<std::mutex> lock(s.mutex);
        tally(s, "closeHandle()");
        s.events.push_back("closeHandle");
        // Closing null is tallied and logged but leaves the count alone and returns false.
        if (timer)
            --s.open;
    }
    observe("closeHandle()");
    const bool closed = timer != nullptr;
    delete timer;
    return closed;
}

void sleep(unsigned long ms)
{
    const std::string call = "sleep(" + std::to_string(ms) + ")";
    tally(call);
    observe(call);
    if (!read(&State::pausesAtOnce))
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int rand()
{
    bool throws = false;
    int hangMs = 0;
    std::function<int()> scripted;
    {
        const std::lock_guard<std::mutex> lock(state().mutex);
        // Tallied before the hang begins, so a test can wait for the count to rise and then find
        // the worker stuck.
        tally(state(), "rand()");
        throws = state().randThrows;
        hangMs = state().randHangMs;
        // Cleared under the lock that read it, so exactly one caller takes the hang.
        state().randHangMs = 0;
        scripted = state().rand;
    }
    observe("rand()");
    // An int, not a std::exception, so a handler for the standard exceptions alone does not catch
    // it.
    if (throws)
        throw 42;
    if (hangMs > 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hangMs);
        // Spins on purpose: a sleep would be a cancellation point, where Linux's deferred cancel
        // could end the thread that the teardown tests need stuck.
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    return scripted ? scripted() : std::rand();
}

LevelOutcomeHandle applyThreadLevel(ThreadLevel level)
{
    fakeplatform::LevelRequest request{level, std::nullopt};
#if defined(_WIN32)
    // Read from the system, so a test sees the priority the thread really has on entry; elsewhere
    // the field stays empty.
    request.systemPriority = ::GetThreadPriority(::GetCurrentThread());
#endif
    const std::string call = "applyThreadLevel(" + std::to_string(static_cast<int>(level)) + ")";
    // Made even when nothing is scripted, so an empty shortfall and not a null handle tells of a
    // level reached.
    auto outcome = std::make_shared<LevelOutcome>();
    {
        const std::lock_guard<std::mutex> lock(state().mutex);
        tally(state(), call);
        state().levels.push_back(request);
        const auto scripted = state().shortfalls.find(level);
        if (scripted != state().shortfalls.end())
            outcome->shortfall = scripted->second;
    }
    observe(call);
    return outcome;
}

LevelShortfall levelShortfall(const LevelOutcomeHandle &outcome)
{
    // Tallied without telling the observer; the count shows whether each worker was asked just
    // once.
    tally("levelShortfall()");
    return outcome ? outcome->shortfall : LevelShortfall{};
}

void settleLocalTimeZone()
{
    tally("settleLocalTimeZone()");
    observe("settleLocalTimeZone()");
}

bool launchIsPrivileged()
{
    tally("launchIsPrivileged()");
    observe("launchIsPrivileged()");
    return false;
}

// A forced unwind carries no C++ object, so the reference the handler binds is null by design;
// UBSan would call that a fault.
__attribute__((no_sanitize("undefined"))) void rethrowIfThreadCancel()
{
#if defined(__GLIBC__)
    // Call this only from inside a catch handler, since a bare throw with no exception in flight
    // ends the program. glibc cancels a thread by a forced unwind and aborts the process if a
    // handler swallows it, so that one is passed on; any other exception stops here and the
    // caller's handler carries on. Without glibc the function does nothing.
    try {
        throw;
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
    }
#endif
}

} // namespace platform
