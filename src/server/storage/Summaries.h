#pragma once

#include <QtGlobal>

// The interval summaries kept per board beside its reports, so that a long
// period's chart reads a few thousand cells instead of every report.
namespace Summaries {

// Spans of the cells, in ms, shortest first: ten minutes serve periods from
// about ten days, an hour from about two months, so that a year reads some
// 9,000 rows whatever the report rate; a day serves years (a board's whole
// history).
inline constexpr qint64 step[] = {10 * 60 * 1000, 60 * 60 * 1000, 24 * 60 * 60 * 1000};

// The start of the cell that holds an instant (floor, also before 1970).
constexpr qint64 cell(qint64 instant, qint64 width)
{
    return instant - ((instant % width) + width) % width;
}

} // namespace Summaries
