#pragma once

#include "pelmoraform.h"

#include <QMainWindow>
#include <QThread>

class QTimer;
class TCrashThread;

// The size of the worker pool and of the table that shows it.
constexpr int WorkerCount = 11;
// The level worker `index` runs at: 0-4 time-critical, 5-7 highest, 8-9 high, 10 normal.
QThread::Priority workerPriority(int index);

// The one window: it runs the worker pool and rewrites its statistics table every 100 ms.
class Pelmora : public QMainWindow
{
    Q_OBJECT

public:
    explicit Pelmora(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~Pelmora() override;

private slots:
    void runDisplay();

private:
    friend class PelmoraInspector;

    PelmoraForm ui;
    TCrashThread *threads[WorkerCount];
    double maxCycleTime[WorkerCount];
    QTimer *displayTimer;
};
