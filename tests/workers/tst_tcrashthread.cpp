// The worker on the real timing layer: pacing, start/stop, restart and the neighbour exchange.
#include "tcrashthread.h"
#include "workeraccess.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QSemaphore>
#include <QTest>

#include <atomic>
#include <cstdlib>
#include <memory>

namespace {

// Holds each new run at its very start until released, so a test sees the state start() left.
class GatedWorker : public TCrashThread
{
public:
    QSemaphore gate;

protected:
    void run() override
    {
        gate.acquire();
        TCrashThread::run();
    }
};

// Stays on its thread a while after the worker's loop has ended, in a call a forced end can
// act in, and says whether it got to leave by itself.
class LingeringWorker : public TCrashThread
{
public:
    QSemaphore loopEnded;
    QSemaphore forcedEndAsked;
    std::atomic<bool> leftByItself{false};

protected:
    void run() override
    {
        TCrashThread::run();
        loopEnded.release();
        forcedEndAsked.acquire();
        QThread::msleep(50);
        leftByItself = true;
    }
};

} // namespace

class TestTCrashThread : public QObject
{
    Q_OBJECT

private slots:
    void newWorkerIsIdle();
    void pacesAboutTwoHundredCyclesPerSecond();
    void stopEndsTheRunAndKeepsTheValues();
    void stopOnIdleWorkerLeavesFlag();
    void restartStopsAndZeroes();
    void deletingARunningWorkerEndsItsRunFirst();
    void copiesNothingWithoutAPublishingNeighbour_data();
    void copiesNothingWithoutAPublishingNeighbour();
    void copiesWhatNeighbourPublished();
    void ownTextIsTheSharedGeneratorsNextNumber();
    void forcedEndAfterTheLoopLetsTheWorkerLeave();
    void currentUtcTimeIsUtcNow();
};

void TestTCrashThread::newWorkerIsIdle()
{
    TCrashThread w;
    QVERIFY(!w.isRunning());
    QCOMPARE(w.getCycleCount(), 0u);
    QCOMPARE(w.getLastCycleTime(), 0.0);
    QVERIFY(w.neighbour == nullptr);
    QVERIFY(!TCrashThreadInspector::stopRequested(w));
    QVERIFY(TCrashThreadInspector::ownText(w).isNull());
    QVERIFY(TCrashThreadInspector::ownTime(w).isNull());
}

void TestTCrashThread::pacesAboutTwoHundredCyclesPerSecond()
{
    TCrashThread w;
    w.start(QThread::NormalPriority);
    QVERIFY(waitUntil([&] { return w.getCycleCount() >= 10; }));
    const quint32 first = w.getCycleCount();
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(1000);
    const quint32 last = w.getCycleCount();
    const double perSecond = (last - first) / (clock.nsecsElapsed() / 1e9);
    // Wide on purpose: this catches a timer that never fires (50/s from the 20 ms bound) or
    // one whose ticks pile up (far above 200/s), not imprecision.
    QVERIFY2(perSecond > 120 && perSecond < 260, qPrintable(QString::number(perSecond)));
    const double latest = w.getLastCycleTime();
    QVERIFY2(latest > 0.0 && latest < 0.05, qPrintable(QString::number(latest)));
    w.stop();
}

void TestTCrashThread::stopEndsTheRunAndKeepsTheValues()
{
    TCrashThread w;
    w.start(QThread::NormalPriority);
    QVERIFY(waitUntil([&] { return w.getCycleCount() >= 3 && w.getLastCycleTime() > 0.0; }));
    w.stop();
    QVERIFY(!w.isRunning());
    QVERIFY(w.isFinished());
    QVERIFY(TCrashThreadInspector::stopRequested(w));
    const quint32 count = w.getCycleCount();
    const double time = w.getLastCycleTime();
    QTest::qWait(3 * CyclePeriodMs);
    QCOMPARE(w.getCycleCount(), count);
    QCOMPARE(w.getLastCycleTime(), time);
}

void TestTCrashThread::stopOnIdleWorkerLeavesFlag()
{
    TCrashThread never;
    QElapsedTimer clock;
    clock.start();
    never.stop();
    QVERIFY(!TCrashThreadInspector::stopRequested(never));

    TCrashThread stopped;
    stopped.start(QThread::NormalPriority);
    stopped.stop();
    QVERIFY(TCrashThreadInspector::stopRequested(stopped));
    stopped.stop();
    QVERIFY(TCrashThreadInspector::stopRequested(stopped));
    // "At once": nothing here may reach the 10 s bound of a real stop.
    QVERIFY(clock.elapsed() < 5000);
}

void TestTCrashThread::deletingARunningWorkerEndsItsRunFirst()
{
    auto *w = new TCrashThread;
    std::atomic<bool> finished{false};
    // Emitted on the worker's own thread as its run ends.
    connect(
        w, &QThread::finished, w, [&finished] { finished.store(true); }, Qt::DirectConnection);
    w->start(QThread::NormalPriority);
    QVERIFY(waitUntil([&] { return w->getCycleCount() >= 3; }));
    delete w;
    QVERIFY2(finished.load(), "the run was not over when the worker was deleted");
}

void TestTCrashThread::restartStopsAndZeroes()
{
    GatedWorker w;
    w.start(QThread::LowPriority);
    w.gate.release();
    QVERIFY(waitUntil([&] { return w.getCycleCount() >= 5 && w.getLastCycleTime() > 0.0; }));
    QVERIFY(w.levelApplied());

    w.start(QThread::HighPriority);
    QVERIFY(w.isRunning());
    QCOMPARE(w.getCycleCount(), 0u);
    QCOMPARE(w.getLastCycleTime(), 0.0);
    // The new run has not asked for its level yet: what the old one got says nothing of it.
    QVERIFY(!w.levelApplied());
    QVERIFY(!TCrashThreadInspector::stopRequested(w));
    QCOMPARE(w.priority(), QThread::HighPriority);
    {
        // The values of the old run carry over into the new one. The lock orders this read
        // after the old run's writes where the gate's semaphore gives ThreadSanitizer nothing.
        const QMutexLocker locker(TCrashThreadInspector::mutex(w));
        QVERIFY(!TCrashThreadInspector::ownText(w).isNull());
        QVERIFY(TCrashThreadInspector::ownTime(w).isValid());
    }

    w.gate.release();
    QVERIFY(waitUntil([&] { return w.getCycleCount() >= 2; }));
    QVERIFY(w.levelApplied());
    w.stop();
}

void TestTCrashThread::copiesNothingWithoutAPublishingNeighbour_data()
{
    QTest::addColumn<bool>("hasNeighbour");
    QTest::newRow("first worker, no neighbour") << false;
    QTest::newRow("neighbour never started") << true;
}

void TestTCrashThread::copiesNothingWithoutAPublishingNeighbour()
{
    QFETCH(bool, hasNeighbour);
    TCrashThread silent;
    TCrashThread w;
    if (hasNeighbour)
        w.neighbour = &silent;
    w.start(QThread::NormalPriority);
    QVERIFY(waitUntil([&] { return w.getCycleCount() >= 3; }));
    w.stop();
    // Its own pair is written all the same; only the copy stays null.
    QVERIFY(!TCrashThreadInspector::ownText(w).isEmpty());
    QVERIFY(TCrashThreadInspector::ownTime(w).isValid());
    QVERIFY(TCrashThreadInspector::neighbourText(w).isNull());
    QVERIFY(TCrashThreadInspector::neighbourTime(w).isNull());
}

void TestTCrashThread::copiesWhatNeighbourPublished()
{
    TCrashThread left;
    TCrashThread right;
    right.neighbour = &left;
    left.start(QThread::NormalPriority);
    right.start(QThread::NormalPriority);
    QVERIFY(waitUntil([&] { return left.getCycleCount() >= 3 && right.getCycleCount() >= 3; }));
    left.stop();
    // Two more cycles of the right-hand worker see the left one's final pair.
    const quint32 seen = right.getCycleCount();
    QVERIFY(waitUntil([&] { return right.getCycleCount() >= seen + 2; }));
    right.stop();
    QCOMPARE(TCrashThreadInspector::neighbourText(right), TCrashThreadInspector::ownText(left));
    QCOMPARE(TCrashThreadInspector::neighbourTime(right), TCrashThreadInspector::ownTime(left));
    QVERIFY(!TCrashThreadInspector::neighbourText(right).isEmpty());
}

void TestTCrashThread::ownTextIsTheSharedGeneratorsNextNumber()
{
    // Nothing else in this process draws numbers: the worker's five a cycle are the C library's
    // sequence from its start, and a seed of 1 starts it where an unseeded generator does.
    std::srand(1);
    TCrashThread w;
    w.start(QThread::NormalPriority);
    QVERIFY(waitUntil([&] { return w.getCycleCount() >= 3; }));
    w.stop();
    const int drawn = 5 * static_cast<int>(w.getCycleCount());
    std::srand(1);
    int last = 0;
    for (int i = 0; i < drawn; ++i)
        last = std::rand();
    QCOMPARE(TCrashThreadInspector::ownText(w), QString::number(last));
}

void TestTCrashThread::forcedEndAfterTheLoopLetsTheWorkerLeave()
{
    // A stop whose bound runs out just as the worker leaves its loop asks for a forced end
    // that must not act any more: Linux would cancel in the thread's exit and abort.
    LingeringWorker w;
    w.start(QThread::NormalPriority);
    QVERIFY(waitUntil([&] { return w.getCycleCount() >= 2; }));
    TCrashThreadInspector::requestStop(w);
    QVERIFY(w.loopEnded.tryAcquire(1, 5000));
    w.terminate();
    w.forcedEndAsked.release();
    QVERIFY(w.wait(5000));
    QVERIFY(w.leftByItself);
}

void TestTCrashThread::currentUtcTimeIsUtcNow()
{
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const QDateTime now = currentUtcTime();
    const QDateTime after = QDateTime::currentDateTimeUtc();
    QCOMPARE(now.timeSpec(), Qt::UTC);
    QVERIFY(before <= now && now <= after);
}

QTEST_GUILESS_MAIN(TestTCrashThread)
#include "tst_tcrashthread.moc"
