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
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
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

// One ranked thread's level as it came out, kept by the level ledger below while the thread
// runs; every field but the first two only under the ledger's lock.
struct platform::LevelOutcome
{
    pid_t thread = 0;
    int rank = -1;
    platform::Standing standing;
    std::string runsAs;
    std::string why;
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

// 0, or the error the system refused it with.
int setRealtime(const platform::RealtimeChoice &choice)
{
    sched_param param{};
    param.sched_priority = choice.priority;
    const int policy = choice.policy == platform::SchedPolicy::RoundRobin ? SCHED_RR : SCHED_FIFO;
    return pthread_setschedparam(pthread_self(), policy, &param);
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

// Asked for a thread's start and never for longer than this: where the bus or the daemon does
// not answer, the worker starts its cycles as it would without them.
constexpr int RealtimeKitBudgetMs = 1000;

// The ranked threads that have applied their level and still run, so that a thread that comes
// out above one of a higher level is taken down to it. An entry leaves with its thread (the
// key's destructor runs at every thread end, a forced one included), before its id can be
// another thread's.
struct LevelLedger
{
    LevelLedger() { pthread_key_create(&key, forget); }

    static void forget(void *entry);

    std::mutex mutex;
    std::vector<std::shared_ptr<platform::LevelOutcome>> running;
    pthread_key_t key{};
    // RealtimeKit is asked by one thread at a time, the highest level waiting first, so that
    // the daemon's burst limit, if it is reached, falls on the lowest; and not again once it
    // has not answered.
    std::mutex turns;
    std::condition_variable turnOver;
    bool asking = false;
    std::multiset<int> waiting;
    bool realtimeKitUnanswered = false;
};

// Holds the turn to ask RealtimeKit for as long as it lives.
class AskingTurn
{
public:
    AskingTurn(LevelLedger &ledger, int rank) : ledger(ledger)
    {
        std::unique_lock<std::mutex> lock(ledger.turns);
        ledger.waiting.insert(rank);
        ledger.turnOver.wait(lock,
                             [&] { return !ledger.asking && *ledger.waiting.rbegin() == rank; });
        ledger.waiting.erase(ledger.waiting.find(rank));
        ledger.asking = true;
    }
    ~AskingTurn()
    {
        {
            const std::lock_guard<std::mutex> lock(ledger.turns);
            ledger.asking = false;
        }
        ledger.turnOver.notify_all();
    }
    AskingTurn(const AskingTurn &) = delete;
    AskingTurn &operator=(const AskingTurn &) = delete;

private:
    LevelLedger &ledger;
};

// Never destroyed: a worker left running at the exit may still end and leave the ledger.
LevelLedger &levelLedger()
{
    static LevelLedger *const ledger = new LevelLedger;
    return *ledger;
}

void LevelLedger::forget(void *entry)
{
    LevelLedger &ledger = levelLedger();
    const std::lock_guard<std::mutex> lock(ledger.mutex);
    auto &running = ledger.running;
    running.erase(std::remove_if(running.begin(), running.end(),
                                 [entry](const auto &e) { return e.get() == entry; }),
                  running.end());
}

// A forced end that lands in the middle would leave a bus connection, a lock or the ledger
// half done; the whole of it is bounded by RealtimeKitBudgetMs.
class CancelHeldOff
{
public:
    CancelHeldOff() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous); }
    ~CancelHeldOff() { pthread_setcancelstate(previous, nullptr); }
    CancelHeldOff(const CancelHeldOff &) = delete;
    CancelHeldOff &operator=(const CancelHeldOff &) = delete;

private:
    int previous = PTHREAD_CANCEL_ENABLE;
};

// What the thread runs at now, as the kernel says; SCHED_IDLE below the worst nice.
void refresh(platform::LevelOutcome &outcome)
{
    platform::Standing standing;
    const int policy = sched_getscheduler(outcome.thread) & ~SCHED_RESET_ON_FORK;
    sched_param param{};
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(outcome.thread));
    standing.nice = errno == 0 ? nice : 0;
    const char *name = "SCHED_OTHER";
    if ((policy == SCHED_FIFO || policy == SCHED_RR) &&
        sched_getparam(outcome.thread, &param) == 0) {
        standing.realtime = true;
        standing.priority = param.sched_priority;
        name = policy == SCHED_FIFO ? "SCHED_FIFO" : "SCHED_RR";
    } else if (policy == SCHED_BATCH) {
        name = "SCHED_BATCH";
    } else if (policy == SCHED_IDLE) {
        name = "SCHED_IDLE";
        standing.nice = 20;
    }
    outcome.standing = standing;
    outcome.runsAs = standing.realtime ? std::string(name) + " " + std::to_string(standing.priority)
                                       : std::string(name) + ", nice " + std::to_string(nice);
}

// Lowering a thread's scheduling needs no right (a thread may always give up real time or take
// a worse nice); the reset-on-fork flag, which RealtimeKit sets, only a privileged one may
// clear, so it is kept.
void takeDown(platform::LevelOutcome &outcome, const platform::Standing &target)
{
    sched_param param{};
    if (target.realtime) {
        const int policy = sched_getscheduler(outcome.thread) & ~SCHED_RESET_ON_FORK;
        param.sched_priority = target.priority;
        sched_setscheduler(outcome.thread, policy | SCHED_RESET_ON_FORK, &param);
    } else {
        if (outcome.standing.realtime)
            sched_setscheduler(outcome.thread, SCHED_OTHER | SCHED_RESET_ON_FORK, &param);
        if (outcome.standing.nice < target.nice)
            setpriority(PRIO_PROCESS, static_cast<id_t>(outcome.thread), target.nice);
    }
    refresh(outcome);
    outcome.why = "kept no higher than a worker of a higher level that got less";
}

// The decision is keptInOrder's; here the kernel is told, and asked again what it made of it.
void keepOrder(LevelLedger &ledger)
{
    std::vector<platform::RankedStanding> threads;
    for (const auto &entry : ledger.running) {
        refresh(*entry);
        threads.push_back({entry->rank, entry->standing});
    }
    const std::vector<platform::Standing> kept = platform::keptInOrder(threads);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (!(kept[i] == ledger.running[i]->standing))
            takeDown(*ledger.running[i], kept[i]);
    }
}

void record(const std::shared_ptr<platform::LevelOutcome> &outcome)
{
    LevelLedger &ledger = levelLedger();
    // A second level for the same thread replaces its first.
    if (void *earlier = pthread_getspecific(ledger.key))
        LevelLedger::forget(earlier);
    const std::lock_guard<std::mutex> lock(ledger.mutex);
    ledger.running.push_back(outcome);
    pthread_setspecific(ledger.key, outcome.get());
    keepOrder(ledger);
}

// Makes the choice for the calling thread real; says why a raised level got no real time.
std::string raiseLevel(platform::ThreadLevel level)
{
    using namespace platform;
    SchedulingRights rights = schedulingRights();
    LevelLedger &ledger = levelLedger();
    std::optional<AskingTurn> turn;
    std::optional<RealtimeKit> kit;
    if (asksRealtimeKit(level, rights)) {
        turn.emplace(ledger, levelRank(level));
        if (!ledger.realtimeKitUnanswered) {
            kit.emplace(RealtimeKit::SystemBus, RealtimeKitBudgetMs);
            rights.realtimeKit = kit->limits();
            ledger.realtimeKitUnanswered = !rights.realtimeKit;
        }
    }
    const LevelChoice choice = chooseLevel(level, rights);
    const pid_t thread = gettid();
    std::string why;
    if (choice.realtime && choice.realtime->grantor == Grantor::Self) {
        const int error = setRealtime(*choice.realtime);
        if (error == 0)
            return why;
        why = std::string("the system refused real time (") + std::strerror(error) + ")";
    } else if (choice.realtime) {
        if (!limitRealtimeRun(rights.realtimeKit->rttimeUsecMax))
            why = "no real-time right, and the RLIMIT_RTTIME that RealtimeKit asks for could "
                  "not be set";
        else if (kit->makeThreadRealtime(thread, choice.realtime->priority))
            return why;
        else
            why = "no real-time right, and RealtimeKit refused real time";
    } else if (!rights.realtimeKit) {
        why = "no real-time right, and no answer from RealtimeKit on the system bus";
    } else {
        why = "no real-time right, and RealtimeKit grants no real time";
    }
    if (!choice.nice)
        return why;
    if (choice.niceGrantor == Grantor::Self)
        setpriority(PRIO_PROCESS, static_cast<id_t>(thread), *choice.nice);
    else
        kit->makeThreadHighPriority(thread, *choice.nice);
    return why;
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

LevelOutcomeHandle applyThreadLevel(ThreadLevel level)
{
    const CancelHeldOff heldOff;
    auto outcome = std::make_shared<LevelOutcome>();
    outcome->thread = gettid();
    outcome->rank = levelRank(level);
    // Only a ranked level is asked for at all: Idle, Lowest, Low and Inherit stay Qt's.
    if (outcome->rank < 0)
        return outcome;
    outcome->why = raiseLevel(level);
    record(outcome);
    return outcome;
}

LevelShortfall levelShortfall(const LevelOutcomeHandle &outcome)
{
    if (!outcome || outcome->rank < levelRank(ThreadLevel::High))
        return {};
    const std::lock_guard<std::mutex> lock(levelLedger().mutex);
    if (outcome->standing.realtime)
        return {};
    return {outcome->runsAs, outcome->why};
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
