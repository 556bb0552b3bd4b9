#pragma once

#include "platform.h"
#include "tstopwatch.h"

#include <QDateTime>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>

class QMutex;

// The pacing period of every worker, in milliseconds: its timer's period and its fallback sleep.
constexpr int CyclePeriodMs = 5;

// The GUI thread reads these while the worker writes them; a torn double would show nonsense.
static_assert(std::atomic<double>::is_always_lock_free, "cycle times must be readable whole");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "cycle counts must be lock-free");

// A paced worker: every cycle it replaces its own text and time stamp and copies its
// neighbour's, times that work and waits for the next tick of its 5 ms periodic timer.
class TCrashThread : public QThread
{
    Q_OBJECT

public:
    TCrashThread();
    ~TCrashThread() override;

    // Hides QThread::start on purpose: a restart must stop the old run and zero the counters.
    // Starts the new run only once the old one has ended: on Linux that may be past stop's
    // bounds, when a cycle busy beyond them reaches its wait.
    virtual void start(QThread::Priority priority);
    // Returns once the thread has ended, or after at most 10 s plus 1 s past a forced end.
    virtual void stop();

    std::uint32_t getCycleCount() const { return cycleCount.load(std::memory_order_relaxed); }
    double getLastCycleTime() const { return lastCycleTime.load(std::memory_order_relaxed); }

    // True once this run has asked for its level, which it does before its first cycle.
    bool levelApplied() const { return levelReady.load(std::memory_order_acquire); }
    // Where this run's level fell short of its real time (platform::levelShortfall); to be
    // read once levelApplied(), by the thread that starts the worker.
    platform::LevelShortfall levelShortfall() const;

protected:
    void run() override;
    virtual void beginCycle();
    virtual void endCycle();

private:
    friend class TCrashThreadInspector;

    void cycle();

    std::atomic<std::uint32_t> cycleCount;
    TStopwatch stopwatch;
    std::atomic<double> lastCycleTime;
    std::atomic<bool> stopRequested;
    platform::LevelOutcomeHandle levelOutcome;
    std::atomic<bool> levelReady;

public:
    // The worker whose pair this one copies; not owned. Set before start, never while running.
    TCrashThread *neighbour;

private:
    QMutex *mutex;
    QDateTime ownTime;
    QDateTime neighbourTime;
    QString ownText;
    QString neighbourText;
};

// The current date-time, taken as local time and converted to UTC.
QDateTime currentUtcTime();
