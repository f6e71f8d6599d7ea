// Day summaries: a day's 5-minute buckets kept in YYYY-MM-DD.summary beside its day file, written at day end, read in its place.
#include "command_line.h"
#include "history.h"
#include "day_summary.h"
#include "save.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include <zstd.h>

// What the next step needs of a record: its time, CPU counters and each
// interface's name and counters, as one XXH64.
static uint64_t
record_identity(const Record *r)
{
	XXH64_state_t state;
	XXH64_reset(&state, 0);
	const uint64_t head[1 + CPU_COUNTERS] = { r->timestamp_ms, r->cpu[0], r->cpu[1], r->cpu[2], r->cpu[3] };
	XXH64_update(&state, head, sizeof head);
	for (const Interface &iface : r->interfaces) {
		std::string_view name = interface_name(r, &iface);
		uint64_t length = name.size();
		XXH64_update(&state, &length, sizeof length);
		XXH64_update(&state, name.data(), name.size());
		XXH64_update(&state, iface.columns, sizeof iface.columns);
	}
	return (uint64_t)XXH64_digest(&state);
}

// What the tracker knows now, and the record before.
static TrackerState
snapshot(const Tracker *t, const Record *before)
{
	TrackerState state;
	state.has_before = before != nullptr;
	state.before_ms = before != nullptr ? before->timestamp_ms : 0;
	state.before_hash = before != nullptr ? record_identity(before) : 0;
	memcpy(state.normal_steps, t->normal_steps, sizeof state.normal_steps);
	state.last_gap_ms = t->last_gap_ms;
	state.highest_tick_rate = t->highest_tick_rate;
	memcpy(state.cpu_total, t->cpu_total, sizeof state.cpu_total);
	return state;
}

// True when a tracker in state now would judge a summary's records as they were
// judged: the same record before, the same usual steps, and a highest tick rate
// that makes the same CPU resets (a history before it, not compared whole). The
// running totals of the CPU counters are a history no summary counts.
static bool
judges_alike(const TrackerState *now, const DaySummary *summary)
{
	const TrackerState *b = &summary->start;
	double h = now->highest_tick_rate;
	return now->has_before == b->has_before && now->before_ms == b->before_ms &&
	    now->before_hash == b->before_hash &&
	    memcmp(now->normal_steps, b->normal_steps, sizeof b->normal_steps) == 0 &&
	    now->last_gap_ms == b->last_gap_ms &&
	    (h == 0 ? summary->tick_zero_ok : h >= summary->tick_floor && h < summary->tick_ceiling);
}

// Count a step's CPU decision in what a summary's resets need of the rate before it.
static void
note_tick_step(DaySummary *d, const Change *c)
{
	if (d->tick_decided || c->time == TIME_FIRST || c->elapsed_ms <= 0)
		return;
	double r = c->tick_rate, m = d->tick_max;
	if (c->cpu == CPU_RESET) {
		d->tick_ceiling = std::min(d->tick_ceiling, r / RESET_RATE_FACTOR);
		d->tick_zero_ok = d->tick_zero_ok && (m > 0 || r > PLAUSIBLE_TICKS_PER_SECOND);
		d->tick_decided = true;
		return;
	}
	// Counted: by the highest rate of the summary's own steps, or by the one before it.
	if (!(m > 0 && r <= RESET_RATE_FACTOR * m)) {
		d->tick_floor = std::max(d->tick_floor, r / RESET_RATE_FACTOR);
		d->tick_zero_ok = d->tick_zero_ok && m == 0 && r <= PLAUSIBLE_TICKS_PER_SECOND;
	}
	d->tick_max = std::max(m, r);
}

// Make the tracker know what a state says.
static void
restore(const TrackerState *state, Tracker *t)
{
	memcpy(t->normal_steps, state->normal_steps, sizeof t->normal_steps);
	t->last_gap_ms = state->last_gap_ms;
	t->highest_tick_rate = state->highest_tick_rate;
	memcpy(t->cpu_total, state->cpu_total, sizeof t->cpu_total);
}

// Make a tracker that read the records before a summary know what it would after
// its records: its end, with the highest tick rate that its own rate leads to.
static void
restore_after(const DaySummary *summary, Tracker *t)
{
	double h = t->highest_tick_rate;
	restore(&summary->end, t);
	if (!summary->tick_decided)
		t->highest_tick_rate = std::max(h, summary->tick_max);
}

// True where a day holds a bucket that is not written out yet.
static bool
has_buckets(const DayBuckets *day)
{
	for (const std::vector<BucketTraffic> &traffic : day->traffic)
		if (!traffic.empty())
			return true;
	return std::any_of(day->common.begin(), day->common.end(), [](const BucketCommon &c) { return c.records > 0; });
}

// Empty a day's buckets, once they are written out: its interfaces stay.
static void
empty_day(DayBuckets *day)
{
	std::fill(day->common.begin(), day->common.end(), BucketCommon());
	for (std::vector<BucketTraffic> &traffic : day->traffic)
		traffic.clear();
}

int
hash_file(int fd, uint64_t *size, uint64_t *hash)
{
	XXH64_state_t state;
	XXH64_reset(&state, 0);
	static char block[1 << 20];
	uint64_t total = 0;
	for (;;) {
		ssize_t n = pread(fd, block, sizeof block, (off_t)total);
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1)
			return -1;
		if (n == 0)
			break;
		XXH64_update(&state, block, (size_t)n);
		total += (uint64_t)n;
	}
	*size = total;
	*hash = (uint64_t)XXH64_digest(&state);
	return 0;
}

int
summary_fits_file(const DaySummary *summary, const std::string &path, std::string *why)
{
	int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	struct stat st;
	if (fd == -1 || fstat(fd, &st) == -1 || !S_ISREG(st.st_mode)) {
		*why = fd == -1 || !S_ISREG(st.st_mode) ? "its day file cannot be read" : strerror(errno);
		if (fd != -1)
			close(fd);
		return 0;
	}
	bool compressed = path.size() > 4 && path.compare(path.size() - 4, 4, ".zst") == 0;
	int fits = 0;
	if (!compressed) {
		uint64_t size = 0, hash = 0;
		fits = (uint64_t)st.st_size == summary->file_size && hash_file(fd, &size, &hash) == 0 &&
		    size == summary->file_size && hash == summary->file_hash;
		*why = "its day file is not the one it was made of";
	} else {
		// A compressed day tells its length and the checksum of its records in its frame: the
		// frame's header first, the checksum its last 4 bytes.
		// (The frame header descriptor, after the 4 bytes of the magic number, says in its bit 2
		// whether a checksum ends the frame.)
		unsigned char head[18], tail[4];
		ssize_t n = pread(fd, head, sizeof head, 0);
		if (n > 4 && (head[4] & 4) != 0 && ZSTD_getFrameContentSize(head, (size_t)n) == summary->file_size &&
		    st.st_size >= 4 && pread(fd, tail, 4, st.st_size - 4) == 4) {
			uint32_t checksum = (uint32_t)tail[0] | (uint32_t)tail[1] << 8 | (uint32_t)tail[2] << 16 |
			    (uint32_t)tail[3] << 24;
			fits = checksum == (uint32_t)summary->file_hash;
		}
		*why = "its compressed day file is not the one it was made of";
	}
	close(fd);
	return fits;
}

// Read the text of one record into a record.
static bool parse_record_text(const std::string &text, Record *record);

// Write a day summary beside the day files of a folder, whole or not at all
// (a temporary file, synced, then renamed): its first lines, the lines of its
// days from the spool, its last lines and its check. -1 after saying why.
static int
write_day_summary(const std::string &folder, const DaySummary *summary, int spool_fd)
{
	char name[64];
	snprintf(name, sizeof name, "%.10s.summary", summary->date.c_str());
	std::string path = folder + "/" + name;
	if (!is_own_summary(path)) {
		warn("%s is not a day summary that sample-view wrote: left as it is, and that day "
		     "has none\n",
		    path.c_str());
		return 0;
	}
	std::string temporary = folder + "/." + name + "." + std::to_string(getpid()) + ".new";
	Replacement replacement;
	int fd = open_replacement(&replacement, path, temporary, 0644) == -1 ? -1 : replacement.fd;
	XXH64_state_t state;
	XXH64_reset(&state, (XXH64_hash_t)summary->file_hash);
	auto put = [&](const char *data, size_t n) {
		XXH64_update(&state, data, n);
		return write_all(fd, data, n);
	};
	std::string head = summary_head(summary), tail = summary_tail(summary);
	int failed = fd == -1 || put(head.data(), head.size()) == -1;
	static char block[1 << 16];
	for (off_t at = 0; !failed && spool_fd != -1;) {
		ssize_t n = pread(spool_fd, block, sizeof block, at);
		if (n <= 0) {
			failed = n == -1;
			break;
		}
		failed = put(block, (size_t)n) == -1;
		at += n;
	}
	std::string check;
	if (!failed) {
		failed = put(tail.data(), tail.size()) == -1;
		check = check_line(&state);
	}
	if (failed || write_all(fd, check.data(), check.size()) == -1) {
		warn("%s: %s\n", temporary.c_str(), strerror(errno));
		if (fd != -1)
			drop_replacement(&replacement);
		return -1;
	}
	if (finish_replacement(&replacement, true) == -1) {
		warn("%s: %s\n", path.c_str(), strerror(errno));
		return -1;
	}
	return 0;
}

// The identity of the folder that holds a path, and the date its name begins with: false where it has none.
static bool
folder_and_date(const std::string &path, std::pair<dev_t, ino_t> *folder_id, std::string *date)
{
	std::string folder;
	std::string_view rest;
	struct stat st;
	if (!day_of_path(path, &folder, date, &rest) || stat(folder.c_str(), &st) == -1)
		return false;
	*folder_id = { st.st_dev, st.st_ino };
	return true;
}

void
add_day_summaries(const std::vector<std::string> &arguments, std::vector<std::string> *inputs)
{
	// The days that have a day file among the inputs, by folder: named alone, or in any folder.
	std::vector<std::pair<std::pair<dev_t, ino_t>, std::string>> with_file;
	for (const std::string &input : *inputs) {
		std::pair<dev_t, ino_t> id;
		std::string date;
		if (folder_and_date(input, &id, &date))
			with_file.push_back({ id, date });
	}
	std::vector<std::string> result;
	size_t next = 0;
	for (const std::string &argument : arguments) {
		struct stat st;
		if (argument == "-" || stat(argument.c_str(), &st) == -1 || !S_ISDIR(st.st_mode)) {
			if (next < inputs->size())
				result.push_back((*inputs)[next++]);
			continue;
		}
		std::string folder = argument.back() == '/' ? argument : argument + "/";
		std::vector<std::string> files;
		while (next < inputs->size() && (*inputs)[next].compare(0, folder.size(), folder) == 0 &&
		    (*inputs)[next].find('/', folder.size()) == std::string::npos)
			files.push_back((*inputs)[next++]);
		std::pair<dev_t, ino_t> id = { st.st_dev, st.st_ino };
		DIR *dir = opendir(argument.c_str());
		for (struct dirent *e; dir != nullptr && (e = readdir(dir)) != nullptr;) {
			long day;
			std::string_view rest;
			if (!parse_day_name(e->d_name, &day, &rest) || rest != ".summary")
				continue;
			std::pair<std::pair<dev_t, ino_t>, std::string> key = { id, std::string(e->d_name, 10) };
			if (std::find(with_file.begin(), with_file.end(), key) == with_file.end())
				files.push_back(folder + e->d_name);
		}
		if (dir != nullptr)
			closedir(dir);
		std::sort(files.begin(), files.end());
		result.insert(result.end(), files.begin(), files.end());
	}
	while (next < inputs->size())
		result.push_back((*inputs)[next++]);
	*inputs = result;
}

// Read the text of one record into a record.
static bool
parse_record_text(const std::string &text, Record *record)
{
	RecordReader reader;
	open_text_record_reader(&reader, text.data(), text.size());
	std::string why;
	bool ok = next_record(&reader, record, &why) == 1;
	close_record_reader(&reader);
	return ok;
}

// Where a day file or summary lies against the range: -1 wholly before it, 1 wholly after it,
// 0 within or across it, told from the date of its name alone. Its records lie within 14 hours
// (the widest offset of a zone) of its UTC day.
static int
day_against_range(const std::string &date, int64_t from, int64_t until)
{
	struct tm tm = {};
	if (sscanf(date.c_str(), "%4d-%2d-%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday) != 3)
		return 0;
	tm.tm_year -= 1900;
	tm.tm_mon -= 1;
	int64_t midnight_ms = (int64_t)timegm(&tm) * 1000, margin_ms = 14 * 3600 * 1000;
	if (midnight_ms + 86400 * 1000 + margin_ms < from)
		return -1;
	return midnight_ms - margin_ms > until ? 1 : 0;
}

bool
check_day_file(const std::string &path, int64_t *from_ms, int64_t *until_ms)
{
	std::string folder, date;
	std::string_view rest;
	if (!day_of_path(path, &folder, &date, &rest) || (rest != ".stream" && rest != ".stream.zst"))
		return false;
	struct tm tm = {};
	if (sscanf(date.c_str(), "%4d-%2d-%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday) != 3)
		return false;
	tm.tm_year -= 1900;
	tm.tm_mon -= 1;
	// A writer begins a day file with a record of its day, in whatever zone it runs.
	int64_t midnight_ms = (int64_t)timegm(&tm) * 1000, margin_ms = 14 * 3600 * 1000;
	*from_ms = midnight_ms - margin_ms;
	*until_ms = midnight_ms + 86400 * 1000 + margin_ms;
	std::string summary_path = folder + "/" + date + ".summary", why;
	static DaySummary summary;
	if (access(summary_path.c_str(), F_OK) != 0)
		return true;
	if (read_day_summary_ends(summary_path.c_str(), &summary, &why) == -1 ||
	    !summary_fits_file(&summary, path, &why))
		warn("%s: %s; a summary reads the day from its records\n", summary_path.c_str(), why.c_str());
	return true;
}

// Say that a day with a day summary is read from its records, and why.
static void
tell_read_from_records(const std::string &path, const std::string &why)
{
	warn("%s: %s; the day is read from its records\n", path.c_str(), why.c_str());
}

int
take_day_summary(Summary *s, const std::string &path, const std::string *next, const TimeRange *range, Tracker *tracker,
    const Record *before, Record *last)
{
	std::string folder, date;
	std::string_view rest;
	if (!day_of_path(path, &folder, &date, &rest))
		return 0;
	bool alone = rest == ".summary";
	if (!alone && rest != ".stream" && rest != ".stream.zst" && rest != ".stream.gz")
		return 0;
	int64_t from = range->has_from ? range->from_ms : INT64_MIN,
		until = range->has_until ? range->until_ms : INT64_MAX;
	int against = day_against_range(date, from, until);
	if (against == 1)
		return 2;
	// Of the days before the range, the last alone tells where the records before it ended.
	std::string next_folder, next_date;
	std::string_view next_rest;
	if (against == -1 && next != nullptr && day_of_path(*next, &next_folder, &next_date, &next_rest) &&
	    day_against_range(next_date, from, until) == -1)
		return 2;
	std::string summary_path = alone ? path : folder + "/" + date + ".summary";
	if (!alone && access(summary_path.c_str(), F_OK) != 0)
		return 0;
	static DaySummary summary;
	std::string why;
	if (read_day_summary(summary_path.c_str(), &summary, &why) == -1 || summary.days.empty() ||
	    !parse_record_text(summary.last_record, last)) {
		if (why.empty())
			why = summary.days.empty() ? "it sums no records" : "its last record is damaged";
		if (!alone) {
			tell_read_from_records(summary_path, why);
			return 0;
		}
		warn("%s: %s; its day is left out\n", path.c_str(), why.c_str());
		return -1;
	}
	// Beside its day file, a summary stands for it only where it was made of the records the
	// file holds now.
	if (!alone && !summary_fits_file(&summary, path, &why)) {
		tell_read_from_records(summary_path, why);
		return 0;
	}
	// The summary knows its days exactly: one wholly after the range has nothing to count, one
	// wholly before it only tells where it ended.
	if ((__int128)summary.days.front().start * 1000 > until)
		return 2;
	if ((__int128)summary.days.back().end * 1000 <= from)
		against = -1;
	if (against == 0) {
		// Its buckets must be this zone's, and the records before it those it was made after.
		for (const DayBuckets &day : summary.days)
			if (!buckets_fit_zone(s->options, &day)) {
				why = "its 5-minute buckets, cut in " + summary.zone + ", are not this zone's";
				if (!alone) {
					tell_read_from_records(summary_path, why);
					return 0;
				}
				warn("%s: %s; each is counted in the bucket here that holds its start\n", path.c_str(),
				    why.c_str());
				break;
			}
		TrackerState now = snapshot(tracker, before);
		if (!judges_alike(&now, &summary)) {
			if (!alone) {
				tell_read_from_records(summary_path,
				    "the records before it are not those it was made after");
				return 0;
			}
			// With its day file gone, the chain begins again where nothing came before it.
			if (before != nullptr)
				warn("%s: the records before it are not those it was made after (a day is "
				     "missing between them?); its first step is counted as it was made\n",
				    path.c_str());
		}
		// Beside its day file, a summary stands for it only with the whole day in range.
		uint64_t first = UINT64_MAX, latest = 0;
		for (const DayBuckets &day : summary.days)
			for (const BucketCommon &b : day.common)
				if (b.records > 0) {
					first = std::min(first, b.first_ms);
					latest = std::max(latest, b.last_ms);
				}
		bool whole = (__int128)from <= (__int128)first && (__int128)until >= (__int128)latest;
		if (!alone && !whole)
			return 0;
		for (DayBuckets &day : summary.days)
			add_day_to_summary(s, &day, from, until);
	}
	restore_after(&summary, tracker);
	return 1;
}

void
open_day_writer(DayWriter *w, const std::string &folder, const ViewOptions *options)
{
	w->folder = folder;
	w->options = options;
	w->started = false;
	w->has_before = false;
	w->has_file = false;
	w->day = nullptr;
	XXH64_reset(&w->hash, 0);
	w->declared = DeclaredNames();
	w->spool_fd = -1;
	w->unspilled = w->spool_failed = false;
	w->open_bucket = w->spooled_day = INT64_MIN;
	w->written_until = INT64_MIN;
	init_tracker(&w->tracker);
}

// The name of the zone that cuts the days: UTC with --utc, else TZ, else the system's.
static std::string
zone_name(const ViewOptions *options)
{
	std::string name = "UTC";
	const char *tz = getenv("TZ");
	char link[512];
	ssize_t n;
	if (options->utc)
		name = "UTC";
	else if (tz != nullptr && tz[0] != '\0')
		name = tz;
	else if ((n = readlink("/etc/localtime", link, sizeof link - 1)) > 0) {
		link[n] = '\0';
		const char *z = strstr(link, "zoneinfo/");
		name = z != nullptr ? z + 9 : link;
	} else
		name = "localtime";
	// One line of the summary: a name with a newline (nothing a zone has) keeps to it.
	std::replace(name.begin(), name.end(), '\n', '?');
	return name;
}

// Close the spool of the summary the writer held.
static void
close_spool(DayWriter *w)
{
	if (w->spool_fd != -1)
		close(w->spool_fd);
	w->spool_fd = -1;
}

// Write the buckets the writer holds out to its spool, and empty them: the
// spool is made at the first. -1 after saying why (once a file): the file then
// has no summary, and its readers read its records.
static int
spill_buckets(DayWriter *w)
{
	w->unspilled = false;
	if (w->spool_failed)
		return -1;
	std::string text;
	// The lines of a day's buckets follow its day line: one again only where another day's came between.
	for (DayBuckets &day : w->summary.days) {
		if (!has_buckets(&day))
			continue;
		put_day(&text, &day, &w->declared, day.start != w->spooled_day);
		w->spooled_day = day.start;
		empty_day(&day);
	}
	if (w->spool_fd == -1) {
		// A file with no name, in the folder; where its file system makes none, a temporary
		// name removed at once (an end before that leaves it to the next start to remove).
		w->spool_fd = open(w->folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
		if (w->spool_fd == -1 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
			std::string spool = w->folder + "/." + w->summary.date + ".summary." +
			    std::to_string(getpid()) + ".new";
			w->spool_fd = open(spool.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
			if (w->spool_fd != -1)
				unlink(spool.c_str());
		}
	}
	if (w->spool_fd == -1 || write_all(w->spool_fd, text.data(), text.size()) == -1) {
		warn("%s/.%s.summary: %s; the day has no summary\n", w->folder.c_str(), w->summary.date.c_str(),
		    strerror(errno));
		w->spool_failed = true;
		close_spool(w);
		return -1;
	}
	return 0;
}

// Write the summary of the day file the writer holds, its last buckets spilled first.
static int
write_held_summary(DayWriter *w)
{
	w->has_file = false;
	int status = -1;
	if (spill_buckets(w) == 0)
		status = write_day_summary(w->folder, &w->summary, w->spool_fd);
	close_spool(w);
	return status;
}

// Begin the summary of a day file, after what the tracker knows now.
static void
begin_file(DayWriter *w, const std::string &date)
{
	close_spool(w);
	w->declared = DeclaredNames();
	w->unspilled = false;
	w->spool_failed = false;
	w->open_bucket = INT64_MIN;
	w->spooled_day = INT64_MIN;
	w->summary = DaySummary();
	w->summary.date = date;
	w->summary.zone = zone_name(w->options);
	w->summary.start = snapshot(&w->tracker, w->has_before ? &w->before : nullptr);
	w->day = nullptr;
	XXH64_reset(&w->hash, 0);
	w->has_file = true;
}

// The local day of the summary that holds a moment, made in its place where it is new.
static DayBuckets *
day_for(DayWriter *w, int64_t seconds)
{
	if (w->day != nullptr && seconds >= w->day->start && seconds < w->day->end)
		return w->day;
	std::vector<DayBuckets> *days = &w->summary.days;
	auto at = std::lower_bound(days->begin(), days->end(), seconds,
	    [](const DayBuckets &day, int64_t t) { return day.end <= t; });
	if (at == days->end() || at->start > seconds) {
		DayBuckets day;
		find_day(w->options, seconds, &day);
		at = days->insert(at, std::move(day));
	}
	w->day = &*at;
	w->day->slots_valid = false;
	return w->day;
}

int
add_saved_record(DayWriter *w, std::string_view text, const Record *now, const std::string &file)
{
	std::string date = file.substr(0, 10);
	if (!w->has_file || w->summary.date != date)
		begin_file(w, date);
	track_record(&w->tracker, w->has_before ? &w->before : nullptr, now, &w->change);
	note_tick_step(&w->summary, &w->change);
	// A record goes to the file in use, and counts in the day its time says. The buckets
	// held go out to the spool when a record begins another.
	int64_t at = (int64_t)(now->timestamp_ms / 1000);
	DayBuckets *day = day_for(w, at);
	int64_t bucket = day->start +
	    std::min<int64_t>((at - day->start) / BUCKET_SECONDS, (int64_t)day->common.size() - 1) * BUCKET_SECONDS;
	if (w->unspilled && bucket != w->open_bucket)
		spill_buckets(w);
	w->open_bucket = bucket;
	add_to_day(day, now, &w->change, nullptr);
	w->unspilled = true;
	w->summary.file_size += text.size();
	XXH64_update(&w->hash, text.data(), text.size());
	w->summary.last_record.assign(text.data(), text.size());
	w->before = *now;
	w->has_before = true;
	w->summary.end = snapshot(&w->tracker, &w->before);
	return 0;
}

// Count the records of a day file as if they were saved now. -1 after saying why.
static int
replay_day_file(DayWriter *w, const std::string &folder, const std::string &name)
{
	// Only a regular file: the saver warns of any other entry with a day's name.
	std::string path = folder + "/" + name;
	int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
	if (fd == -1)
		return 0;
	struct stat st;
	if (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode)) {
		close(fd);
		return 0;
	}
	RecordReader reader;
	if (open_record_reader(&reader, fd) == -1) {
		close(fd);
		return -1;
	}
	reader.keep_text = true;
	static Record record;
	int status = 0;
	for (;;) {
		std::string why;
		int got = next_record(&reader, &record, &why);
		if (got == 0)
			break;
		if (got < 0) {
			if (skip_record(&reader) == -1) {
				status = -1;
				break;
			}
			continue;
		}
		if (add_saved_record(w, reader.text, &record, name) == -1) {
			status = -1;
			break;
		}
	}
	close_record_reader(&reader);
	close(fd);
	return status;
}

// The end of the local day of a record.
static int64_t
end_of_day_of(const ViewOptions *options, const Record *record)
{
	DayBuckets day;
	find_day(options, (int64_t)(record->timestamp_ms / 1000), &day);
	return day.end;
}

// Take up where the latest day summary of the folder before a date ends: true where there is one.
static bool
prime_from_summary(DayWriter *w, const std::string &date)
{
	std::vector<std::string> names;
	DIR *dir = opendir(w->folder.c_str());
	for (struct dirent *e; dir != nullptr && (e = readdir(dir)) != nullptr;) {
		long day;
		std::string_view rest;
		if (parse_day_name(e->d_name, &day, &rest) && rest == ".summary" &&
		    date.compare(0, 10, e->d_name, 10) > 0)
			names.push_back(e->d_name);
	}
	if (dir != nullptr)
		closedir(dir);
	std::sort(names.begin(), names.end());
	static DaySummary before;
	std::string why;
	for (auto name = names.rbegin(); name != names.rend(); name++) {
		std::string path = w->folder + "/" + *name;
		if (!is_own_summary(path) || read_day_summary_ends(path.c_str(), &before, &why) == -1 ||
		    !parse_record_text(before.last_record, &w->before))
			continue;
		restore(&before.end, &w->tracker);
		w->has_before = true;
		w->written_until = end_of_day_of(w->options, &w->before);
		return true;
	}
	return false;
}

// The length and hash of a file of the folder. -1 with errno.
static int
hash_entry(int folder_fd, const char *name, uint64_t *size, uint64_t *hash)
{
	int fd = openat(folder_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
	if (fd == -1)
		return -1;
	int status = hash_file(fd, size, hash);
	close(fd);
	return status;
}

// Sum a day file up from its records, after the summary of the day before it, and
// write its summary where the sum counts every byte of it. The writer takes up
// where the file ends where take_end is set. -1 after saying why.
static int
sum_up_file(DayWriter *w, int folder_fd, const char *day, const char *stream, bool take_end)
{
	auto t = std::make_unique<DayWriter>();
	open_day_writer(t.get(), w->folder, w->options);
	prime_from_summary(t.get(), day);
	if (replay_day_file(t.get(), w->folder, stream) == -1) {
		close_spool(t.get());
		return -1;
	}
	int status = 0;
	uint64_t size = 0, hash = 0;
	if (t->has_file && hash_entry(folder_fd, stream, &size, &hash) == 0) {
		t->summary.file_hash = (uint64_t)XXH64_digest(&t->hash);
		// A file with damaged records has no summary: its readers read it, and say so.
		if (size == t->summary.file_size && hash == t->summary.file_hash)
			status = write_held_summary(t.get());
	}
	close_spool(t.get());
	if (take_end && t->has_before) {
		w->tracker = t->tracker;
		w->before = t->before;
		w->has_before = true;
		w->written_until = std::max(w->written_until, end_of_day_of(w->options, &w->before));
	}
	return status;
}

int
day_summary_at_day_end(void *context, int folder_fd, const char *day, const char *stream)
{
	DayWriter *w = (DayWriter *)context;
	// The file the writer holds: its summary counts the file where it counts every byte of it
	// (records came to it from this run alone); else the file is summed up again.
	if (w->has_file && w->summary.date == day) {
		w->has_file = false;
		w->summary.file_hash = (uint64_t)XXH64_digest(&w->hash);
		uint64_t size = 0, hash = 0;
		if (hash_entry(folder_fd, stream, &size, &hash) == 0 && size == w->summary.file_size &&
		    hash == w->summary.file_hash)
			return write_held_summary(w);
		close_spool(w);
		return sum_up_file(w, folder_fd, day, stream, true);
	}
	// Any other (a day left by an earlier run): kept where its summary is of its records as
	// they are; else summed up from its file. Before the first record, the writer takes up
	// where that day ended.
	static DaySummary existing;
	std::string why, path = w->folder + "/" + day + ".summary";
	if (read_day_summary_ends(path.c_str(), &existing, &why) == 0 &&
	    summary_fits_file(&existing, w->folder + "/" + stream, &why)) {
		if (!w->started && parse_record_text(existing.last_record, &w->before)) {
			restore(&existing.end, &w->tracker);
			w->has_before = true;
			w->written_until = std::max(w->written_until, end_of_day_of(w->options, &w->before));
		}
		return 0;
	}
	return sum_up_file(w, folder_fd, day, stream, !w->started);
}

int
start_day_writer(DayWriter *w, uint64_t timestamp_ms)
{
	w->started = true;
	DayBuckets today;
	find_day(w->options, (int64_t)(timestamp_ms / 1000), &today);
	char date[32];
	snprintf(date, sizeof date, "%04d-%02d-%02d", today.year, today.month, today.mday);
	// Where no day ended at start, the records before are those of the latest summary.
	if (!w->has_before)
		prime_from_summary(w, date);
	// The day file of the record's day, where an earlier run began it and it is still open:
	// its records count as if saved now.
	if (w->written_until > today.start)
		return 0;
	return replay_day_file(w, w->folder, std::string(date) + ".stream");
}
