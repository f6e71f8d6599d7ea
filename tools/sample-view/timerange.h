// The time range of --from and --until: ISO 8601 times, and whether a record lies inside.
#ifndef SAMPLE_TIMERANGE_H
#define SAMPLE_TIMERANGE_H

#include <stdint.h>

struct TimeRange {
	bool has_from = false, has_until = false;
	uint64_t from_ms = 0, until_ms = 0;
};

// Read "YYYY-MM-DD[(T| )HH:MM[:SS[.fff]]][Z|(+|-)HH[:]MM]" as milliseconds since
// the epoch: in local time unless it names a zone (or utc is set). 0, or -1.
int parse_time(const char *text, bool utc, uint64_t *ms);

inline bool
in_time_range(const TimeRange *range, uint64_t timestamp_ms)
{
	return (!range->has_from || timestamp_ms >= range->from_ms) && (!range->has_until || timestamp_ms <= range->until_ms);
}

#endif
