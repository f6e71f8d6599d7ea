// sample-ship's pieces: the wire formats, the batches, the delivery state, the day files, the server's answers.
#ifndef SAMPLE_SHIP_H
#define SAMPLE_SHIP_H

#include "changes.h"
#include "history.h"
#include "output.h"
#include "stream.h"
#include "view.h"
#include "walk.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <deque>
#include <vector>

// The three ways of writing points to a server.
enum Format {
	FORMAT_NONE,	     // not given: told by the URL's path
	FORMAT_INFLUX,	     // InfluxDB line protocol, precision=ms
	FORMAT_PROMETHEUS,   // the Prometheus text format with a time on each sample
	FORMAT_REMOTE_WRITE, // Prometheus remote write 1.0: a protobuf WriteRequest, snappy block compressed
	FORMATS,	     // after the last: the rows of wire_formats
};

struct Output;
struct RecordStep;

// One way of writing points, all that differs between the formats in its row:
// a new wire format is a row of wire_formats (formats.cpp), its Format and its encoder.
struct WireFormat {
	const char *name = "";	     // --format's word, and the state's
	const char *paths[3] = {};   // the ends of a URL's path that name it, NULL after the last
	const char *headers[4] = {}; // the request's headers beside the token's, NULL after the last
	bool snappy = false;	     // the body block compressed with snappy
	// Where not NULL, the body as sent made from the batch's bytes (0, or -1 where they are not
	// the format's), once a request, before its compression.
	int (*frame)(std::string_view body, std::string *out) = NULL;
	bool lines = false;		   // a body of lines, a record's points cut between them (else entries)
	const char *series_starts[4] = {}; // the lines of an interface's series, as the writers name them
	uint32_t points_per_slot = 0;	   // the points of a channel slot
	uint32_t points_per_record = 0;	   // the record's own points beside the CPU's and the slots'
	// The bytes an interface's points take, about, to cut a record of many interfaces into parts
	// that each fit a batch.
	uint32_t part_bytes_per_interface = 2048;
	// Where not NULL, the query parameter by which the engine gives every series of a request a
	// label (VictoriaMetrics' extra_label=NAME=VALUE): the host's, which the samples then go without.
	const char *label_parameter = NULL;
	// Write the record's interfaces [first, last) (all of its points where first is 0), as step shows
	// them: 0, or -1 where the format cannot carry the record's time.
	int (*encode)(Output *out, const ViewOptions *options, const RecordStep *step, uint64_t records, size_t first,
	    size_t last) = NULL;
};

// The formats' rows, in the order of Format (FORMAT_NONE's is empty).
extern const WireFormat wire_formats[FORMATS];

// Where the points go.
struct Destination {
	Format format;
	Format named;	   // the format that the URL's path names: FORMAT_NONE for another path
	std::string url;   // as posted: precision=ms added for line protocol, the host's label for the text format
	std::string shown; // for messages and the state: without a user or password
};

// Choose the format (the given one, or the one the URL's path names) and the URL to post to:
// 0, or -1 with the reason in *why.
int choose_destination(const char *url, Format given, Destination *d, std::string *why);
// Where the format takes a label in the URL and the URL's path is that format's import, the host's
// added to the URL posted to (not to the one shown), its value as the engine holds it: true, or
// false where it is not (an engine at another path may not take the label so: it stays on the
// points).
bool put_host_in_url(Destination *d, const std::string &host);

// How far delivery has gone, after one record: where it lies, and enough of it and
// of the tracker before the next record to go on exactly there after a restart.
struct Position {
	char day[DAY_NAME_SIZE];    // the day file's day, such as 2026-12-18; empty before any record
	uint64_t record_at;	    // where the record begins in its day file
	uint64_t offset;	    // where the next record begins
	uint64_t line;		    // the line number at offset
	uint64_t timestamp_ms;	    // the record's, to know it again
	uint32_t cpu[CPU_COUNTERS]; // its CPU counters, as cpu_counters orders them
	TrackerMemory tracker;	    // the tracker after the record
};

// Keep the tracker's state in a position, and give it back.
void save_tracker(const Tracker *t, Position *p);
void restore_tracker(const Position *p, Tracker *t);

// What was shipped of one day of the folder, kept per day so that records that come for any day,
// earlier or later than the others (the clock went back or jumped ahead), are found and sent.
struct DayState {
	std::string day;
	// Before the day's first record: the record before it (time and CPU counters; timestamp_ms 0
	// for none) and the tracker then, so that a day sent again from its start carries the same values.
	Position start;
	// After the last record taken from the day (start where none was).
	Position at;
	uint64_t cursor = 0, cursor_line = 0; // where reading goes on: at.offset, or past damage after it
	// The file as it was when it was last read to its end, to read a compressed day again only once it changed.
	uint64_t seen_size = 0;
	int64_t seen_mtime_ns = 0;
};

// The delivery state file: for which destination and folder, and what was shipped of each day.
struct ShipState {
	std::string destination; // Destination::shown
	std::string folder;
	std::string format;
	std::vector<DayState> days;    // in day order
	std::vector<std::string> lost; // days named as removed before they were all shipped, not to be named again
	std::string shipped_before;    // from an earlier layout: days before it were shipped whole; empty for none
};

// The day's entry of a state, or NULL.
DayState *find_day_state(std::vector<DayState> *days, const std::string &day);
// The day's entry, added in day order where there is none.
DayState *add_day_state(std::vector<DayState> *days, const std::string &day);

// Read a state file: 1 with *s filled, 0 where there is none, -1 with the reason in *why.
int read_state(const std::string &path, ShipState *s, std::string *why);
// Replace the state file in one step (a file beside it written and synced, swapped with the state,
// which becomes the file for the next; an fsync of the folder): 0, or -1 with errno.
int write_state(const std::string &path, const ShipState *s);
// Remove the temporary files beside the state: the spare that write_state leaves for the next
// write, or those of a run killed while writing it.
void remove_scratch_states(const std::string &path);
// The state's text, as read_state reads it.
std::string format_state(const ShipState *s);
int parse_state(std::string_view text, ShipState *s, std::string *why);

// Append a line to a file and sync it: 0, or -1 with errno.
int append_line(const std::string &path, std::string_view line);

// A day file of the folder; the name before its extension is the day.
struct DayFile {
	std::string day;
	std::string path;
	bool compressed; // zstd or gzip: read from its start, as it cannot be sought in
	uint64_t size;	 // as it was listed
	int64_t mtime_ns;
};

// An entry of the folder with a stream file's name that is not taken, and why.
struct LeftOut {
	std::string name;
	std::string why;
};

// The day files of a folder in time order, taken by the rule that sample-view reads a folder by
// (list_stream_files), and the entries left out (where left_out is given): 0, or -1 with errno
// and the entry at fault in *at_fault (empty for the folder itself).
int list_days(const std::string &folder, std::vector<DayFile> *days, std::vector<LeftOut> *left_out = NULL,
    std::string *at_fault = NULL);

// A batch: the body as it is sent (before compression), and where each record ends in it.
struct Mark {
	size_t body_end; // the record's points end here in the body
	uint32_t points; // the record's points
	bool whole;	 // the record ends here (a record of many interfaces is sent in parts)
	Position at;	 // the position after the record
};

struct Batch {
	Output body;
	std::vector<Mark> marks;
};

void open_batch(Batch *b);
// Encode one record's points at the end of the body: 0, or -1 with nothing written for a record
// whose time the format cannot carry (line protocol after 2262-04-11).
int encode_record(Batch *b, Format format, const ViewOptions *options, const Record *record, const Change *change,
    uint64_t records);
// The same for a part of a record: the series of its interfaces [first, last) only, and where
// first is 0 the record's other series too. A record of many interfaces goes in parts of the
// same time, so that no request has to be larger than a batch.
int encode_record_part(Batch *b, Format format, const ViewOptions *options, const Record *record, const Change *change,
    uint64_t records, size_t first, size_t last);
// The points that encode_record writes for a record: what an engine holds of it once acknowledged.
uint32_t count_points(Format format, const ViewOptions *options, const Record *record);
// Drop the first n records of the batch and their bytes.
void drop_records(Batch *b, size_t n);
// Where the bytes of records [from, to) lie in the body.
size_t records_begin(const Batch *b, size_t from);

// Remote write: one record's samples (of its interfaces [first, last), and where first is 0 its
// other series too) appended as entries that each hold a group of series, their shared labels
// once (an interface's, the CPU's, a channel slot's, the record's own) and a sample of each.
void encode_remote_write(Output *out, const ViewOptions *options, const Record *record, const Change *change,
    uint64_t records, size_t first = 0, size_t last = SIZE_MAX);
// Protobuf's pieces, for the encoder and its tests.
void put_varint(Output *out, uint64_t value);
// The WriteRequest sent for a run of the entries that encode_remote_write appends: each series
// a TimeSeries with its labels written once and its samples in the order they came (a batch
// repeats each series record after record). 0 with *out replaced, or -1 where entries are not
// such a run.
int frame_write_request(std::string_view entries, std::string *out);

// What the server said to one request.
struct Answer {
	long status;	  // the HTTP status, or 0 where no answer came
	long retry_after; // seconds the server asked to wait, or -1
	std::string text; // the start of its answer, or the transport's error
	bool untrusted;	  // no answer because the server's certificate did not verify, or the CA file is bad
};

// What to do after an answer.
enum Verdict {
	VERDICT_DONE,	  // 2xx: acknowledged
	VERDICT_RETRY,	  // no answer, 5xx, 408, 429: the same again, later
	VERDICT_SPLIT,	  // 413, and any other 4xx: in halves, to find the records at fault
	VERDICT_REJECTED, // a single record split to no further: the server will never take it
	VERDICT_REFUSED,  // 401, 403, 404, 405 or a certificate that does not verify: no request will do,
			  // whatever it holds (a wrong token, URL, database or CA)
};
Verdict judge_answer(const Answer *a);

// The wait before attempt number attempt (1 for the first retry) in seconds:
// 1 s doubling up to 5 min, scaled by jitter in [0, 1) to between 3/4 and all
// of that; a Retry-After, where given, instead (at most an hour).
double retry_wait(int attempt, long retry_after, double jitter);

// What a run sent, for its result line and, on a terminal, its progress.
struct Tally {
	uint64_t records, points, bytes; // acknowledged; bytes as sent before compression
	size_t set_aside;		 // records the server refused, their ranges in the rejects file
	double started, shown_at;	 // monotonic seconds: the run's start, the last progress shown
	bool terminal;			 // progress on standard error, a terminal
	bool shown;			 // a progress line is on the terminal
};
void open_tally(Tally *t, bool terminal);
// Count records acknowledged; on a terminal, show the progress twice a second at most.
void count_sent(Tally *t, uint64_t records, uint64_t points, uint64_t bytes, size_t days_left);
// Take the progress line off the terminal, before another message or the end.
void clear_progress(Tally *t);
// The result line of a run: 0, or -1 with errno where it cannot be written.
int print_result(Tally *t, FILE *to, const std::string &rejects_path);

// A server's answer made safe for a message: controls and bytes that are not UTF-8 escaped,
// at most a few hundred bytes.
std::string safe_message(std::string_view text);

// The monotonic clock, in seconds.
double monotonic_seconds(void);
// True where waiting wait seconds more would take retries that began at since (monotonic) past
// limit seconds; never where limit is -1 (no limit).
bool retry_time_over(double since, long limit, double wait);

// The failed attempts in a row at one request, for the one rule of retrying that
// shipping and resending share.
struct Retries {
	int attempts = 0;	  // failed attempts since the last one taken
	double failing_since = 0; // the monotonic time of the first of them
};
// After a failed attempt: the seconds to wait before the next (retry_wait, with jitter),
// or -1 where waiting them would take the retries past limit seconds (-1: no limit).
double next_retry(Retries *r, long retry_after, long limit);
// Sleep for a number of seconds, whole or not.
void sleep_seconds(double seconds);

// One request of the client and its own connection, kept open from request to request: the
// body as framed and compressed for it, which lives until its answer is taken.
struct Request {
	void *curl = NULL;		 // CURL *
	const std::string *token = NULL; // the server's, to keep the start of an answer that may hold it
	std::string framed;		 // the body as framed for the request, where the format frames it
	std::string scratch;		 // the compressed body, kept at the largest size it took
	char error[256] = {};
	Answer answer = {};
	bool busy = false; // posted, its answer not taken yet
	bool done = false; // answered, or failed: the answer is in answer
};

// The requests that the window keeps in flight at once, each on a connection of its own, while
// the next batch is read and encoded. One: a server then takes the batches in the order of the
// records, one at a time, as Prometheus' receiver needs (it refuses a sample older than one it
// took, as a later batch answered first would make them), and a run killed leaves at most one
// batch taken but not yet in the state, to be sent again.
enum { REQUESTS_IN_FLIGHT = 1 };

// The size from which malloc maps a block of its own, and from which it gives the heap's free top
// back to the system (main sets both); and libcurl's upload buffer, which it allocates for each
// transfer and frees after it: at half of that, it is taken from the heap again and again, neither
// mapped nor trimmed away, so that its pages are not faulted in anew for every request.
enum { MMAP_THRESHOLD = 256 * 1024, UPLOAD_BUFFER = 128 * 1024 };

// The HTTP client: the token and the CA set once; a request for post_body and a window of
// requests in flight (start_post, finish_post) driven by a curl multi handle.
struct Server {
	void *headers = NULL; // struct curl_slist *
	void *multi = NULL;   // CURLM *
	Format format = FORMAT_NONE;
	std::string token;			  // sent in the header, and cleaned out of every answer
	Request requests[1 + REQUESTS_IN_FLIGHT]; // [0] for post_body, the others the window's
};

// A server's answer made fit to show and keep: an Authorization header echoed back and the
// token's bytes left out, then cut to the bytes kept.
void clean_answer(std::string *text, const std::string &token);

// Set up the client for a destination: 0, or -1 with the reason in *why. The token, where
// not empty, goes in an Authorization header and nowhere else. A request to a server that takes
// and answers nothing for timeout_s seconds is given up.
int open_server(Server *s, const Destination *d, const std::string &token, const char *ca, long timeout_s,
    std::string *why);
// Post a body (framed and compressed here where the format asks it) and take the answer.
void post_body(Server *s, const char *data, size_t size, Answer *a);
// Start posting a body on a free request of the window, the body left in place until its answer
// is taken: the request's number, or -1 where all are in flight.
int start_post(Server *s, const char *data, size_t size);
// Move the requests in flight on as far as they go without waiting.
void drive_posts(Server *s);
// Wait for the answer of request n (from start_post) and take it.
void finish_post(Server *s, int n, Answer *a);
// Give up the requests in flight, their answers untaken.
void cancel_posts(Server *s);
void close_server(Server *s);

// What a resend or a check of the history works with, set from the run.
struct Resender {
	const Destination *destination;
	Server *server;
	const ViewOptions *options;
	std::string folder;
	size_t batch_bytes;
	long retry_max_time; // seconds, or -1
	Tally *tally;
	const char *ca; // --ca, for the queries too
};

// Records by where they lie: from the one that begins at from_at in from_day to the one
// that ends at to_end in to_day.
struct RecordRange {
	std::string from_day;
	uint64_t from_at;
	std::string to_day;
	uint64_t to_end;
	bool acknowledged; // set by resend_ranges
};

// One whole record of the history as a walk over it gives it: its day, where it lies, the
// record and what changed since the one before.
struct WalkStep {
	const DayFile *day;
	uint64_t at, end;
	const Record *record;
	const Change *change;
	uint64_t records; // read so far, this one too
};
typedef int (*WalkVisit)(void *context, const WalkStep *step);
// Read every whole record of the folder's days in time order, tracking them as shipping does,
// and hand each to visit (which ends the walk with -1). 0, or -1 after saying why.
int walk_history(const std::string &folder, WalkVisit visit, void *context);

// Send the records of each range again, as they were sent, in batches of their own; a range
// is acknowledged once the server took all of it. The state is not moved. 0, or -1 after
// saying why where no request will do (refused, not verified, given up).
int resend_ranges(Resender *r, std::vector<RecordRange> *ranges);

// The rejects file: each line a range the server refused, written by shipping and read here.
// --resend-rejected: the ranges sent again, each acknowledged one taken out of the file.
// The status to end with: 0 when none is left.
int resend_rejected(Resender *r, const std::string &rejects_path);

// --verify, and --repair where repair is set: the status to end with.
// settle: the seconds to ask again, where records are missing, before they are called missing.
int verify_history(Resender *r, const char *query_url, bool repair, long settle);

// Read a token file: its first line, without its line end, and whether others than its owner
// and group may read it. 0, or -1 with the reason in *why.
int read_token(const char *path, std::string *token, bool *readable_by_others, std::string *why);

// True where the URL goes over plain http:// to a host that is not this one (the loopback).
bool sends_in_clear(const Destination *d);

// The run's pieces: the command line (options.cpp), the delivery of batches (deliver.cpp), the
// reading of the days (read.cpp) and the start (main.cpp).

// What the command line asked for.
struct Command {
	bool follow = false;
	std::string state;
	Format format = FORMAT_NONE;
	ViewOptions options; // --host, --interface and --exclude, as the records are shown
	const char *token_file = NULL;
	const char *ca = NULL;
	uint64_t batch_bytes = 4u << 20;
	long retry_max_time = -1; // seconds, or -1 for no limit
	long timeout = 30;	  // seconds a request may take and answer nothing
	bool resend_rejected = false, verify = false, repair = false;
	const char *query_url = NULL;
	long settle = 30; // --settle
	const char *url = NULL;
	const char *folder = NULL;
	bool help = false, version = false;
};

// The command line as read, set by the option rows.
extern Command command;

// Read the command line into c, the command that the option rows set; false when it is wrong,
// with the reason on stderr.
bool parse_command_line(int argc, char **argv, Command *c);
// Print the usage, written from the option rows, for --help: EXIT_DONE, or EXIT_FAILED where it
// cannot be written.
int usage(FILE *to);

// The most damaged records told one by one; the rest are counted.
enum { DAMAGE_TOLD = 5 };

// What a run holds.
struct Shipper {
	const Command *command;
	Destination destination;
	ViewOptions options;
	Server server;
	std::string state_path, rejects_path;
	ShipState state;
	bool have_state;
	// The stream: the tracker and the record before, across the day files.
	RecordWalk walk;
	Batch batch; // being filled
	// Batches posted and not yet answered, oldest first: the state moves over them in this order,
	// each once it and all before it are taken (request -1: nothing to post, or not posted).
	struct Flight {
		Batch batch;
		int request;
	};
	std::deque<Flight> flights;
	std::vector<Batch> spare_batches; // sent, their room kept for the batches after
	size_t driven_at = 0;		  // the batch's size when the requests in flight last moved on
	// The day being read and where the next record begins in it.
	std::vector<DayFile> days;
	DayFile day;
	bool have_day;
	uint64_t cursor;
	uint64_t cursor_line;
	int watch; // inotify on the folder, or -1
	size_t damaged, omitted, rejected;
	Retries retries;	  // the failed attempts of the batch being sent
	bool gone;		  // the day's file was removed while it was being read
	PatternWatch watch_names; // the --interface and --exclude patterns that matched an interface
	Tally tally;		  // what was sent, for the result line and the progress
	// What was read of each day, ahead of the state by the batch not yet acknowledged.
	std::vector<DayState> reads;
	std::string current;	       // the day whose reading the tracker and the record before follow
	std::string written;	       // the state's text as last written
	std::vector<std::string> told; // the folder's entries named as left out
	uint64_t passes;	       // over the folder, done
	size_t batch_limit;	       // --batch-bytes, or less after the server answered 413
	size_t left_out;	       // how many
	// Records the server refused one by one before it took any in this run: set aside once it
	// takes others, or, where it takes none, the URL is at fault.
	struct Refusal {
		size_t record;
		Answer answer;
	};
	std::vector<Refusal> refusals;
	bool taken;	       // the server took a request in this run
	Answer piece_answer;   // why a part of a record was refused
	size_t lost_days;      // days removed before they were all shipped
	uint64_t lost_records; // their records that were not shipped, as far as their summaries tell
};

// A moment as ISO 8601 for messages.
std::string iso_time(const Shipper *s, uint64_t ms);
// Write the state where it changed: -1 after saying why.
int save_state(Shipper *s);
// Post the whole batch, or all but its last record where that one took it past the limit, keeping
// up to REQUESTS_IN_FLIGHT in flight; with all, wait until every batch is taken or set aside and
// the state kept after it. -1 after saying why.
int send_batch(Shipper *s, bool all);
// Move the requests in flight on, without waiting, once some more of the batch is encoded, and
// keep the state after those answered: -1 after saying why.
int keep_flights_moving(Shipper *s);
// Ship from the start to the end of the folder, or, following, without end: 0 when everything
// was acknowledged, or the status to end with after saying why.
int ship(Shipper *s);

#endif
