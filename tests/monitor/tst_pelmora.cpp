// The live table on the real timing layer: empty until the first refresh, then eleven rows
// whose counts rise and whose maxima never fall.
#include "pelmora.h"
#include "pelmoraaccess.h"
#include "tcrashthread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

namespace {

// Holds one line of the table as numbers, so two refreshes can be compared row by row.
struct Row
{
    int index;
    quint32 count;
    double latest;
    double maximum;
};

// Parses the pane; fails the calling test on anything but eleven well-formed rows.
bool parseTable(const QString &text, QList<Row> *rows, QString *why)
{
    // Every row ends in a line feed, so splitting eleven rows gives twelve pieces, the last of
    // them empty.
    const QStringList lines = text.split(QLatin1Char('\n'));
    if (lines.size() != WorkerCount + 1 || !lines.last().isEmpty()) {
        *why = QString("expected 11 lines and an empty last one, got %1").arg(lines.size());
        return false;
    }
    rows->clear();
    for (int i = 0; i < WorkerCount; ++i) {
        const QString &line = lines.at(i);
        // Four 10-character fields and the padded line end (its line feed split off).
        if (line.size() != 49 || !line.endsWith(QString(9, QLatin1Char(' ')))) {
            *why = QString("row %1 is malformed: '%2'").arg(i).arg(line);
            return false;
        }
        // Cuts by fixed columns instead of splitting at spaces, because a ten-digit count fills
        // its field and leaves no gap after the index. Text that is not a number converts to 0.
        const Row row{line.mid(0, 10).trimmed().toInt(), line.mid(10, 10).trimmed().toUInt(),
                      line.mid(20, 10).trimmed().toDouble(), line.mid(30, 10).trimmed().toDouble()};
        // Row i must belong to worker i, since the refresh test compares rows[i] with previous[i].
        if (row.index != i) {
            *why = QString("row %1 shows index %2").arg(i).arg(row.index);
            return false;
        }
        rows->append(row);
    }
    return true;
}

const QString LatencyFile = QStringLiteral("/dev/cpu_dma_latency");

// This process's open descriptors of the processors' latency request file (Linux).
int latencyRequestsHeld()
{
    int held = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // The entries are symbolic links to whatever each descriptor has open. QDir::System keeps
    // those that lead to devices in the list.
    for (const QFileInfo &fd : fds.entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
        if (fd.symLinkTarget() == LatencyFile)
            ++held;
    }
    return held;
}

} // namespace

class TestPelmora : public QObject
{
    Q_OBJECT

private slots:
    void paneIsEmptyUntilFirstRefresh();
    void refreshShowsElevenLiveRows();
    void constructorLeavesEverythingRunning();
    void idleStateLimitHeldWhileWindowLives();
};

void TestPelmora::paneIsEmptyUntilFirstRefresh()
{
    Pelmora w;
    QTextEdit *pane = PelmoraInspector::form(w).textEdit;
    // No events have run since the constructor, so the display timer cannot have fired yet. The
    // wait below runs the event loop and lets it.
    QVERIFY(pane->toPlainText().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!pane->toPlainText().isEmpty(), 5000);
}

void TestPelmora::refreshShowsElevenLiveRows()
{
    Pelmora w;
    QTextEdit *pane = PelmoraInspector::form(w).textEdit;
    QTRY_VERIFY_WITH_TIMEOUT(!pane->toPlainText().isEmpty(), 5000);

    QList<Row> previous;
    QString why;
    QVERIFY2(parseTable(pane->toPlainText(), &previous, &why), qPrintable(why));
    for (int refresh = 0; refresh < 5; ++refresh) {
        const QString before = pane->toPlainText();
        // Events run between checks only, so every snapshot is one whole refresh.
        QTRY_VERIFY_WITH_TIMEOUT(pane->toPlainText() != before, 5000);
        QList<Row> rows;
        QVERIFY2(parseTable(pane->toPlainText(), &rows, &why), qPrintable(why));
        for (int i = 0; i < WorkerCount; ++i) {
            // The count must strictly rise, so each worker has to finish at least one cycle
            // between two refreshes. The maxima may stay equal.
            QVERIFY2(rows[i].count > previous[i].count, qPrintable(QString::number(i)));
            QVERIFY(rows[i].maximum >= previous[i].maximum);
            QVERIFY(rows[i].maximum >= rows[i].latest);
        }
        previous = rows;
    }
}

void TestPelmora::constructorLeavesEverythingRunning()
{
    Pelmora w;
    // The window is never shown here: the timer and the workers must run from construction alone.
    QVERIFY(!w.isVisible());
    QTimer *timer = PelmoraInspector::displayTimer(w);
    QVERIFY(timer->isActive());
    QVERIFY(!timer->isSingleShot());
    QCOMPARE(timer->interval(), 100);
    // Without a parent, the timer is not deleted by Qt's object tree. The same is checked for the
    // workers below.
    QVERIFY(timer->parent() == nullptr);
    // Indexed by worker: 0 to 4 time critical, 5 to 7 highest, 8 and 9 high, 10 normal.
    const QThread::Priority expected[WorkerCount] = {
        QThread::TimeCriticalPriority, QThread::TimeCriticalPriority, QThread::TimeCriticalPriority,
        QThread::TimeCriticalPriority, QThread::TimeCriticalPriority, QThread::HighestPriority,
        QThread::HighestPriority,      QThread::HighestPriority,      QThread::HighPriority,
        QThread::HighPriority,         QThread::NormalPriority};
    for (int i = 0; i < WorkerCount; ++i) {
        TCrashThread *worker = PelmoraInspector::worker(w, i);
        QVERIFY(worker->isRunning());
        QCOMPARE(worker->priority(), expected[i]);
        // The workers form a chain: worker 3 points to worker 2, and worker 0 ends it with null.
        QVERIFY(worker->neighbour == (i == 0 ? nullptr : PelmoraInspector::worker(w, i - 1)));
        QVERIFY(worker->parent() == nullptr);
    }
}

void TestPelmora::idleStateLimitHeldWhileWindowLives()
{
#if !defined(Q_OS_LINUX)
    QSKIP("the processors' latency request is Linux's; under wine the file may still be there");
#endif
    QFile probe(LatencyFile);
    if (!probe.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        QSKIP("this process may not ask for a processor latency here");
    // The probe must be closed before counting, or its own descriptor would make the starting
    // count 1 instead of 0.
    probe.close();
    QCOMPARE(latencyRequestsHeld(), 0);
    {
        // The inner block destroys the window before the last count, which shows that the
        // destructor gives the request back.
        Pelmora w;
        QCOMPARE(latencyRequestsHeld(), 1);
    }
    QCOMPARE(latencyRequestsHeld(), 0);
}

QTEST_MAIN(TestPelmora)
#include "tst_pelmora.moc"
