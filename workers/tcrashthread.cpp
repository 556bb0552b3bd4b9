#include "tcrashthread.h"

#include "platform.h"

#include <QMutex>
#include <QMutexLocker>

static_assert(static_cast<int>(platform::ThreadLevel::Normal) == QThread::NormalPriority &&
                  static_cast<int>(platform::ThreadLevel::TimeCritical) ==
                      QThread::TimeCriticalPriority &&
                  static_cast<int>(platform::ThreadLevel::Inherit) == QThread::InheritPriority,
              "the layer's thread levels follow Qt's");

namespace {

constexpr unsigned long StopWaitMs = 10000;
constexpr unsigned long TerminateWaitMs = 1000;
constexpr unsigned long TimerWaitMs = 4 * CyclePeriodMs;
constexpr int UpdatesPerCycle = 5;

// Closes the timer however run() is left. A forced end unwinds through here on Linux (a cancel);
// on Windows it runs no destructor, and the handle lasts until the process ends.
class TimerGuard
{
public:
    TimerGuard() : handle(platform::createWaitableTimer())
    {
        if (handle && !platform::setWaitableTimer(handle, 0, CyclePeriodMs, true)) {
            platform::closeHandle(handle);
            handle = nullptr;
        }
    }
    ~TimerGuard()
    {
        if (handle)
            platform::closeHandle(handle);
    }
    TimerGuard(const TimerGuard &) = delete;
    TimerGuard &operator=(const TimerGuard &) = delete;

    // Every cycle ends here, so a forced end that is still pending lands in this wait.
    void pace() const
    {
        if (handle)
            platform::waitForSingleObject(handle, TimerWaitMs);
        else
            platform::sleep(CyclePeriodMs);
    }

private:
    platform::TimerHandle handle;
};

} // namespace

QDateTime currentUtcTime()
{
    return QDateTime::currentDateTime().toUTC();
}

TCrashThread::TCrashThread()
    : QThread(nullptr), cycleCount(0), lastCycleTime(0.0), stopRequested(false), levelReady(false),
      neighbour(nullptr), mutex(new QMutex)
{
}

TCrashThread::~TCrashThread()
{
    // A subclass is gone by now, so this is the class's own stop whatever the dynamic type.
    TCrashThread::stop();
    // A run ended by force inside its own lock leaves it held for good, and destroying a
    // locked mutex is undefined: that one is left to the end of the process.
    if (mutex->tryLock()) {
        mutex->unlock();
        delete mutex;
    }
}

void TCrashThread::start(QThread::Priority priority)
{
    if (isRunning())
        stop();
    // Where a forced end is deferred (Linux), a run busy past both bounds of stop is still
    // alive, and QThread::start would do nothing: the restart would be lost. That run ends as
    // soon as its cycle reaches its wait, where the pending forced end lands.
    wait();
    stopRequested.store(false, std::memory_order_relaxed);
    cycleCount.store(0, std::memory_order_relaxed);
    lastCycleTime.store(0.0, std::memory_order_relaxed);
    levelReady.store(false, std::memory_order_relaxed);
    levelOutcome.reset();
    QThread::start(priority);
}

void TCrashThread::stop()
{
    if (!isRunning())
        return;
    stopRequested.store(true, std::memory_order_relaxed);
    if (wait(StopWaitMs))
        return;
    terminate();
    wait(TerminateWaitMs);
}

platform::LevelShortfall TCrashThread::levelShortfall() const
{
    return levelApplied() ? platform::levelShortfall(levelOutcome) : platform::LevelShortfall{};
}

void TCrashThread::beginCycle()
{
    cycleCount.fetch_add(1, std::memory_order_relaxed);
    stopwatch.reset();
}

void TCrashThread::endCycle()
{
    lastCycleTime.store(stopwatch.elapsed(), std::memory_order_relaxed);
}

void TCrashThread::cycle()
{
    beginCycle();
    for (int i = 0; i < UpdatesPerCycle; ++i) {
        {
            const QMutexLocker locker(mutex);
            ownText = QString::number(platform::rand(), 10);
            ownTime = currentUtcTime();
        }
        if (neighbour) {
            const QMutexLocker locker(neighbour->mutex);
            neighbourText = neighbour->ownText;
            neighbourTime = neighbour->ownTime;
        }
    }
    endCycle();
}

void TCrashThread::run()
{
    levelOutcome = platform::applyThreadLevel(static_cast<platform::ThreadLevel>(priority()));
    levelReady.store(true, std::memory_order_release);
    const TimerGuard timer;
    while (!stopRequested.load(std::memory_order_relaxed)) {
        try {
            cycle();
        } catch (...) {
            // A failed cycle is dropped and the worker carries on; only a forced end passes.
            platform::rethrowIfThreadCancel();
        }
        timer.pace();
    }
    // Leaving by itself now; a forced end that stop() asks for from here on has nothing to end.
    // Where it is a deferred cancel, one acting in the thread's exit would abort the process;
    // on Windows, Qt holds back a terminate() that comes now.
    QThread::setTerminationEnabled(false);
}
