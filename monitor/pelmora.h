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

private slots:
    void runDisplay();

private:
    friend class PelmoraInspector;

    PelmoraForm ui;
    TCrashThread *threads[WorkerCount];
    double maxCycleTime[WorkerCount];
    QTimer *displayTimer;
};
