#pragma once

#include "tcrashthread.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QThread>

#include <functional>

// Reads what a worker keeps to itself; the program never needs to.
class TCrashThreadInspector
{
public:
    static bool stopRequested(const TCrashThread &w) { return w.stopRequested.load(); }
    // Ends the worker's loop without waiting for it, as stop() does first.
    static void requestStop(TCrashThread &w) { w.stopRequested.store(true); }
    static QMutex *mutex(TCrashThread &w) { return w.mutex; }
    static QString ownText(const TCrashThread &w) { return w.ownText; }
    static QDateTime ownTime(const TCrashThread &w) { return w.ownTime; }
    static QString neighbourText(const TCrashThread &w) { return w.neighbourText; }
    static QDateTime neighbourTime(const TCrashThread &w) { return w.neighbourTime; }
    // Publishes a pair as the worker's own update would, under its lock.
    static void publish(TCrashThread &w, const QString &text, const QDateTime &time)
    {
        const QMutexLocker locker(w.mutex);
        w.ownText = text;
        w.ownTime = time;
    }
};

// Polls until the condition holds or the bound runs out; returns whether it held.
inline bool waitUntil(const std::function<bool()> &condition, int boundMs = 5000)
{
    QDeadlineTimer deadline(boundMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(1);
    }
    return true;
}
