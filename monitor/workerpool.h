#pragma once

#include <QThread>

// The pool's settings, apart from the window so that a program without widgets can run the
// same pool.

// The size of the worker pool and of the table that shows it.
constexpr int WorkerCount = 11;

// The level worker `index` runs at: 0-4 time-critical, 5-7 highest, 8-9 high, 10 normal.
constexpr QThread::Priority workerPriority(int index)
{
    return index < 5    ? QThread::TimeCriticalPriority
           : index < 8  ? QThread::HighestPriority
           : index < 10 ? QThread::HighPriority
                        : QThread::NormalPriority;
}
