// Set-up and teardown order of the window's monitor, seen through the fake timing layer.
#include "fakeplatform.h"
#include "pelmora.h"
#include "pelmoraaccess.h"
#include "tcrashthread.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QTest>
#include <QTextEdit>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>

namespace {

int indexOf(const std::vector<std::string> &events, const std::string &event)
{
    const auto it = std::find(events.begin(), events.end(), event);
    return it == events.end() ? -1 : static_cast<int>(it - events.begin());
}

void traceWorkers(const Pelmora &w)
{
    for (int i = 0; i < WorkerCount; ++i) {
        TCrashThread *worker = PelmoraInspector::worker(w, i);
        const std::string n = std::to_string(i);
        QObject::connect(worker, &QThread::finished, [n] { fakeplatform::note("finished " + n); });
        QObject::connect(worker, &QObject::destroyed, [n] { fakeplatform::note("deleted " + n); });
    }
}

// Waits for the workers a teardown left running (their stuck cycles end, the pending forced
// ends land in the waits), then deletes every worker it kept; none while one still runs.
bool endAndDeleteKept(TCrashThread *const workers[], const bool kept[])
{
    for (int i = 0; i < WorkerCount; ++i) {
        if (kept[i] && !workers[i]->wait(40000))
            return false;
    }
    for (int i = 0; i < WorkerCount; ++i) {
        if (kept[i])
            delete workers[i];
    }
    return true;
}

// Windows ends a thread at once wherever it is; Linux's deferred cancel cannot act in a busy
// loop, so there a stuck worker outlives the teardown. Windows' thread start also gives the
// thread its level, which Linux leaves to the timing layer (tested on the real one there).
#if defined(Q_OS_WIN)
constexpr bool ForcedEndActsAtOnce = true;
constexpr bool ThreadStartGivesLevel = true;
#else
constexpr bool ForcedEndActsAtOnce = false;
constexpr bool ThreadStartGivesLevel = false;
#endif

} // namespace

class TestMonitorLifecycle : public QObject
{
    Q_OBJECT

private slots:
    void init() { fakeplatform::reset(); }
    void cleanup() { fakeplatform::reset(); }
    void resolutionCoversWorkersWholeLife();
    void everyWorkerIsMadeAndLinkedBeforeAnyRuns();
    void workersRunAtTheirLevels();
    void rowsShowTheSampleTheirMaximumTook();
    void workerStuckInItsOwnLockAtTeardown();
    void teardownSaysWhetherEveryWorkerEnded_data();
    void teardownSaysWhetherEveryWorkerEnded();
};

void TestMonitorLifecycle::resolutionCoversWorkersWholeLife()
{
    auto *w = new Pelmora;
    traceWorkers(*w);
    delete w;

    const std::vector<std::string> events = fakeplatform::events();
    const int begin = indexOf(events, "timeBeginPeriod(5)");
    const int firstWorker = indexOf(events, "queryPerformanceFrequency");
    QVERIFY(begin >= 0);
    QVERIFY2(begin < firstWorker, "resolution requested after the first worker was made");
    QCOMPARE(std::count(events.begin(), events.end(), "queryPerformanceFrequency"),
             std::ptrdiff_t(WorkerCount));
    QCOMPARE(events.back(), std::string("timeEndPeriod(5)"));
    // One request and its one release, both for 5 ms.
    std::map<std::string, int> calls = fakeplatform::calls();
    QCOMPARE(calls["timeBeginPeriod(5)"], 1);
    QCOMPARE(fakeplatform::calls("timeBeginPeriod"), 1);
    QCOMPARE(calls["timeEndPeriod(5)"], 1);
    QCOMPARE(fakeplatform::calls("timeEndPeriod"), 1);

    // Stopped in index order, each run over before the next stop.
    int previousFinished = -1;
    for (int i = 0; i < WorkerCount; ++i) {
        const int finished = indexOf(events, "finished " + std::to_string(i));
        QVERIFY2(finished >= 0, qPrintable(QString("worker %1 never finished").arg(i)));
        QVERIFY2(finished > previousFinished,
                 qPrintable(QString("worker %1 stopped out of order").arg(i)));
        previousFinished = finished;
    }
    int previousDeleted = previousFinished;
    for (int i = 0; i < WorkerCount; ++i) {
        const int deleted = indexOf(events, "deleted " + std::to_string(i));
        // In index order, and only once every worker has stopped.
        QVERIFY2(deleted > previousDeleted, qPrintable(QString("worker %1 deleted early").arg(i)));
        previousDeleted = deleted;
    }
    QCOMPARE(fakeplatform::timersOpen(), 0);
}

void TestMonitorLifecycle::everyWorkerIsMadeAndLinkedBeforeAnyRuns()
{
    // Each worker's stopwatch asks for the counter's frequency as the worker is made, on the
    // GUI thread; slowed down there, the set-up leaves time for a worker started too early to
    // run. Whatever a worker asks of the layer first, the whole pool must be there by then.
    QThread *gui = QThread::currentThread();
    std::atomic<int> made{0};
    std::atomic<Pelmora *> window{nullptr};
    std::atomic<int> workersSeen{0};
    QMutex lock;
    QStringList faults;
    fakeplatform::setObserver([&](const std::string &call) {
        if (QThread::currentThread() == gui) {
            if (call != "queryPerformanceFrequency()")
                return;
            if (++made == 1) {
                for (QWidget *widget : QApplication::topLevelWidgets()) {
                    if (auto *w = qobject_cast<Pelmora *>(widget))
                        window = w;
                }
            }
            QThread::msleep(20);
            return;
        }
        if (call.rfind("applyThreadLevel(", 0) != 0) // a run's first call
            return;
        ++workersSeen;
        QString fault;
        if (made < WorkerCount)
            fault = QStringLiteral("a worker ran when %1 were made").arg(made.load());
        for (int i = 1; fault.isEmpty() && window && i < WorkerCount; ++i) {
            TCrashThread *worker = PelmoraInspector::worker(*window, i);
            if (!worker || worker->neighbour != PelmoraInspector::worker(*window, i - 1))
                fault = QStringLiteral("a worker ran before worker %1 was linked").arg(i);
        }
        const QMutexLocker locker(&lock);
        if (!fault.isEmpty())
            faults << fault;
    });

    {
        const Pelmora w;
        QVERIFY(window == &w);
        QTRY_COMPARE_WITH_TIMEOUT(workersSeen.load(), WorkerCount, 5000);
    }
    const QMutexLocker locker(&lock);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
}

void TestMonitorLifecycle::workersRunAtTheirLevels()
{
    // Which worker asked for which level: each run names its thread after its index.
    QMutex lock;
    std::map<QString, std::string> levelOf;
    fakeplatform::setObserver([&](const std::string &call) {
        if (call.rfind("applyThreadLevel(", 0) != 0)
            return;
        const QMutexLocker locker(&lock);
        levelOf[QThread::currentThread()->objectName()] = call;
    });
    auto *w = new Pelmora;
    QTRY_COMPARE_WITH_TIMEOUT(int(fakeplatform::levelRequests().size()), WorkerCount, 5000);
    delete w;
    {
        const QMutexLocker locker(&lock);
        for (int i = 0; i < WorkerCount; ++i) {
            const int level = i < 5 ? 6 : i < 8 ? 5 : i < 10 ? 4 : 3; // Qt's priority numbers
            QCOMPARE(levelOf[QStringLiteral("pelmora-w%1").arg(i)],
                     "applyThreadLevel(" + std::to_string(level) + ")");
        }
    }

    using platform::ThreadLevel;
    struct Level
    {
        ThreadLevel level;
        int workers;
        int windowsPriority; // THREAD_PRIORITY_TIME_CRITICAL, _HIGHEST, _ABOVE_NORMAL, _NORMAL
    };
    const Level table[] = {{ThreadLevel::TimeCritical, 5, 15},
                           {ThreadLevel::Highest, 3, 2},
                           {ThreadLevel::High, 2, 1},
                           {ThreadLevel::Normal, 1, 0}};
    const std::vector<fakeplatform::LevelRequest> requests = fakeplatform::levelRequests();
    for (const Level &row : table) {
        int workers = 0;
        for (const fakeplatform::LevelRequest &request : requests) {
            if (request.level != row.level)
                continue;
            ++workers;
            QCOMPARE(request.systemPriority.has_value(), ThreadStartGivesLevel);
            if (ThreadStartGivesLevel)
                QCOMPARE(*request.systemPriority, row.windowsPriority);
        }
        QCOMPARE(workers, row.workers);
    }
}

void TestMonitorLifecycle::rowsShowTheSampleTheirMaximumTook()
{
    // Each worker's cycles follow one another without a pause, and each takes 0.1 ms longer
    // than the last, so its latest time keeps moving while the window reads it. A refresh that
    // read it twice, once for the maximum and once for the row, would sooner or later show a
    // latest time above the maximum, or a maximum that no row ever showed.
    fakeplatform::setPausesReturnAtOnce(true);
    // Each thread's odd readings restart its stopwatch, its even ones end a cycle.
    fakeplatform::setCounter([] {
        thread_local platform::Ticks reads = 0;
        ++reads;
        return reads % 2 ? platform::Ticks{0} : reads / 2 * 100000;
    });

    Pelmora w;
    QTextEdit *pane = PelmoraInspector::form(w).textEdit;
    double shownMaximum[WorkerCount] = {};
    QElapsedTimer spent;
    spent.start();
    int refreshes = 0;
    // Bounded in time: a slow machine just takes fewer samples.
    for (; spent.elapsed() < 2000; ++refreshes) {
        QMetaObject::invokeMethod(&w, "runDisplay", Qt::DirectConnection);
        const QStringList rows = pane->toPlainText().split('\n', Qt::SkipEmptyParts);
        QCOMPARE(rows.size(), WorkerCount);
        for (int i = 0; i < WorkerCount; ++i) {
            const QStringList fields = rows[i].split(' ', Qt::SkipEmptyParts);
            QCOMPARE(fields.size(), 4);
            const double latest = fields[2].toDouble();
            const double maximum = fields[3].toDouble();
            shownMaximum[i] = std::max(shownMaximum[i], latest);
            QVERIFY2(maximum == shownMaximum[i],
                     qPrintable(QStringLiteral("worker %1, refresh %2: latest %3, maximum %4, "
                                               "largest latest shown %5")
                                    .arg(i)
                                    .arg(refreshes)
                                    .arg(fields[2], fields[3])
                                    .arg(shownMaximum[i])));
        }
    }
    // The workers did move on while they were read.
    for (int i = 0; i < WorkerCount; ++i)
        QVERIFY2(shownMaximum[i] > 0.0,
                 qPrintable(QStringLiteral("worker %1 showed no time").arg(i)));
}

void TestMonitorLifecycle::workerStuckInItsOwnLockAtTeardown()
{
    // Destroying a mutex that a thread ended by force still holds is undefined; Qt says so.
    static QAtomicInt lockedMutexesDestroyed;
    lockedMutexesDestroyed = 0;
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &message) {
            if (message.contains(QLatin1String("destroying locked mutex")))
                lockedMutexesDestroyed.ref();
        });

    auto *w = new Pelmora;
    traceWorkers(*w);
    TCrashThread *workers[WorkerCount];
    for (int i = 0; i < WorkerCount; ++i)
        workers[i] = PelmoraInspector::worker(*w, i);
    // One worker spins inside its own lock for longer than the whole teardown takes: its
    // right-hand neighbour then blocks on that lock too, and both wait out the stop bound.
    fakeplatform::hangNextRand(30000);
    QTRY_VERIFY_WITH_TIMEOUT(fakeplatform::events().size() > 0, 1000);
    QTest::qWait(50);

    QElapsedTimer clock;
    clock.start();
    delete w;
    QVERIFY2(clock.elapsed() < 27000, "teardown took longer than two forced stops");

    const std::vector<std::string> events = fakeplatform::events();
    QCOMPARE(events.back(), std::string("timeEndPeriod(5)"));
    bool kept[WorkerCount];
    int keptCount = 0;
    for (int i = 0; i < WorkerCount; ++i) {
        kept[i] = indexOf(events, "deleted " + std::to_string(i)) < 0;
        keptCount += kept[i];
    }
    if (ForcedEndActsAtOnce) {
        // Both ended by force, one of them holding its lock for good: all are deleted, but
        // not that lock.
        qInstallMessageHandler(previous);
        QCOMPARE(keptCount, 0);
        QCOMPARE(lockedMutexesDestroyed.loadRelaxed(), 0);
        return;
    }

    QVERIFY2(keptCount > 0, "the stuck worker was not left running");
    for (int i = 0; i < WorkerCount; ++i) {
        if (!kept[i])
            continue;
        // Only a worker still running, or one a running worker still reads, is left.
        const bool rightRuns = i + 1 < WorkerCount && kept[i + 1] && workers[i + 1]->isRunning();
        QVERIFY2(workers[i]->isRunning() || rightRuns, qPrintable(QString::number(i)));
        if (workers[i]->isRunning() && i > 0)
            QVERIFY2(kept[i - 1], qPrintable(QString("left of %1 was deleted").arg(i)));
    }

    QVERIFY(endAndDeleteKept(workers, kept));
    qInstallMessageHandler(previous);
    QCOMPARE(lockedMutexesDestroyed.loadRelaxed(), 0);
}

void TestMonitorLifecycle::teardownSaysWhetherEveryWorkerEnded_data()
{
    QTest::addColumn<int>("hangMs");
    QTest::addColumn<bool>("allEnd");
    QTest::newRow("every worker ends") << 0 << true;
    // Longer than the whole teardown: on Linux the worker and its right-hand neighbour, which
    // blocks on its lock, outlive it.
    QTest::newRow("one stuck in its own lock") << 30000 << ForcedEndActsAtOnce;
}

void TestMonitorLifecycle::teardownSaysWhetherEveryWorkerEnded()
{
    QFETCH(int, hangMs);
    QFETCH(bool, allEnd);

    auto *w = new Pelmora;
    traceWorkers(*w);
    TCrashThread *workers[WorkerCount];
    for (int i = 0; i < WorkerCount; ++i)
        workers[i] = PelmoraInspector::worker(*w, i);
    if (hangMs > 0) {
        fakeplatform::hangNextRand(hangMs);
        QTRY_VERIFY_WITH_TIMEOUT(fakeplatform::calls("rand") > 0, 1000);
        QTest::qWait(50);
    }

    QCOMPARE(w->stopWorkers(), allEnd);
    std::vector<std::string> events = fakeplatform::events();
    bool kept[WorkerCount];
    int running = 0;
    for (int i = 0; i < WorkerCount; ++i) {
        kept[i] = indexOf(events, "deleted " + std::to_string(i)) < 0;
        running += kept[i] && workers[i]->isRunning();
    }
    QCOMPARE(running == 0, allEnd);
    // Asked again, and by the destructor, it does not stop or delete anything a second time.
    QCOMPARE(w->stopWorkers(), allEnd);
    delete w;
    QCOMPARE(fakeplatform::events().back(), std::string("timeEndPeriod(5)"));
    events = fakeplatform::events();
    for (int i = 0; i < WorkerCount; ++i) {
        const std::string deleted = "deleted " + std::to_string(i);
        QCOMPARE(std::count(events.begin(), events.end(), deleted), std::ptrdiff_t(!kept[i]));
    }

    QVERIFY(endAndDeleteKept(workers, kept));
}

QTEST_MAIN(TestMonitorLifecycle)
#include "tst_monitorlifecycle.moc"
