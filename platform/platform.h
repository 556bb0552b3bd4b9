#pragma once

#include <cstdint>
#include <memory>
#include <string>

// The operating-system services Pelmora's timing rests on. The operations keep the names of the
// Windows calls they stand for; on Windows they forward to them, elsewhere each one reproduces
// the effect the callers rely on. Nothing here reports errors beyond what the return values say.
namespace platform {

// Counter readings and frequencies, in ticks and ticks per second.
using Ticks = std::int64_t;

// An unnamed auto-reset periodic timer; null when none could be created.
struct WaitableTimer;
using TimerHandle = WaitableTimer *;

enum class WaitResult { Signaled, TimedOut, Failed };

// Asks for a system timer resolution of periodMs or finer until the matching release.
// Returns 0 on success, as timeBeginPeriod does; a period of 0 is refused.
// Requests nest as on Windows: each release gives back one request of its period, and a
// release without one does nothing. On Linux, whose timers are finer than a millisecond
// already, a request takes the timer slack of the calling thread, and so of every thread it
// creates afterwards, down to 1 ns, and the release of the last one gives the calling thread
// back the slack it started with; the periodic timer's waits and sleep are what the slack
// delays (real-time threads have none). Where the process may (on Linux, as root), each
// request also holds the processors' wake-up latency at 0 us (/dev/cpu_dma_latency, kept
// open) until its release; a descriptor of that file that the layer did not open is never
// touched. On Windows the first request also takes the process's timer resolution and its
// threads' speed out of power throttling, which from Windows 11 on would otherwise drop both
// while the process has no window in sight, and the last release gives both back to the system.
// Why, with figures: docs/timing.md.
unsigned timeBeginPeriod(unsigned periodMs);
unsigned timeEndPeriod(unsigned periodMs);

// High-resolution counter. The frequency is zero when there is no such counter.
bool queryPerformanceFrequency(Ticks *frequency);
bool queryPerformanceCounter(Ticks *count);

TimerHandle createWaitableTimer();
// dueTime is in 100 ns units as on Windows: zero or negative-relative; 0 signals at once.
// Absolute (positive) due times are refused on Linux, and resume is ignored there.
// Returns false on failure; the handle then stays open and is the caller's to close.
bool setWaitableTimer(TimerHandle timer, std::int64_t dueTime, long periodMs, bool resume);
// Returns at the timer's next signal, consuming it, or after timeoutMs. The signal is a state,
// not a count: ticks missed meanwhile are not made up. On Linux this and sleep are always
// cancellation points, even when they return at once, so a forced thread end lands in them.
WaitResult waitForSingleObject(TimerHandle timer, unsigned long timeoutMs);
bool closeHandle(TimerHandle timer);

void sleep(unsigned long ms);

// The C library's generator; safe to call from several threads at once.
int rand();

// To be called inside a catch (...) that swallows exceptions on a thread that may be ended
// by force: where ending a thread unwinds its stack, the unwind is passed on, not swallowed.
void rethrowIfThreadCancel();

// Qt's thread priority levels, in Qt's order, so that a QThread::Priority converts directly.
enum class ThreadLevel { Idle, Lowest, Low, Normal, High, Highest, TimeCritical, Inherit };

// Makes a worker's priority level real for the calling thread where the system's own thread
// start does not; it changes nothing where it does (Windows). Silent when not permitted.
// On Linux, where Qt starts every level as SCHED_OTHER with nice unchanged (and so drops a
// real-time policy the process was launched under), it gives:
// - with the right to real-time scheduling (CAP_SYS_NICE, RLIMIT_RTPRIO above 0, or a launch
//   under chrt): High, Highest and TimeCritical SCHED_FIFO 45, 47 and 49, below the threaded
//   interrupt handlers (50); Normal stays as launched (SCHED_OTHER, nice unchanged).
// - under chrt (policy P, priority p): Normal gets P p back, and the raised levels take P at
//   no less than p + 1, p + 2 and p + 3 (chrt -f 80: 80, 81, 82, 83; chrt -r 10: RR 10, 45, 47,
//   49); never 99, the kernel's own, unless launched there.
// - RLIMIT_RTPRIO below 49 and no CAP_SYS_NICE: the limit is the ceiling, and the levels are
//   squeezed below it one apart (limit 10: 8, 9, 10) but never below the launch priority.
// - none of those rights (a launch from a desktop's menu): RealtimeKit is asked on the system
//   bus, at most 1 s in all: SCHED_RR at the daemon's MaxRealtimePriority and below it, one
//   apart as for an rtprio limit (20: 18, 19, 20), once the process's RLIMIT_RTTIME is within
//   the daemon's RTTimeUSecMax (hard at it or below, soft at half: SIGXCPU then ends a thread
//   that runs that long at real time without blocking, and so the process).
// - real time not allowed or refused: the best nice RLIMIT_NICE allows or RealtimeKit grants
//   (MinNiceLevel), one step apart (limit 30: High -8, Highest -9, TimeCritical -10; the
//   daemon's -15: -13, -14, -15); never a worse nice than the thread has. No daemon, or one
//   that does not answer in time: as without it.
// - Idle, Lowest and Low (Qt gives Idle SCHED_IDLE itself) and Inherit stay as Qt made them.
// Why these numbers and this policy, with figures: docs/priorities.md.
// The decision alone, from the rights to the result, is chooseLevel (levelchoice.h).
// - the order holds whatever the system grants each thread: no thread of Normal, High,
//   Highest or TimeCritical runs above one of a higher level while both run (real time above
//   any nice, then the priority, then the nice). A thread that comes out above one of a higher
//   level is taken down to it (or, where that one got no real time, to SCHED_OTHER at no
//   better nice), by whichever of the two asks second. RealtimeKit is asked by one thread at a
//   time, in the order they come, and once it has not answered in time it is not asked again.
// Returns how the level came out, as the layer keeps it up to date until the thread ends.
struct LevelOutcome;
using LevelOutcomeHandle = std::shared_ptr<const LevelOutcome>;
LevelOutcomeHandle applyThreadLevel(ThreadLevel level);

// Where a thread of a raised level (High, Highest, TimeCritical) runs without the real time
// that the level stands for: what it runs as ("SCHED_OTHER, nice 0") and why, in a user's
// words ("no real-time right, and RealtimeKit refused it"). Both empty where it runs at real
// time, where its level is not a raised one, and on Windows, whose levels are the system's own.
struct LevelShortfall
{
    std::string runsAs;
    std::string why;
};
LevelShortfall levelShortfall(const LevelOutcomeHandle &outcome);

// Makes the process's local-time conversions cheap; to be called first in main, before any
// other thread exists, since it may set the environment. With TZ unset the C library re-reads
// the system's zone file on every conversion; TZ then names that same file, so that it is read
// once. A TZ that is set keeps its value. Either way TZ is moved to the head of the
// environment: every conversion looks it up, scanning from the head under Qt's environment
// lock, and a large environment would otherwise starve the threads that wait for that lock.
// Nothing to do on Windows.
void settleLocalTimeZone();

// True when the process was started with rights its user does not hold: setuid, setgid or file
// capabilities (the C library's secure-execution mode). Qt loads plugins from places the user
// names, so such a launch would lend those rights to whatever the user planted there. Windows
// has no such launch and says false.
bool launchIsPrivileged();

} // namespace platform
