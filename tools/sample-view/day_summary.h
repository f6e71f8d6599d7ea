// Day summaries: a day's 5-minute buckets kept in YYYY-MM-DD.summary beside its day file, written at day end, read in its place.
#ifndef SAMPLE_DAY_SUMMARY_H
#define SAMPLE_DAY_SUMMARY_H

#include "summary.h"
#include "timerange.h"

#include <string>
#include <vector>

// What the tracker knows of the records before a moment, so that the day after
// can be read from its raw file exactly as if every day before had been.
struct TrackerState {
	bool has_before = false; // a record came before
	uint64_t before_ms = 0;	 // its time
	int64_t normal_steps[USUAL_STEPS] = {};
	int64_t last_gap_ms = 0;
	double highest_tick_rate = 0;
	uint64_t cpu_total[4] = {};
};

// One day summary as it is on disk.
struct DaySummary {
	DayBuckets day;
	TrackerState start, end;  // before its first record, after its last
	uint64_t stream_size = 0; // the bytes of its day file when it was written
	std::string last_record;  // the text of its last record
};

// Write a day summary beside the day files of a folder, whole or not at all
// (a temporary file, synced, then renamed). -1 after saying why.
int write_day_summary(const std::string &folder, const DaySummary *summary);

// The text of a day summary, its check line last.
std::string day_summary_text(const DaySummary *summary);

// Read and check a day summary: -1 with the reason in *why where it is not one
// of this version, or damaged, or not of the day its name says.
int read_day_summary(const char *path, DaySummary *summary, std::string *why);
// The same for a text, of the day date_of_name ("YYYY-MM-DD"; NULL for any).
int parse_day_summary(std::string_view text, const char *date_of_name, DaySummary *summary, std::string *why);

// A summary over folders: each day summary whose day has no day file in
// inputs is added to them in its place, in the order of the days.
void add_day_summaries(const std::vector<std::string> &arguments, std::vector<std::string> *inputs);

// For an input of a summary: a day summary to take instead of the day file
// (or the summary itself), where it gives the same rows as the records would.
// A day before the range only tells the tracker where it ended, and only the
// last such day (next is the input after this one, or NULL). 1 when it was
// taken (the tracker and *last then stand where the day ended), 2 for a day
// with nothing to read (after the range, or before its last day before), 0
// to read the records, -1 after a warning where a summary with no day file
// cannot be read.
int take_day_summary(Summary *s, const std::string &path, const std::string *next, const TimeRange *range,
    Tracker *tracker, const Record *before, Record *last);

// Writes the summary of each day that --save keeps, when the next day begins.
struct DayWriter {
	std::string folder;
	const ViewOptions *options = nullptr;
	bool started = false;
	Tracker tracker;
	Record before;
	bool has_before = false;
	Change change;
	DaySummary summary;
	bool has_day = false;
	bool stale = false;		   // a record of an earlier day came: that day has no summary
	int64_t written_until = INT64_MIN; // the end of the last day written: later records only are counted
};

void open_day_writer(DayWriter *w, const std::string &folder, const ViewOptions *options);
// Before the first record is saved: take up the day already in its file (after
// the summary of the day before, where there is one). -1 after saying why.
int start_day_writer(DayWriter *w, uint64_t timestamp_ms);
// The hook of the saver when a day is over (a DayEndHook with the writer as
// context): the summary of the day the writer holds is written, and of any
// other day it is made from the day's file.
int day_summary_at_day_end(void *context, int folder_fd, const char *day, const char *stream);
// Count a saved record; when it begins a later day, the day before is written. -1 after saying why.
int add_saved_record(DayWriter *w, std::string_view text, const Record *now);

#endif
