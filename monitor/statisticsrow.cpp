/*
 * Formats the table's rows as padded columns on a stream that must be configured first.
 */
#include "statisticsrow.h"

#include <QTextStream>

void configureStatisticsStream(QTextStream &stream)
{
    // QTextStream keeps its field width after each write, so one call serves every row.
    stream.setFieldWidth(StatisticsFieldWidth);
    stream.setRealNumberPrecision(StatisticsPrecision);
    stream.setRealNumberNotation(QTextStream::FixedNotation);
}

double raisedMaximum(double maximum, double latest)
{
    return maximum < latest ? latest : maximum;
}

void writeStatisticsRow(QTextStream &stream, int index, std::uint32_t count, double latest,
                        double maximum)
{
    stream << index << static_cast<unsigned int>(count) << latest << maximum << Qt::endl;
}
