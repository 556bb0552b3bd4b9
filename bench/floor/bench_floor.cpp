// The floor under the program's CPU use: the program's eleven threads at the program's levels,
// each sleeping to an absolute 5 ms deadline on the monotonic clock with no work between, and
// the program's window whose pane is rewritten every 100 ms with an eleven-row text. bench/run
// starts and samples it as it does the program, so that the program's CPU use reads as a ratio
// to what any program with that beat and that window would cost here.
//
//   bench_floor      (runs until its window is closed or it is ended)
#include "pelmoraform.h"
#include "platform.h"
#include "tcrashthread.h"
#include "workerpool.h"

#include <QApplication>
#include <QMainWindow>
#include <QString>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {

constexpr long PeriodNs = CyclePeriodMs * 1000000L;
constexpr int RefreshIntervalMs = 100;

class SleepingThread : public QThread
{
public:
    std::atomic<bool> stopRequested{false};
    std::atomic<std::uint32_t> count{0};

protected:
    void run() override
    {
        // The level as the program's workers get it, through the same layer.
        platform::applyThreadLevel(static_cast<platform::ThreadLevel>(priority()));
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (!stopRequested.load(std::memory_order_relaxed)) {
            count.fetch_add(1, std::memory_order_relaxed);
            next.tv_nsec += PeriodNs;
            if (next.tv_nsec >= 1000000000L) {
                next.tv_nsec -= 1000000000L;
                ++next.tv_sec;
            }
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
            }
        }
    }
};

// Eleven rows of the table's width: index and count, and two fixed-point fields.
QString table(const SleepingThread *const *threads)
{
    QString text;
    for (int i = 0; i < WorkerCount; ++i) {
        text += QStringLiteral("%1%2%3%4\n")
                    .arg(i, 10)
                    .arg(threads[i]->count.load(std::memory_order_relaxed), 10)
                    .arg(0.0, 10, 'f', 4)
                    .arg(0.0, 10, 'f', 4);
    }
    return text;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QMainWindow window;
    PelmoraForm ui;
    ui.setupUi(&window);

    // As the window does: the request first, so that the threads inherit the lowered slack.
    platform::timeBeginPeriod(CyclePeriodMs);
    SleepingThread *threads[WorkerCount];
    for (int i = 0; i < WorkerCount; ++i) {
        threads[i] = new SleepingThread;
        threads[i]->setObjectName(QStringLiteral("floor-w%1").arg(i));
    }
    for (int i = 0; i < WorkerCount; ++i)
        threads[i]->start(workerPriority(i));

    QTimer refresh;
    QObject::connect(&refresh, &QTimer::timeout,
                     [&] { ui.textEdit->setPlainText(table(threads)); });
    refresh.start(RefreshIntervalMs);
    window.show();
    const int status = QApplication::exec();

    for (SleepingThread *thread : threads)
        thread->stopRequested.store(true, std::memory_order_relaxed);
    for (SleepingThread *thread : threads) {
        thread->wait();
        delete thread;
    }
    platform::timeEndPeriod(CyclePeriodMs);
    return status;
}
