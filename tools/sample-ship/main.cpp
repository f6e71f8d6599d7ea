// sample-ship: sends the records of a saved folder to a time-series server, each once, whatever fails in between.
#include "command_line.h"
#include "day_summary.h"
#include "safe_text.h"
#include "ship.h"

#include <dirent.h>
#include <algorithm>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

// The options, each once, with its help; the usage is written from them.
enum OptionId {
	OPT_FOLLOW,
	OPT_STATE,
	OPT_FORMAT,
	OPT_HOST,
	OPT_TOKEN_FILE,
	OPT_CA,
	OPT_BATCH_BYTES,
	OPT_INTERFACE,
	OPT_EXCLUDE,
	OPT_RETRY_MAX_TIME,
	OPT_TIMEOUT,
	OPT_RESEND_REJECTED,
	OPT_VERIFY,
	OPT_REPAIR,
	OPT_QUERY_URL,
	OPT_SETTLE,
	OPT_HELP,
	OPT_VERSION
};

struct OptionEntry {
	const char *name;
	OptionId id;
	const char *value; // the value's name, or NULL for none
	const char *help;
};

static const OptionEntry option_table[] = {
	{ "--follow", OPT_FOLLOW, NULL, "keep shipping as records are appended, the next days' files too" },
	{ "--state", OPT_STATE, "FILE",
	    "where delivery stands (default $STATE_DIRECTORY/state, else ~/.local/state/sample-ship/state)" },
	{ "--format", OPT_FORMAT, "FORMAT", "influx, prometheus or remote-write (default: told by the URL)" },
	{ "--host", OPT_HOST, "NAME", "the host label of every point (default: the host name)" },
	{ "--token-file", OPT_TOKEN_FILE, "FILE", "send the token in FILE as Authorization: Bearer" },
	{ "--ca", OPT_CA, "FILE", "https: trust the certificates in FILE instead of the system's" },
	{ "--batch-bytes", OPT_BATCH_BYTES, "N",
	    "at most N bytes a request before compression (default 4Mi; k, M and G are powers of 1000, "
	    "Ki, Mi and Gi of 1024, with or without B)" },
	{ "--interface", OPT_INTERFACE, "NAME",
	    "only this interface; a shell pattern such as 'eth*'; repeatable (sample-view's rule)" },
	{ "--exclude", OPT_EXCLUDE, "NAME",
	    "leave out this interface, or those a shell pattern matches, after --interface chose; repeatable" },
	{ "--retry-max-time", OPT_RETRY_MAX_TIME, "SECONDS",
	    "give up, with status 1 and the state kept, once a batch has been retried that long "
	    "(default: retry without end)" },
	{ "--timeout", OPT_TIMEOUT, "SECONDS",
	    "give up a request that the server takes and answers nothing of for SECONDS, and send it "
	    "again (default 30)" },
	{ "--resend-rejected", OPT_RESEND_REJECTED, NULL,
	    "send the ranges of STATE.rejected again, and take out each one the server acknowledges" },
	{ "--verify", OPT_VERIFY, NULL,
	    "ask the server what it holds of each day and compare with the records: a table per day, "
	    "status 1 where any are missing" },
	{ "--repair", OPT_REPAIR, NULL, "--verify, the missing records sent again, then --verify once more" },
	{ "--query-url", OPT_QUERY_URL, "URL",
	    "--verify's queries go to URL: /query for InfluxQL, /api/v1/query for PromQL (default: beside "
	    "the URL written to)" },
	{ "--settle", OPT_SETTLE, "SECONDS",
	    "--verify: where records are missing, ask again for this long before they are called "
	    "missing (default 30)" },
	{ "--help", OPT_HELP, NULL, "this text" },
	{ "--version", OPT_VERSION, NULL, "the version, and -V" },
};

// Print the usage, written from the option table, for --help: 0, or 1 where it cannot be written.
static int
usage(FILE *to)
{
	std::string text;
	put_wrapped(&text, "usage: sample-ship ",
	    "[--follow] [--state FILE] [--format influx|prometheus|remote-write] [--host NAME] "
	    "[--token-file FILE] [--ca FILE] [--batch-bytes N] [--interface NAME]... [--exclude NAME]... "
	    "[--retry-max-time SECONDS] [--timeout SECONDS] [--resend-rejected | --verify | --repair] "
	    "[--query-url URL] [--settle SECONDS] URL DIR",
	    19);
	put_wrapped(&text, "",
	    "Sends every whole record of DIR's day files (as sample-view --save writes them), in time order, "
	    "to URL, and keeps in the state file how far the server acknowledged them.",
	    0);
	put_wrapped(&text, "",
	    "The format follows the URL's path where --format is not given: /write or /api/v2/write "
	    "line protocol, /api/v1/import/prometheus the text format, /api/v1/write remote write.",
	    0);
	text += "options:\n";
	for (const OptionEntry &e : option_table)
		put_help_option(&text, std::string(e.name) + (e.value != NULL ? std::string(" ") + e.value : ""),
		    e.help);
	fputs(text.c_str(), to);
	if (fflush(to) == EOF) {
		warn("%s\n", strerror(errno));
		return 1;
	}
	return 0;
}

struct Command {
	bool follow = false;
	std::string state;
	Format format = FORMAT_NONE;
	std::string host;
	bool host_given = false;
	const char *token_file = NULL;
	const char *ca = NULL;
	uint64_t batch_bytes = 4u << 20;
	std::vector<std::string> patterns, excludes; // --interface, --exclude
	long retry_max_time = -1;		     // seconds, or -1 for no limit
	long timeout = 30;			     // seconds a request may take and answer nothing
	bool resend_rejected = false, verify = false, repair = false;
	const char *query_url = NULL;
	long settle = 30; // --settle
	const char *url = NULL;
	const char *folder = NULL;
	bool help = false, version = false;
};

// Read the command line; false when it is wrong, with the reason on stderr.
static bool
parse_command_line(int argc, char **argv, Command *c)
{
	std::vector<const char *> operands;
	bool options_end = false;
	for (int i = 1; i < argc; i++) {
		const char *a = argv[i];
		if (options_end || a[0] != '-' || strcmp(a, "-") == 0) {
			operands.push_back(a);
			continue;
		}
		if (strcmp(a, "--") == 0) {
			options_end = true;
			continue;
		}
		const OptionEntry *entry = NULL;
		const char *v = NULL;
		for (const OptionEntry &e : option_table) {
			size_t n = strlen(e.name);
			if (strncmp(a, e.name, n) != 0 || (a[n] != '\0' && a[n] != '='))
				continue;
			if (e.value == NULL && a[n] == '=')
				break;
			entry = &e;
			if (e.value != NULL && a[n] == '=')
				v = a + n + 1;
			else if (e.value != NULL && i + 1 < argc)
				v = argv[++i];
			else if (e.value != NULL) {
				return usage_error("%s needs a value", a);
			}
			break;
		}
		if (entry == NULL && strcmp(a, "-h") == 0)
			entry = &option_table[OPT_HELP];
		else if (entry == NULL && strcmp(a, "-V") == 0)
			entry = &option_table[OPT_VERSION];
		if (entry == NULL) {
			return usage_error("unknown option %s", a);
		}
		switch (entry->id) {
		case OPT_FOLLOW:
			c->follow = true;
			break;
		case OPT_STATE:
			c->state = v;
			break;
		case OPT_FORMAT:
			for (int f = FORMAT_INFLUX; f <= FORMAT_REMOTE_WRITE; f++)
				if (strcmp(v, wire_formats[f].name) == 0)
					c->format = (Format)f;
			if (c->format == FORMAT_NONE)
				return usage_error("--format: influx, prometheus or remote-write");
			break;
		case OPT_HOST:
			if (v[0] == '\0') {
				return usage_error("--host: a name that is not empty");
			}
			c->host = v;
			c->host_given = true;
			break;
		case OPT_TOKEN_FILE:
			c->token_file = v;
			break;
		case OPT_CA:
			c->ca = v;
			break;
		case OPT_BATCH_BYTES:
			if (!parse_size(v, 1024, 1u << 30, &c->batch_bytes))
				return usage_error("--batch-bytes: a number of bytes from 1Ki to 1Gi");
			break;
		case OPT_INTERFACE:
			c->patterns.push_back(v);
			break;
		case OPT_EXCLUDE:
			c->excludes.push_back(v);
			break;
		case OPT_RETRY_MAX_TIME:
			if ((c->retry_max_time = parse_whole(v, 0, 100L * 365 * 86400)) == -1) {
				return usage_error("--retry-max-time: a whole number of seconds");
			}
			break;
		case OPT_TIMEOUT:
			if ((c->timeout = parse_whole(v, 1, 3600)) == -1) {
				return usage_error("--timeout: a whole number of seconds from 1 to 3600");
			}
			break;
		case OPT_RESEND_REJECTED:
			c->resend_rejected = true;
			break;
		case OPT_VERIFY:
			c->verify = true;
			break;
		case OPT_REPAIR:
			c->repair = true;
			break;
		case OPT_QUERY_URL:
			c->query_url = v;
			break;
		case OPT_SETTLE:
			if ((c->settle = parse_whole(v, 0, 3600)) == -1) {
				return usage_error("--settle: a whole number of seconds from 0 to 3600");
			}
			break;
		case OPT_HELP:
			c->help = true;
			break;
		case OPT_VERSION:
			c->version = true;
			break;
		}
	}
	if (c->help || c->version)
		return true;
	if (c->resend_rejected + c->verify + c->repair > 1 ||
	    (c->follow && (c->resend_rejected || c->verify || c->repair))) {
		return usage_error("--follow, --resend-rejected, --verify and --repair go alone");
	}
	if (operands.size() != 2) {
		return usage_error("give a URL and a DIR");
	}
	c->url = operands[0];
	c->folder = operands[1];
	return true;
}

// The state file where none is given: systemd's state folder for the service, else the user's.
static bool
default_state(std::string *path)
{
	const char *folder = getenv("STATE_DIRECTORY");
	if (folder != NULL && folder[0] == '/') {
		std::string first(folder, strcspn(folder, ":")); // the first of several
		*path = first + "/state";
		return true;
	}
	const char *xdg = getenv("XDG_STATE_HOME");
	const char *home = getenv("HOME");
	if (xdg != NULL && xdg[0] == '/')
		*path = std::string(xdg) + "/sample-ship/state";
	else if (home != NULL && home[0] == '/')
		*path = std::string(home) + "/.local/state/sample-ship/state";
	else
		return false;
	return true;
}

// Make the folders of a path where they are missing: 0, or -1 with errno.
static int
make_folders(const std::string &path)
{
	for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
		std::string folder = path.substr(0, slash);
		if (mkdir(folder.c_str(), 0700) == -1 && errno != EEXIST)
			return -1;
	}
	return 0;
}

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
	Batch batch;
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
static std::string
iso_time(const Shipper *s, uint64_t ms)
{
	char text[ISO_TIME_SIZE];
	size_t n = format_iso_time(text, &s->options, ms, true);
	return std::string(text, n);
}

// Write the state where it changed: -1 after saying why.
static int
save_state(Shipper *s)
{
	std::string text = format_state(&s->state);
	if (s->have_state && text == s->written)
		return 0;
	if (write_state(s->state_path, &s->state) == -1) {
		warn("%s: the state could not be written: %s\n", s->state_path.c_str(), strerror(errno));
		return -1;
	}
	s->written = text;
	s->have_state = true;
	return 0;
}

// Keep the positions after records [from, to) of the batch, acknowledged (or refused for good),
// each with its day: -1 after saying why.
static int
commit(Shipper *s, size_t from, size_t to)
{
	for (size_t i = from; i < to; i++) {
		if (!s->batch.marks[i].whole)
			continue; // a part of a record: the state moves once all of it is acknowledged
		const Position *p = &s->batch.marks[i].at;
		DayState *d = add_day_state(&s->state.days, p->day);
		const DayState *read = find_day_state(&s->reads, p->day);
		if (read != NULL)
			d->start = read->start;
		d->at = *p;
		d->cursor = p->offset;
		d->cursor_line = p->line;
	}
	return save_state(s);
}

// Records the server will never take: one warning, and their range in the rejects file. -1 after saying why.
static int
reject(Shipper *s, size_t from, size_t to, const Answer *a)
{
	const Position *first = &s->batch.marks[from].at, *last = &s->batch.marks[to - 1].at;
	std::string range = iso_time(s, first->timestamp_ms) + " to " + iso_time(s, last->timestamp_ms);
	std::string answer = "HTTP " + std::to_string(a->status) + ": " + safe_message(a->text);
	char where[160];
	snprintf(where, sizeof where, "%s byte %llu to %s byte %llu", first->day, (unsigned long long)first->record_at,
	    last->day, (unsigned long long)last->offset);
	std::string line = range + " (" + std::to_string(to - from) + (to - from == 1 ? " record, " : " records, ") +
	    where + "): " + answer;
	if (append_line(s->rejects_path, line) == -1) {
		warn("the server refused the records from %s (%s), and %s could not keep their "
		     "range: %s\n",
		    range.c_str(), answer.c_str(), s->rejects_path.c_str(), strerror(errno));
		return -1;
	}
	warn("the server refused the records from %s for good (%s); their range is kept in %s\n", range.c_str(),
	    answer.c_str(), s->rejects_path.c_str());
	s->rejected += to - from;
	s->tally.set_aside += to - from;
	return 0;
}

// Count records [from, to) of the batch as acknowledged, with the days still to read after them.
static void
count_acknowledged(Shipper *s, size_t from, size_t to, size_t bytes)
{
	uint64_t points = 0;
	size_t records = 0;
	for (size_t i = from; i < to; i++) {
		points += s->batch.marks[i].points;
		records += s->batch.marks[i].whole;
	}
	size_t days_left = 0;
	for (const DayFile &d : s->days)
		days_left += compare_days(d.day, s->day.day) > 0;
	count_sent(&s->tally, records, points, bytes, days_left);
}

// The records refused one by one before the server took any: set aside now that it takes
// others. -1 after saying why.
static int
set_aside_refusals(Shipper *s)
{
	for (const Shipper::Refusal &r : s->refusals)
		if (reject(s, r.record, r.record + 1, &r.answer) == -1)
			return -1;
	s->refusals.clear();
	return 0;
}

// How many records refused one by one, before the server took any, show that it refuses
// everything (a wrong path, parameter or format) rather than those records.
enum { REFUSED_ALONE_LIMIT = 3 };

// The server refuses every record sent: nothing is set aside, the state stays, -1 after saying so.
static int
refuse_everything(Shipper *s, const Answer *a)
{
	warn("%s takes none of the records (HTTP %ld: %s): its path, its parameters or the "
	     "format is to be mended; nothing was set aside, nothing sent from %s on\n",
	    s->destination.shown.c_str(), a->status, safe_message(a->text).c_str(),
	    iso_time(s, s->batch.marks[s->refusals.front().record].at.timestamp_ms).c_str());
	return -1;
}

// Where a record's points [begin, end) of the body are best cut in two: the start of the
// point nearest their middle, or begin where they are one point.
static size_t
point_boundary(const Shipper *s, size_t begin, size_t end)
{
	const std::string &body = s->batch.body.text;
	size_t middle = begin + (end - begin) / 2, cut = begin;
	if (wire_formats[s->destination.format].lines) {
		size_t line = body.rfind('\n', middle);
		if (line != std::string::npos && line + 1 > begin && line + 1 < end)
			cut = line + 1;
		return cut;
	}
	// The WriteRequest's TimeSeries entries: a tag, a length, the entry.
	for (size_t at = begin; at < end;) {
		if (at > begin && at >= middle)
			return at;
		cut = at;
		uint64_t length = 0;
		size_t p = at + 1;
		for (int shift = 0; p < end && shift < 64; shift += 7) {
			uint8_t byte = (uint8_t)body[p++];
			length |= (uint64_t)(byte & 0x7f) << shift;
			if (byte < 0x80)
				break;
		}
		at = p + length;
	}
	return cut;
}

static int deliver_bytes(Shipper *s, size_t from, size_t to, size_t begin, size_t end, bool piece);

// Send records [from, to) of the batch until the server takes them or refuses them for good,
// and keep the position after them. 0, or -1 after saying why.
static int
deliver(Shipper *s, size_t from, size_t to)
{
	Batch *b = &s->batch;
	return deliver_bytes(s, from, to, records_begin(b, from), b->marks[to - 1].body_end, false);
}

// Send bytes [begin, end) of the batch, the points of records [from, to). Where piece is
// false they are all of those records' points: 0 once taken (the position kept) or refused for
// good (set aside), -1 after saying why. Where piece is true they are a part of one record's,
// cut by points after a 413: 1 taken, 0 refused for good (the answer in s->piece_answer), the
// position left to the caller; -1 after saying why.
static int
deliver_bytes(Shipper *s, size_t from, size_t to, size_t begin, size_t end, bool piece)
{
	Batch *b = &s->batch;
	if (begin == end) // only records whose points the format cannot carry
		return piece ? 1 : set_aside_refusals(s) == -1 ? -1 : commit(s, from, to);
	for (;;) {
		Answer a;
		post_body(&s->server, b->body.text.data() + begin, end - begin, &a);
		Verdict verdict = judge_answer(&a);
		// Too large: the batches after it are kept smaller too, for the rest of the run.
		if (a.status == 413 && (end - begin) / 2 < s->batch_limit)
			s->batch_limit = (end - begin) / 2 > 1024 ? (end - begin) / 2 : 1024;
		bool one_too_large = verdict == VERDICT_SPLIT && a.status == 413 && to - from == 1;
		size_t cut = one_too_large ? point_boundary(s, begin, end) : begin;
		if (cut > begin) {
			// One record too large for a request: its points in parts of the same time.
			int first = deliver_bytes(s, from, to, begin, cut, true);
			int second = first == -1 ? -1 : deliver_bytes(s, from, to, cut, end, true);
			if (second == -1)
				return -1;
			if (first == 1 && second == 1 && piece)
				return 1;
			if (first == 1 && second == 1) {
				count_acknowledged(s, from, to, end - begin);
				return commit(s, from, to);
			}
			if (piece)
				return 0;
			a = s->piece_answer;
			verdict = VERDICT_REJECTED;
		}
		if (verdict == VERDICT_SPLIT && to - from == 1)
			verdict = VERDICT_REJECTED;
		if (piece && verdict == VERDICT_REJECTED) {
			s->piece_answer = a;
			return 0;
		}
		switch (verdict) {
		case VERDICT_DONE:
			if (s->retries.attempts > 0)
				warn("%s takes the records again, after %d failed %s\n", s->destination.shown.c_str(),
				    s->retries.attempts, s->retries.attempts == 1 ? "attempt" : "attempts");
			s->retries.attempts = 0;
			s->taken = true;
			if (set_aside_refusals(s) == -1)
				return -1;
			if (piece)
				return 1;
			count_acknowledged(s, from, to, end - begin);
			return commit(s, from, to);
		case VERDICT_SPLIT: {
			size_t middle = from + (to - from) / 2;
			if (deliver(s, from, middle) == -1)
				return -1;
			return deliver(s, middle, to);
		}
		case VERDICT_REJECTED:
			if (!s->taken) {
				// Before the server took anything: this record, or every record?
				s->refusals.push_back(Shipper::Refusal{ from, a });
				return s->refusals.size() >= REFUSED_ALONE_LIMIT ? refuse_everything(s, &a) : 0;
			}
			if (reject(s, from, to, &a) == -1)
				return -1;
			return commit(s, from, to);
		case VERDICT_REFUSED:
			// Not the records' fault: they stay to be sent once the URL, the token or the CA is right.
			if (a.untrusted)
				warn("%s: %s; nothing is sent to a server that is not verified\n",
				    s->destination.shown.c_str(), safe_message(a.text).c_str());
			else
				warn("%s refuses every request (HTTP %ld: %s): the URL or the token is "
				     "to be mended; nothing was sent from %s on\n",
				    s->destination.shown.c_str(), a.status, safe_message(a.text).c_str(),
				    iso_time(s, b->marks[from].at.timestamp_ms).c_str());
			return -1;
		case VERDICT_RETRY: {
			double wait = next_retry(&s->retries, a.retry_after, s->command->retry_max_time);
			std::string what = a.status == 0
			    ? safe_message(a.text)
			    : "HTTP " + std::to_string(a.status) + ": " + safe_message(a.text);
			if (wait < 0) {
				warn("%s: %s; given up after retrying for %ld s (--retry-max-time): "
				     "the records from %s on stay to be sent\n",
				    s->destination.shown.c_str(), what.c_str(), s->command->retry_max_time,
				    iso_time(s, b->marks[from].at.timestamp_ms).c_str());
				return -1;
			}
			clear_progress(&s->tally);
			warn("%s: %s; the records from %s are sent again in %.1f s\n", s->destination.shown.c_str(),
			    what.c_str(), iso_time(s, b->marks[from].at.timestamp_ms).c_str(), wait);
			sleep_seconds(wait);
			break;
		}
		}
	}
}

// Send the whole batch, or all but its last record where that one took it past the limit: -1 after saying why.
static int
send_batch(Shipper *s, bool all)
{
	Batch *b = &s->batch;
	size_t n = b->marks.size();
	if (n == 0)
		return 0;
	if (!all && b->body.text.size() > s->batch_limit && n > 1)
		n--;
	if (deliver(s, 0, n) == -1)
		return -1;
	if (!s->refusals.empty()) // each record of the batch refused, none taken
		return refuse_everything(s, &s->refusals.back().answer);
	drop_records(b, n);
	return 0;
}

// A damaged record: the note of sample-view, the first few told and the rest counted.
static void
note_damage(Shipper *s, const char *path, size_t line, const std::string &why)
{
	s->damaged++;
	if (s->damaged <= DAMAGE_TOLD)
		warn("%s: line %zu: %s; record skipped\n", path, line, why.c_str());
}

// The bytes of a record's points counted for each interface, to cut a record of many
// interfaces into parts that fit a batch: a little more than the text format takes.
enum { PART_BYTES_PER_INTERFACE = 2048 };

// Track, encode and mark one whole record; ship the batch once it is full. -1 after saying why.
static int
take_record(Shipper *s, const RecordReader *r, const ReadStep *step)
{
	Record *now = step->now;
	uint64_t record_at = step->offset;
	const Change *change = track_read_step(&s->walk, step);
	watch_patterns(&s->watch_names, &s->options, now);
	// A record of many interfaces goes in parts of the same time, each within a batch.
	size_t count = now->interfaces.size(), first = 0;
	bool late = false; // a time that the format cannot carry: no part is written
	for (;;) {
		size_t part = s->batch_limit / PART_BYTES_PER_INTERFACE;
		if (part < 1)
			part = 1;
		if (count - first <= part)
			break;
		if (encode_record_part(&s->batch, s->destination.format, &s->options, now, change,
			s->walk.tracker.records, first, first + part) == -1) {
			late = true;
			break;
		}
		first += part;
		Mark piece = {}; // its time and day for messages; the state moves with the record's last part
		piece.body_end = s->batch.body.text.size();
		piece.at.timestamp_ms = now->timestamp_ms;
		snprintf(piece.at.day, sizeof piece.at.day, "%s", s->day.day.c_str());
		piece.at.record_at = record_at;
		s->batch.marks.push_back(piece);
		if (s->batch.body.text.size() >= s->batch_limit && send_batch(s, false) == -1)
			return -1;
	}
	if (!late &&
	    encode_record_part(&s->batch, s->destination.format, &s->options, now, change, s->walk.tracker.records,
		first, SIZE_MAX) == -1)
		late = true;
	if (late)
		s->omitted++;
	Mark m;
	m.whole = true;
	Position *p = &m.at;
	memset(p, 0, sizeof *p);
	snprintf(p->day, sizeof p->day, "%s", s->day.day.c_str());
	p->record_at = record_at;
	p->offset = record_reader_offset(r);
	p->line = r->line_number;
	p->timestamp_ms = now->timestamp_ms;
	for (int i = 0; i < CPU_COUNTERS; i++)
		p->cpu[i] = now->cpu[i];
	save_tracker(&s->walk.tracker, p);
	m.body_end = s->batch.body.text.size();
	m.points = count_points(s->destination.format, &s->options, now);
	s->batch.marks.push_back(m);
	keep_read_record(&s->walk);
	s->cursor = p->offset;
	s->cursor_line = p->line;
	DayState *read = find_day_state(&s->reads, s->day.day);
	read->at = *p;
	read->cursor = p->offset;
	read->cursor_line = p->line;
	if (s->batch.body.text.size() >= s->batch_limit)
		return send_batch(s, false);
	return 0;
}

// Go on to the next record that begins at or after the cursor, from the start of a compressed day.
// 0, or -1 after saying why.
static int
skip_to_cursor(Shipper *s, RecordReader *r)
{
	Record *scratch = walk_record(&s->walk);
	while (record_reader_offset(r) < s->cursor) {
		std::string why;
		int got = next_record(r, scratch, &why);
		if (got == 0)
			break;
		if (got < 0 && skip_record(r) == -1) {
			warn("%s: %s\n", s->day.path.c_str(), strerror(errno));
			return -1;
		}
	}
	r->line_number = s->cursor_line;
	return 0;
}

// List the folder's days anew, each entry left out named once: -1 after saying why.
static int
relist(Shipper *s)
{
	std::vector<LeftOut> left_out;
	std::string at_fault;
	if (list_days(s->command->folder, &s->days, &left_out, &at_fault) == -1) {
		warn("%s%s%s: %s\n", s->command->folder, at_fault.empty() ? "" : "/", at_fault.c_str(),
		    strerror(errno));
		return -1;
	}
	for (const LeftOut &l : left_out) {
		if (std::find(s->told.begin(), s->told.end(), l.name) != s->told.end())
			continue;
		warn("%s/%s: %s; left out\n", s->command->folder, l.name.c_str(), l.why.c_str());
		s->told.push_back(l.name);
		s->left_out++;
	}
	return 0;
}

// The file of the day after it was renamed (compressed) or removed: 1 where it is still
// there, 0 where it is gone (for the caller to name), -1 after saying why.
static int
find_day_again(Shipper *s)
{
	if (relist(s) == -1)
		return -1;
	for (const DayFile &d : s->days)
		if (d.day == s->day.day && d.path != s->day.path) {
			s->day = d;
			return 1;
		}
	return 0;
}

// Open the day file at the cursor, offsets counted from the file's start: the descriptor,
// -2 where the day is gone, or -1 after saying why.
static int
open_day(Shipper *s, RecordReader *r)
{
	int fd;
	// Never waiting: an entry that became a FIFO since the listing opens at once, and is told.
	while ((fd = open(s->day.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)) == -1) {
		int found = errno == ENOENT ? find_day_again(s) : -1;
		if (found == 1)
			continue;
		if (found == 0)
			return -2;
		warn("%s: %s\n", s->day.path.c_str(), strerror(errno));
		return -1;
	}
	struct stat st;
	if (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode)) {
		warn("%s: no longer a regular file\n", s->day.path.c_str());
		close(fd);
		return -1;
	}
	bool seek = !s->day.compressed;
	if ((seek && lseek(fd, (off_t)s->cursor, SEEK_SET) == -1) || open_record_reader(r, fd) == -1) {
		warn("%s: %s\n", s->day.path.c_str(), strerror(errno));
		close(fd);
		return -1;
	}
	if (seek) {
		r->dropped = s->cursor;
		r->line_number = s->cursor_line;
	} else if (skip_to_cursor(s, r) == -1) {
		close_record_reader(r);
		close(fd);
		return -1;
	}
	return fd;
}

// Read the day from the cursor to the end of what is written, shipping each batch that fills.
// newest: no later day is there, so a record cut at the end may still be being written.
// 0, or -1 after saying why.
static int
read_day(Shipper *s, bool newest, bool final)
{
	RecordReader r;
	int fd = open_day(s, &r);
	if (fd == -2) {
		s->gone = true;
		return 0;
	}
	if (fd == -1)
		return -1;
	int result = 0;
	ReadStep read;
	for (;;) {
		ReadKind got = next_read_step(&s->walk, &r, &read);
		uint64_t record_at = read.offset;
		uint64_t first_line = read.first_line - 1;
		const std::string &why = read.why;
		if (got == READ_END)
			break;
		if (got == READ_RECORD) {
			if (take_record(s, &r, &read) == -1) {
				result = -1;
				break;
			}
			continue;
		}
		if (r.cut_at_end && newest) {
			// Still being written, most likely: taken once it is whole.
			if (final)
				warn("%s: line %zu: %s; the last record is incomplete (still being "
				     "written?), left out\n",
				    s->day.path.c_str(), r.line_number, why.c_str());
			s->cursor = record_at;
			s->cursor_line = first_line;
			break;
		}
		note_damage(s, s->day.path.c_str(), r.line_number, why);
		if (skip_record(&r) == -1) {
			warn("%s: %s\n", s->day.path.c_str(), strerror(errno));
			result = -1;
			break;
		}
		s->cursor = record_reader_offset(&r);
		s->cursor_line = r.line_number;
	}
	close_record_reader(&r);
	close(fd);
	return result;
}

// Wait for the folder to change, or a second at most.
static void
wait_for_records(Shipper *s)
{
	if (s->watch == -1) {
		sleep_seconds(1);
		return;
	}
	struct pollfd p = { s->watch, POLLIN, 0 };
	if (poll(&p, 1, 1000) > 0) {
		char events[4096];
		while (read(s->watch, events, sizeof events) > 0)
			;
	}
}

// True where the day has nothing that was not read: a plain day of the size read to, a
// compressed one as it was when it was read to its end.
static bool
day_unchanged(const Shipper *s, const DayFile *d)
{
	const DayState *r = NULL;
	for (const DayState &e : s->reads)
		if (e.day == d->day)
			r = &e;
	if (r == NULL)
		return false;
	if (!d->compressed)
		return d->size == r->cursor;
	return d->size == r->seen_size && d->mtime_ns == r->seen_mtime_ns;
}

// The record before the day's first, and the tracker then: known only by its time and CPU
// counters, its interfaces counted as new.
static void
restore_day_start(Shipper *s, const DayState *r)
{
	restore_tracker(&r->start, &s->walk.tracker);
	Record *before = &s->walk.records[1 - s->walk.slot];
	const Position *p = &r->start;
	before->timestamp_ms = p->timestamp_ms;
	for (int i = 0; i < CPU_COUNTERS; i++)
		before->cpu[i] = (uint32_t)p->cpu[i];
	before->channels.clear();
	before->interfaces.clear();
	before->names.clear();
	s->walk.has_before = p->timestamp_ms != 0 || p->records != 0;
}

// True where a record's CPU counters are those a position kept.
static bool
same_cpu(const Record *r, const Position *p)
{
	for (int i = 0; i < CPU_COUNTERS; i++)
		if (r->cpu[i] != p->cpu[i])
			return false;
	return true;
}

// Make ready to read a day from where its reading stopped: the tracker and the record before
// as they were there. 1 to read it, 2 where it has nothing to read, 0 where it is gone, -1
// after saying why.
static int
begin_day(Shipper *s, const DayFile *d)
{
	DayState *r = find_day_state(&s->reads, d->day);
	s->day = *d;
	if (r == NULL) {
		r = add_day_state(&s->reads, d->day);
		if (!s->state.shipped_before.empty() && compare_days(d->day, s->state.shipped_before) < 0) {
			// Shipped whole by an earlier version, which kept no more than the day it had reached.
			r->cursor = d->compressed ? UINT64_MAX : d->size;
			r->seen_size = d->size;
			r->seen_mtime_ns = d->mtime_ns;
			return 2;
		}
		// A day not read before begins where the day before it ended.
		if (r != &s->reads.front()) {
			r->start = (r - 1)->at;
			r->start.record_at = r->start.offset = r->start.line = 0;
			snprintf(r->start.day, sizeof r->start.day, "%s", d->day.c_str());
		}
		r->at = r->start;
	}
	if (s->current == d->day) {
		// The tracker and the record before are where this day's reading stopped.
		s->cursor = r->cursor;
		s->cursor_line = r->cursor_line;
		return 1;
	}
	s->current.clear();
	if (r->at.offset == 0) {
		restore_day_start(s, r);
		s->cursor = r->cursor;
		s->cursor_line = r->cursor_line;
		s->current = d->day;
		return 1;
	}
	// The record before: the one that was taken last, read again where it still is as it was.
	const Position *p = &r->at;
	restore_tracker(p, &s->walk.tracker);
	s->cursor = p->record_at;
	s->cursor_line = 0;
	RecordReader reader;
	int fd = open_day(s, &reader);
	if (fd == -1)
		return -1;
	if (fd == -2)
		return 0;
	Record *before = &s->walk.records[1 - s->walk.slot];
	std::string why;
	bool same = next_record(&reader, before, &why) == 1 && record_reader_offset(&reader) == p->offset &&
	    before->timestamp_ms == p->timestamp_ms && same_cpu(before, p);
	close_record_reader(&reader);
	close(fd);
	s->current = d->day;
	if (same) {
		s->walk.has_before = true;
		s->cursor = r->cursor;
		s->cursor_line = r->cursor_line;
		return 1;
	}
	warn("%s is not the file that was shipped up to byte %llu (replaced?): it is "
	     "shipped again from its start\n",
	    s->day.path.c_str(), (unsigned long long)p->offset);
	r->at = r->start;
	r->cursor = r->cursor_line = 0;
	restore_day_start(s, r);
	s->cursor = s->cursor_line = 0;
	return 1;
}

// The records of a day's summary, and the bytes its file had: false where it has none.
static bool
summary_counts(const Shipper *s, const std::string &day, uint64_t *records, uint64_t *size)
{
	std::string path = std::string(s->command->folder) + "/" + day + ".summary", why;
	DaySummary summary;
	if (read_day_summary(path.c_str(), &summary, &why) == -1)
		return false;
	*records = day_summary_records(&summary);
	*size = summary.file_size;
	return true;
}

// A day that was removed before all of it was shipped: named with what was lost. Where it has
// no summary, its size when it was last seen tells, or, for the last day read (the writer may
// have added to it since), the next day there.
static void
name_lost_day(Shipper *s, const std::string &day, uint64_t shipped_bytes, uint64_t shipped_records, uint64_t seen_size,
    const char *next)
{
	uint64_t records, size;
	bool summed = summary_counts(s, day, &records, &size);
	if (summed ? size <= shipped_bytes : seen_size <= shipped_bytes && next == NULL)
		return;
	s->lost_days++;
	s->state.lost.push_back(day);
	if (summed) {
		uint64_t lost = records > shipped_records ? records - shipped_records : 0;
		s->lost_records += lost;
		warn("%s/%s was removed (--keep?) before it was shipped: %llu of its %llu records "
		     "are lost\n",
		    s->command->folder, day.c_str(), (unsigned long long)lost, (unsigned long long)records);
	} else if (next == NULL) {
		warn("%s/%s was removed (--keep?) before it was shipped: its records after byte "
		     "%llu are lost\n",
		    s->command->folder, day.c_str(), (unsigned long long)shipped_bytes);
	} else {
		warn("%s/%s was removed (--keep?) with its summary: the records it had after byte "
		     "%llu, and those of any day up to %s, are lost\n",
		    s->command->folder, day.c_str(), (unsigned long long)shipped_bytes, next);
	}
}

// Days that were read, or that their summaries show, and are no longer in the folder: each
// named once where records of it were not shipped, and forgotten.
static void
name_removed_days(Shipper *s)
{
	std::vector<DayState> kept;
	std::string first = s->reads.empty() ? std::string() : s->reads.front().day;
	for (size_t i = 0; i < s->reads.size(); i++) {
		const DayState &r = s->reads[i];
		bool listed = false;
		for (const DayFile &d : s->days)
			listed = listed || d.day == r.day;
		if (listed) {
			kept.push_back(r);
			continue;
		}
		uint64_t shipped = r.at.offset == 0 ? 0 : r.at.records - r.start.records;
		const char *next = NULL;
		if (i + 1 == s->reads.size() && r.cursor != UINT64_MAX)
			for (const DayFile &d : s->days)
				if (next == NULL && compare_days(d.day, r.day) > 0)
					next = d.day.c_str();
		name_lost_day(s, r.day, r.cursor == UINT64_MAX ? 0 : r.cursor, shipped,
		    r.cursor == UINT64_MAX ? 0 : r.seen_size, next);
	}
	s->reads = kept;
	// Summaries of days never read, after the first day read: their days came and went unseen.
	if (first.empty())
		return;
	DIR *dir = opendir(s->command->folder);
	if (dir == NULL)
		return;
	std::vector<std::string> summaries;
	for (struct dirent *e; (e = readdir(dir)) != NULL;) {
		std::string name = e->d_name, day;
		if (name.size() > 8 && name.compare(name.size() - 8, 8, ".summary") == 0 &&
		    day_file_name((name.substr(0, name.size() - 8) + ".stream").c_str(), &day))
			summaries.push_back(day);
	}
	closedir(dir);
	std::vector<std::string> lost;
	for (const std::string &day : summaries) {
		bool known = find_day_state(&s->reads, day) != NULL ||
		    std::find(s->state.lost.begin(), s->state.lost.end(), day) != s->state.lost.end();
		for (const DayFile &d : s->days)
			known = known || d.day == day;
		if (!known && compare_days(day, first) > 0)
			name_lost_day(s, day, 0, 0, 0, NULL);
	}
	// The days named stay named only while their summaries are there.
	for (const std::string &day : s->state.lost)
		if (std::find(summaries.begin(), summaries.end(), day) != summaries.end())
			lost.push_back(day);
	s->state.lost = lost;
}

// The plain day written last: the one whose last record may be still being written.
static std::string
day_being_written(const Shipper *s)
{
	const DayFile *latest = NULL;
	for (const DayFile &d : s->days)
		if (!d.compressed && (latest == NULL || d.mtime_ns >= latest->mtime_ns))
			latest = &d;
	return latest != NULL ? latest->day : std::string();
}

// One pass over the folder: every day that has records not read yet, in day order, read and
// shipped; the state then holds what each day's reading reached. -1 after saying why.
static int
ship_pass(Shipper *s)
{
	if (relist(s) == -1)
		return -1;
	name_removed_days(s);
	std::vector<DayFile> days = s->days; // opening a day may list the folder anew
	std::string written = day_being_written(s);
	for (const DayFile &d : days) {
		// The first pass looks again at the last record sent of each plain day, to see one replaced.
		if (day_unchanged(s, &d) && (d.compressed || s->passes > 0))
			continue;
		int got = begin_day(s, &d);
		if (got == -1)
			return -1;
		if (got == 2)
			continue;
		s->gone = false;
		if (got == 1 && read_day(s, d.day == written, !s->command->follow) == -1)
			return -1;
		DayState *r = find_day_state(&s->reads, d.day);
		if (got == 0 || s->gone) {
			// Removed while it had records to read: named, forgotten, and named no more.
			uint64_t shipped = r->at.offset == 0 ? 0 : r->at.records - r->start.records;
			name_lost_day(s, d.day, s->gone ? s->cursor : r->cursor, shipped, UINT64_MAX, NULL);
			s->reads.erase(s->reads.begin() + (r - s->reads.data()));
			s->current.clear();
			continue;
		}
		r->cursor = s->cursor;
		r->cursor_line = s->cursor_line;
		r->seen_size = s->day.size;
		r->seen_mtime_ns = s->day.mtime_ns;
	}
	if (send_batch(s, true) == -1)
		return -1;
	s->passes++;
	// Everything read is acknowledged: the state takes what was read of each day.
	s->state.days = s->reads;
	s->state.shipped_before.clear();
	return save_state(s);
}

// Ship from the start to the end of the folder, or, following, without end: 0 when everything
// was acknowledged, or the status to end with after saying why.
static int
ship(Shipper *s)
{
	s->reads = s->state.days;
	if (relist(s) == -1)
		return 1;
	if (s->days.empty()) {
		// A folder copied as one file, its parent, an empty one: nothing would ever be sent.
		warn("%s holds no day files (YYYY-MM-DD.stream, as sample-view --save writes them)\n",
		    s->command->folder);
		return s->command->follow ? 1 : 2;
	}
	if (!s->state.shipped_before.empty()) {
		// A state of the earlier layout: its day is where the days before it were shipped to,
		// but only where that day is there.
		bool there = false;
		for (const DayFile &d : s->days)
			there = there || d.day == s->state.shipped_before;
		if (!there) {
			warn("%s: its day %s is not in %s: every day there is shipped from its "
			     "start\n",
			    s->state_path.c_str(), s->state.shipped_before.c_str(), s->command->folder);
			s->state.shipped_before.clear();
		}
	}
	for (;;) {
		if (ship_pass(s) == -1)
			return 1;
		if (!s->command->follow)
			break;
		wait_for_records(s);
	}
	// As sample-view says it: a pattern that matched no interface of the records read is likely a slip.
	if (s->tally.records > 0)
		tell_unmatched_patterns(&s->watch_names, &s->options, true, "sample-ship");
	if (s->damaged > DAMAGE_TOLD)
		warn("%zu damaged records skipped in all\n", s->damaged);
	if (s->omitted > 0)
		warn("%zu %s a time that InfluxDB cannot store (after 2262-04-11): "
		     "%s points were left out\n",
		    s->omitted, s->omitted == 1 ? "record had" : "records had", s->omitted == 1 ? "its" : "their");
	if (s->lost_days > 1)
		warn("%zu days were removed before they were all shipped, %llu records lost as "
		     "their summaries count them\n",
		    s->lost_days, (unsigned long long)s->lost_records);
	if (s->rejected > 0)
		warn("%zu %s refused by the server; the ranges are in %s\n", s->rejected,
		    s->rejected == 1 ? "record was" : "records were", s->rejects_path.c_str());
	return s->damaged > 0 || s->omitted > 0 || s->rejected > 0 || s->lost_days > 0 || s->left_out > 0 ? 1 : 0;
}

// Take the lock beside the state file, held while the program runs: -1 after saying why.
static int
lock_state(const std::string &path)
{
	std::string lock = path + ".lock";
	int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
	if (fd == -1) {
		warn("%s: %s\n", lock.c_str(), strerror(errno));
		return -1;
	}
	if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
		if (errno == EWOULDBLOCK)
			warn("%s: another sample-ship uses it (it holds %s)\n", path.c_str(), lock.c_str());
		else
			warn("%s: %s\n", lock.c_str(), strerror(errno));
		close(fd);
		return -1;
	}
	return 0; // the descriptor stays open, and the lock held, until the program ends
}

// Everything before the first record: destination, token, folder, state, lock, client. The status to end with, or 0.
static int
prepare(Shipper *s, Command *c)
{
	std::string why;
	if (choose_destination(c->url, c->format, &s->destination, &why) == -1) {
		warn("%s: %s\n", c->url, why.c_str());
		return 2;
	}
	std::string token;
	bool readable_by_others = false;
	if (c->token_file != NULL && read_token(c->token_file, &token, &readable_by_others, &why) == -1) {
		warn("--token-file %s: %s\n", c->token_file, why.c_str());
		return 2;
	}
	if (readable_by_others)
		warn("warning: --token-file %s can be read by every user (chmod o-r)\n", c->token_file);
	if (!token.empty() && sends_in_clear(&s->destination))
		warn("warning: the token goes unencrypted to %s over http://: give an https:// "
		     "URL\n",
		    s->destination.shown.c_str());
	char folder[PATH_MAX];
	struct stat st;
	if (realpath(c->folder, folder) == NULL || stat(folder, &st) == -1) {
		warn("%s: %s\n", c->folder, strerror(errno));
		return 2;
	}
	if (!S_ISDIR(st.st_mode)) {
		warn("%s: not a folder\n", c->folder);
		return 2;
	}
	if (strchr(folder, '\n') != NULL) {
		warn("%s: a folder whose name holds a line end\n", c->folder);
		return 2;
	}
	if (c->state.empty() && !default_state(&c->state)) {
		warn("no state folder is known (HOME is not set): give --state FILE\n");
		return 2;
	}
	s->state_path = c->state;
	s->rejects_path = c->state + ".rejected";
	if (make_folders(s->state_path) == -1) {
		warn("%s: %s\n", s->state_path.c_str(), strerror(errno));
		return 1;
	}
	if (lock_state(s->state_path) == -1)
		return 1;
	remove_scratch_states(s->state_path);
	int got = read_state(s->state_path, &s->state, &why);
	if (got == -1) {
		warn("%s: %s; remove it to ship everything again\n", s->state_path.c_str(), why.c_str());
		return 1;
	}
	s->have_state = got == 1;
	const char *format = wire_formats[s->destination.format].name;
	if (s->have_state &&
	    (s->state.destination != s->destination.shown || s->state.folder != folder || s->state.format != format)) {
		warn("%s is the state of shipping %s to %s as %s: give another --state for "
		     "%s to %s, or remove it to ship everything again\n",
		    s->state_path.c_str(), s->state.folder.c_str(), s->state.destination.c_str(),
		    s->state.format.c_str(), folder, s->destination.shown.c_str());
		return 2;
	}
	s->state.destination = s->destination.shown;
	s->state.folder = folder;
	s->state.format = format;
	c->folder = strdup(folder);
	if (open_server(&s->server, &s->destination, token, c->ca, c->timeout, &why) == -1) {
		explicit_bzero(token.data(), token.size());
		warn("%s\n", why.c_str());
		return 1;
	}
	explicit_bzero(token.data(), token.size());
	s->options.host = c->host;
	for (const std::string &p : c->patterns)
		s->options.patterns.push_back(p);
	for (const std::string &p : c->excludes)
		s->options.excludes.push_back(p);
	s->options.sample_times = true;
	s->watch = -1;
	if (c->follow) {
		s->watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
		if (s->watch != -1 &&
		    inotify_add_watch(s->watch, folder,
			IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE) == -1) {
			close(s->watch);
			s->watch = -1;
		}
	}
	open_batch(&s->batch);
	open_tally(&s->tally, isatty(STDERR_FILENO) == 1);
	open_pattern_watch(&s->watch_names, &s->options);
	s->batch_limit = c->batch_bytes;
	return 0;
}

int
main(int argc, char **argv)
{
	static Command c;
	set_program_name("sample-ship");
	if (!parse_command_line(argc, argv, &c))
		return EXIT_USAGE;
	if (c.help)
		return usage(stdout);
	if (c.version)
		return print_version();
	// The token stays in this process: no core dump, no tracing by others of the same user.
	prctl(PR_SET_DUMPABLE, 0);
	signal(SIGPIPE, SIG_IGN);
	if (!c.host_given) {
		char name[HOST_NAME_MAX + 1] = {};
		if (gethostname(name, sizeof name - 1) == -1 || name[0] == '\0') {
			warn("the host name is not known: give --host NAME\n");
			return 2;
		}
		c.host = name;
	}
	static Shipper s;
	s.command = &c;
	int status = prepare(&s, &c);
	if (status != 0)
		return status;
	Resender resender = { &s.destination, &s.server, &s.options, c.folder, c.batch_bytes, c.retry_max_time,
		&s.tally, c.ca };
	if (c.resend_rejected)
		status = resend_rejected(&resender, s.rejects_path);
	else if (c.verify || c.repair)
		status = verify_history(&resender, c.query_url, c.repair, c.settle);
	else
		status = ship(&s);
	close_server(&s.server);
	// A run that ends by itself says what it sent.
	if (!c.follow && !c.verify && print_result(&s.tally, stdout, s.rejects_path) == -1) {
		warn("the result line could not be written: %s\n", strerror(errno));
		status = 1;
	}
	return status;
}
