// The summary's buckets: the 95th percentile, the commit count and the estimate on bucket sets worked out by hand; billing months and ISO weeks.
#include "summary.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <time.h>

namespace {

// A UTC date at midnight, in seconds.
int64_t
utc_midnight(int year, int month, int mday)
{
	struct tm tm = {};
	tm.tm_year = year - 1900;
	tm.tm_mon = month - 1;
	tm.tm_mday = mday;
	return (int64_t)timegm(&tm);
}

// A bucket of eth0: its receive bytes and the time its steps covered; records 0 for a bucket without any.
struct HandBucket {
	int index;
	uint64_t bytes, ms;
	uint64_t records = 1;
};

// A day of buckets as a day summary would hold them.
DayBuckets
day_of(const ViewOptions *o, int64_t midnight, const std::vector<HandBucket> &buckets)
{
	DayBuckets day;
	find_day(o, midnight, &day);
	day.names = { "eth0" };
	day.by_name.emplace("eth0", 0);
	day.traffic.resize(1);
	for (const HandBucket &b : buckets) {
		uint64_t at_ms = (uint64_t)(day.start + b.index * BUCKET_SECONDS) * 1000;
		day.common[(size_t)b.index].records = b.records;
		day.common[(size_t)b.index].first_ms = day.common[(size_t)b.index].last_ms = at_ms;
		if (b.records == 0)
			continue;
		BucketTraffic *t = &day.traffic[0].emplace_back();
		t->bucket = (uint32_t)b.index;
		t->records = b.records;
		t->bytes[0] = b.bytes;
		t->ms = b.ms;
	}
	return day;
}

// Buckets 0.. with these rates over a full 5 minutes each.
std::vector<HandBucket>
full_buckets(std::vector<double> rates)
{
	std::vector<HandBucket> buckets;
	for (size_t i = 0; i < rates.size(); i++)
		buckets.push_back({ (int)i, (uint64_t)llround(rates[i] * 300), 300000 });
	return buckets;
}

std::vector<double>
one_to(int n)
{
	std::vector<double> rates;
	for (int i = 1; i <= n; i++)
		rates.push_back(i);
	return rates;
}

// 1 to 288 in a shuffled order (97 and 288 have no common factor): every bucket of a day.
std::vector<double>
a_day_shuffled()
{
	std::vector<double> rates;
	for (int i = 0; i < 288; i++)
		rates.push_back((i * 97) % 288 + 1);
	return rates;
}

TEST(Summary, PercentileCommitEstimate)
{
	ViewOptions o;
	o.utc = true;
	const int64_t midnight = utc_midnight(2026, 12, 18);
	const uint64_t six_ms = (uint64_t)(midnight + 6 * 3600) * 1000; // the input ends at 06:00
	struct Row {
		const char *name;
		std::vector<HandBucket> buckets;
		double commit;
		bool has_p95;
		double p95;
		uint64_t over;
		bool has_estimate;
		uint64_t estimate; // the bytes so far, scaled by the day over the 6 hours passed: 4 times
	} rows[] = {
		// 30,000 bytes in 300 s: 100 B/s; 4 * 30,000.
		{ "one bucket", full_buckets({ 100 }), 50, true, 100, 1, true, 120000 },
		// Rank ceil(0.95 * 20) = 19; 63,000 bytes.
		{ "twenty buckets: the 19th", full_buckets(one_to(20)), 15, true, 19, 5, true, 252000 },
		// Rank ceil(0.95 * 100) = 95; 96 to 100 are above 95.5.
		{ "a hundred buckets: the 95th", full_buckets(one_to(100)), 95.5, true, 95, 5, true, 4 * 1515000 },
		// Rank ceil(0.95 * 288) = 274, of buckets in no order; 281 to 288 are above 280.5. 12,484,800
		// bytes in 86,400 s, 144.5 B/s.
		{ "a whole day, shuffled: the 274th", full_buckets(a_day_shuffled()), 280.5, true, 274, 8, true,
		    4 * 12484800 },
		// Rank 5 of 5; a rate equal to the commit is not above it.
		{ "ties", full_buckets({ 5, 5, 1, 5, 5 }), 5, true, 5, 0, true, 4 * 6300 },
		// Buckets with a record but no time (a first record) and buckets without records hold no rate.
		{ "empty buckets left out", { { 0, 0, 0 }, { 3, 3000, 300000 }, { 7, 6000, 300000 }, { 9, 0, 0, 0 } },
		    15, true, 20, 1, true, 4 * 9000 },
		// One record: no step, no rate, nothing moved: nothing to estimate from.
		{ "a period of one record", { { 4, 0, 0 } }, 1, false, 0, 0, false, 0 },
		// A gap of 10 minutes ends in one bucket: 60,000 bytes over 600 s, 100 B/s.
		{ "a gap's step", { { 2, 60000, 600000 } }, 99, true, 100, 1, true, 4 * 60000 },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		SummaryChoices choices;
		choices.period = PERIOD_DAY;
		choices.has_commit = true;
		choices.commit = row.commit;
		Summary s;
		init_summary(&s, &o, &choices);
		DayBuckets day = day_of(&o, midnight, row.buckets);
		add_day_to_summary(&s, &day, INT64_MIN, INT64_MAX);
		fold_open_days(&s);
		s.last_ms = six_ms;
		ASSERT_EQ(s.periods.size(), 1u);
		const SummaryPeriodRows *p = &s.periods.begin()->second;
		ASSERT_EQ(p->rows.size(), 1u);
		RowAnswers a;
		answer_row(&s, p, &p->rows[0], &a);
		EXPECT_EQ(a.has_p95[0], row.has_p95);
		if (row.has_p95) {
			EXPECT_DOUBLE_EQ(a.p95[0], row.p95);
		}
		EXPECT_FALSE(a.has_p95[1] && a.p95[1] != 0);
		EXPECT_EQ(a.over_commit[0], row.over);
		EXPECT_EQ(a.has_estimate, row.has_estimate);
		if (row.has_estimate) {
			EXPECT_EQ(a.estimate[0], row.estimate);
		}
	}
}

// The estimate of an unfinished day: its bytes so far scaled by the day's length over the time
// passed since midnight, the same for every interface however long it lived; none before a tenth
// of the day, none where nothing moved.
TEST(Summary, EstimateByTheTimePassed)
{
	ViewOptions o;
	o.utc = true;
	const int64_t midnight = utc_midnight(2026, 12, 18);
	struct Row {
		const char *name;
		std::vector<HandBucket> buckets;
		int64_t passed_s; // from midnight to the last record of the input
		bool has_estimate;
		uint64_t estimate;
	} rows[] = {
		{ "half the day", full_buckets({ 100, 100 }), 43200, true, 2 * 60000 },
		// An interface that lived one minute of the first bucket: the day's time passed, not its own.
		{ "a minute's interface", { { 0, 6000, 60000 } }, 21600, true, 4 * 6000 },
		{ "a tenth of the day", full_buckets({ 10 }), 8640, true, 10 * 3000 },
		{ "less than a tenth", full_buckets({ 10 }), 8639, false, 0 },
		{ "nothing moved", { { 0, 0, 300000 }, { 1, 0, 300000 } }, 43200, false, 0 },
		{ "the day's end", full_buckets({ 10 }), 86400, false, 0 },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		SummaryChoices choices;
		choices.period = PERIOD_DAY;
		Summary s;
		init_summary(&s, &o, &choices);
		DayBuckets day = day_of(&o, midnight, row.buckets);
		add_day_to_summary(&s, &day, INT64_MIN, INT64_MAX);
		fold_open_days(&s);
		s.last_ms = (uint64_t)(midnight + row.passed_s) * 1000;
		ASSERT_EQ(s.periods.size(), 1u);
		const SummaryPeriodRows *p = &s.periods.begin()->second;
		ASSERT_EQ(p->rows.size(), 1u);
		RowAnswers a;
		answer_row(&s, p, &p->rows[0], &a);
		EXPECT_EQ(a.has_estimate, row.has_estimate);
		if (row.has_estimate) {
			EXPECT_EQ(a.estimate[0], row.estimate);
		}
	}
}

TEST(Summary, NoEstimateForAFinishedPeriod)
{
	ViewOptions o;
	o.utc = true;
	SummaryChoices choices;
	choices.period = PERIOD_DAY;
	Summary s;
	init_summary(&s, &o, &choices);
	int64_t midnight = utc_midnight(2026, 12, 18);
	DayBuckets first = day_of(&o, midnight, full_buckets({ 10 }));
	DayBuckets second = day_of(&o, midnight + 86400, full_buckets({ 20 }));
	add_day_to_summary(&s, &first, INT64_MIN, INT64_MAX);
	add_day_to_summary(&s, &second, INT64_MIN, INT64_MAX);
	fold_open_days(&s);
	s.last_ms = (uint64_t)(midnight + 2 * 86400) * 1000; // the input reached the end of the second day
	for (const auto &[start, p] : s.periods) {
		RowAnswers a;
		answer_row(&s, &p, &p.rows[0], &a);
		EXPECT_FALSE(a.has_estimate) << p.label;
	}
}

// The one period that a day of the given date falls in.
void
period_of(SummaryPeriod period, int cycle_start, int year, int month, int mday, std::string *label, int64_t *start,
    int64_t *next)
{
	ViewOptions o;
	o.utc = true;
	SummaryChoices choices;
	choices.period = period;
	choices.cycle_start = cycle_start;
	Summary s;
	init_summary(&s, &o, &choices);
	DayBuckets day = day_of(&o, utc_midnight(year, month, mday), full_buckets({ 1 }));
	add_day_to_summary(&s, &day, INT64_MIN, INT64_MAX);
	fold_open_days(&s);
	ASSERT_EQ(s.periods.size(), 1u);
	*label = s.periods.begin()->second.label;
	*start = s.periods.begin()->second.start;
	*next = s.periods.begin()->second.next_start;
}

TEST(Summary, BillingMonthsAndIsoWeeks)
{
	struct Row {
		const char *name;
		SummaryPeriod period;
		int cycle_start;
		int year, month, mday;
		const char *label;
		int64_t start, next;
	} rows[] = {
		{ "a cycle across the year end, before its day", PERIOD_MONTH, 15, 2027, 1, 10, "2026-12",
		    utc_midnight(2026, 12, 15), utc_midnight(2027, 1, 15) },
		{ "a cycle across the year end, on its day", PERIOD_MONTH, 15, 2027, 1, 15, "2027-01",
		    utc_midnight(2027, 1, 15), utc_midnight(2027, 2, 15) },
		{ "the 28th through February", PERIOD_MONTH, 28, 2026, 3, 1, "2026-02", utc_midnight(2026, 2, 28),
		    utc_midnight(2026, 3, 28) },
		{ "the 29th of February of a leap year", PERIOD_MONTH, 28, 2028, 2, 29, "2028-02",
		    utc_midnight(2028, 2, 28), utc_midnight(2028, 3, 28) },
		{ "the day before the 28th", PERIOD_MONTH, 28, 2026, 2, 27, "2026-01", utc_midnight(2026, 1, 28),
		    utc_midnight(2026, 2, 28) },
		{ "calendar months", PERIOD_MONTH, 1, 2026, 12, 31, "2026-12", utc_midnight(2026, 12, 1),
		    utc_midnight(2027, 1, 1) },
		{ "a Thursday of week 53", PERIOD_WEEK, 1, 2026, 12, 31, "2026-W53", utc_midnight(2026, 12, 28),
		    utc_midnight(2027, 1, 4) },
		{ "New Year's Day in last year's week", PERIOD_WEEK, 1, 2027, 1, 1, "2026-W53",
		    utc_midnight(2026, 12, 28), utc_midnight(2027, 1, 4) },
		{ "a Sunday ends the week", PERIOD_WEEK, 1, 2027, 1, 3, "2026-W53", utc_midnight(2026, 12, 28),
		    utc_midnight(2027, 1, 4) },
		{ "a Monday begins week 1", PERIOD_WEEK, 1, 2027, 1, 4, "2027-W01", utc_midnight(2027, 1, 4),
		    utc_midnight(2027, 1, 11) },
		{ "December in next year's week 1", PERIOD_WEEK, 1, 2025, 12, 29, "2026-W01",
		    utc_midnight(2025, 12, 29), utc_midnight(2026, 1, 5) },
		{ "a year", PERIOD_YEAR, 1, 2028, 2, 29, "2028", utc_midnight(2028, 1, 1), utc_midnight(2029, 1, 1) },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::string label;
		int64_t start = 0, next = 0;
		period_of(row.period, row.cycle_start, row.year, row.month, row.mday, &label, &start, &next);
		EXPECT_EQ(label, row.label);
		EXPECT_EQ(start, row.start);
		EXPECT_EQ(next, row.next);
	}
}

TEST(Summary, LocalMonthsBeginAtLocalMidnight)
{
	// Berlin: the 15th of March begins at 23:00 UTC of the 14th, the 15th of April at 22:00 UTC of the 14th.
	setenv("TZ", "Europe/Berlin", 1);
	tzset();
	ViewOptions o;
	SummaryChoices choices;
	choices.period = PERIOD_MONTH;
	choices.cycle_start = 15;
	Summary s;
	init_summary(&s, &o, &choices);
	DayBuckets day;
	find_day(&o, utc_midnight(2026, 4, 1) + 12 * 3600, &day);
	day.common[0].records = 1;
	add_day_to_summary(&s, &day, INT64_MIN, INT64_MAX);
	fold_open_days(&s);
	ASSERT_EQ(s.periods.size(), 1u);
	EXPECT_EQ(s.periods.begin()->second.start, utc_midnight(2026, 3, 15) - 3600);
	EXPECT_EQ(s.periods.begin()->second.next_start, utc_midnight(2026, 4, 15) - 7200);
}

// A day begins at the first moment of its date, from the calendar, whichever
// record asks: in a zone whose clock goes back to midnight (00:00 to 00:59 twice)
// and in one whose clock goes back at midnight (23:00 to 23:59 twice).
TEST(Summary, DaysBeginAtTheirFirstMoment)
{
	const int64_t oct24 = utc_midnight(2026, 10, 24), hour = 3600;
	struct Row {
		const char *name, *zone;
		int64_t at, start, end;
	} rows[] = {
		{ "back to midnight, the first 00:30", "YST-2YDT-3,M3.5.0/0,M10.5.0/1", oct24 + 21 * hour + 1800,
		    oct24 + 21 * hour, oct24 + 46 * hour },
		{ "back to midnight, the second 00:30", "YST-2YDT-3,M3.5.0/0,M10.5.0/1", oct24 + 22 * hour + 1800,
		    oct24 + 21 * hour, oct24 + 46 * hour },
		{ "back at midnight, the second 23:30", "XST-2XDT-3,M3.5.0/0,M10.5.0/0", oct24 + 21 * hour + 1800,
		    oct24 - 3 * hour, oct24 + 22 * hour },
		{ "back at midnight, 00:30", "XST-2XDT-3,M3.5.0/0,M10.5.0/0", oct24 + 22 * hour + 1800,
		    oct24 + 22 * hour, oct24 + 46 * hour },
	};
	ViewOptions o;
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		setenv("TZ", row.zone, 1);
		tzset();
		// Each asked twice, after the other rows' days: no answer depends on the call before.
		for (int again = 0; again < 2; again++) {
			DayBuckets day;
			find_day(&o, row.at, &day);
			EXPECT_EQ(day.start, row.start);
			EXPECT_EQ(day.end, row.end);
		}
	}
	unsetenv("TZ");
	tzset();
}

TEST(Summary, Rates)
{
	struct Row {
		const char *name, *text;
		bool ok;
		double bytes_per_second;
	} rows[] = {
		{ "bytes", "2000000", true, 2e6 },
		{ "megabits", "100Mbit", true, 12.5e6 },
		{ "a unit per second", "1Gbit/s", true, 125e6 },
		{ "megabytes with a point", "12.5MB", true, 12.5e6 },
		{ "binary prefixes", "1KiB", true, 1024 },
		{ "no number", "Mbit", false, 0 },
		{ "zero", "0", false, 0 },
		{ "negative", "-5M", false, 0 },
		{ "an unknown unit", "5Mbps", false, 0 },
		{ "not a number", "nan", false, 0 },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		double value = 0;
		EXPECT_EQ(parse_rate(row.text, &value), row.ok);
		if (row.ok) {
			EXPECT_DOUBLE_EQ(value, row.bytes_per_second);
		}
	}
}

} // namespace
