// Summaries: records summed into 5-minute buckets of the local day (summary_buckets.h), the buckets into hours, days, weeks, months or years (summary_periods.h), each row's answers (summary_answers.cpp) and their three forms (summary.cpp, summary_screen.cpp).
#ifndef SAMPLE_SUMMARY_H
#define SAMPLE_SUMMARY_H

#include "summary_periods.h"
#include "timerange.h"

#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

enum SummaryFormat { SUMMARY_SCREEN, SUMMARY_CSV, SUMMARY_JSON };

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
// For an input of a summary: its day summary counted instead of its records,
// where bind_day_summary takes it (day_summary.h tells what each answer means).
int take_day_summary(Summary *s, const std::string &path, const std::string *next, const TimeRange *range,
    Tracker *tracker, const Record *before, Record *last);
// Fold every open day into its periods (finish_summary does so before it writes them).
void fold_open_days(Summary *s);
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
