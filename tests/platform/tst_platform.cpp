// The real timing layer, as the worker and the stopwatch use it. The bounds on time are wide on
// purpose (wine's ticks wobble by a millisecond); how precise the pacing is, is benchmarked.
#include "platform.h"

#include <QString>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// Also the unit for other times in these tests, such as the long period and the one-shot wait, so
// changing it shifts their margins as well.
constexpr long PeriodMs = 5;
// Four periods long, so a tick may come well late before a wait for it counts as failed.
constexpr unsigned long BoundMs = 20;

// Closes the timer whatever the test's outcome.
class Timer
{
public:
    // Creation may fail and leave a null handle; the constructor does not report it, so tests
    // check get() or the result of setting the timer.
    Timer() : handle(platform::createWaitableTimer()) {}
    // Also runs when a failed check returns early from a test. Closing a null handle merely
    // returns false, which is ignored here.
    ~Timer() { platform::closeHandle(handle); }
    // A copy would hold the same handle and close it a second time.
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;

    platform::TimerHandle get() const { return handle; }
    // A due time of 0 makes the first tick come at once; the periodic ones follow every 5 ms.
    bool setPeriodic() const { return platform::setWaitableTimer(handle, 0, PeriodMs, true); }
    platform::WaitResult wait(unsigned long ms) const
    {
        return platform::waitForSingleObject(handle, ms);
    }

private:
    platform::TimerHandle handle;
};

double msSince(Clock::time_point start)
{
    return Ms(Clock::now() - start).count();
}

} // namespace

// Each test that needs a timer makes its own, so neither a leftover signal nor a running period
// passes from one test to the next. Checks of time mostly set a firm lower bound, since ending
// early is an error, and a loose or no upper bound, since a busy machine may delay any thread.
class TestPlatform : public QObject
{
    Q_OBJECT

private slots:
    void counterHasAFrequencyAndNeverFalls();
    void counterKeepsTimeWithTheSteadyClock();
    void resolutionRequestAndReleaseSucceedAndAZeroPeriodIsRefused();
    void timerSignalsAtOnceThenEveryPeriod();
    void timerMissedTicksDoNotPileUp();
    void timerResettingRestartsTheTimer();
    void quietTimerWaitEndsAtItsBound_data();
    void quietTimerWaitEndsAtItsBound();
    void timerOneShotSignalsOnce();
    void timerDueLaterSignalsNoSooner();
    void timerNullHandleFailsEverywhereWithoutHarm();
    void timerManyCanBeOpenAndClosed();
    void sleepLastsAtLeastItsTime_data();
    void sleepLastsAtLeastItsTime();
    void randIsTheCLibrarysUnseededGenerator();
    void randGivesNonNegativeNumbersThatVary();
    void threadCancelOrdinaryExceptionsAreSwallowed();
};

void TestPlatform::counterHasAFrequencyAndNeverFalls()
{
    platform::Ticks frequency = 0;
    QVERIFY(platform::queryPerformanceFrequency(&frequency));
    QVERIFY2(frequency > 0, qPrintable(QString::number(frequency)));

    platform::Ticks previous = 0;
    QVERIFY(platform::queryPerformanceCounter(&previous));
    const platform::Ticks first = previous;
    // Equal neighbouring readings are allowed, as a coarse counter may not move between two calls;
    // only a fall is an error. The check after the loop then makes sure the counter moved at all.
    for (int i = 0; i < 200000; ++i) {
        platform::Ticks now = 0;
        platform::queryPerformanceCounter(&now);
        if (now < previous)
            QFAIL(qPrintable(QString("reading %1 fell below %2").arg(i).arg(previous)));
        previous = now;
    }
    QVERIFY2(previous > first, "the counter does not advance");
}

void TestPlatform::counterKeepsTimeWithTheSteadyClock()
{
    platform::Ticks frequency = 0;
    platform::queryPerformanceFrequency(&frequency);
    platform::Ticks before = 0;
    platform::Ticks after = 0;
    // The steady clock is read before the first counter reading and after the last, so its span
    // encloses the counter's. That is why the counter may exceed it only by the 1 ms of tolerance.
    const auto start = Clock::now();
    platform::queryPerformanceCounter(&before);
    platform::sleep(50);
    platform::queryPerformanceCounter(&after);
    const double steadyMs = msSince(start);
    // Converting to double first keeps the division from cutting off fractions: 50,000,000 ticks
    // at 1 GHz give 50.0 ms.
    const double counterMs = static_cast<double>(after - before) * 1000.0 / frequency;
    const QString took = QString("the counter took %1 ms, the steady clock %2 ms")
                             .arg(counterMs, 0, 'f', 3)
                             .arg(steadyMs, 0, 'f', 3);
    QVERIFY2(counterMs >= 45.0, qPrintable(took));
    QVERIFY2(counterMs <= steadyMs + 1.0, qPrintable(took));
}

void TestPlatform::resolutionRequestAndReleaseSucceedAndAZeroPeriodIsRefused()
{
    // Zero means success for both calls. Each request is released with the same period, so no
    // request outlives the test.
    QCOMPARE(platform::timeBeginPeriod(5), 0u);
    QCOMPARE(platform::timeEndPeriod(5), 0u);
    QVERIFY(platform::timeBeginPeriod(0) != 0u);
    QVERIFY(platform::timeEndPeriod(0) != 0u);
}

void TestPlatform::timerSignalsAtOnceThenEveryPeriod()
{
    const Timer timer;
    QVERIFY(timer.get() != nullptr);
    const auto start = Clock::now();
    QVERIFY(timer.setPeriodic());
    // A zero time-out only succeeds on a timer that is signalled already.
    QCOMPARE(timer.wait(0), platform::WaitResult::Signaled);

    // Twenty periods of 5 ms should span 100 ms, and at least 90 ms are required. A late reader
    // only lengthens the span, so there is no upper check here.
    constexpr int Ticks = 20;
    for (int i = 1; i <= Ticks; ++i) {
        if (timer.wait(BoundMs) != platform::WaitResult::Signaled)
            QFAIL(qPrintable(QString("tick %1 did not come").arg(i)));
    }
    const double spanMs = msSince(start);
    QVERIFY2(spanMs >= 0.9 * Ticks * PeriodMs,
             qPrintable(QString("ticks come faster than the period: %1 ms").arg(spanMs)));
}

void TestPlatform::timerMissedTicksDoNotPileUp()
{
    // A long period leaves wide margins around each check, even on a loaded machine.
    constexpr long LongPeriodMs = 10 * PeriodMs;
    const Timer timer;
    QVERIFY(platform::setWaitableTimer(timer.get(), 0, LongPeriodMs, true));
    QCOMPARE(timer.wait(0), platform::WaitResult::Signaled);
    // The wait before this one used up the signal, so a second one must find none until the next
    // tick, 50 ms later.
    QVERIFY2(timer.wait(0) == platform::WaitResult::TimedOut, "signalled twice at once");
    // Six ticks pass; ending mid-period keeps the next one clear of the two checks below.
    platform::sleep(6 * LongPeriodMs + LongPeriodMs / 2);
    // The sleep lasts 6 * 50 + 25 = 325 ms, so ticks passed at 50, 100 and so on up to 300 ms.
    // Together they must leave exactly one signal, which this wait takes.
    QVERIFY2(timer.wait(0) == platform::WaitResult::Signaled, "the missed ticks left no signal");
    QVERIFY2(timer.wait(0) == platform::WaitResult::TimedOut, "missed ticks were kept");
    // The next tick is due at about 350 ms, some 25 ms away, well inside the 100 ms allowed.
    QVERIFY2(timer.wait(2 * LongPeriodMs) == platform::WaitResult::Signaled,
             "the period did not go on");
}

void TestPlatform::timerResettingRestartsTheTimer()
{
    const Timer timer;
    QVERIFY(timer.setPeriodic());
    QCOMPARE(timer.wait(0), platform::WaitResult::Signaled);
    // The first signal is already used up, so the success of the next zero wait has to come from
    // setting the timer again, not from a leftover.
    QVERIFY(timer.setPeriodic());
    QCOMPARE(timer.wait(0), platform::WaitResult::Signaled);
}

void TestPlatform::quietTimerWaitEndsAtItsBound_data()
{
    // Where set is false, the other two columns are not used.
    QTest::addColumn<bool>("set");
    QTest::addColumn<qint64>("dueTime");
    QTest::addColumn<int>("periodMs");
    QTest::newRow("never set") << false << qint64(0) << 0;
    // 100 ns units, negative for "from now": 10 s.
    QTest::newRow("due later") << true << qint64(-100000000) << int(PeriodMs);
}

void TestPlatform::quietTimerWaitEndsAtItsBound()
{
    QFETCH(bool, set);
    QFETCH(qint64, dueTime);
    QFETCH(int, periodMs);
    const Timer timer;
    QVERIFY(timer.get() != nullptr);
    if (set)
        QVERIFY(platform::setWaitableTimer(timer.get(), dueTime, periodMs, true));
    // Read after the timer is set, so that only the wait itself is measured.
    const auto start = Clock::now();
    QCOMPARE(timer.wait(BoundMs), platform::WaitResult::TimedOut);
    const double waitedMs = msSince(start);
    const QString waited = QString("waited %1 ms").arg(waitedMs, 0, 'f', 3);
    QVERIFY2(waitedMs >= BoundMs - 1.0, qPrintable(waited));
    // The limit of 1000 ms is generous for a 20 ms wait but far below the 10 s due time, so a wait
    // that ignored its time-out and ran until the tick would be noticed.
    QVERIFY2(waitedMs <= 50.0 * BoundMs, qPrintable("the wait is not bounded: " + waited));
}

void TestPlatform::timerOneShotSignalsOnce()
{
    const Timer timer;
    // A period of 0 makes the timer fire once; the wait of two usual periods below shows that no
    // tick follows.
    QVERIFY(platform::setWaitableTimer(timer.get(), 0, 0, true));
    QCOMPARE(timer.wait(0), platform::WaitResult::Signaled);
    QCOMPARE(timer.wait(2 * PeriodMs), platform::WaitResult::TimedOut);
}

void TestPlatform::timerDueLaterSignalsNoSooner()
{
    // 100 ns units, negative for "from now": 30 ms. The bound only keeps the test from hanging.
    const Timer timer;
    // Taken before the timer is set, so the measured time can only be longer than the 30 ms delay,
    // never shorter.
    const auto start = Clock::now();
    QVERIFY(platform::setWaitableTimer(timer.get(), -300000, 0, true));
    QCOMPARE(timer.wait(60000), platform::WaitResult::Signaled);
    const double waitedMs = msSince(start);
    QVERIFY2(waitedMs >= 29.0, qPrintable(QString("signalled after %1 ms").arg(waitedMs)));
}

void TestPlatform::timerNullHandleFailsEverywhereWithoutHarm()
{
    QVERIFY(!platform::setWaitableTimer(nullptr, 0, PeriodMs, true));
    // A null handle has to give Failed and not TimedOut, so that a caller can tell a missing timer
    // from one that stayed quiet.
    QCOMPARE(platform::waitForSingleObject(nullptr, BoundMs), platform::WaitResult::Failed);
    QVERIFY(!platform::closeHandle(nullptr));
}

void TestPlatform::timerManyCanBeOpenAndClosed()
{
    // Eleven workers each hold one; a leak would show as creation failing in a long run.
    for (int round = 0; round < 200; ++round) {
        // All eleven are open at the same time before any is closed, and 200 rounds make 2200
        // timers in total.
        platform::TimerHandle timers[11] = {};
        for (auto &t : timers) {
            t = platform::createWaitableTimer();
            if (!t)
                QFAIL(qPrintable(QString("no timer in round %1").arg(round)));
        }
        for (auto &t : timers)
            QVERIFY(platform::closeHandle(t));
    }
}

void TestPlatform::sleepLastsAtLeastItsTime_data()
{
    QTest::addColumn<int>("ms");
    for (const int ms : {1, 5, 12})
        QTest::newRow(qPrintable(QString("%1 ms").arg(ms))) << ms;
}

void TestPlatform::sleepLastsAtLeastItsTime()
{
    QFETCH(int, ms);
    const auto start = Clock::now();
    platform::sleep(static_cast<unsigned long>(ms));
    const double sleptMs = msSince(start);
    // No tolerance below the requested time: a sleep may run over but must not end early.
    QVERIFY2(sleptMs >= ms, qPrintable(QString("slept %1 ms").arg(sleptMs, 0, 'f', 3)));
}

// The C library's own generator, shared with the rest of the process and never seeded by the
// layer: a seed of 1 is what an unseeded generator starts from.
void TestPlatform::randIsTheCLibrarysUnseededGenerator()
{
    constexpr int Count = 8;
    std::vector<int> drawn;
    // Both sequences start from the same seed, so they match only if the layer draws from the C
    // library's generator and neither reseeds it nor takes extra numbers.
    std::srand(1);
    for (int i = 0; i < Count; ++i)
        drawn.push_back(platform::rand());
    std::vector<int> expected;
    std::srand(1);
    for (int i = 0; i < Count; ++i)
        expected.push_back(std::rand());
    QCOMPARE(drawn, expected);
}

void TestPlatform::randGivesNonNegativeNumbersThatVary()
{
    const int first = platform::rand();
    bool varied = false;
    for (int i = 0; i < 100; ++i) {
        const int r = platform::rand();
        QVERIFY2(r >= 0, qPrintable(QString::number(r)));
        // One differing number is enough. Repeats are legitimate in a random sequence, so
        // neighbours are not compared.
        varied = varied || r != first;
    }
    QVERIFY(varied);
}

void TestPlatform::threadCancelOrdinaryExceptionsAreSwallowed()
{
    // Set only if control comes back from rethrowIfThreadCancel, which shows that the handler went
    // on normally.
    bool after = false;
    try {
        try {
            throw std::runtime_error("cycle failed");
        } catch (...) {
            // Called inside the handler, while the exception is still being handled, just as a
            // worker's catch-all would do it. For an ordinary exception it must simply return; if
            // it threw, the outer handler would fail the test.
            platform::rethrowIfThreadCancel();
            after = true;
        }
    } catch (...) {
        QFAIL("an ordinary exception was passed on");
    }
    QVERIFY(after);
}

QTEST_APPLESS_MAIN(TestPlatform)
#include "tst_platform.moc"
