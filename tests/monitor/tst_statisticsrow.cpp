// The table row, formatted from values.
#include "statisticsrow.h"

#include <QTest>
#include <QTextStream>

#include <cmath>
#include <limits>

class TestStatisticsRow : public QObject
{
    Q_OBJECT

private slots:
    void rowFromValues_data();
    void rowFromValues();
    void maximumIsRaisedOnlyWhenLess_data();
    void maximumIsRaisedOnlyWhenLess();
    void oneStreamServesEveryRow();
};

void TestStatisticsRow::rowFromValues_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<quint32>("count");
    QTest::addColumn<double>("latest");
    QTest::addColumn<double>("maximum");
    QTest::addColumn<QString>("row");

    // Nine spaces and the line feed make a fifth ten-character field, so a normal row has 50
    // characters.
    const QString end = QString(9, QLatin1Char(' ')) + QLatin1Char('\n');
    QTest::newRow("example row") << 3 << 512u << 0.00012 << 0.0021
                                 << "         3       512    0.0001    0.0021" + end;
    QTest::newRow("no finished cycle")
        << 0 << 0u << 0.0 << 0.0 << "         0         0    0.0000    0.0000" + end;
    // 0.00004 is below half of the last of four decimals, so it is written as 0.0000.
    QTest::newRow("tiny time rounds to zero")
        << 10 << 7u << 0.00004 << 0.00004 << "        10         7    0.0000    0.0000" + end;
    // The field width is a minimum that ten digits fill exactly, so no space is left after the
    // index 9.
    QTest::newRow("ten-digit count touches the index")
        << 9 << 1234567890u << 0.5 << 1.25 << "         91234567890    0.5000    1.2500" + end;
    // 0x80000001 is 2147483649 unsigned. Treated as a signed 32-bit number it would come out
    // negative.
    QTest::newRow("highest bit set is unsigned")
        << 1 << 0x80000001u << 0.0 << 0.0 << "         12147483649    0.0000    0.0000" + end;
    // 123456.0000 has 11 characters, one more than its field. It is not cut, so this row grows to
    // 52 characters.
    QTest::newRow("long time is written whole")
        << 2 << 5u << 123456.0 << 123456.0 << "         2         5123456.0000123456.0000" + end;
}

void TestStatisticsRow::rowFromValues()
{
    QFETCH(int, index);
    QFETCH(quint32, count);
    QFETCH(double, latest);
    QFETCH(double, maximum);
    QFETCH(QString, row);

    QString buffer;
    // A stream on a string writes straight into it, so the buffer can be compared without a flush.
    QTextStream stream(&buffer, QIODevice::ReadWrite);
    configureStatisticsStream(stream);
    writeStatisticsRow(stream, index, count, latest, maximum);
    QCOMPARE(buffer, row);
}

void TestStatisticsRow::maximumIsRaisedOnlyWhenLess_data()
{
    QTest::addColumn<double>("maximum");
    QTest::addColumn<double>("latest");
    QTest::addColumn<double>("expected");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("larger latest raises") << 0.001 << 0.002 << 0.002;
    QTest::newRow("smaller latest keeps") << 0.002 << 0.001 << 0.002;
    QTest::newRow("equal keeps") << 0.002 << 0.002 << 0.002;
    // Any comparison with NaN is false, so the maximum does not count as less and stays.
    QTest::newRow("NaN keeps") << 0.002 << nan << 0.002;
    // The comparison uses the full value, although both numbers would be shown as 0.0000.
    QTest::newRow("below display precision still counts") << 0.0 << 0.00004 << 0.00004;
}

void TestStatisticsRow::maximumIsRaisedOnlyWhenLess()
{
    QFETCH(double, maximum);
    QFETCH(double, latest);
    QFETCH(double, expected);
    QCOMPARE(raisedMaximum(maximum, latest), expected);
}

void TestStatisticsRow::oneStreamServesEveryRow()
{
    // The refresh empties its buffer between rows and keeps writing through the same stream.
    QString buffer;
    QTextStream stream(&buffer, QIODevice::ReadWrite);
    configureStatisticsStream(stream);
    QStringList rows;
    for (int i = 0; i < 3; ++i) {
        // Clearing the string drops the text but not the stream's number format, so one
        // configuration serves all three rows.
        buffer.clear();
        writeStatisticsRow(stream, i, 100u * i, 0.001 * i, 0.002 * i);
        rows << buffer;
    }
    QCOMPARE(rows.at(2), QString("         2       200    0.0020    0.0040         \n"));
    // 49 characters and the line feed. Text left over from an earlier row would make a later one
    // longer.
    for (const QString &row : rows)
        QCOMPARE(row.size(), 50);
}

// Nothing here needs a window, so the test runs with a core application and no display.
QTEST_GUILESS_MAIN(TestStatisticsRow)
#include "tst_statisticsrow.moc"
