// Summaries' periods: the local (or UTC) day of a moment across changes of the clock, and the hour, week, month or year that holds it, with its label; a new period is a value of SummaryPeriod and a case of period_of_day here.
#include "summary_periods.h"

#include <stdio.h>
#include <time.h>

static long offset_at(const ViewOptions *options, int64_t seconds);
static int64_t change_between(const ViewOptions *options, int64_t after, int64_t before);

// The local (or UTC) date of a moment, as days since 1970-01-01.
static int64_t
local_day(const ViewOptions *options, int64_t seconds)
{
	int64_t local = seconds + offset_at(options, seconds);
	return local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
}

// The first moment whose local (or UTC) date is a date, which may lie outside
// its month (the 32nd is the 1st of the next); the date as it is normalised in
// *tm. Taken from the calendar, not from mktime's guess: where the clock goes
// back to or across midnight, the day still begins once, at its first moment.
static int64_t
midnight_of(const ViewOptions *options, int year, int month, int mday, struct tm *tm)
{
	*tm = {};
	tm->tm_year = year - 1900;
	tm->tm_mon = month - 1;
	tm->tm_mday = mday;
	int64_t utc = (int64_t)timegm(tm);
	if (options->utc)
		return utc;
	int64_t day = utc >= 0 ? utc / 86400 : -((-utc + 86399) / 86400);
	// The day begins at utc less an offset the zone has near it, or at a change of the clock
	// that skips its midnight: of those, the first moment of the date.
	int64_t first = INT64_MAX;
	auto consider = [&](int64_t t) {
		if (t < first && local_day(options, t) == day && local_day(options, t - 1) != day)
			first = t;
	};
	int64_t from = utc - 16 * 3600, to = utc + 16 * 3600;
	long offset = offset_at(options, from);
	consider(utc - offset);
	if (offset_at(options, utc) != offset || offset_at(options, to) != offset)
		for (int64_t t = from + 3600; t <= to; t += 3600) {
			long now = offset_at(options, t);
			if (now == offset)
				continue;
			consider(change_between(options, t - 3600, t));
			consider(utc - now);
			offset = now;
		}
	if (first == INT64_MAX) {
		// A moment the calendar functions cannot take: mktime's answer.
		struct tm guess = *tm;
		guess.tm_isdst = -1;
		return (int64_t)mktime(&guess);
	}
	return first;
}

// Where a moment's local day begins and ends, its date and offsets, without its buckets.
void
find_day_bounds(const ViewOptions *options, int64_t seconds, DayBuckets *day)
{
	struct tm tm;
	split_time(options, seconds, &tm);
	day->year = tm.tm_year + 1900;
	day->month = tm.tm_mon + 1;
	day->mday = tm.tm_mday;
	day->start = midnight_of(options, day->year, day->month, day->mday, &tm);
	day->end = midnight_of(options, day->year, day->month, day->mday + 1, &tm);
	// A zone whose midnight the clock skips begins the day at the first moment it shows.
	if (day->start > seconds)
		day->start = seconds - seconds % BUCKET_SECONDS;
	if (day->end <= seconds)
		day->end = seconds + 1;
	// A time the calendar functions cannot take (far past any year of records) gets a day of
	// 86,400 seconds, so that a day never holds more than its buckets.
	if (day->end - day->start > 26 * 3600 || day->start > seconds) {
		int64_t into = seconds % 86400;
		day->start = seconds - (into < 0 ? into + 86400 : into);
		day->end = day->start + 86400;
	}
	day->start_offset = offset_at(options, day->start);
	day->end_offset = offset_at(options, day->end);
}

void
find_day(const ViewOptions *options, int64_t seconds, DayBuckets *day)
{
	find_day_bounds(options, seconds, day);
	day->common.assign(bucket_count(day), BucketCommon());
}

bool
buckets_fit_zone(const ViewOptions *options, const DayBuckets *day)
{
	for (int64_t at : { day->start, day->end - 1 }) {
		int64_t local = day->start + offset_at(options, at);
		if (local % BUCKET_SECONDS != 0)
			return false;
	}
	return true;
}

// The offset from UTC of a moment, in seconds: 0 with --utc.
static long
offset_at(const ViewOptions *options, int64_t seconds)
{
	if (options->utc)
		return 0;
	struct tm tm;
	split_time(options, seconds, &tm);
	return tm.tm_gmtoff;
}

// The first moment in (after, before] whose offset is that of before: where
// the clock changed between the two.
static int64_t
change_between(const ViewOptions *options, int64_t after, int64_t before)
{
	long offset = offset_at(options, before);
	while (before - after > 1) {
		int64_t middle = after + (before - after) / 2;
		if (offset_at(options, middle) == offset)
			before = middle;
		else
			after = middle;
	}
	return before;
}

// The local hour that holds a moment: from where the clock last showed a
// whole hour, or last changed, whichever came later, to the next of either.
// A change of half an hour (Australia/Lord_Howe) so makes a short hour with
// its own offset, never one that overlaps the hour before.
int64_t
hour_start(const ViewOptions *options, int64_t seconds, int64_t *next)
{
	struct tm tm;
	split_time(options, seconds, &tm);
	int64_t start = seconds - tm.tm_min * 60 - tm.tm_sec;
	if (offset_at(options, start) != tm.tm_gmtoff && !options->utc)
		start = change_between(options, start, seconds);
	split_time(options, start, &tm);
	*next = start + 3600 - tm.tm_min * 60 - tm.tm_sec;
	if (offset_at(options, *next - 1) != offset_at(options, start))
		*next = change_between(options, start, *next - 1);
	return start;
}

// The period that holds a day (every period but the hour holds whole days):
// its start, the next one's, and its label.
int64_t
period_of_day(const ViewOptions *o, SummaryPeriod period, int cycle_start, const DayBuckets *day, int64_t *next,
    std::string *label)
{
	struct tm tm;
	char text[64];
	int64_t start = 0;
	*next = INT64_MAX;
	switch (period) {
	case PERIOD_ALL:
	case PERIOD_HOUR:
		label->clear();
		return 0;
	case PERIOD_DAY:
		snprintf(text, sizeof text, "%04d-%02d-%02d", day->year, day->month, day->mday);
		*next = day->end;
		*label = text;
		return day->start;
	case PERIOD_WEEK: {
		// Weeks begin on Monday; the label is the ISO 8601 week, its year that of its Thursday.
		midnight_of(o, day->year, day->month, day->mday, &tm);
		int back = (tm.tm_wday + 6) % 7;
		start = midnight_of(o, day->year, day->month, day->mday - back, &tm);
		*next = midnight_of(o, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday + 7, &tm);
		midnight_of(o, day->year, day->month, day->mday - back, &tm);
		strftime(text, sizeof text, "%G-W%V", &tm);
		break;
	}
	case PERIOD_MONTH: {
		// A month begins on the day of --cycle-start, at midnight.
		int c = cycle_start;
		int month = day->mday >= c ? day->month : day->month - 1;
		start = midnight_of(o, day->year, month, c, &tm);
		int year = tm.tm_year + 1900;
		month = tm.tm_mon + 1;
		*next = midnight_of(o, year, month + 1, c, &tm);
		snprintf(text, sizeof text, "%04d-%02d", year, month);
		break;
	}
	case PERIOD_YEAR:
		start = midnight_of(o, day->year, 1, 1, &tm);
		*next = midnight_of(o, day->year + 1, 1, 1, &tm);
		snprintf(text, sizeof text, "%04d", day->year);
		break;
	}
	*label = text;
	return start;
}

// The label of an hour: its local date and time, as 2026-12-18T14:00.
std::string
hour_label(const ViewOptions *options, int64_t start)
{
	struct tm tm;
	split_time(options, start, &tm);
	char text[64];
	snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
	    tm.tm_hour, tm.tm_min);
	return text;
}
