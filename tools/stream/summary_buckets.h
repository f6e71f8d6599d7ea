// Summaries' buckets: a local day cut into 5-minute buckets, each holding what its records share and each interface's traffic (summary_buckets.cpp); the day's bounds are the periods' (summary_periods.h).
#ifndef SAMPLE_SUMMARY_BUCKETS_H
#define SAMPLE_SUMMARY_BUCKETS_H

#include "view.h"

#include <string>
#include <vector>

// The unit of every summary: 5 minutes from local midnight.
enum { BUCKET_SECONDS = 300 };

// A count of bytes or packets summed over many steps: 128 bits, so that no
// total wraps (a step carries at most 2^64 - 1).
typedef unsigned __int128 Total;

// Room for a total's decimal digits (2^128 has 39).
enum { TOTAL_DIGITS = 40 };

// Write a total's decimal digits at the end of digits: where they begin.
size_t put_total_digits(char (&digits)[TOTAL_DIGITS], Total value);

// One interface in one bucket: receive [0] and transmit [1].
struct BucketTraffic {
	uint32_t bucket = 0;  // its number from midnight
	uint64_t records = 0; // that list it
	Total bytes[2] = {}, packets[2] = {};
	uint64_t ms = 0;     // the time its steps covered
	uint64_t resets = 0; // steps in which one of its counters went back
	// The step of the highest rate, as its bytes and its time, and the time of the record
	// that ended it; a step time of 0 for none (gaps, resets and new interfaces are none).
	uint64_t peak_bytes[2] = {}, peak_step_ms[2] = {}, peak_ms[2] = {};
};

// What every interface of a bucket shares: its records, gaps, CPU resets and ticks.
struct BucketCommon {
	uint64_t first_ms = 0, last_ms = 0; // the earliest and latest record; records 0 for none
	uint64_t records = 0, gaps = 0, cpu_resets = 0;
	uint64_t cpu[CPU_COUNTERS] = {}; // ticks counted, in the order of cpu_counters
};

// The buckets of one local (or UTC) day: from its midnight to the next, 23 or 25 hours at a change of the clock.
struct DayBuckets {
	int year = 0, month = 0, mday = 0;
	int64_t start = 0, end = 0;	       // seconds since the epoch
	long start_offset = 0, end_offset = 0; // the zone's offsets from UTC at start and end, in seconds
	std::vector<BucketCommon> common;      // one per bucket
	std::vector<std::string> names;	       // the interfaces in the order they first came
	// Per interface, the buckets it is in, in order: an interface that came for a minute holds one.
	std::vector<std::vector<BucketTraffic>> traffic;
	NameIndex by_name;
	// The interface of each of the record's, while records list the same ones: SIZE_MAX for one left out.
	std::vector<size_t> slots;
	bool slots_valid = false;
};

inline size_t
bucket_count(const DayBuckets *day)
{
	return (size_t)((day->end - day->start + BUCKET_SECONDS - 1) / BUCKET_SECONDS);
}

// The rate of a step of bytes in a time, as column_rate works it out.
inline double
step_rate(Total bytes, uint64_t step_ms)
{
	return (double)bytes / ((double)step_ms / 1000);
}

// Count one record's step in the buckets of its day (the day the record falls in):
// every interface, or only those that options selects.
void add_to_day(DayBuckets *day, const Record *now, const Change *change, const ViewOptions *select);

// The bucket b of an interface's buckets (kept in order), made in its place where it is new.
BucketTraffic *traffic_at(std::vector<BucketTraffic> *buckets, size_t b);
// The place of an interface among a day's, made where it is new.
size_t interface_of_day(DayBuckets *day, std::string_view name);
// Add a bucket's records into another's, as if they had been counted there.
void merge_common(BucketCommon *into, const BucketCommon *c);
// Add an interface's traffic of a bucket into another's: its steps, and its peak where higher.
void merge_traffic(BucketTraffic *into, const BucketTraffic *t);

#endif
