#include "pelmora.h"

#include "levelreport.h"
#include "platform.h"
#include "statisticsrow.h"
#include "tcrashthread.h"

#include <QIODevice>
#include <QTextEdit>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <vector>

namespace {

constexpr unsigned TimerResolutionMs = 5;
constexpr int RefreshIntervalMs = 100;

} // namespace

Pelmora::Pelmora(QWidget *parent, Qt::WindowFlags flags) : QMainWindow(parent, flags)
{
    ui.setupUi(this);

    displayTimer = new QTimer;
    platform::timeBeginPeriod(TimerResolutionMs);
    for (int i = 0; i < WorkerCount; ++i) {
        maxCycleTime[i] = 0.0;
        threads[i] = new TCrashThread;
        threads[i]->setObjectName(QStringLiteral("pelmora-w%1").arg(i));
        if (i > 0)
            threads[i]->neighbour = threads[i - 1];
    }
    for (int i = 0; i < WorkerCount; ++i)
        threads[i]->start(workerPriority(i));

    ui.textEdit->clear();
    connect(displayTimer, SIGNAL(timeout()), this, SLOT(runDisplay()));
    displayTimer->start(RefreshIntervalMs);
}

Pelmora::~Pelmora()
{
    stopWorkers();
    delete displayTimer;
    platform::timeEndPeriod(TimerResolutionMs);
}

bool Pelmora::stopWorkers()
{
    // Once only: a second stop of a worker left running would wait out its bounds again.
    if (workersStopped)
        return allWorkersEnded;
    workersStopped = true;
    displayTimer->stop();
    for (TCrashThread *worker : threads)
        worker->stop();
    // A worker that not even a forced end could stop must not be deleted (Qt aborts), and
    // neither may the worker it still reads from: the process is ending anyway.
    allWorkersEnded = true;
    for (int i = 0; i < WorkerCount; ++i) {
        const bool rightStillRuns = i + 1 < WorkerCount && threads[i + 1]->isRunning();
        if (threads[i]->isRunning())
            allWorkersEnded = false;
        else if (!rightStillRuns)
            delete threads[i];
    }
    return allWorkersEnded;
}

void Pelmora::reportLevels()
{
    // Every worker first: a refresh that finds one still asking reads no shortfall at all, so
    // that each is read once, for the one line.
    for (const TCrashThread *worker : threads) {
        if (!worker->levelApplied())
            return;
    }
    std::vector<platform::LevelShortfall> shortfalls;
    shortfalls.reserve(WorkerCount);
    for (const TCrashThread *worker : threads)
        shortfalls.push_back(worker->levelShortfall());
    levelsReported = true;
    const std::string line = levelReport(shortfalls);
    if (!line.empty()) {
        std::fputs((line + "\n").c_str(), stderr);
        std::fflush(stderr);
    }
}

void Pelmora::runDisplay()
{
    // Here, on the window's thread, so that nothing of it runs in or before a worker's cycle.
    if (!levelsReported)
        reportLevels();

    QString row;
    QTextStream stream(&row, QIODevice::ReadWrite);
    configureStatisticsStream(stream);

    ui.textEdit->clear();
    for (int i = 0; i < WorkerCount; ++i) {
        const std::uint32_t count = threads[i]->getCycleCount();
        const double latest = threads[i]->getLastCycleTime();
        maxCycleTime[i] = raisedMaximum(maxCycleTime[i], latest);
        row.clear();
        writeStatisticsRow(stream, i, count, latest, maxCycleTime[i]);
        ui.textEdit->insertPlainText(row);
    }
}
