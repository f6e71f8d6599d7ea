// Day summaries: a day's 5-minute buckets kept in YYYY-MM-DD.summary beside its day file: its text (day_summary_format.cpp), its binding to the day file and the tracker (day_summary.cpp), its writer at day end (day_summary_writer.cpp).
#ifndef SAMPLE_DAY_SUMMARY_H
#define SAMPLE_DAY_SUMMARY_H

#include "summary_buckets.h"
#include "timerange.h"

#include <math.h>

#include <string>
#include <vector>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

// What the tracker knows of the records before a moment, so that the day after
// can be read from its raw file exactly as if every day before had been.
struct TrackerState {
	bool has_before = false;  // a record came before
	uint64_t before_ms = 0;	  // its time
	uint64_t before_hash = 0; // the XXH64 of its time and counters, as record_identity gives it
	int64_t normal_steps[USUAL_STEPS] = {};
	int64_t last_gap_ms = 0;
	double highest_tick_rate = 0;
	uint64_t cpu_total[CPU_COUNTERS] = {};
};

// One day summary as it is on disk: the summary of one day file, bound to
// the file's records as they are stored, to the zone its days were cut by,
// and to the state of the tracker before its first record.
struct DaySummary {
	std::string date;	      // of its day file, YYYY-MM-DD
	uint64_t file_size = 0;	      // the bytes of the day file's records
	uint64_t file_hash = 0;	      // their XXH64: a compressed day's frame checksum is its low 32 bits
	std::string zone;	      // the zone its days were cut by: TZ, or UTC with --utc
	std::vector<DayBuckets> days; // the local days its records lie in, earliest first
	TrackerState start, end;      // before its first record, after its last
	std::string
	    last_record; // the text of its last record	// What its CPU resets need of the highest tick rate before it: the rate h of a tracker
	// (0 for none yet) judges its steps as they were judged where h lies in [floor, ceiling),
	// or h is 0 where zero_ok; after it, h is its end's where decided (a reset came), else
	// the larger of h and max, the highest rate it counted.
	double tick_floor = 0, tick_ceiling = HUGE_VAL, tick_max = 0;
	bool tick_zero_ok = true, tick_decided = false;
};

// The records a day summary counts.
uint64_t day_summary_records(const DaySummary *summary);

// The length and XXH64 of an open file's bytes from its start. -1 with errno.
int hash_file(int fd, uint64_t *size, uint64_t *hash);

// Whether a day file (plain, or compressed by the writer) holds the records a
// summary was made of: 1, or 0 with the reason in *why.
int summary_fits_file(const DaySummary *summary, const std::string &path, std::string *why);

// The text of a day summary, its check line last.
std::string day_summary_text(const DaySummary *summary);

// Read and check a day summary: -1 with the reason in *why where it is not one
// of this version, or damaged, or not of the day its name says.
int read_day_summary(const char *path, DaySummary *summary, std::string *why);
// The same for what a writer takes up from a summary: all but its days (which
// may be large), read and checked without holding them.
int read_day_summary_ends(const char *path, DaySummary *summary, std::string *why);
// The same for a text, of the day date_of_name ("YYYY-MM-DD"; NULL for any).
int parse_day_summary(std::string_view text, const char *date_of_name, DaySummary *summary, std::string *why);

// A summary over folders: each day summary whose day has no day file in
// inputs is added to them in its place, in the order of the days.
void add_day_summaries(const std::vector<std::string> &arguments, std::vector<std::string> *inputs);

// For an input of a summary: a day summary to take instead of the day file
// (or the summary itself), where it gives the same rows as the records would.
// A day before the range only tells the tracker where it ended, and only the
// last such day (next is the input after this one, or NULL). 1 when it was
// taken (the tracker and *last then stand where the day ended, and *counted
// is the summary whose days the summary counts, NULL for a day before the
// range), 2 for a day with nothing to read (after the range, or before its
// last day before), 0 to read the records, -1 after a warning where a summary
// with no day file cannot be read.
int bind_day_summary(const ViewOptions *options, const std::string &path, const std::string *next,
    const TimeRange *range, Tracker *tracker, const Record *before, Record *last, DaySummary **counted);

// For --check, before a day file is read: the moments its first record may lie
// in (its date, in any zone) in *from_ms and *until_ms; false for a path that is
// no day file. Where its day summary is not of its records, that is said.
bool check_day_file(const std::string &path, int64_t *from_ms, int64_t *until_ms);

// The interfaces declared in a summary's text so far, by name, in their order.
struct DeclaredNames {
	NameIndex number;
	std::vector<std::string> names;
};

// What the writer takes of the binding (day_summary.cpp): the tracker's state and the last record.

// What the tracker knows now, and the record before.
TrackerState snapshot_tracker(const Tracker *t, const Record *before);
// Make the tracker know what a state says.
void restore_tracker(const TrackerState *state, Tracker *t);
// Count a step's CPU decision in what a summary's resets need of the rate before it.
void note_tick_step(DaySummary *d, const Change *c);
// Read the text of one record into a record.
bool parse_record_text(const std::string &text, Record *record);

// What the binding and the writer take of the format (day_summary_format.cpp): the writer
// writes its lines out as its buckets close.

// The lines of a day's buckets that hold records, after its day line; each
// interface declared where it is new.
void put_day(std::string *text, const DayBuckets *day, DeclaredNames *declared, bool day_line);
// The first lines of a day summary: its kind, its file, its zone, its states.
std::string summary_head(const DaySummary *d);
// The last lines before the check: the last record.
std::string summary_tail(const DaySummary *d);
// The check line of a summary whose text before it has this hash state.
std::string check_line(XXH64_state_t *state);
// True where nothing has the path, or a day summary that sample-view wrote:
// only then may it be replaced or removed.
bool is_own_summary(const std::string &path);
// The day a path names, from its last part: YYYY-MM-DD, what follows it, and the folder before it.
bool day_of_path(const std::string &path, std::string *folder, std::string *date, std::string_view *rest);

// Writes the summary of each day file that --save keeps, when its day is over.
// Its buckets are written out to a spool (an unnamed file in the folder) as
// they close, so that a wide host's day is not held in memory.
struct DayWriter {
	std::string folder;
	const ViewOptions *options = nullptr;
	bool started = false;
	Tracker tracker;
	Record before;
	bool has_before = false;
	Change change;
	DaySummary summary; // of the day file records go to now
	bool has_file = false;
	DayBuckets *day = nullptr;	   // the day of the last record counted, among the summary's
	XXH64_state_t hash;		   // of the records counted in the summary
	DeclaredNames declared;		   // the interfaces of the spool's lines
	int spool_fd = -1;		   // the summary's closed buckets, or -1 before any
	bool unspilled = false;		   // buckets are held that the spool does not have
	bool spool_failed = false;	   // the spool could not be written: no summary of this file
	int64_t open_bucket = INT64_MIN;   // the start of the bucket of the last record
	int64_t spooled_day = INT64_MIN;   // the day of the spool's last day line
	int64_t written_until = INT64_MIN; // the end of the last day summed up at start
};

void open_day_writer(DayWriter *w, const std::string &folder, const ViewOptions *options);
// Before the first record is saved: take up the day already in its file (after
// the summary of the day before, where there is one). -1 after saying why.
int start_day_writer(DayWriter *w, uint64_t timestamp_ms);
// The hook of the saver when a day is over (a DayEndHook with the writer as
// context): the summary of the day file the writer holds is written where it
// counts the file's records as they are; any other day file is summed up from
// its records, unless its summary is bound to them already.
int day_summary_at_day_end(void *context, int folder_fd, const char *day, const char *stream);
// Count a record saved in the day file named file (YYYY-MM-DD.stream), where its time says. -1 after saying why.
int add_saved_record(DayWriter *w, std::string_view text, const Record *now, const std::string &file);

#endif
