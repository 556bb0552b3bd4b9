// The worker on the fake timing layer: timers that fail, and cycles that throw.
#include "fakeplatform.h"
#include "tcrashthread.h"
#include "workeraccess.h"

#include <QDateTime>
#include <QMutex>
#include <QStringList>
#include <QTest>
#include <QTimeZone>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>

namespace {

enum class Fault { None, BeginThrowsInt, BeginThrowsStd, EndThrowsForeign, RandThrowsUnderLock };

// Something that derives from nothing a catch of std::exception would see.
struct Foreign
{
    int code;
};

class FaultyWorker : public TCrashThread
{
public:
    std::atomic<Fault> fault{Fault::None};

protected:
    void beginCycle() override
    {
        TCrashThread::beginCycle();
        if (fault == Fault::BeginThrowsInt)
            throw 7;
        if (fault == Fault::BeginThrowsStd)
            throw std::runtime_error("cycle failed");
    }
    void endCycle() override
    {
        if (fault == Fault::EndThrowsForeign)
            throw Foreign{3};
        TCrashThread::endCycle();
    }
};

} // namespace

Q_DECLARE_METATYPE(Fault)

class TestWorkerFaults : public QObject
{
    Q_OBJECT

private slots:
    void init() { fakeplatform::reset(); }
    void cleanup() { fakeplatform::reset(); }

    void eachCycleAsksForItsWorkAndPause_data();
    void eachCycleAsksForItsWorkAndPause();
    void eachStepUpdatesItsOwnPairThenCopiesTheNeighbours();
    void copyWaitsForTheNeighboursLock();
    void throwingCycleIsDroppedAndWorkerGoesOn_data();
    void throwingCycleIsDroppedAndWorkerGoesOn();
    void noCounterMeansZeroTimes();
};

void TestWorkerFaults::eachCycleAsksForItsWorkAndPause_data()
{
    QTest::addColumn<bool>("creationFails");
    QTest::addColumn<bool>("settingFails");
    // What the worker asks of the system between two cycles.
    QTest::addColumn<QString>("pause");
    QTest::newRow("timer works") << false << false << "waitForSingleObject(20)";
    QTest::newRow("creation fails") << true << false << "sleep(5)";
    QTest::newRow("setting fails") << false << true << "sleep(5)";
}

void TestWorkerFaults::eachCycleAsksForItsWorkAndPause()
{
    QFETCH(bool, creationFails);
    QFETCH(bool, settingFails);
    QFETCH(QString, pause);
    fakeplatform::setTimerCreationFails(creationFails);
    fakeplatform::setTimerSettingFails(settingFails);
    // A counter that moves only when the worker asks the layer for something: a number costs
    // 1 us, a pause 1 ms. The latest cycle time is then exactly what the work cost.
    constexpr platform::Ticks NumberTicks = 1000;
    constexpr platform::Ticks PauseTicks = 1000000;
    std::atomic<platform::Ticks> clock{0};
    fakeplatform::setCounter([&] { return clock.load(); });
    fakeplatform::setObserver([&](const std::string &call) {
        if (call == "rand()")
            clock += NumberTicks;
        else if (call.rfind("waitForSingleObject(", 0) == 0 || call.rfind("sleep(", 0) == 0)
            clock += PauseTicks;
    });

    TCrashThread w;
    w.start(QThread::NormalPriority);
    QVERIFY(waitUntil([&] { return w.getCycleCount() >= 5 && w.getLastCycleTime() > 0.0; }));
    w.stop();
    QVERIFY(!w.isRunning());

    const int cycles = static_cast<int>(w.getCycleCount());
    std::map<std::string, int> calls = fakeplatform::calls();
    // Set once a run: first signal at once, then every 5 ms, waking a suspended system.
    QCOMPARE(calls["setWaitableTimer(0, 5, true)"], creationFails ? 0 : 1);
    QCOMPARE(fakeplatform::calls("setWaitableTimer"), creationFails ? 0 : 1);
    // One pause after every cycle, all of the row's kind.
    QCOMPARE(calls[pause.toStdString()], cycles);
    QCOMPARE(fakeplatform::waitCalls() + fakeplatform::sleepCalls(), cycles);
    // Five own updates a cycle, each with a new number.
    QCOMPARE(fakeplatform::calls("rand"), 5 * cycles);
    QCOMPARE(fakeplatform::timersOpen(), 0);
    // The five steps' work alone, never the wait or the sleep after it.
    QCOMPARE(w.getLastCycleTime(), 5 * NumberTicks / 1e9);
}

void TestWorkerFaults::eachStepUpdatesItsOwnPairThenCopiesTheNeighbours()
{
    // The left-hand worker never runs: the test publishes its pair, a new one whenever the
    // right-hand worker draws a number (inside its own update) and when its cycle begins.
    TCrashThread left;
    TCrashThread w;
    w.neighbour = &left;
    QMutex *own = TCrashThreadInspector::mutex(w);
    constexpr int FirstNumber = 1000000; // its text differs in every base but 10
    int drawn = 0;
    int published = 0;
    int step = 0;
    bool inCycle = false;
    std::atomic<int> cyclesSeen{0};
    QStringList faults;
    const auto publish = [&] {
        ++published;
        TCrashThreadInspector::publish(left, QStringLiteral("pair %1").arg(published),
                                       QDateTime::fromSecsSinceEpoch(published, QTimeZone::utc()));
    };
    // Whether the worker holds a copy of pair n of the left-hand worker, both halves of it.
    const auto holdsCopyOf = [&](int n) {
        return TCrashThreadInspector::neighbourText(w) == QStringLiteral("pair %1").arg(n) &&
               TCrashThreadInspector::neighbourTime(w) ==
                   QDateTime::fromSecsSinceEpoch(n, QTimeZone::utc());
    };
    const auto ownTextIsLastNumber = [&] {
        return drawn == 0 ||
               TCrashThreadInspector::ownText(w) == QString::number(FirstNumber + drawn);
    };
    fakeplatform::setRand([&] { return FirstNumber + ++drawn; });
    fakeplatform::setObserver([&](const std::string &call) {
        if (QThread::currentThread() != &w)
            return;
        if (call == "queryPerformanceCounter()" && !inCycle) { // the cycle's stopwatch restart
            inCycle = true;
            step = 0;
            publish();
        } else if (call == "queryPerformanceCounter()") { // the reading that ends the cycle
            inCycle = false;
            if (!holdsCopyOf(published))
                faults << QStringLiteral("the fifth step copied nothing");
            if (!ownTextIsLastNumber())
                faults << QStringLiteral("own text %1 after number %2")
                              .arg(TCrashThreadInspector::ownText(w))
                              .arg(FirstNumber + drawn);
            ++cyclesSeen;
        } else if (call == "rand()") { // inside own update number ++step
            ++step;
            if (own->tryLock()) {
                own->unlock();
                faults << QStringLiteral("step %1 updated without its own lock").arg(step);
            }
            if (step == 1 && holdsCopyOf(published))
                faults << QStringLiteral("a copy came before the cycle's first own update");
            if (step > 1 && !holdsCopyOf(published))
                faults << QStringLiteral("step %1 copied nothing").arg(step - 1);
            if (!ownTextIsLastNumber())
                faults << QStringLiteral("own text %1 at step %2")
                              .arg(TCrashThreadInspector::ownText(w))
                              .arg(step);
            publish();
        }
    });

    w.start(QThread::NormalPriority);
    QVERIFY(waitUntil([&] { return cyclesSeen >= 3; }));
    w.stop();
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
    QCOMPARE(drawn, 5 * static_cast<int>(w.getCycleCount()));
}

void TestWorkerFaults::copyWaitsForTheNeighboursLock()
{
    TCrashThread left;
    TCrashThread w;
    w.neighbour = &left;
    w.start(QThread::NormalPriority);
    QVERIFY(waitUntil([&] { return w.getCycleCount() >= 2; }));
    // Held by somebody else, the left-hand worker's lock stops the copy: one own update may
    // still come before it, nothing after.
    QMutex *theirs = TCrashThreadInspector::mutex(left);
    theirs->lock();
    const int before = fakeplatform::calls("rand");
    QThread::msleep(200);
    const int meanwhile = fakeplatform::calls("rand") - before;
    theirs->unlock();
    QVERIFY2(meanwhile <= 1, qPrintable(QStringLiteral("%1 own updates").arg(meanwhile)));
    QVERIFY(waitUntil([&] { return fakeplatform::calls("rand") > before + meanwhile + 5; }));
    w.stop();
}

void TestWorkerFaults::throwingCycleIsDroppedAndWorkerGoesOn_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::newRow("beginCycle throws int") << Fault::BeginThrowsInt;
    QTest::newRow("beginCycle throws std::exception") << Fault::BeginThrowsStd;
    QTest::newRow("endCycle throws foreign type") << Fault::EndThrowsForeign;
    QTest::newRow("own update throws under the lock") << Fault::RandThrowsUnderLock;
}

void TestWorkerFaults::throwingCycleIsDroppedAndWorkerGoesOn()
{
    QFETCH(Fault, fault);
    FaultyWorker w;
    w.start(QThread::NormalPriority);
    QVERIFY(waitUntil([&] { return w.getCycleCount() >= 3 && w.getLastCycleTime() > 0.0; }));

    if (fault == Fault::RandThrowsUnderLock)
        fakeplatform::setRandThrows(true);
    else
        w.fault = fault;
    // Let a cycle in progress finish, then the time of the last good cycle must stay put.
    const quint32 armed = w.getCycleCount();
    QVERIFY(waitUntil([&] { return w.getCycleCount() >= armed + 2; }));
    const double lastGood = w.getLastCycleTime();
    const quint32 failingFrom = w.getCycleCount();
    QVERIFY(waitUntil([&] { return w.getCycleCount() >= failingFrom + 5; }));
    QCOMPARE(w.getLastCycleTime(), lastGood);
    QVERIFY(w.isRunning());
    // A lock left held by the unwinding would stall the neighbour in its next copy forever.
    QMutex *lock = TCrashThreadInspector::mutex(w);
    QVERIFY(lock->tryLock(1000));
    lock->unlock();

    fakeplatform::setRandThrows(false);
    w.fault = Fault::None;
    QVERIFY(waitUntil([&] { return w.getLastCycleTime() != lastGood; }));
    w.stop();
}

void TestWorkerFaults::noCounterMeansZeroTimes()
{
    fakeplatform::setFrequency(0);
    TCrashThread w;
    w.start(QThread::NormalPriority);
    QVERIFY(waitUntil([&] { return w.getCycleCount() >= 5; }));
    w.stop();
    QCOMPARE(w.getLastCycleTime(), 0.0);
    QCOMPARE(fakeplatform::counterReads(), 0);
}

QTEST_GUILESS_MAIN(TestWorkerFaults)
#include "tst_workerfaults.moc"
