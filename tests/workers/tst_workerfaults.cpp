// The worker on the fake timing layer: timers that fail, and cycles that throw.
#include "fakeplatform.h"
#include "tcrashthread.h"
#include "workeraccess.h"

#include <QMutex>
#include <QTest>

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

    void eachCycleAsksForItsWorkAndPause_data();
    void eachCycleAsksForItsWorkAndPause();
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
