#pragma once

#include <cstdint>

class QTextStream;

// Every field of a row, the line end included, is this wide.
constexpr int StatisticsFieldWidth = 10;
constexpr int StatisticsPrecision = 4;

// Sets up a stream over the row buffer: width 10, four fixed decimals, all else default.
void configureStatisticsStream(QTextStream &stream);

// The maximum after a refresh has read latest: raised only when it is less, so equal values
// and NaN leave it as it was.
double raisedMaximum(double maximum, double latest);

// Writes one row: index, count, latest and maximum cycle time, and the padded line end.
void writeStatisticsRow(QTextStream &stream, int index, std::uint32_t count, double latest,
                        double maximum);
