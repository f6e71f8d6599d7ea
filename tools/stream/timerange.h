// The time range of --from and --until: ISO 8601 times, and whether a record lies inside.
#ifndef SAMPLE_TIMERANGE_H
#define SAMPLE_TIMERANGE_H

#include <stdint.h>

struct TimeRange {
	bool has_from = false, has_until = false;
	int64_t from_ms = 0, until_ms = 0; // before 1970 is negative
};

// Read "YYYY-MM-DD[(T| )HH:MM[:SS[.fff]]][Z|(+|-)HH[[:]MM]]" as milliseconds
// since the epoch: in local time unless it names a zone (or utc is set). A
// local time that comes twice (the autumn change) is the first of the two.
// 0, or -1 with the reason in *why.
int parse_time(const char *text, bool utc, int64_t *ms, const char **why);

inline bool
in_time_range(const TimeRange *range, uint64_t timestamp_ms)
{
	// Every record's time is at least 0, which is after any time before 1970.
	bool after_from = !range->has_from || range->from_ms < 0 || timestamp_ms >= (uint64_t)range->from_ms;
	bool before_until = !range->has_until || (range->until_ms >= 0 && timestamp_ms <= (uint64_t)range->until_ms);
	return after_from && before_until;
}

#endif
