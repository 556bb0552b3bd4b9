// The line that tells a user which workers run without the real time of their level, and why:
// its wording, and the window writing it once, and only where some worker fell short.
#include "fakeplatform.h"
#include "levelreport.h"
#include "pelmora.h"
#include "pelmoraaccess.h"
#include "tcrashthread.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <vector>

#include <unistd.h>

using platform::LevelShortfall;
using platform::ThreadLevel;

// Lets this type be a column of wording_data() and be taken out again by QFETCH. The macro
// specialises a Qt template, so it has to stand at global scope, outside the unnamed namespace
// below.
Q_DECLARE_METATYPE(std::vector<LevelShortfall>)

namespace {

// The three differ in one field at a time: ordinary and niced share the reason but not what the
// worker runs as, ordinary and kept the other way round. A grouping that compared just one field
// would merge two of them and fail the wording test.
const LevelShortfall ordinary{"SCHED_OTHER, nice 0", "no real-time right, and RealtimeKit refused"};
const LevelShortfall niced{"SCHED_OTHER, nice -15", "no real-time right, and RealtimeKit refused"};
const LevelShortfall kept{"SCHED_OTHER, nice 0", "kept no higher than a higher level"};

// Eleven workers, those named by index given the shortfall.
std::vector<LevelShortfall> pool(std::initializer_list<std::pair<int, LevelShortfall>> fell)
{
    // Entries start out empty, and an empty shortfall stands for a worker at its level, which the
    // line leaves out.
    std::vector<LevelShortfall> all(WorkerCount);
    // Each entry lands by its index, so the order of the list does not matter; an index given
    // twice keeps the later shortfall.
    for (const auto &[index, shortfall] : fell)
        all[static_cast<std::size_t>(index)] = shortfall;
    return all;
}

// What the process writes on stderr while the test's body runs.
class StderrCapture
{
public:
    // Redirects the descriptor and not just the stream, so that text is caught whichever way the
    // process writes to stderr.
    StderrCapture()
    {
        file.open();
        // Text buffered before the capture has to go to the real stderr, not into the file.
        std::fflush(stderr);
        // This copy keeps the real stderr open; the dup2 below closes descriptor 2's hold on it.
        saved = dup(STDERR_FILENO);
        dup2(file.handle(), STDERR_FILENO);
    }
    // Covers a failing QVERIFY, which returns from the test before taken() is reached.
    ~StderrCapture() { restore(); }
    QByteArray taken()
    {
        // Ends the capture first, so that buffered text is in the file before it is read and a
        // failed comparison is reported on the real stderr. The file is opened anew by name
        // because the redirected descriptor shares its offset with the file's handle, which by now
        // stands past the text.
        restore();
        QFile read(file.fileName());
        return read.open(QIODevice::ReadOnly) ? read.readAll() : QByteArray("unreadable");
    }

private:
    void restore()
    {
        // Already restored: the destructor runs after taken() and must not use the closed copy.
        if (saved < 0)
            return;
        // Flushed while descriptor 2 still leads to the file; later, the rest would miss the
        // capture.
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        saved = -1;
    }
    QTemporaryFile file;
    int saved = -1;
};

// The program's own lines, without what Qt's platform plugin may say.
QByteArray programLines(const QByteArray &output)
{
    QByteArray lines;
    // Output ending in a newline splits into a last, empty piece, which the prefix test drops.
    for (const QByteArray &line : output.split('\n')) {
        if (line.startsWith("pelmora:"))
            lines += line + '\n';
    }
    return lines;
}

} // namespace

class TestLevelReport : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each data row, so a shortfall scripted for one row cannot reach the next.
    void init() { fakeplatform::reset(); }
    void cleanup() { fakeplatform::reset(); }
    void wording_data();
    void wording();
    void windowSaysItOnce_data();
    void windowSaysItOnce();
};

void TestLevelReport::wording_data()
{
    QTest::addColumn<std::vector<LevelShortfall>>("shortfalls");
    QTest::addColumn<QString>("line");

    QTest::newRow("every worker at its level: nothing") << pool({}) << QString();
    QTest::newRow("the raised ones ordinary")
        << pool({{0, ordinary},
                 {1, ordinary},
                 {2, ordinary},
                 {3, ordinary},
                 {4, ordinary},
                 {5, ordinary},
                 {6, ordinary},
                 {7, ordinary},
                 {8, ordinary},
                 {9, ordinary}})
        << "pelmora: workers 0-9 run as ordinary threads (SCHED_OTHER, nice 0): no real-time "
           "right, and RealtimeKit refused; see man pelmora";
    QTest::newRow("one worker") << pool({{5, ordinary}})
                                << "pelmora: worker 5 runs as an ordinary thread (SCHED_OTHER, "
                                   "nice 0): no real-time right, and RealtimeKit refused; see "
                                   "man pelmora";
    // What the workers run as and why tell the groups apart; a group need not be contiguous.
    QTest::newRow("groups by what and why")
        << pool({{3, ordinary}, {4, ordinary}, {6, niced}, {8, kept}, {9, kept}, {0, ordinary}})
        << "pelmora: workers 0, 3-4 run as ordinary threads (SCHED_OTHER, nice 0): no real-time "
           "right, and RealtimeKit refused; worker 6 runs as an ordinary thread (SCHED_OTHER, "
           "nice -15): no real-time right, and RealtimeKit refused; workers 8-9 run as ordinary "
           "threads (SCHED_OTHER, nice 0): kept no higher than a higher level; see man pelmora";
    // An empty reason takes its colon with it: the line goes straight on to the man page.
    QTest::newRow("no reason known")
        << pool({{10, LevelShortfall{"SCHED_IDLE, nice 0", ""}}})
        << "pelmora: worker 10 runs as an ordinary thread (SCHED_IDLE, nice 0); see man pelmora";
}

void TestLevelReport::wording()
{
    QFETCH(std::vector<LevelShortfall>, shortfalls);
    QFETCH(QString, line);
    QCOMPARE(QString::fromStdString(levelReport(shortfalls)), line);
}

void TestLevelReport::windowSaysItOnce_data()
{
    QTest::addColumn<bool>("fallShort");
    QTest::addColumn<QByteArray>("said");

    QTest::newRow("every level real: silent") << false << QByteArray();
    QTest::newRow("time-critical and high fall short")
        << true
        << QByteArray("pelmora: workers 0-4 run as ordinary threads (SCHED_OTHER, nice 0): no "
                      "real-time right, and RealtimeKit refused; workers 8-9 run as ordinary "
                      "threads (SCHED_OTHER, nice -15): no real-time right, and RealtimeKit "
                      "refused; see man pelmora\n");
}

void TestLevelReport::windowSaysItOnce()
{
    QFETCH(bool, fallShort);
    QFETCH(QByteArray, said);
    if (fallShort) {
        // Scripted before the window exists, since the fake copies the shortfall when a worker
        // applies its level.
        fakeplatform::setLevelShortfall(ThreadLevel::TimeCritical, ordinary);
        fakeplatform::setLevelShortfall(ThreadLevel::High, niced);
    }
    StderrCapture capture;
    {
        // The window lives and dies inside the capture, so anything said during teardown counts
        // too.
        Pelmora window;
        // Ten refreshes and more: the line comes once, after every worker has asked.
        QTRY_VERIFY_WITH_TIMEOUT(PelmoraInspector::worker(window, 10)->getCycleCount() > 0, 5000);
        QTest::qWait(1100);
        for (int i = 0; i < WorkerCount; ++i)
            QVERIFY(PelmoraInspector::worker(window, i)->levelApplied());
    }
    // Compares the whole output, so the line written twice would fail as surely as a wrong one.
    QCOMPARE(programLines(capture.taken()), said);
    // Asked of each worker once, and only where the line is made.
    QCOMPARE(fakeplatform::calls("levelShortfall"), WorkerCount);
}

QTEST_MAIN(TestLevelReport)
#include "tst_levelreport.moc"
