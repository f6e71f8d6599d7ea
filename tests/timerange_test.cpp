// The times of --from and --until: the ISO 8601 forms, impossible dates and offsets, and the clock changes.
#include "timerange.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

namespace {

TEST(TimeRange, Values)
{
	// Berlin: UTC+1 in winter, UTC+2 in summer; 2026-10-25 02:00-03:00 comes twice, 2026-03-29 02:xx never.
	setenv("TZ", "Europe/Berlin", 1);
	tzset();
	const int64_t noon = 1797595200000; // 2026-12-18T12:00:00Z
	// In the autumn rows 02:30 is read as summer time, 00:30 UTC, and 03:30 as winter time, 02:30
	// UTC: 7,200,000 ms apart, though the clock shows one hour. The leap second 23:59:60 gives the
	// first moment of 2017.
	struct Row {
		const char *name;
		const char *text;
		bool utc;
		// -1 can mark a refusal because no row expects the moment one millisecond before 1970;
		// other negative values are real times, as the 1969 row shows.
		int64_t expected; // ms, or -1 for a refusal
	} rows[] = {
		{ "Z", "2026-12-18T12:00:00Z", false, noon },
		{ "hours", "2026-12-18T13:00:00+01", false, noon },
		{ "hours and minutes", "2026-12-18T13:30:00+01:30", false, noon },
		{ "hours and minutes without the colon", "2026-12-18T13:30:00+0130", false, noon },
		{ "west of Greenwich", "2026-12-18T07:00-05:00", false, noon },
		{ "a blank for the T, and milliseconds", "2026-12-18 12:00:00.250Z", false, noon + 250 },
		{ "local winter time", "2026-12-18T13:00", false, noon },
		{ "--utc", "2026-12-18T12:00", true, noon },
		{ "a date alone is its midnight", "2026-12-18", true, noon - 12 * 3600000 },
		{ "before 1970", "1969-07-20T20:17:00Z", false, -14182980000 },
		{ "a leap second", "2016-12-31T23:59:60Z", false, 1483228800000 },
		{ "the 29th of February of a leap year", "2028-02-29T00:00Z", false, 1835395200000 },
		{ "twice at the autumn change: the first", "2026-10-25T02:30", false, 1792888200000 },
		{ "after the autumn change", "2026-10-25T03:30", false, 1792895400000 },
		{ "the spring change skips it", "2026-03-29T02:30", false, -1 },
		{ "the 31st of February", "2026-02-31", false, -1 },
		{ "the 29th of February of a common year", "2026-02-29", false, -1 },
		{ "hour 24", "2026-12-18T24:00Z", false, -1 },
		{ "an offset of 99 hours", "2026-12-18T12:00+99:99", false, -1 },
		{ "an offset of 60 minutes", "2026-12-18T12:00+01:60", false, -1 },
		{ "one digit of offset", "2026-12-18T12:00+1", false, -1 },
		{ "text after it", "2026-12-18T12:00Z now", false, -1 },
		{ "no time after the T", "2026-12-18T", false, -1 },
		{ "empty", "", false, -1 },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		// No row expects 12345, so a parse_time that returns 0 without setting ms fails the check.
		int64_t ms = 12345;
		const char *why = NULL;
		int got = parse_time(row.text, row.utc, &ms, &why);
		if (row.expected == -1) {
			EXPECT_EQ(got, -1) << ms;
			EXPECT_NE(why, nullptr);
		} else {
			EXPECT_EQ(got, 0) << why;
			EXPECT_EQ(ms, row.expected);
		}
	}
	// TZ belongs to the whole process, so it is unset for the tests that run after this one.
	unsetenv("TZ");
	tzset();
}

TEST(TimeRange, Inside)
{
	// Guards the sign of the bounds: taken as unsigned, -1000 would become a huge number, and time
	// 0 would fall before from_ms here and inside until_ms in the next case.
	TimeRange before_1970;
	before_1970.has_from = true;
	before_1970.from_ms = -1000;
	EXPECT_TRUE(in_time_range(&before_1970, 0));
	TimeRange until_before_1970;
	until_before_1970.has_until = true;
	until_before_1970.until_ms = -1000;
	EXPECT_FALSE(in_time_range(&until_before_1970, 0));
	// Both ends belong to the range: 1000 and 2000 are inside, 999 and 2001 are not.
	TimeRange day;
	day.has_from = day.has_until = true;
	day.from_ms = 1000;
	day.until_ms = 2000;
	EXPECT_FALSE(in_time_range(&day, 999));
	EXPECT_TRUE(in_time_range(&day, 1000));
	EXPECT_TRUE(in_time_range(&day, 2000));
	EXPECT_FALSE(in_time_range(&day, 2001));
}

}
