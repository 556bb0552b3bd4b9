// What the Linux side of the timing layer must get right beyond the shared behaviour: its
// clock, signals, forced thread ends and the timer slack.
#include "platform.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

platform::Ticks monotonicNanos()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<platform::Ticks>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

TEST(LinuxCounter, IsTheMonotonicClockInNanoseconds)
{
    platform::Ticks frequency = 0;
    platform::queryPerformanceFrequency(&frequency);
    EXPECT_EQ(frequency, 1000000000);
    const platform::Ticks before = monotonicNanos();
    platform::Ticks count = 0;
    platform::queryPerformanceCounter(&count);
    const platform::Ticks after = monotonicNanos();
    EXPECT_GE(count, before);
    EXPECT_LE(count, after);
}

TEST(LinuxTimer, RefusesAbsoluteDueTimes)
{
    const platform::TimerHandle timer = platform::createWaitableTimer();
    ASSERT_NE(timer, nullptr);
    EXPECT_FALSE(platform::setWaitableTimer(timer, 1, 5, true));
    EXPECT_EQ(platform::waitForSingleObject(timer, 0), platform::WaitResult::TimedOut);
    platform::closeHandle(timer);
}

// Interrupts a thread with a signal every millisecond while it lives.
class Interrupter
{
public:
    explicit Interrupter(pthread_t target)
        : thread([this, target] {
              while (!done.load()) {
                  pthread_kill(target, SIGUSR1);
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {
    }
    ~Interrupter()
    {
        done.store(true);
        thread.join();
    }
    Interrupter(const Interrupter &) = delete;
    Interrupter &operator=(const Interrupter &) = delete;

private:
    std::atomic<bool> done{false};
    std::thread thread;
};

// Signals taken by the handler; lock-free, so safe to count inside it.
std::atomic<int> handled{0};

struct InterruptedCase
{
    const char *name;
    double atLeastMs;
    // Runs the operation on the calling thread; false if its result was wrong.
    bool (*run)();
};

class LinuxInterrupted : public ::testing::TestWithParam<InterruptedCase>
{
protected:
    void SetUp() override
    {
        struct sigaction action
        {
        };
        action.sa_handler = [](int) { handled.fetch_add(1); };
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART: every interruption reaches the layer
        sigaction(SIGUSR1, &action, &previous);
    }
    void TearDown() override { sigaction(SIGUSR1, &previous, nullptr); }

private:
    struct sigaction previous
    {
    };
};

TEST_P(LinuxInterrupted, SignalsDoNotCutTheOperationShort)
{
    const InterruptedCase &c = GetParam();
    bool resultRight = false;
    int signals = 0;
    double tookMs = 0;
    {
        const Interrupter interrupter(pthread_self());
        // The handler runs on this thread, so what it counts in between came during the call.
        const int before = handled.load();
        const auto start = Clock::now();
        resultRight = c.run();
        tookMs = Ms(Clock::now() - start).count();
        signals = handled.load() - before;
    }
    EXPECT_TRUE(resultRight);
    EXPECT_GE(tookMs, c.atLeastMs);
    EXPECT_GE(signals, 1) << "the operation was not interrupted";
}

INSTANTIATE_TEST_SUITE_P(
    Linux, LinuxInterrupted,
    ::testing::Values(InterruptedCase{"Sleep", 30.0,
                                      [] {
                                          platform::sleep(30);
                                          return true;
                                      }},
                      InterruptedCase{"BoundedWait", 19.0,
                                      [] {
                                          const auto timer = platform::createWaitableTimer();
                                          const auto r = platform::waitForSingleObject(timer, 20);
                                          platform::closeHandle(timer);
                                          return r == platform::WaitResult::TimedOut;
                                      }},
                      InterruptedCase{"PeriodicWaits", 45.0,
                                      [] {
                                          const auto timer = platform::createWaitableTimer();
                                          bool ok = platform::setWaitableTimer(timer, 0, 5, true);
                                          for (int i = 0; i <= 10; ++i)
                                              ok = ok && platform::waitForSingleObject(timer, 20) ==
                                                             platform::WaitResult::Signaled;
                                          platform::closeHandle(timer);
                                          return ok;
                                      }}),
    [](const auto &info) { return std::string(info.param.name); });

// A forced end of a worker is a deferred cancel; the worker relies on it taking effect in its
// wait or sleep even when that returns at once, and on its catch (...) letting the unwind pass.
struct CancelCase
{
    const char *name;
    void (*run)(platform::TimerHandle signalledTimer);
};

class LinuxCancel : public ::testing::TestWithParam<CancelCase>
{
};

struct CancelRun
{
    const CancelCase *c;
    platform::TimerHandle timer;
    bool carriedOn;
};

void *cancelledBody(void *arg)
{
    auto *run = static_cast<CancelRun *>(arg);
    // The cancel is pending before the operation starts, so nothing depends on timing.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    pthread_cancel(pthread_self());
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    try {
        run->c->run(run->timer);
    } catch (...) {
        platform::rethrowIfThreadCancel();
    }
    run->carriedOn = true;
    return nullptr;
}

TEST_P(LinuxCancel, PendingCancelEndsTheThreadInTheCall)
{
    const platform::TimerHandle timer = platform::createWaitableTimer();
    ASSERT_TRUE(platform::setWaitableTimer(timer, 0, 5, true));
    CancelRun run{&GetParam(), timer, false};
    pthread_t thread{};
    ASSERT_EQ(pthread_create(&thread, nullptr, cancelledBody, &run), 0);
    void *result = nullptr;
    pthread_join(thread, &result);
    platform::closeHandle(timer);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_FALSE(run.carriedOn);
}

INSTANTIATE_TEST_SUITE_P(
    Linux, LinuxCancel,
    ::testing::Values(
        CancelCase{"WaitOnSignalledTimer",
                   [](platform::TimerHandle t) { platform::waitForSingleObject(t, 20); }},
        CancelCase{
            "WaitWithoutTimeOut",
            [](platform::TimerHandle) {
                // Closed by the unwind too, as the worker's own timer is.
                const std::unique_ptr<platform::WaitableTimer, bool (*)(platform::TimerHandle)>
                    quiet(platform::createWaitableTimer(), platform::closeHandle);
                platform::waitForSingleObject(quiet.get(), 0);
            }},
        CancelCase{"NullWait",
                   [](platform::TimerHandle) { platform::waitForSingleObject(nullptr, 20); }},
        CancelCase{"ZeroSleep", [](platform::TimerHandle) { platform::sleep(0); }},
        CancelCase{"Sleep", [](platform::TimerHandle) { platform::sleep(5); }}),
    [](const auto &info) { return std::string(info.param.name); });

unsigned long slackNs()
{
    return static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
}

TEST(LinuxResolution, RequestTakesTheSlackDownForLaterThreadsAndTheLastReleaseRestoresIt)
{
    // On a thread of its own, so that the test process keeps its slack.
    unsigned long original = 0;
    unsigned long requested = 0;
    unsigned long inherited = 0;
    unsigned long stillHeld = 0;
    unsigned long released = 0;
    std::thread([&] {
        original = slackNs();
        platform::timeBeginPeriod(5);
        requested = slackNs();
        std::thread([&] { inherited = slackNs(); }).join();
        // Nested as on Windows: the outer request still holds after the inner release.
        platform::timeBeginPeriod(5);
        platform::timeEndPeriod(5);
        stillHeld = slackNs();
        platform::timeEndPeriod(5);
        released = slackNs();
    }).join();
    EXPECT_EQ(requested, 1u);
    EXPECT_EQ(inherited, 1u);
    EXPECT_EQ(stillHeld, 1u);
    EXPECT_EQ(released, original);
}

constexpr char LatencyFile[] = "/dev/cpu_dma_latency";

// This process's open descriptors of the processors' latency request file.
int latencyRequestsHeld()
{
    int held = 0;
    DIR *fds = opendir("/proc/self/fd");
    if (!fds)
        return -1;
    while (const dirent *entry = readdir(fds)) {
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target) == LatencyFile)
            ++held;
    }
    closedir(fds);
    return held;
}

// The latency the kernel currently holds the processors to, in microseconds.
std::optional<std::int32_t> latencyLimitUs()
{
    const int fd = open(LatencyFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::int32_t value = 0;
    const bool read4 = read(fd, &value, sizeof value) == sizeof value;
    close(fd);
    return read4 ? std::optional<std::int32_t>(value) : std::nullopt;
}

TEST(LinuxResolution, EachRequestHoldsTheLatencyAtZeroUntilItsRelease)
{
    const int probe = open(LatencyFile, O_WRONLY | O_CLOEXEC);
    if (probe < 0)
        GTEST_SKIP() << "this process may not ask for a processor latency here";
    close(probe);
    ASSERT_EQ(latencyRequestsHeld(), 0);

    // As on Windows, requests nest: each release gives back one.
    platform::timeBeginPeriod(5);
    EXPECT_EQ(latencyRequestsHeld(), 1);
    EXPECT_EQ(latencyLimitUs(), std::optional<std::int32_t>(0));
    platform::timeBeginPeriod(5);
    EXPECT_EQ(latencyRequestsHeld(), 2);
    platform::timeEndPeriod(5);
    EXPECT_EQ(latencyRequestsHeld(), 1);
    EXPECT_EQ(latencyLimitUs(), std::optional<std::int32_t>(0));
    platform::timeEndPeriod(5);
    EXPECT_EQ(latencyRequestsHeld(), 0);

    // A refused request holds nothing.
    platform::timeBeginPeriod(0);
    EXPECT_EQ(latencyRequestsHeld(), 0);

    // A descriptor of the same file that somebody else opened, before the request or between
    // the request and its release, is theirs: the release closes only the request's own, and a
    // release without a request closes none.
    const int before = open(LatencyFile, O_WRONLY | O_CLOEXEC);
    platform::timeBeginPeriod(5);
    const int between = open(LatencyFile, O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(latencyRequestsHeld(), 3);
    platform::timeEndPeriod(5);
    EXPECT_NE(fcntl(before, F_GETFD), -1);
    EXPECT_NE(fcntl(between, F_GETFD), -1);
    EXPECT_EQ(latencyRequestsHeld(), 2);
    platform::timeEndPeriod(5);
    EXPECT_EQ(latencyRequestsHeld(), 2);
    close(before);
    close(between);
}

// The zone offset and name that local time has at an instant.
std::string localZoneAt(std::time_t instant)
{
    std::tm parts{};
    localtime_r(&instant, &parts);
    return std::to_string(parts.tm_gmtoff) + " " + parts.tm_zone;
}

struct ZoneCase
{
    const char *before; // null: unset
    const char *after;
};

class LinuxTimeZone : public ::testing::TestWithParam<ZoneCase>
{
protected:
    void TearDown() override
    {
        unsetenv("TZ");
        tzset();
    }
};

TEST_P(LinuxTimeZone, SettlingNamesTheSystemFileOnlyWhenTzIsUnsetAndKeepsTheZone)
{
    const ZoneCase zone = GetParam();
    if (zone.before)
        setenv("TZ", zone.before, 1);
    else
        unsetenv("TZ");
    tzset();
    // Midwinter and midsummer, so that a zone with summer time shows both of its offsets.
    const std::time_t winter = 1767225600; // 2026-01-01
    const std::time_t summer = 1782864000; // 2026-07-01
    const std::string zoneWinter = localZoneAt(winter);
    const std::string zoneSummer = localZoneAt(summer);

    platform::settleLocalTimeZone();
    tzset();
    const char *tz = std::getenv("TZ");
    ASSERT_NE(tz, nullptr);
    EXPECT_STREQ(tz, zone.after);
    EXPECT_EQ(localZoneAt(winter), zoneWinter);
    EXPECT_EQ(localZoneAt(summer), zoneSummer);
}

INSTANTIATE_TEST_SUITE_P(Environments, LinuxTimeZone,
                         ::testing::Values(ZoneCase{nullptr, ":/etc/localtime"},
                                           ZoneCase{"Europe/Berlin", "Europe/Berlin"},
                                           ZoneCase{":/usr/share/zoneinfo/Asia/Tokyo",
                                                    ":/usr/share/zoneinfo/Asia/Tokyo"},
                                           ZoneCase{"", ""}));

} // namespace
