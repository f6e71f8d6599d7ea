// Summaries: totals, mean and peak rates of each interface and the mean CPU shares, for the whole range or each hour, day or month.
#ifndef SAMPLE_SUMMARY_H
#define SAMPLE_SUMMARY_H

#include "view.h"

#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

enum SummaryPeriod { PERIOD_ALL, PERIOD_HOUR, PERIOD_DAY, PERIOD_MONTH };
enum SummaryFormat { SUMMARY_SCREEN, SUMMARY_CSV, SUMMARY_JSON };

// One interface in one period: receive [0] and transmit [1].
struct SummaryRow {
	std::string name;
	uint64_t bytes[2] = {}, packets[2] = {};
	double seconds = 0;		// the time its steps covered
	double peak[2] = {};		// the highest rate of one step, bytes a second
	uint64_t peak_ms[2] = {};	// the time of the record that ended that step
	bool has_peak[2] = {};
};

// A hash of names that looks them up by a view of their bytes.
struct SummaryNameHash {
	using is_transparent = void;
	size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
};

// One period: its interfaces in the order they first came.
struct SummaryPeriodRows {
	int64_t start = 0;		// the period's start, seconds since the epoch
	int64_t next_start = 0;		// the next period's
	uint64_t first_ms = 0, last_ms = 0;	// the earliest and latest record in it
	uint64_t records = 0;
	uint64_t cpu[4] = {};		// ticks counted: system, user, nice, idle
	std::vector<SummaryRow> rows;
	std::unordered_map<std::string, size_t, SummaryNameHash, std::equal_to<>> row_by_name;
};

// The periods being summed, by their start: a record that steps back in time
// counts in the period it falls in, so that each period has one row per
// interface whatever the order of the records. Written out at the end.
struct Summary {
	const ViewOptions *options = nullptr;
	SummaryPeriod period = PERIOD_ALL;
	SummaryFormat format = SUMMARY_SCREEN;
	bool heading_done = false;	// CSV's heading row is written once
	std::map<int64_t, SummaryPeriodRows> periods;
	SummaryPeriodRows *open = nullptr;	// the period of the last record
};

void open_summary(Summary *s, const ViewOptions *options, SummaryPeriod period, SummaryFormat format);
// Count one record's step; a period that ends is written to out.
void add_to_summary(Output *out, Summary *s, const Record *now, const Change *change);
// Write the last period out (and CSV's heading where no record came).
void finish_summary(Output *out, Summary *s);

#endif
