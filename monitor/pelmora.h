#pragma once

#include "pelmoraform.h"
#include "workerpool.h"

#include <QMainWindow>

class QTimer;
class TCrashThread;

// The one window: it runs the worker pool and rewrites its statistics table every 100 ms.
class Pelmora : public QMainWindow
{
    Q_OBJECT

public:
    explicit Pelmora(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~Pelmora() override;

    // The teardown of the workers, which the destructor does if it has not been done: stops
    // each in turn within its bounds and deletes those that ended. Says whether every one
    // ended. One that not even a forced end could stop (on Linux, a cycle stuck where the
    // deferred end cannot act) is left running, and with it the worker it reads from; it may
    // hold for good a lock that exit-time code takes, so the process should then end without
    // running its exit handlers.
    bool stopWorkers();

private slots:
    void runDisplay();

private:
    friend class PelmoraInspector;

    // Once every worker has asked for its level: one line on stderr where any fell short.
    void reportLevels();

    PelmoraForm ui;
    TCrashThread *threads[WorkerCount];
    double maxCycleTime[WorkerCount];
    QTimer *displayTimer;
    bool workersStopped = false;
    bool allWorkersEnded = false;
    bool levelsReported = false;
};
