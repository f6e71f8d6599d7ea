// Day summaries bound to what they sum: the day file's records, the tracker's state before them, and the range and zone of a summary that reads one in its day's place (bind_day_summary); the folders' summaries among the inputs, and --check's word on them. A new condition for a summary to stand for its day goes in bind_day_summary.
#include "command_line.h"
#include "day_summary.h"
#include "save.h"
#include "summary_periods.h"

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

#include <zstd.h>

// What the next step needs of a record: its time, CPU counters and each
// interface's name and counters, as one XXH64.
static uint64_t
record_identity(const Record *r)
{
	XXH64_state_t state;
	XXH64_reset(&state, 0);
	uint64_t head[1 + CPU_COUNTERS] = { r->timestamp_ms };
	for (int i = 0; i < CPU_COUNTERS; i++)
		head[1 + i] = r->cpu[i];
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

TrackerState
snapshot_tracker(const Tracker *t, const Record *before)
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

void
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

void
restore_tracker(const TrackerState *state, Tracker *t)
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
	restore_tracker(&summary->end, t);
	if (!summary->tick_decided)
		t->highest_tick_rate = std::max(h, summary->tick_max);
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
			if (!is_day_summary_name(e->d_name, &day))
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

bool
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
	std::string summary_path = folder + "/" + day_summary_name(date), why;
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
bind_day_summary(const ViewOptions *options, const std::string &path, const std::string *next, const TimeRange *range,
    Tracker *tracker, const Record *before, Record *last, DaySummary **counted)
{
	*counted = nullptr;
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
	std::string summary_path = alone ? path : folder + "/" + day_summary_name(date);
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
			if (!buckets_fit_zone(options, &day)) {
				why = "its 5-minute buckets, cut in " + summary.zone + ", are not this zone's";
				if (!alone) {
					tell_read_from_records(summary_path, why);
					return 0;
				}
				warn("%s: %s; each is counted in the bucket here that holds its start\n", path.c_str(),
				    why.c_str());
				break;
			}
		TrackerState now = snapshot_tracker(tracker, before);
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
		*counted = &summary;
	}
	restore_after(&summary, tracker);
	return 1;
}
