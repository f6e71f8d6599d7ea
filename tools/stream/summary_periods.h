// Summaries' periods: where a zone's (or UTC's) days, hours, weeks, months and years begin and end, and their labels (summary_periods.cpp); a new period is a value of SummaryPeriod and a case of period_of_day.
#ifndef SAMPLE_SUMMARY_PERIODS_H
#define SAMPLE_SUMMARY_PERIODS_H

#include "summary_buckets.h"

#include <string>

enum SummaryPeriod { PERIOD_ALL, PERIOD_HOUR, PERIOD_DAY, PERIOD_WEEK, PERIOD_MONTH, PERIOD_YEAR };

// Where a moment's local day begins and ends, its date and offsets, without its buckets.
void find_day_bounds(const ViewOptions *options, int64_t seconds, DayBuckets *day);
// Where a moment's local day begins and ends; the day's date in *tm.
void find_day(const ViewOptions *options, int64_t seconds, DayBuckets *day);
// True where a day's 5-minute buckets (cut in any zone) are buckets of this
// zone's days too: its offsets and this zone's differ by whole buckets.
bool buckets_fit_zone(const ViewOptions *options, const DayBuckets *day);
// The local hour that holds a moment, and the start of the next in *next.
int64_t hour_start(const ViewOptions *options, int64_t seconds, int64_t *next);
// The label of an hour: its local date and time, as 2026-12-18T14:00.
std::string hour_label(const ViewOptions *options, int64_t start);
// The period that holds a day (every period but the hour holds whole days):
// its start, the next one's, and its label; months begin on the day cycle_start.
int64_t period_of_day(const ViewOptions *options, SummaryPeriod period, int cycle_start, const DayBuckets *day,
    int64_t *next, std::string *label);

#endif
