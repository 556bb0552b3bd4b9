// Stopping a worker that will not stop by itself: the bounded wait, the forced end, and a
// process that lives on. Slow by nature (each case waits out the 10 s bound).
#include "tcrashthread.h"
#include "workeraccess.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTest>

namespace {

enum class Stuck { BusyThenFinishes, AsleepInCancellationPoint, BusyPastForcedWait };

// Gets stuck in its first cycle in the chosen way.
class StuckWorker : public TCrashThread
{
public:
    explicit StuckWorker(Stuck how) : how(how) {}
    std::atomic<bool> inCycle{false};

protected:
    void beginCycle() override
    {
        TCrashThread::beginCycle();
        inCycle = true;
        if (how == Stuck::AsleepInCancellationPoint) {
            for (;;)
                QThread::msleep(1000);
        }
        // Busy without a single system call, so a deferred cancel cannot act in here.
        const QDeadlineTimer until(how == Stuck::BusyThenFinishes ? 10500 : 12500);
        while (!until.hasExpired()) {
        }
    }

private:
    Stuck how;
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
    QTest::addColumn<bool>("endedWhenStopReturns");
    QTest::newRow("busy past the bound, then finishes its cycle")
        << Stuck::BusyThenFinishes << true;
    QTest::newRow("asleep in a cancellation point") << Stuck::AsleepInCancellationPoint << true;
    QTest::newRow("still busy when the forced wait ends")
        << Stuck::BusyPastForcedWait << ForcedEndActsAtOnce;
}

void TestWorkerStop::stuckWorkerIsEndedWithinBounds()
{
    QFETCH(Stuck, how);
    QFETCH(bool, endedWhenStopReturns);
    auto *w = new StuckWorker(how);
    w->start(QThread::NormalPriority);
    QVERIFY(waitUntil([&] { return w->inCycle.load(); }));

    QElapsedTimer clock;
    clock.start();
    w->stop();
    const qint64 took = clock.elapsed();
    QVERIFY2(took >= 9900 && took <= 11500, qPrintable(QString::number(took)));
    QCOMPARE(!w->isRunning(), endedWhenStopReturns);

    // Whatever stop() saw, the forced end lands once the cycle reaches its wait.
    QVERIFY(waitUntil([&] { return w->isFinished(); }, 5000));
    QVERIFY(!w->isRunning());
    QCOMPARE(w->getCycleCount(), 1u);
    delete w;
}

QTEST_GUILESS_MAIN(TestWorkerStop)
#include "tst_workerstop.moc"
