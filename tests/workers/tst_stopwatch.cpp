// The stopwatch against scripted counter readings: the segment rule for readings below the
// start, the frequency-zero case, and one counter reading per call.
#include "fakeplatform.h"
#include "tstopwatch.h"

#include <QByteArray>
#include <QTest>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

class TStopwatchInspector
{
public:
    static std::int64_t startCount(const TStopwatch &s) { return s.startCount; }
    static std::int64_t nowCount(const TStopwatch &s) { return s.nowCount; }
    static double lastDeltaCounts(const TStopwatch &s) { return s.lastDeltaCounts; }
    static double carriedSeconds(const TStopwatch &s) { return s.carriedSeconds; }
};

namespace {

using I = TStopwatchInspector;

constexpr std::int64_t Frequency = 500;

// The seconds of a difference of d counter ticks, formed as the stopwatch must form it.
double q(double d)
{
    return d / static_cast<double>(Frequency);
}

enum class Call { Reset, Elapsed };

struct Step
{
    Call call;
    std::int64_t reading;
    double returns; // of elapsed only
    std::int64_t startCount;
    double lastDeltaCounts;
    double carriedSeconds;
};

using Steps = std::vector<Step>;

// Empty when the two are the same to the last bit (QCOMPARE would let a double be off by a
// rounding); else what differs at which step.
QByteArray differs(std::size_t step, const char *what, double actual, double expected)
{
    if (actual == expected)
        return {};
    return "step " + QByteArray::number(qulonglong(step)) + ": " + what + " is " +
           QByteArray::number(actual, 'g', 17) + ", not " + QByteArray::number(expected, 'g', 17);
}

QByteArray differs(std::size_t step, const char *what, std::int64_t actual, std::int64_t expected)
{
    if (actual == expected)
        return {};
    return "step " + QByteArray::number(qulonglong(step)) + ": " + what + " is " +
           QByteArray::number(qlonglong(actual)) + ", not " +
           QByteArray::number(qlonglong(expected));
}

} // namespace

Q_DECLARE_METATYPE(Steps)

class TestStopwatch : public QObject
{
    Q_OBJECT

private slots:
    void init() { fakeplatform::reset(); }
    void cleanup() { fakeplatform::reset(); }

    void stepsGiveTheirResultsAndFields_data();
    void stepsGiveTheirResultsAndFields();
    void withoutACounterNeverReadsItAndMeasuresNothing();
    void queriesTheFrequencyOnce();
};

void TestStopwatch::stepsGiveTheirResultsAndFields_data()
{
    QTest::addColumn<Steps>("steps");

    const double carried5 = q(150) + 0.0;
    QTest::newRow("worked example") << Steps{
        {Call::Reset, 100, 0.0, 100, 0, 0.0},
        {Call::Elapsed, 200, q(100) + 0.0, 100, 100, 0.0},
        {Call::Elapsed, 300, q(200) + 0.0, 100, 200, 0.0},
        {Call::Elapsed, 250, q(150) + 0.0, 100, 150, 0.0}, // lower, but not below the start
        {Call::Elapsed, 40, carried5, 40, 0, carried5},    // below: the latest forward carried
        {Call::Elapsed, 140, q(100) + carried5, 40, 100, carried5},
        {Call::Reset, 900, 0.0, 900, 0, 0.0},
        {Call::Elapsed, 900, q(0) + 0.0, 900, 0, 0.0}, // zero difference counts as forward
        {Call::Elapsed, 899, 0.0, 899, 0, 0.0},        // below right after reset: nothing carried
        {Call::Elapsed, 999, q(100) + 0.0, 899, 100, 0.0},
    };

    const double carried = q(300) + 0.0;
    QTest::newRow("two backward readings in a row") << Steps{
        {Call::Reset, 1000, 0.0, 1000, 0, 0.0},
        {Call::Elapsed, 1300, q(300) + 0.0, 1000, 300, 0.0},
        {Call::Elapsed, 900, carried, 900, 0, carried},
        {Call::Elapsed, 800, q(0) + carried, 800, 0, q(0) + carried}, // carries nothing more
        {Call::Elapsed, 850, q(50) + (q(0) + carried), 800, 50, q(0) + carried},
    };

    QTest::newRow("only a reading below the start is backward") << Steps{
        {Call::Reset, 100, 0.0, 100, 0, 0.0},
        {Call::Elapsed, 300, q(200) + 0.0, 100, 200, 0.0},
        // Back at the start: forward, nothing carried.
        {Call::Elapsed, 100, q(0) + 0.0, 100, 0, 0.0},
        {Call::Elapsed, 99, 0.0, 99, 0, 0.0},
    };

    constexpr std::int64_t Min = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t Max = std::numeric_limits<std::int64_t>::max();
    QTest::newRow("wrapping differences stay defined") << Steps{
        // Max to Min wraps to +1: one tick forward.
        {Call::Reset, Max, 0.0, Max, 0, 0.0},
        {Call::Elapsed, Min, q(1) + 0.0, Max, 1, 0.0},
        // Min to Max wraps to -1: a backward reading, never a huge or negative time.
        {Call::Reset, Min, 0.0, Min, 0, 0.0},
        {Call::Elapsed, Max, 0.0, Max, 0, 0.0},
        {Call::Elapsed, Min + 5, q(6) + 0.0, Max, 6, 0.0},
    };
}

// Runs the steps on a stopwatch built while the counter reads 0, checking every result and
// field after every step to the last bit.
void TestStopwatch::stepsGiveTheirResultsAndFields()
{
    QFETCH(Steps, steps);
    fakeplatform::setFrequency(Frequency);
    std::vector<std::int64_t> script{0};
    for (const Step &s : steps)
        script.push_back(s.reading);
    fakeplatform::scriptCounter(script);

    TStopwatch stopwatch;
    QVERIFY2(fakeplatform::counterReads() == 1, "construction reads the counter once");
    std::int64_t nowCount = I::nowCount(stopwatch);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step &s = steps[i];
        const std::size_t step = i + 1;
        QByteArray fault;
        if (s.call == Call::Reset) {
            stopwatch.reset();
        } else {
            fault = differs(step, "elapsed()", stopwatch.elapsed(), s.returns);
            nowCount = s.reading;
        }
        QVERIFY2(fault.isEmpty(), fault.constData());
        fault = differs(step, "the counter reads (one a call)",
                        std::int64_t(fakeplatform::counterReads()), std::int64_t(step + 1));
        QVERIFY2(fault.isEmpty(), fault.constData());
        fault = differs(step, "startCount", I::startCount(stopwatch), s.startCount);
        QVERIFY2(fault.isEmpty(), fault.constData());
        fault = differs(step, "lastDeltaCounts", I::lastDeltaCounts(stopwatch), s.lastDeltaCounts);
        QVERIFY2(fault.isEmpty(), fault.constData());
        fault = differs(step, "carriedSeconds", I::carriedSeconds(stopwatch), s.carriedSeconds);
        QVERIFY2(fault.isEmpty(), fault.constData());
        fault = differs(step, "nowCount", I::nowCount(stopwatch), nowCount);
        QVERIFY2(fault.isEmpty(), fault.constData());
    }
}

void TestStopwatch::withoutACounterNeverReadsItAndMeasuresNothing()
{
    fakeplatform::setFrequency(0);
    fakeplatform::scriptCounter({100, 200, 50, 400});
    TStopwatch stopwatch;
    // Exactly zero: QCOMPARE would take a double near zero for it.
    QVERIFY(stopwatch.elapsed() == 0.0);
    stopwatch.reset();
    QVERIFY(stopwatch.elapsed() == 0.0);
    QVERIFY(stopwatch.elapsed() == 0.0);
    stopwatch.reset();
    QVERIFY(stopwatch.elapsed() == 0.0);
    QCOMPARE(fakeplatform::counterReads(), 0);
    QVERIFY(I::lastDeltaCounts(stopwatch) == 0.0);
    QVERIFY(I::carriedSeconds(stopwatch) == 0.0);
}

void TestStopwatch::queriesTheFrequencyOnce()
{
    TStopwatch stopwatch;
    stopwatch.reset();
    stopwatch.elapsed();
    const auto events = fakeplatform::events();
    QCOMPARE(std::count(events.begin(), events.end(), "queryPerformanceFrequency"),
             std::ptrdiff_t(1));
}

QTEST_APPLESS_MAIN(TestStopwatch)
#include "tst_stopwatch.moc"
