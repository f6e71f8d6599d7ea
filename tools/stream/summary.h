// Summaries: records summed into 5-minute buckets of the local day, and the buckets into hours, days, weeks, months or years.
#ifndef SAMPLE_SUMMARY_H
#define SAMPLE_SUMMARY_H

#include "view.h"

#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

enum SummaryPeriod { PERIOD_ALL, PERIOD_HOUR, PERIOD_DAY, PERIOD_WEEK, PERIOD_MONTH, PERIOD_YEAR };
enum SummaryFormat { SUMMARY_SCREEN, SUMMARY_CSV, SUMMARY_JSON };

// The unit of every summary: 5 minutes from local midnight.
enum { BUCKET_SECONDS = 300 };

// A count of bytes or packets summed over many steps: 128 bits, so that no
// total wraps (a step carries at most 2^64 - 1).
typedef unsigned __int128 Total;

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
	uint64_t cpu[CPU_COUNTERS] = {}; // ticks counted: system, user, nice, idle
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

// Where a moment's local day begins and ends; the day's date in *tm.
void find_day(const ViewOptions *options, int64_t seconds, DayBuckets *day);
inline size_t
bucket_count(const DayBuckets *day)
{
	return (size_t)((day->end - day->start + BUCKET_SECONDS - 1) / BUCKET_SECONDS);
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

// One interface in one period, summed from its buckets.
struct SummaryRow {
	std::string name;
	Total bytes[2] = {}, packets[2] = {};
	uint64_t ms = 0; // the time its steps covered
	uint64_t resets = 0;
	double peak[2] = {};	  // the highest rate of one step, bytes a second
	uint64_t peak_ms[2] = {}; // the time of the record that ended that step
	bool has_peak[2] = {};
	// The mean rates of its buckets that hold steps of time, for the percentile: all of them, or,
	// in a period of known length, only the highest that its rank can reach (a heap, least first).
	std::vector<double> rates[2];
	size_t kept = SIZE_MAX;	      // the most rates kept of each direction
	uint64_t rated[2] = {};	      // the buckets with a rate
	uint64_t over_commit[2] = {}; // of those, the buckets above --commit
};

// What a row's billing answers are, worked out from its buckets.
struct RowAnswers {
	bool has_p95[2] = {};
	double p95[2] = {};	      // the 95th percentile of the bucket rates, nearest rank
	uint64_t over_commit[2] = {}; // buckets above --commit
	bool has_estimate = false;
	uint64_t estimate[2] = {}; // the unfinished period's bytes at the rate seen so far
};

struct SummaryPeriodRows {
	int64_t start = 0;		    // the period's start, seconds since the epoch
	int64_t next_start = 0;		    // the next period's
	std::string label;		    // 2026-12-18, 2026-W51, 2026-12, 2026
	uint64_t first_ms = 0, last_ms = 0; // the earliest and latest record in it
	uint64_t records = 0, gaps = 0, cpu_resets = 0;
	uint64_t cpu[CPU_COUNTERS] = {};
	std::vector<SummaryRow> rows; // in the order the interfaces first came
	NameIndex row_by_name;
};

// A condition of --alert: a column of the summary, > or <, and a value in
// bytes, bytes a second or a count, such as total>500GB.
struct SummaryAlert {
	std::string text; // as given
	int column = 0;	  // in alert.cpp's table of columns
	bool above = true;
	double value = 0;
	bool needs_commit = false; // a count of --commit
};
// Read a condition of --alert into *alert: NULL, or why it is none.
const char *parse_alert(const char *text, SummaryAlert *alert);

struct SummaryChoices {
	SummaryPeriod period = PERIOD_ALL;
	SummaryFormat format = SUMMARY_SCREEN;
	int cycle_start = 1; // --cycle-start: the day months begin on
	bool has_commit = false;
	double commit = 0;		  // --commit, bytes a second
	int top = 0;			  // --top N: the N periods of most bytes per interface; 0 for all in order
	std::vector<SummaryAlert> alerts; // --alert
};

// The summary being made: open days of buckets, folded into their periods
// when a later day has begun, so that a record that steps back a day still
// counts in its own; each period has one row per interface, written at the end.
struct Summary {
	const ViewOptions *options = nullptr;
	SummaryChoices choices;
	bool heading_done = false;	    // CSV's heading row is written once
	std::map<int64_t, DayBuckets> days; // open, by their start
	DayBuckets *day = nullptr;	    // the day of the last record
	std::map<int64_t, SummaryPeriodRows> periods;
	uint64_t last_ms = 0; // the latest record of all
	bool any = false;
};

void init_summary(Summary *s, const ViewOptions *options, const SummaryChoices *choices);
// Count one record's step.
void add_to_summary(Output *out, Summary *s, const Record *now, const Change *change);
// Count a whole day of buckets (from a day summary file), the buckets that lie
// in range: each added to the bucket of this zone's day that holds it, as its
// records would be. The day may be taken over whole: it is then left empty.
void add_day_to_summary(Summary *s, DayBuckets *day, int64_t from_ms, int64_t until_ms);
// Fold every open day into its periods (finish_summary does so before it writes them).
void fold_open_days(Summary *s);
// True where a day's 5-minute buckets (cut in any zone) are buckets of this
// zone's days too: its offsets and this zone's differ by whole buckets.
bool buckets_fit_zone(const ViewOptions *options, const DayBuckets *day);
// The answers of a row of a period: true for the last period when the input ends before it does.
void answer_row(const Summary *s, const SummaryPeriodRows *p, const SummaryRow *row, RowAnswers *a);
// Write the periods out (and CSV's heading where no record came).
void finish_summary(Output *out, Summary *s);
// Say on standard error each --alert condition that holds on the last period of
// an interface, a line each: true where one does.
bool tell_alerts(const Summary *s);

// The screen's table of a summary (summary_screen.cpp): the columns that fit
// the terminal's width, their widths, and the largest total of a row, whose
// bar fills the bar column.
enum { SCREEN_COLUMNS = 17, SCREEN_COLUMN_ESTIMATE = 3 };
struct ScreenTable {
	const ViewOptions *options = nullptr;
	const char *first = "";		// the heading of the first column: "interface" or "period"
	int first_width = 0;		// its cells
	int width[SCREEN_COLUMNS] = {}; // cells, the blank before the column included
	int tail[SCREEN_COLUMNS] = {};	// of a quantity: the cells of its prefix and unit
	bool shown[SCREEN_COLUMNS] = {};
	bool year = false, zone = false; // the peak times need their year, their zone
	std::string amount, rate;	 // "B", and "B/s" or "bit/s"
	Total largest = 0;
};
// Lay the table out for every row of the summary, its first column at most
// widest cells and at least narrowest (names are cut with an ellipsis).
void plan_screen_table(ScreenTable *t, const Summary *s, const char *first, int widest, int narrowest);
void put_screen_table_heading(Output *out, const ScreenTable *t);
// True where the table shows a count of --commit.
bool shows_commit(const ScreenTable *t);
// One row: its first column (escaped for the terminal, cut to fit), its figures and its bar.
void put_screen_table_row(Output *out, const ScreenTable *t, std::string_view first, const SummaryRow *row,
    const RowAnswers *a);
// A line within the terminal's width: the words that do not fit go on to the
// next line, indented; where the line holds tabs, only those break it (and are not written).
void put_screen_line(Output *out, const ViewOptions *options, std::string_view line);

// A rate given to --commit: a number, with k, M, G, T (or Ki, Mi, Gi, Ti) and
// B or bit, such as 100Mbit or 12.5MB; bytes a second. False where it is none.
bool parse_rate(const char *text, double *bytes_per_second);

#endif
