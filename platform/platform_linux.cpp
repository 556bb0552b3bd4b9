#include "levelchoice.h"
#include "platform.h"
#include "realtimekit.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

// A periodic timer kept as the absolute time of its next signal on the monotonic clock; a
// wait sleeps to that deadline with clock_nanosleep. Why not a timerfd: docs/timing.md.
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
// The kernel's processor wake-up latency request: held, at the value written, while open.
constexpr char LatencyRequestFile[] = "/dev/cpu_dma_latency";
// TZ naming the file the C library reads when TZ is unset.
constexpr char SystemZone[] = ":/etc/localtime";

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

bool hasSysNice()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[CAP_TO_INDEX(CAP_SYS_NICE)].effective & CAP_TO_MASK(CAP_SYS_NICE)) != 0;
}

int softLimit(decltype(RLIMIT_NICE) resource, int most)
{
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0)
        return 0;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(most))
        return most;
    return static_cast<int>(limit.rlim_cur);
}

// The rights the calling thread has to raise itself; the launch policy is read off the main
// thread, since Qt's start took it away from the calling one.
platform::SchedulingRights schedulingRights()
{
    platform::SchedulingRights rights;
    const int policy = sched_getscheduler(getpid());
    sched_param param{};
    // Under reset-on-fork (the flag makes the value neither) no thread was to inherit it.
    if ((policy == SCHED_FIFO || policy == SCHED_RR) && sched_getparam(getpid(), &param) == 0) {
        rights.launchPolicy =
            policy == SCHED_RR ? platform::SchedPolicy::RoundRobin : platform::SchedPolicy::Fifo;
        rights.launchPriority = param.sched_priority;
    }
    rights.sysNice = hasSysNice();
    rights.rtprioLimit = softLimit(RLIMIT_RTPRIO, 99);
    rights.niceLimit = softLimit(RLIMIT_NICE, 40);
    errno = 0;
    rights.currentNice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    // Unknown: no nice is then better than it, and it stays.
    if (errno != 0)
        rights.currentNice = -20;
    return rights;
}

bool setRealtime(const platform::RealtimeChoice &choice)
{
    sched_param param{};
    param.sched_priority = choice.priority;
    const int policy = choice.policy == platform::SchedPolicy::RoundRobin ? SCHED_RR : SCHED_FIFO;
    return pthread_setschedparam(pthread_self(), policy, &param) == 0;
}

// RealtimeKit grants real time only to a process whose RLIMIT_RTTIME it can live with: a
// thread that runs that long at real time without blocking would stall its core. The soft
// limit at half the hard one has the kernel end the process with SIGXCPU, which says why,
// before it kills it at the hard one. A worker's cycle takes microseconds and then sleeps.
bool limitRealtimeRun(std::int64_t usecMax)
{
    rlimit limit{};
    if (usecMax <= 0 || getrlimit(RLIMIT_RTTIME, &limit) != 0)
        return false;
    const auto most = static_cast<rlim_t>(usecMax);
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > most)
        limit.rlim_max = most;
    limit.rlim_cur = std::min(limit.rlim_cur, limit.rlim_max / 2);
    return setrlimit(RLIMIT_RTTIME, &limit) == 0;
}

// The holds that this process's requests took, as Windows keeps them for timeBeginPeriod: each
// request's period and its descriptor of the latency request file (-1 where the file could not
// be opened). A release gives back one of these and nothing else: a descriptor of that file
// that somebody else opened is theirs.
struct ResolutionHolds
{
    std::mutex mutex;
    std::vector<std::pair<unsigned, int>> held;
};

ResolutionHolds &resolutionHolds()
{
    static ResolutionHolds holds;
    return holds;
}

} // namespace

namespace platform {

// What the request and the release promise is in platform.h, why in docs/timing.md.
unsigned timeBeginPeriod(unsigned periodMs)
{
    if (periodMs == 0)
        return TimerNoCanDo;
    ResolutionHolds &holds = resolutionHolds();
    const std::lock_guard<std::mutex> lock(holds.mutex);
    prctl(PR_SET_TIMERSLACK, 1ul, 0ul, 0ul, 0ul);
    int request = open(LatencyRequestFile, O_WRONLY | O_CLOEXEC);
    if (request >= 0) {
        const std::int32_t noLatency = 0;
        if (write(request, &noLatency, sizeof noLatency) != sizeof noLatency) {
            close(request);
            request = -1;
        }
    }
    holds.held.emplace_back(periodMs, request);
    return 0;
}

unsigned timeEndPeriod(unsigned periodMs)
{
    if (periodMs == 0)
        return TimerNoCanDo;
    ResolutionHolds &holds = resolutionHolds();
    const std::lock_guard<std::mutex> lock(holds.mutex);
    const auto hold = std::find_if(holds.held.rbegin(), holds.held.rend(),
                                   [&](const auto &h) { return h.first == periodMs; });
    if (hold == holds.held.rend())
        return 0;
    if (hold->second >= 0)
        close(hold->second);
    holds.held.erase(std::next(hold).base());
    // The slack goes back only with the last hold, as Windows keeps the resolution until then.
    if (holds.held.empty())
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

// A forced unwind carries no C++ object, so the reference the handler binds is null by design;
// UBSan would call that a fault.
__attribute__((no_sanitize("undefined"))) void rethrowIfThreadCancel()
{
    try {
        throw;
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
    }
}

void applyThreadLevel(ThreadLevel level)
{
    SchedulingRights rights = schedulingRights();
    // Asked once, at the thread's start, and never for longer than this: where the bus or the
    // daemon does not answer, the worker starts its cycles as it would without them.
    constexpr int RealtimeKitBudgetMs = 1000;
    std::optional<RealtimeKit> kit;
    if (asksRealtimeKit(level, rights)) {
        kit.emplace(RealtimeKit::SystemBus, RealtimeKitBudgetMs);
        rights.realtimeKit = kit->limits();
    }
    const LevelChoice choice = chooseLevel(level, rights);
    const pid_t thread = gettid();
    if (choice.realtime) {
        const bool made = choice.realtime->grantor == Grantor::Self
                              ? setRealtime(*choice.realtime)
                              : limitRealtimeRun(rights.realtimeKit->rttimeUsecMax) &&
                                    kit->makeThreadRealtime(thread, choice.realtime->priority);
        if (made)
            return;
    }
    if (!choice.nice)
        return;
    if (choice.niceGrantor == Grantor::Self)
        setpriority(PRIO_PROCESS, static_cast<id_t>(thread), *choice.nice);
    else
        kit->makeThreadHighPriority(thread, *choice.nice);
}

void settleLocalTimeZone()
{
    setenv("TZ", SystemZone, 0);
    // Every clock call looks TZ up, and getenv scans from the head under Qt's environment lock;
    // at the head it is found at once however large the environment, and the first one stays
    // the one that counts.
    char **tz = environ;
    while (*tz && std::strncmp(*tz, "TZ=", 3) != 0)
        ++tz;
    // Swapped down a step at a time: the others keep their order (and so which of two entries
    // of one name counts), and the hardened build gets no memmove it cannot check.
    for (; *tz && tz != environ; --tz)
        std::swap(tz[-1], tz[0]);
}

bool launchIsPrivileged()
{
    return getauxval(AT_SECURE) != 0;
}

} // namespace platform
