// Measures how well threads pace on the timing layer's periodic timer, how pacing on a timerfd
// compares, and what the stopwatch costs. Each mode prints one line of key=value figures, so
// that bench/run can put runs side by side.
//
//   bench_timing pace layer|timerfd SECONDS [fifo PRIO] [minslack]
//       minslack: the timer resolution requested first, as the window does
//   bench_timing cyclictest HISTFILE SECONDS   (summarises a cyclictest --histfile)
//   bench_timing cost
#include "benchstats.h"
#include "platform.h"
#include "tstopwatch.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int Threads = 11;
constexpr std::int64_t PeriodNs = 5000000;
constexpr long PeriodMs = 5;
constexpr unsigned long BoundMs = 20;

timespec toTimespec(std::int64_t ns)
{
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

void print(double ticksPerSecond, const bench::Quantiles &late, std::int64_t samples)
{
    std::printf("ticks_per_s=%.3f mean_us=%.1f median_us=%.1f p99_us=%.1f max_us=%.1f "
                "samples=%" PRId64 "\n",
                ticksPerSecond, late.mean, late.median, late.p99, late.max, samples);
}

struct ThreadRun
{
    std::vector<double> latenessUs;
    std::int64_t ticks = 0;
    double seconds = 0;
    bool timerFailed = false;
};

// The grid point a wake-up at t was waiting for: the first one after the previous wake-up.
std::int64_t gridPointAfter(std::int64_t start, std::int64_t previous)
{
    return start + ((previous - start) / PeriodNs + 1) * PeriodNs;
}

// Waits with `wait` (true: a tick woke it) until `seconds` past start; each tick counts, with
// how late it came on the grid from start.
template <typename Wait>
void paceOnGrid(ThreadRun &run, std::int64_t start, std::int64_t previous, std::int64_t seconds,
                Wait wait)
{
    const std::int64_t end = start + seconds * 1000000000;
    while (previous < end) {
        const bool signalled = wait();
        // Stamped after the wait has read the timer: a tick can fall between wake-up and read.
        const std::int64_t woke = bench::nowNs();
        if (signalled) {
            ++run.ticks;
            run.latenessUs.push_back(static_cast<double>(woke - gridPointAfter(start, previous)) /
                                     1000.0);
        }
        previous = woke;
    }
    run.seconds = static_cast<double>(previous - start) / 1e9;
}

void paceOnLayer(ThreadRun &run, std::int64_t seconds)
{
    const platform::TimerHandle timer = platform::createWaitableTimer();
    const std::int64_t start = bench::nowNs();
    if (!timer || !platform::setWaitableTimer(timer, 0, PeriodMs, true)) {
        run.timerFailed = true;
        platform::closeHandle(timer);
        return;
    }
    platform::waitForSingleObject(timer, BoundMs); // the signal of the set itself
    paceOnGrid(run, start, bench::nowNs(), seconds, [timer] {
        return platform::waitForSingleObject(timer, BoundMs) == platform::WaitResult::Signaled;
    });
    platform::closeHandle(timer);
}

// The alternative to the layer's deadline sleeps: a timerfd on the same grid, waited for with
// ppoll under the same 20 ms bound and read to take every expiry that is pending.
void paceOnTimerfd(ThreadRun &run, std::int64_t seconds)
{
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    const std::int64_t start = bench::nowNs();
    itimerspec timing{};
    timing.it_interval.tv_nsec = PeriodNs;
    timing.it_value = toTimespec(start + PeriodNs);
    if (fd < 0 || timerfd_settime(fd, TFD_TIMER_ABSTIME, &timing, nullptr) != 0) {
        run.timerFailed = true;
        if (fd >= 0)
            close(fd);
        return;
    }
    paceOnGrid(run, start, start, seconds, [fd] {
        pollfd pfd{fd, POLLIN, 0};
        const timespec bound = toTimespec(static_cast<std::int64_t>(BoundMs) * 1000000);
        std::uint64_t expirations = 0;
        return ppoll(&pfd, 1, &bound, nullptr) == 1 &&
               read(fd, &expirations, sizeof expirations) == sizeof expirations;
    });
    close(fd);
}

int pace(const std::string &method, std::int64_t seconds, int fifoPriority, bool minSlack)
{
    // As the program does: the request is made before the workers exist, so they inherit it.
    if (minSlack)
        platform::timeBeginPeriod(PeriodMs);
    std::vector<ThreadRun> runs(Threads);
    for (auto &r : runs)
        r.latenessUs.reserve(static_cast<std::size_t>(seconds) * 1000 / PeriodMs + 100);
    std::atomic<bool> policyRefused{false};
    std::vector<std::thread> threads;
    for (auto &r : runs) {
        threads.emplace_back([&r, &method, seconds, fifoPriority, &policyRefused] {
            if (fifoPriority > 0) {
                sched_param param{};
                param.sched_priority = fifoPriority;
                if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0)
                    policyRefused = true;
            }
            if (method == "layer")
                paceOnLayer(r, seconds);
            else
                paceOnTimerfd(r, seconds);
        });
    }
    for (auto &t : threads)
        t.join();
    if (minSlack)
        platform::timeEndPeriod(PeriodMs);
    if (policyRefused) {
        std::fprintf(stderr, "SCHED_FIFO refused\n");
        return 1;
    }

    double ticksPerSecond = 0;
    std::vector<double> all;
    for (const auto &r : runs) {
        if (r.timerFailed) {
            std::fprintf(stderr, "timer could not be set up\n");
            return 1;
        }
        all.insert(all.end(), r.latenessUs.begin(), r.latenessUs.end());
        ticksPerSecond += static_cast<double>(r.ticks) / r.seconds / Threads;
    }
    if (all.empty())
        return 1;
    print(ticksPerSecond, bench::summarise(all), static_cast<std::int64_t>(all.size()));
    return 0;
}

// cyclictest's histogram: one row per microsecond, one column per thread, followed by comment
// lines with the totals (overflowing samples included) and each thread's maximum.
int summariseCyclictest(const char *path, double seconds)
{
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return 1;
    }
    std::vector<std::int64_t> perUs;
    std::vector<double> totals;
    double maxUs = 0;
    std::string line;
    auto numbersAfter = [](const std::string &text, const char *label) {
        std::vector<double> values;
        std::istringstream rest(text.substr(std::strlen(label)));
        double v = 0;
        while (rest >> v)
            values.push_back(v);
        return values;
    };
    while (std::getline(in, line)) {
        if (line.rfind("# Total:", 0) == 0) {
            totals = numbersAfter(line, "# Total:");
        } else if (line.rfind("# Max Latencies:", 0) == 0) {
            for (const double v : numbersAfter(line, "# Max Latencies:"))
                maxUs = std::max(maxUs, v);
        } else if (!line.empty() && line[0] != '#') {
            std::istringstream row(line);
            std::int64_t us = 0;
            std::int64_t count = 0;
            std::int64_t sum = 0;
            row >> us;
            while (row >> count)
                sum += count;
            if (static_cast<std::size_t>(us) >= perUs.size())
                perUs.resize(static_cast<std::size_t>(us) + 1, 0);
            perUs[static_cast<std::size_t>(us)] += sum;
        }
    }
    if (totals.empty() || perUs.empty()) {
        std::fprintf(stderr, "%s is not a cyclictest histogram\n", path);
        return 1;
    }
    std::int64_t samples = 0;
    for (const double t : totals)
        samples += static_cast<std::int64_t>(t);
    const double ticksPerSecond =
        static_cast<double>(samples) / seconds / static_cast<double>(totals.size());
    // cyclictest truncates every lateness to whole microseconds, and its averages once more; a
    // sample in row us lay in [us, us + 1), so the row's middle stands for it. Samples beyond
    // the last row (rare) are taken at the maximum.
    double sum = 0;
    std::int64_t inRows = 0;
    for (std::size_t us = 0; us < perUs.size(); ++us) {
        sum += (static_cast<double>(us) + 0.5) * static_cast<double>(perUs[us]);
        inRows += perUs[us];
    }
    sum += maxUs * static_cast<double>(samples - inRows);
    auto quantile = [&](double q) {
        const auto wanted =
            static_cast<std::int64_t>(bench::rank(q, static_cast<std::size_t>(samples)));
        std::int64_t seen = 0;
        for (std::size_t us = 0; us < perUs.size(); ++us) {
            seen += perUs[us];
            if (seen > wanted)
                return static_cast<double>(us) + 0.5;
        }
        return maxUs;
    };
    bench::Quantiles late;
    late.mean = sum / static_cast<double>(samples);
    late.median = quantile(0.5);
    late.p99 = quantile(0.99);
    late.max = maxUs;
    print(ticksPerSecond, late, samples);
    return 0;
}

int cost()
{
    constexpr int Rounds = 5000000;
    volatile double sinkSeconds = 0;
    volatile std::int64_t sinkTicks = 0;
    TStopwatch stopwatch;
    double best[2] = {1e30, 1e30};
    // The best of several passes, so that a preemption does not count as cost.
    for (int pass = 0; pass < 5; ++pass) {
        std::int64_t t0 = bench::nowNs();
        for (int i = 0; i < Rounds; ++i) {
            stopwatch.reset();
            sinkSeconds = stopwatch.elapsed();
        }
        std::int64_t t1 = bench::nowNs();
        best[0] = std::min(best[0], static_cast<double>(t1 - t0) / Rounds);
        t0 = bench::nowNs();
        for (int i = 0; i < Rounds; ++i) {
            platform::Ticks a = 0;
            platform::Ticks b = 0;
            platform::queryPerformanceCounter(&a);
            platform::queryPerformanceCounter(&b);
            sinkTicks = b - a;
        }
        t1 = bench::nowNs();
        best[1] = std::min(best[1], static_cast<double>(t1 - t0) / Rounds);
    }
    (void)sinkSeconds;
    (void)sinkTicks;
    std::printf("reset_elapsed_ns=%.2f two_readings_ns=%.2f ratio=%.3f\n", best[0], best[1],
                best[0] / best[1]);
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: bench_timing pace layer|timerfd SECONDS [fifo PRIO] [minslack]\n"
                         "       bench_timing cyclictest HISTFILE SECONDS\n"
                         "       bench_timing cost\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 3 && args[0] == "pace" && (args[1] == "layer" || args[1] == "timerfd")) {
        int fifo = 0;
        bool minSlack = false;
        for (std::size_t i = 3; i < args.size(); ++i) {
            if (args[i] == "fifo" && i + 1 < args.size())
                fifo = std::atoi(args[++i].c_str());
            else if (args[i] == "minslack")
                minSlack = true;
            else
                return usage();
        }
        return pace(args[1], std::atoll(args[2].c_str()), fifo, minSlack);
    }
    if (args.size() == 3 && args[0] == "cyclictest")
        return summariseCyclictest(args[1].c_str(), std::atof(args[2].c_str()));
    if (args.size() == 1 && args[0] == "cost")
        return cost();
    return usage();
}
