// Day summaries' writer: the summary of each day file that --save keeps, counted as its records are saved, its closed buckets spooled, and written beside the file when its day is over (or summed up again from the file's records where they are not what it counted); a new figure of the buckets is counted by add_to_day and written by the format, not here.
#include "command_line.h"
#include "day_summary.h"
#include "history.h"
#include "save.h"
#include "summary_periods.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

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

// Write a day summary beside the day files of a folder, whole or not at all
// (a temporary file, synced, then renamed): its first lines, the lines of its
// days from the spool, its last lines and its check. -1 after saying why.
static int
write_day_summary(const std::string &folder, const DaySummary *summary, int spool_fd)
{
	std::string name = day_summary_name(std::string_view(summary->date).substr(0, 10));
	std::string path = folder + "/" + name;
	if (!is_own_summary(path)) {
		warn("%s is not a day summary that sample-view wrote: left as it is, and that day "
		     "has none\n",
		    path.c_str());
		return 0;
	}
	std::string temporary = folder + "/" + summary_scratch_name(std::string_view(summary->date).substr(0, 10));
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
			std::string spool = w->folder + "/" + summary_scratch_name(w->summary.date);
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
	w->summary.start = snapshot_tracker(&w->tracker, w->has_before ? &w->before : nullptr);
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
	w->summary.end = snapshot_tracker(&w->tracker, &w->before);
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
		if (is_day_summary_name(e->d_name, &day) && date.compare(0, 10, e->d_name, 10) > 0)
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
		restore_tracker(&before.end, &w->tracker);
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
	std::string why, path = w->folder + "/" + day_summary_name(day);
	if (read_day_summary_ends(path.c_str(), &existing, &why) == 0 &&
	    summary_fits_file(&existing, w->folder + "/" + stream, &why)) {
		if (!w->started && parse_record_text(existing.last_record, &w->before)) {
			restore_tracker(&existing.end, &w->tracker);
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
