#pragma once

#include "platform.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Control over the fake timing layer that tests link in place of the real one. Every call is
// safe from any thread; reset() brings back the defaults: a 1 GHz counter that follows the
// steady clock, timers that can be created and set, empty logs.
namespace fakeplatform {

void reset();

void setFrequency(platform::Ticks ticksPerSecond);
// Readings served in order by queryPerformanceCounter; afterwards the steady clock again.
void scriptCounter(const std::vector<platform::Ticks> &readings);
int counterReads();

void setTimerCreationFails(bool fails);
void setTimerSettingFails(bool fails);
int timersOpen();
int sleepCalls();
int waitCalls();

// While set, rand() throws an int; the worker calls it while it holds its own lock.
void setRandThrows(bool throws);

// The next rand() call, on whichever thread, spins for this long without a system call:
// a cycle stuck where a deferred forced end cannot act.
void hangNextRand(int ms);

// One call of applyThreadLevel: the level asked for and, where the system's own thread start
// gives a thread its level (Windows), the priority it reports from inside the thread.
struct LevelRequest
{
    platform::ThreadLevel level;
    std::optional<int> systemPriority;
};
std::vector<LevelRequest> levelRequests();
// What levelShortfall says of every thread that applies this level from now on; by default
// nothing, as where each level gets its real time.
void setLevelShortfall(platform::ThreadLevel level, const platform::LevelShortfall &shortfall);

// Every call made of the layer since the last reset, counted by the call with its arguments
// as the caller gave them: "rand()", "sleep(5)", "waitForSingleObject(20)",
// "setWaitableTimer(0, 5, true)", "timeBeginPeriod(5)", ...
std::map<std::string, int> calls();
// The calls of one operation, whatever their arguments.
int calls(const std::string &operation);

// Called after each call of the layer is counted, on the calling thread and before the call
// returns, with the call as counted: a test acts or looks at a known point of a worker's cycle.
void setObserver(std::function<void(const std::string &call)> observer);
// While set, queryPerformanceCounter and rand return what these give, on the calling thread,
// instead of the steady clock (or the script) and the C library's generator.
void setCounter(std::function<platform::Ticks()> counter);
void setRand(std::function<int()> rand);
// While set, a timer's wait and a sleep return at once, as if their time had passed.
void setPausesReturnAtOnce(bool atOnce);

// Ordered log of the calls that happen once per object or process, e.g. "timeBeginPeriod(5)",
// "queryPerformanceFrequency", "createWaitableTimer", "closeHandle"; tests may add their own.
void note(const std::string &event);
std::vector<std::string> events();

} // namespace fakeplatform
