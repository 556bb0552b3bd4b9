// Stopping a worker that will not stop by itself: the bounded wait, the forced end, and a
// process that lives on. Slow by nature (each case waits out the 10 s bound).
#include "tcrashthread.h"
#include "workeraccess.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTest>

namespace {

enum class Stuck { BusyThenFinishes, AsleepInCancellationPoint, BusyPastForcedWait };

// Gets stuck in its first cycle in the chosen way; the cycles of a later run are not stuck.
class StuckWorker : public TCrashThread
{
public:
    explicit StuckWorker(Stuck how) : how(how) {}
    std::atomic<bool> inCycle{false};

protected:
    void beginCycle() override
    {
        TCrashThread::beginCycle();
        if (!stuck.exchange(false))
            return;
        inCycle = true;
        if (how == Stuck::AsleepInCancellationPoint) {
            for (;;)
                QThread::msleep(1000);
        }
        // Busy without a single system call, so a deferred cancel cannot act in here; timed
        // from the stop request, so that the moment the cycle ends is known to the test.
        while (!TCrashThreadInspector::stopRequested(*this)) {
        }
        const QDeadlineTimer until(how == Stuck::BusyThenFinishes ? 10500 : 12500);
        while (!until.hasExpired()) {
        }
    }

private:
    Stuck how;
    std::atomic<bool> stuck{true};
};

// Windows ends a thread at once wherever it is; Linux's deferred cancel waits for the thread
// to reach a cancellation point, which a busy loop never does.
#if defined(Q_OS_WIN)
constexpr bool ForcedEndActsAtOnce = true;
#else
constexpr bool ForcedEndActsAtOnce = false;
#endif

} // namespace

Q_DECLARE_METATYPE(Stuck)

class TestWorkerStop : public QObject
{
    Q_OBJECT

private slots:
    void stuckWorkerIsEndedWithinBounds_data();
    void stuckWorkerIsEndedWithinBounds();
};

void TestWorkerStop::stuckWorkerIsEndedWithinBounds_data()
{
    QTest::addColumn<Stuck>("how");
    QTest::addColumn<bool>("restart");
    // When stop (or the restart) returns, counted from the stop request: the run's own end
    // within 10 s, else a forced end and at most 1 s more for it to land.
    QTest::addColumn<int>("returnsAfterMs");
    QTest::addColumn<bool>("endedWhenStopReturns");
    const bool atOnce = ForcedEndActsAtOnce;
    QTest::newRow("busy past the bound, then finishes its cycle")
        << Stuck::BusyThenFinishes << false << (atOnce ? 10000 : 10500) << true;
    QTest::newRow("asleep in a cancellation point")
        << Stuck::AsleepInCancellationPoint << false << 10000 << true;
    QTest::newRow("still busy when the forced wait ends")
        << Stuck::BusyPastForcedWait << false << (atOnce ? 10000 : 11000) << atOnce;
    // The new run may begin only once the old one is gone, whenever that is.
    QTest::newRow("restarted while still busy past the forced wait")
        << Stuck::BusyPastForcedWait << true << (atOnce ? 10000 : 12500) << true;
}

void TestWorkerStop::stuckWorkerIsEndedWithinBounds()
{
    QFETCH(Stuck, how);
    QFETCH(bool, restart);
    QFETCH(int, returnsAfterMs);
    QFETCH(bool, endedWhenStopReturns);
    auto *w = new StuckWorker(how);
    w->start(QThread::NormalPriority);
    QVERIFY(waitUntil([&] { return w->inCycle.load(); }));

    QElapsedTimer clock;
    clock.start();
    if (restart)
        w->start(QThread::HighPriority);
    else
        w->stop();
    const qint64 took = clock.elapsed();
    QVERIFY2(took >= returnsAfterMs - 100 && took <= returnsAfterMs + 450,
             qPrintable(QString("%1 ms, not about %2").arg(took).arg(returnsAfterMs)));

    if (restart) {
        QVERIFY2(w->isRunning(), "the restart was lost");
        QCOMPARE(w->priority(), QThread::HighPriority);
        QVERIFY(waitUntil([&] { return w->getCycleCount() >= 3; }));
        w->stop();
        QVERIFY(!w->isRunning());
        delete w;
        return;
    }
    QCOMPARE(!w->isRunning(), endedWhenStopReturns);

    // Whatever stop() saw, the forced end lands once the cycle reaches its wait.
    QVERIFY(waitUntil([&] { return w->isFinished(); }, 5000));
    QVERIFY(!w->isRunning());
    QCOMPARE(w->getCycleCount(), 1u);
    delete w;
}

QTEST_GUILESS_MAIN(TestWorkerStop)
#include "tst_workerstop.moc"
