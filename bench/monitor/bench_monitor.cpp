// The window as the program runs it, measured from inside through its public face only (the
// pane found by its object name, the counts read from the table it shows): what one refresh of
// the table costs with eleven running workers, and a long run in which the workers' counts,
// the gaps between refreshes and the resident memory are sampled.
//
//   bench_monitor display CALLS          (cost of runDisplay, and of the repaint that follows)
//   bench_monitor soak SECONDS OUTDIR    (writes OUTDIR/soak-counts.dat and soak-rss.dat)
#include "benchstats.h"
#include "pelmora.h"

#include <QApplication>
#include <QMetaObject>
#include <QTextDocument>
#include <QTextEdit>
#include <QThread>
#include <QTimer>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

long residentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

QTextEdit *paneOf(const Pelmora &window)
{
    return window.findChild<QTextEdit *>(QStringLiteral("textEdit"));
}

// The cycle count of each row of the table; false unless the pane shows all the workers.
bool countsShown(const QTextEdit *pane, std::vector<std::uint32_t> &counts)
{
    const QStringList rows = pane->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    counts.clear();
    for (const QString &row : rows) {
        const QStringList fields = row.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        bool ok = fields.size() >= 2;
        counts.push_back(ok ? fields[1].toUInt(&ok) : 0);
        if (!ok)
            return false;
    }
    return counts.size() == WorkerCount;
}

int display(int calls)
{
    Pelmora window;
    window.show();
    // Only the calls made here are timed; the window's own refreshes run between them, in
    // processEvents, and are not.
    QTextEdit *pane = paneOf(window);
    std::vector<double> refreshUs;
    std::vector<double> paintUs;
    refreshUs.reserve(static_cast<std::size_t>(calls));
    paintUs.reserve(static_cast<std::size_t>(calls));
    // The workers must have counted for a while, so the rows have their full width.
    QThread::msleep(200);
    for (int i = 0; i < calls + 50; ++i) {
        const std::int64_t t0 = bench::nowNs();
        if (!QMetaObject::invokeMethod(&window, "runDisplay")) {
            std::fprintf(stderr, "runDisplay could not be invoked\n");
            return 1;
        }
        const std::int64_t t1 = bench::nowNs();
        pane->viewport()->repaint();
        const std::int64_t t2 = bench::nowNs();
        // The first calls lay out the pane for the first time; they are not what a refresh costs.
        if (i >= 50) {
            refreshUs.push_back(static_cast<double>(t1 - t0) / 1000.0);
            paintUs.push_back(static_cast<double>(t2 - t1) / 1000.0);
        }
        QApplication::processEvents();
        QThread::msleep(2);
    }
    const bench::Quantiles r = bench::summarise(refreshUs);
    const bench::Quantiles p = bench::summarise(paintUs);
    const int lines = pane->toPlainText().count(QLatin1Char('\n'));
    std::printf("platform=%s calls=%d rows=%d run_display_median_us=%.1f run_display_p99_us=%.1f "
                "run_display_max_us=%.1f repaint_median_us=%.1f repaint_p99_us=%.1f\n",
                qPrintable(QApplication::platformName()), calls, lines, r.median, r.p99, r.max,
                p.median, p.p99);
    return lines == WorkerCount ? 0 : 1;
}

// Runs the window in the event loop as main() does, sampling from timers of its own.
int soak(int seconds, const std::string &outDir)
{
    Pelmora window;
    window.show();
    const QTextEdit *pane = paneOf(window);
    std::vector<std::int64_t> refreshes;
    refreshes.reserve(static_cast<std::size_t>(seconds) * 10 + 100);
    // A refresh begins by clearing the pane, and reads each count within microseconds of that.
    QObject::connect(pane->document(), &QTextDocument::contentsChanged, [&] {
        if (pane->document()->isEmpty())
            refreshes.push_back(bench::nowNs());
    });

    FILE *counts = std::fopen((outDir + "/soak-counts.dat").c_str(), "w");
    FILE *rss = std::fopen((outDir + "/soak-rss.dat").c_str(), "w");
    if (!counts || !rss) {
        std::fprintf(stderr, "cannot write to %s\n", outDir.c_str());
        return 1;
    }
    const std::int64_t start = bench::nowNs();
    auto seconds_since_start = [&] { return static_cast<double>(bench::nowNs() - start) / 1e9; };
    std::vector<double> times;
    std::vector<std::vector<std::uint32_t>> samples;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        std::vector<std::uint32_t> row;
        if (refreshes.empty() || !countsShown(pane, row))
            return;
        // The counts are those of the latest refresh, so they are stamped with its time.
        const double t = static_cast<double>(refreshes.back() - start) / 1e9;
        std::fprintf(counts, "%.3f", t);
        for (const std::uint32_t count : row)
            std::fprintf(counts, " %u", count);
        std::fprintf(counts, "\n");
        if (times.size() % 10 == 0)
            std::fprintf(rss, "%.3f %ld\n", seconds_since_start(), residentKb());
        times.push_back(t);
        samples.push_back(std::move(row));
    });
    sampler.start(1000);
    QTimer::singleShot(seconds * 1000 + 500, QApplication::instance(), &QApplication::quit);
    QApplication::exec();
    std::fclose(counts);
    std::fclose(rss);

    std::vector<double> gapsMs;
    for (std::size_t i = 1; i < refreshes.size(); ++i)
        gapsMs.push_back(static_cast<double>(refreshes[i] - refreshes[i - 1]) / 1e6);
    const bench::Quantiles g = bench::summarise(gapsMs);
    if (times.size() < 12) {
        std::fprintf(stderr, "too short a run to judge the pacing\n");
        return 1;
    }
    // The pace over the whole run, and the lowest over any 10 s: a stall shows in the latter.
    const std::size_t last = times.size() - 1;
    double slowest = 1e9;
    double fastest = 0;
    double lowestWindow = 1e9;
    for (int i = 0; i < WorkerCount; ++i) {
        const double whole = (samples[last][i] - samples[0][i]) / (times[last] - times[0]);
        slowest = std::min(slowest, whole);
        fastest = std::max(fastest, whole);
        for (std::size_t k = 10; k <= last; ++k)
            lowestWindow = std::min(lowestWindow, (samples[k][i] - samples[k - 10][i]) /
                                                      (times[k] - times[k - 10]));
    }
    std::printf("seconds=%d refreshes=%zu gap_median_ms=%.1f gap_p99_ms=%.1f gap_max_ms=%.1f "
                "rate_slowest_worker=%.3f rate_fastest_worker=%.3f rate_lowest_10s=%.2f\n",
                seconds, refreshes.size(), g.median, g.p99, g.max, slowest, fastest, lowestWindow);
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: bench_monitor display CALLS\n"
                         "       bench_monitor soak SECONDS OUTDIR\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    const QStringList args = QApplication::arguments().mid(1);
    if (args.size() == 2 && args[0] == "display")
        return display(args[1].toInt());
    if (args.size() == 3 && args[0] == "soak")
        return soak(args[1].toInt(), args[2].toStdString());
    return usage();
}
