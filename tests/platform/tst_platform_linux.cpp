// What the Linux side of the timing layer must get right beyond the shared behaviour: its
// clock, signals, forced thread ends and the timer slack.
#include "platform.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTest>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

platform::Ticks monotonicNanos()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<platform::Ticks>(now.tv_sec) * 1000000000 + now.tv_nsec;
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

// Counts SIGUSR1 while it lives, and gives the previous handling back after.
class CountedSignal
{
public:
    CountedSignal()
    {
        struct sigaction action
        {
        };
        action.sa_handler = [](int) { handled.fetch_add(1); };
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART: every interruption reaches the layer
        sigaction(SIGUSR1, &action, &previous);
    }
    ~CountedSignal() { sigaction(SIGUSR1, &previous, nullptr); }
    CountedSignal(const CountedSignal &) = delete;
    CountedSignal &operator=(const CountedSignal &) = delete;

private:
    struct sigaction previous
    {
    };
};

struct Interrupted
{
    double atLeastMs;
    // Runs the operation on the calling thread; false if its result was wrong.
    bool (*run)();
};

bool sleep30()
{
    platform::sleep(30);
    return true;
}

bool boundedWait()
{
    const auto timer = platform::createWaitableTimer();
    const auto r = platform::waitForSingleObject(timer, 20);
    platform::closeHandle(timer);
    return r == platform::WaitResult::TimedOut;
}

bool periodicWaits()
{
    const auto timer = platform::createWaitableTimer();
    bool ok = platform::setWaitableTimer(timer, 0, 5, true);
    for (int i = 0; i <= 10; ++i)
        ok = ok && platform::waitForSingleObject(timer, 20) == platform::WaitResult::Signaled;
    platform::closeHandle(timer);
    return ok;
}

// A forced end of a worker is a deferred cancel; the worker relies on it taking effect in its
// wait or sleep even when that returns at once, and on its catch (...) letting the unwind pass.
struct Cancelled
{
    void (*run)(platform::TimerHandle signalledTimer);
};

struct CancelRun
{
    Cancelled c;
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
        run->c.run(run->timer);
    } catch (...) {
        platform::rethrowIfThreadCancel();
    }
    run->carriedOn = true;
    return nullptr;
}

unsigned long slackNs()
{
    return static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
}

constexpr char LatencyFile[] = "/dev/cpu_dma_latency";

// This process's open descriptors of the processors' latency request file.
// Whether a link of /proc/self/fd leads to the latency request file.
bool leadsToLatencyFile(const std::string &link)
{
    char target[64] = {};
    return readlink(link.c_str(), target, sizeof target - 1) > 0 &&
           std::string(target) == LatencyFile;
}

int latencyRequestsHeld()
{
    int held = 0;
    DIR *fds = opendir("/proc/self/fd");
    if (!fds)
        return -1;
    while (const dirent *entry = readdir(fds)) {
        if (leadsToLatencyFile(std::string("/proc/self/fd/") + entry->d_name))
            ++held;
    }
    closedir(fds);
    return held;
}

bool isLatencyFile(int fd)
{
    return leadsToLatencyFile("/proc/self/fd/" + std::to_string(fd));
}

// The values this process wrote to the latency request file, in order. The kernel tells only
// the lowest that any holder asks for: while another process holds 0 (another Pelmora, a test
// beside this one), reading it back cannot tell a request of 1 us from one of 0. So the writes
// are seen on their way, by the stand-in for the C library's write below.
std::mutex latencyWritesLock;
std::vector<std::int32_t> latencyWrites;

std::vector<std::int32_t> latencyWritesSeen()
{
    const std::lock_guard<std::mutex> lock(latencyWritesLock);
    return latencyWrites;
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

// The zone offset and name that local time has at an instant.
std::string localZoneAt(std::time_t instant)
{
    std::tm parts{};
    localtime_r(&instant, &parts);
    return std::to_string(parts.tm_gmtoff) + " " + parts.tm_zone;
}

QList<QByteArray> environment()
{
    QList<QByteArray> entries;
    for (char **entry = environ; *entry; ++entry)
        entries << QByteArray(*entry);
    return entries;
}

// Gives the process back the value a variable had, whatever the test's outcome.
class KeptVariable
{
public:
    explicit KeptVariable(const char *name) : name(name)
    {
        if (const char *value = std::getenv(name))
            before = value;
    }
    ~KeptVariable()
    {
        if (before)
            setenv(name, before->c_str(), 1);
        else
            unsetenv(name);
        tzset();
    }
    KeptVariable(const KeptVariable &) = delete;
    KeptVariable &operator=(const KeptVariable &) = delete;

private:
    const char *name;
    std::optional<std::string> before;
};

} // namespace

// Linked into this test only: the layer's writes reach it before the C library's own.
extern "C" ssize_t write(int fd, const void *buffer, size_t size)
{
    using Write = ssize_t (*)(int, const void *, size_t);
    static const auto next = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    if (size == sizeof(std::int32_t) && isLatencyFile(fd)) {
        std::int32_t value = 0;
        std::memcpy(&value, buffer, sizeof value);
        const std::lock_guard<std::mutex> lock(latencyWritesLock);
        latencyWrites.push_back(value);
    }
    return next(fd, buffer, size);
}

Q_DECLARE_METATYPE(Interrupted)
Q_DECLARE_METATYPE(Cancelled)

class TestPlatformLinux : public QObject
{
    Q_OBJECT

private slots:
    void counterIsTheMonotonicClockInNanoseconds();
    void timerRefusesAbsoluteDueTimes();
    void signalsDoNotCutTheOperationShort_data();
    void signalsDoNotCutTheOperationShort();
    void pendingCancelEndsTheThreadInTheCall_data();
    void pendingCancelEndsTheThreadInTheCall();
    void requestTakesTheSlackDownForLaterThreadsAndTheLastReleaseRestoresIt();
    void eachRequestHoldsTheLatencyAtZeroUntilItsRelease();
    void settlingNamesTheSystemFileOnlyWhenTzIsUnsetAndPutsTzFirst_data();
    void settlingNamesTheSystemFileOnlyWhenTzIsUnsetAndPutsTzFirst();
};

void TestPlatformLinux::counterIsTheMonotonicClockInNanoseconds()
{
    platform::Ticks frequency = 0;
    platform::queryPerformanceFrequency(&frequency);
    QCOMPARE(frequency, platform::Ticks(1000000000));
    const platform::Ticks before = monotonicNanos();
    platform::Ticks count = 0;
    platform::queryPerformanceCounter(&count);
    const platform::Ticks after = monotonicNanos();
    const QString window = QString("%1 outside [%2, %3]").arg(count).arg(before).arg(after);
    QVERIFY2(count >= before, qPrintable(window));
    QVERIFY2(count <= after, qPrintable(window));
}

void TestPlatformLinux::timerRefusesAbsoluteDueTimes()
{
    const std::unique_ptr<platform::WaitableTimer, bool (*)(platform::TimerHandle)> timer(
        platform::createWaitableTimer(), platform::closeHandle);
    QVERIFY(timer != nullptr);
    QVERIFY(!platform::setWaitableTimer(timer.get(), 1, 5, true));
    QCOMPARE(platform::waitForSingleObject(timer.get(), 0), platform::WaitResult::TimedOut);
}

void TestPlatformLinux::signalsDoNotCutTheOperationShort_data()
{
    QTest::addColumn<Interrupted>("operation");
    QTest::newRow("sleep") << Interrupted{30.0, sleep30};
    QTest::newRow("bounded wait") << Interrupted{19.0, boundedWait};
    QTest::newRow("periodic waits") << Interrupted{45.0, periodicWaits};
}

void TestPlatformLinux::signalsDoNotCutTheOperationShort()
{
    QFETCH(Interrupted, operation);
    const CountedSignal counted;
    bool resultRight = false;
    int interruptions = 0;
    double tookMs = 0;
    {
        const Interrupter interrupter(pthread_self());
        // The handler runs on this thread, so what it counts in between came during the call.
        const int before = handled.load();
        const auto start = Clock::now();
        resultRight = operation.run();
        tookMs = Ms(Clock::now() - start).count();
        interruptions = handled.load() - before;
    }
    QVERIFY(resultRight);
    QVERIFY2(tookMs >= operation.atLeastMs, qPrintable(QString("took %1 ms").arg(tookMs)));
    QVERIFY2(interruptions >= 1, "the operation was not interrupted");
}

void TestPlatformLinux::pendingCancelEndsTheThreadInTheCall_data()
{
    QTest::addColumn<Cancelled>("operation");
    QTest::newRow("wait on signalled timer")
        << Cancelled{[](platform::TimerHandle t) { platform::waitForSingleObject(t, 20); }};
    QTest::newRow("wait without time-out") << Cancelled{[](platform::TimerHandle) {
        // Closed by the unwind too, as the worker's own timer is.
        const std::unique_ptr<platform::WaitableTimer, bool (*)(platform::TimerHandle)> quiet(
            platform::createWaitableTimer(), platform::closeHandle);
        platform::waitForSingleObject(quiet.get(), 0);
    }};
    QTest::newRow("null wait") << Cancelled{
        [](platform::TimerHandle) { platform::waitForSingleObject(nullptr, 20); }};
    QTest::newRow("zero sleep") << Cancelled{[](platform::TimerHandle) { platform::sleep(0); }};
    QTest::newRow("sleep") << Cancelled{[](platform::TimerHandle) { platform::sleep(5); }};
}

void TestPlatformLinux::pendingCancelEndsTheThreadInTheCall()
{
    QFETCH(Cancelled, operation);
    const platform::TimerHandle timer = platform::createWaitableTimer();
    QVERIFY(platform::setWaitableTimer(timer, 0, 5, true));
    CancelRun run{operation, timer, false};
    pthread_t thread{};
    QCOMPARE(pthread_create(&thread, nullptr, cancelledBody, &run), 0);
    void *result = nullptr;
    pthread_join(thread, &result);
    platform::closeHandle(timer);
    QVERIFY2(result == PTHREAD_CANCELED, "the thread was not cancelled");
    QVERIFY2(!run.carriedOn, "the thread went on past the call");
}

void TestPlatformLinux::requestTakesTheSlackDownForLaterThreadsAndTheLastReleaseRestoresIt()
{
    // On threads of their own, so that the test process keeps its slack. The thread that asks
    // starts from a slack other than the kernel's default of 50 us, which it inherits from the
    // one that makes it: a release that gave back a fixed value would look right from there.
    constexpr unsigned long StartingSlackNs = 123000;
    unsigned long original = 0;
    unsigned long requested = 0;
    unsigned long inherited = 0;
    unsigned long stillHeld = 0;
    unsigned long released = 0;
    std::thread([&] {
        prctl(PR_SET_TIMERSLACK, StartingSlackNs, 0ul, 0ul, 0ul);
        std::thread([&] {
            original = slackNs();
            platform::timeBeginPeriod(5);
            requested = slackNs();
            std::thread([&] { inherited = slackNs(); }).join();
            // Nested as on Windows: the outer request still holds after the inner release.
            platform::timeBeginPeriod(5);
            platform::timeEndPeriod(5);
            // A release of a period nobody asked for gives back nothing.
            platform::timeEndPeriod(6);
            stillHeld = slackNs();
            platform::timeEndPeriod(5);
            released = slackNs();
        }).join();
    }).join();
    QCOMPARE(original, StartingSlackNs);
    QCOMPARE(requested, 1ul);
    QCOMPARE(inherited, 1ul);
    QCOMPARE(stillHeld, 1ul);
    QCOMPARE(released, original);
}

void TestPlatformLinux::eachRequestHoldsTheLatencyAtZeroUntilItsRelease()
{
    const int probe = open(LatencyFile, O_WRONLY | O_CLOEXEC);
    if (probe < 0)
        QSKIP("this process may not ask for a processor latency here");
    close(probe);
    QCOMPARE(latencyRequestsHeld(), 0);

    // As on Windows, requests nest: each release gives back one.
    const std::size_t writtenBefore = latencyWritesSeen().size();
    platform::timeBeginPeriod(5);
    QCOMPARE(latencyRequestsHeld(), 1);
    QCOMPARE(latencyLimitUs(), std::optional<std::int32_t>(0));
    platform::timeBeginPeriod(5);
    QCOMPARE(latencyRequestsHeld(), 2);
    const std::vector<std::int32_t> written = latencyWritesSeen();
    QCOMPARE(std::vector<std::int32_t>(written.begin() + writtenBefore, written.end()),
             std::vector<std::int32_t>({0, 0}));
    platform::timeEndPeriod(5);
    QCOMPARE(latencyRequestsHeld(), 1);
    QCOMPARE(latencyLimitUs(), std::optional<std::int32_t>(0));
    platform::timeEndPeriod(5);
    QCOMPARE(latencyRequestsHeld(), 0);

    // A refused request holds nothing.
    platform::timeBeginPeriod(0);
    QCOMPARE(latencyRequestsHeld(), 0);

    // A descriptor of the same file that somebody else opened, before the request or between
    // the request and its release, is theirs: the release closes only the request's own, and a
    // release without a request closes none.
    const int before = open(LatencyFile, O_WRONLY | O_CLOEXEC);
    platform::timeBeginPeriod(5);
    const int between = open(LatencyFile, O_WRONLY | O_CLOEXEC);
    QCOMPARE(latencyRequestsHeld(), 3);
    platform::timeEndPeriod(5);
    QVERIFY(fcntl(before, F_GETFD) != -1);
    QVERIFY(fcntl(between, F_GETFD) != -1);
    QCOMPARE(latencyRequestsHeld(), 2);
    platform::timeEndPeriod(5);
    QCOMPARE(latencyRequestsHeld(), 2);
    close(before);
    close(between);
}

void TestPlatformLinux::settlingNamesTheSystemFileOnlyWhenTzIsUnsetAndPutsTzFirst_data()
{
    QTest::addColumn<QByteArray>("before"); // null: unset
    QTest::addColumn<QByteArray>("after");
    QTest::newRow("unset") << QByteArray() << QByteArray(":/etc/localtime");
    QTest::newRow("zone name") << QByteArray("Europe/Berlin") << QByteArray("Europe/Berlin");
    QTest::newRow("zone file") << QByteArray(":/usr/share/zoneinfo/Asia/Tokyo")
                               << QByteArray(":/usr/share/zoneinfo/Asia/Tokyo");
    QTest::newRow("empty") << QByteArray("") << QByteArray("");
}

void TestPlatformLinux::settlingNamesTheSystemFileOnlyWhenTzIsUnsetAndPutsTzFirst()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    const KeptVariable keptZone("TZ");
    const KeptVariable keptZoneFolder("TZDIR");
    // Another variable whose name begins with TZ, ahead of TZ: only TZ itself may move.
    unsetenv("TZ");
    setenv("TZDIR", "/usr/share/zoneinfo", 1);
    if (!before.isNull())
        setenv("TZ", before.constData(), 1);
    else
        unsetenv("TZ");
    tzset();
    // Midwinter and midsummer, so that a zone with summer time shows both of its offsets.
    const std::time_t winter = 1767225600; // 2026-01-01
    const std::time_t summer = 1782864000; // 2026-07-01
    const std::string zoneWinter = localZoneAt(winter);
    const std::string zoneSummer = localZoneAt(summer);
    // A variable after TZ, so that TZ has to move, and the others in the order they must keep.
    setenv("TST_AFTER_TZ", "1", 1);
    QList<QByteArray> others = environment();
    others.erase(std::remove_if(others.begin(), others.end(),
                                [](const QByteArray &entry) { return entry.startsWith("TZ="); }),
                 others.end());

    platform::settleLocalTimeZone();
    tzset();
    const QList<QByteArray> settled = environment();
    unsetenv("TST_AFTER_TZ");
    const char *tz = std::getenv("TZ");
    QVERIFY2(tz != nullptr, "TZ is unset");
    QCOMPARE(QByteArray(tz), after);
    QCOMPARE(settled.first(), "TZ=" + after);
    QCOMPARE(settled.mid(1), others);
    QCOMPARE(QString::fromStdString(localZoneAt(winter)), QString::fromStdString(zoneWinter));
    QCOMPARE(QString::fromStdString(localZoneAt(summer)), QString::fromStdString(zoneSummer));
}

QTEST_APPLESS_MAIN(TestPlatformLinux)
#include "tst_platform_linux.moc"
