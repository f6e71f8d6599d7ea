// Day summaries: a day's 5-minute buckets kept in YYYY-MM-DD.summary beside its day file, written at day end, read in its place.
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

#include <zlib.h>

// The first line of every day summary: its kind and the version of its format.
static const char summary_magic[] = "sample-view day summary 1\n";

// The most a day summary may hold: 2,000 interfaces in every bucket of a 25-hour day.
constexpr off_t SUMMARY_MAX_BYTES = 256 << 20;

// The check of a summary's text: zlib's CRC-32.
static uint32_t
text_check(const char *data, size_t n)
{
	return (uint32_t)crc32_z(0, (const Bytef *)data, n);
}

// What the tracker knows now, and the record before.
static TrackerState
snapshot(const Tracker *t, const Record *before)
{
	TrackerState state;
	state.has_before = before != nullptr;
	state.before_ms = before != nullptr ? before->timestamp_ms : 0;
	memcpy(state.normal_steps, t->normal_steps, sizeof state.normal_steps);
	state.last_gap_ms = t->last_gap_ms;
	state.highest_tick_rate = t->highest_tick_rate;
	memcpy(state.cpu_total, t->cpu_total, sizeof state.cpu_total);
	return state;
}

// True when two states would judge the next record alike.
static bool
same_state(const TrackerState *a, const TrackerState *b)
{
	return a->has_before == b->has_before && a->before_ms == b->before_ms &&
	    memcmp(a->normal_steps, b->normal_steps, sizeof a->normal_steps) == 0 && a->last_gap_ms == b->last_gap_ms &&
	    a->highest_tick_rate == b->highest_tick_rate &&
	    memcmp(a->cpu_total, b->cpu_total, sizeof a->cpu_total) == 0;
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

// Numbers separated by blanks, appended.
static void
put_numbers(std::string *text, std::initializer_list<uint64_t> values)
{
	char digits[24];
	for (uint64_t v : values) {
		text->push_back(' ');
		text->append(digits, (size_t)(std::to_chars(digits, digits + sizeof digits, v).ptr - digits));
	}
}

// A line of what the tracker knew: its key, then the fields of TrackerState.
static void
put_state(std::string *text, const char *key, const TrackerState *s)
{
	text->append(key);
	put_numbers(text,
	    { s->has_before, s->before_ms, (uint64_t)s->normal_steps[0], (uint64_t)s->normal_steps[1],
		(uint64_t)s->normal_steps[2], (uint64_t)s->last_gap_ms });
	char rate[64];
	snprintf(rate, sizeof rate, " %a", s->highest_tick_rate); // exact: a hexadecimal float
	text->append(rate);
	put_numbers(text, { s->cpu_total[0], s->cpu_total[1], s->cpu_total[2], s->cpu_total[3] });
	text->push_back('\n');
}

// The text of a day summary: its lines in the order sample-view(1) gives, the check last.
std::string
day_summary_text(const DaySummary *d)
{
	std::string text = summary_magic;
	char line[128];
	snprintf(line, sizeof line, "day %04d-%02d-%02d %lld %lld\n", d->day.year, d->day.month, d->day.mday,
	    (long long)d->day.start, (long long)d->day.end);
	text += line;
	put_state(&text, "start", &d->start);
	put_state(&text, "end", &d->end);
	text += "stream";
	put_numbers(&text, { d->stream_size });
	text += "\n";
	for (size_t b = 0; b < d->day.common.size(); b++) {
		const BucketCommon *c = &d->day.common[b];
		if (c->records == 0)
			continue;
		text += "bucket";
		put_numbers(&text,
		    { b, c->first_ms, c->last_ms, c->records, c->gaps, c->cpu_resets, c->cpu[0], c->cpu[1], c->cpu[2],
			c->cpu[3] });
		text += "\n";
	}
	for (size_t k = 0; k < d->day.names.size(); k++) {
		text += "interface ";
		static const char hex[] = "0123456789abcdef";
		for (unsigned char ch : d->day.names[k]) {
			text.push_back(hex[ch >> 4]);
			text.push_back(hex[ch & 15]);
		}
		text += "\n";
		for (const BucketTraffic &each : d->day.traffic[k]) {
			const BucketTraffic *t = &each;
			uint64_t b = t->bucket;
			// A peak's time is written after the bucket's start, where its record lies.
			uint64_t at_ms = (uint64_t)(d->day.start + (int64_t)b * BUCKET_SECONDS) * 1000;
			uint64_t peak_at[2];
			for (int dir = 0; dir < 2; dir++)
				peak_at[dir] = t->peak_step_ms[dir] > 0 ? t->peak_ms[dir] - at_ms : 0;
			text += "t";
			put_numbers(&text,
			    { b, t->records, t->bytes[0], t->bytes[1], t->packets[0], t->packets[1], t->ms, t->resets,
				t->peak_bytes[0], t->peak_step_ms[0], peak_at[0], t->peak_bytes[1], t->peak_step_ms[1],
				peak_at[1] });
			text += "\n";
		}
	}
	text += "last";
	put_numbers(&text, { d->last_record.size() });
	text += "\n";
	text += d->last_record;
	snprintf(line, sizeof line, "check %08x\n", (unsigned)text_check(text.data(), text.size()));
	text += line;
	return text;
}

// Read the text of one record into a record.
static bool parse_record_text(const std::string &text, Record *record);

// True where nothing has the path, or a day summary that sample-view wrote:
// only then may it be replaced or removed.
static bool
is_own_summary(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
	if (fd == -1)
		return errno == ENOENT;
	struct stat st;
	char head[sizeof summary_magic - 1];
	bool own = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read(fd, head, sizeof head) == (ssize_t)sizeof head &&
	    memcmp(head, summary_magic, sizeof head) == 0;
	close(fd);
	return own;
}

int
write_day_summary(const std::string &folder, const DaySummary *summary)
{
	char name[64];
	snprintf(name, sizeof name, "%04d-%02d-%02d.summary", summary->day.year, summary->day.month, summary->day.mday);
	std::string path = folder + "/" + name;
	if (!is_own_summary(path)) {
		fprintf(stderr,
		    "sample-view: %s is not a day summary that sample-view wrote: left as it is, and that day "
		    "has none\n",
		    path.c_str());
		return 0;
	}
	std::string temporary = folder + "/." + name + "." + std::to_string(getpid()) + ".new";
	std::string text = day_summary_text(summary);
	int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
	if (fd == -1 || write_all(fd, text.data(), text.size()) == -1 || fsync(fd) == -1) {
		fprintf(stderr, "sample-view: %s: %s\n", temporary.c_str(), strerror(errno));
		if (fd != -1) {
			close(fd);
			unlink(temporary.c_str());
		}
		return -1;
	}
	if (close(fd) == -1 || rename(temporary.c_str(), path.c_str()) == -1) {
		fprintf(stderr, "sample-view: %s: %s\n", path.c_str(), strerror(errno));
		unlink(temporary.c_str());
		return -1;
	}
	int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir != -1) {
		fsync(dir);
		close(dir);
	}
	return 0;
}

// A cursor over a summary's text that reads numbers and words within its end.
struct Cursor {
	const char *at, *end;
	bool ok = true;
};

// The word that must come next; false, and the cursor failed, where it does not.
static bool
take_word(Cursor *c, const char *word)
{
	size_t n = strlen(word);
	if (!c->ok || (size_t)(c->end - c->at) < n || memcmp(c->at, word, n) != 0)
		return c->ok = false;
	c->at += n;
	return true;
}

// Numbers, each after a blank, below 2^64: the hot loop of reading a summary.
static void
take_numbers(Cursor *c, uint64_t *values, int count)
{
	const char *p = c->at, *end = c->end;
	for (int i = 0; i < count && c->ok; i++) {
		if (p >= end || *p != ' ') {
			c->ok = false;
			break;
		}
		const char *first = ++p;
		uint64_t v = 0;
		while (p < end && (unsigned char)(*p - '0') <= 9)
			v = v * 10 + (uint64_t)(*p++ - '0');
		// Nineteen digits never overflow; twenty are read again with a check.
		if (p == first || p - first > 20 || (p - first == 20 && std::from_chars(first, p, v).ec != std::errc()))
			c->ok = false;
		values[i] = v;
	}
	c->at = p;
}

// One number after a blank.
static uint64_t
take_number(Cursor *c)
{
	uint64_t v = 0;
	take_numbers(c, &v, 1);
	return v;
}

// A line that put_state wrote.
static void
take_state(Cursor *c, const char *key, TrackerState *s)
{
	take_word(c, key);
	s->has_before = take_number(c) != 0;
	s->before_ms = take_number(c);
	for (int64_t &step : s->normal_steps)
		step = (int64_t)take_number(c);
	s->last_gap_ms = (int64_t)take_number(c);
	if (!c->ok || c->at >= c->end || *c->at != ' ') {
		c->ok = false;
		return;
	}
	char rate[64];
	size_t n = 0;
	for (const char *p = c->at + 1; p < c->end && *p != ' ' && n + 1 < sizeof rate; p++)
		rate[n++] = *p;
	rate[n] = '\0';
	char *end;
	s->highest_tick_rate = strtod(rate, &end);
	if (n == 0 || *end != '\0')
		c->ok = false;
	c->at += 1 + n;
	for (uint64_t &total : s->cpu_total)
		total = take_number(c);
	take_word(c, "\n");
}

// The day a path names, from its last part: YYYY-MM-DD, what follows it, and the folder before it.
static bool
day_of_path(const std::string &path, std::string *folder, std::string *date, std::string_view *rest)
{
	size_t slash = path.rfind('/');
	std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
	long day;
	if (!parse_day_name(name, &day, rest))
		return false;
	*folder = slash == std::string::npos ? "." : path.substr(0, slash);
	*date = std::string(name.substr(0, 10));
	return true;
}

int
read_day_summary(const char *path, DaySummary *summary, std::string *why)
{
	*summary = DaySummary();
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	struct stat st;
	errno = 0;
	if (fd == -1 || fstat(fd, &st) == -1 || !S_ISREG(st.st_mode) || st.st_size > SUMMARY_MAX_BYTES) {
		*why = errno != 0	   ? strerror(errno)
		    : !S_ISREG(st.st_mode) ? "not a regular file"
					   : "far larger than a day summary";
		if (fd != -1)
			close(fd);
		return -1;
	}
	std::string text((size_t)st.st_size, '\0');
	size_t got = 0;
	while (got < text.size()) {
		ssize_t n = read(fd, text.data() + got, text.size() - got);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		got += (size_t)n;
	}
	close(fd);
	if (got != text.size()) {
		*why = "it changed while it was read";
		return -1;
	}
	std::string folder, date;
	std::string_view rest;
	if (!day_of_path(path, &folder, &date, &rest)) {
		*why = "its name is not a day's";
		return -1;
	}
	return parse_day_summary(text, date.c_str(), summary, why);
}

int
parse_day_summary(std::string_view text, const char *date_of_name, DaySummary *summary, std::string *why)
{
	*summary = DaySummary();
	if (text.size() < sizeof summary_magic - 1 || text.compare(0, sizeof summary_magic - 1, summary_magic) != 0) {
		*why = "not a day summary of this version";
		return -1;
	}
	// The check line: the hash of all before it.
	size_t check_at = text.rfind("check ", text.size() - 1);
	if (check_at == std::string::npos || text.size() - check_at != 15 || text.back() != '\n' ||
	    (check_at > 0 && text[check_at - 1] != '\n')) {
		*why = "its check line is missing: it is damaged or incomplete";
		return -1;
	}
	uint32_t stated = 0;
	auto [ptr, ec] = std::from_chars(text.data() + check_at + 6, text.data() + text.size() - 1, stated, 16);
	if (ec != std::errc() || ptr != text.data() + text.size() - 1 || stated != text_check(text.data(), check_at)) {
		*why = "its check does not match: it is damaged";
		return -1;
	}
	Cursor c = { text.data() + sizeof summary_magic - 1, text.data() + check_at };
	DayBuckets *day = &summary->day;
	take_word(&c, "day ");
	if (!c.ok || c.end - c.at < 10) {
		*why = "no day line";
		return -1;
	}
	std::string date(c.at, 10);
	c.at += 10;
	long long start = (long long)take_number(&c), end = (long long)take_number(&c);
	take_word(&c, "\n");
	if (!c.ok || sscanf(date.c_str(), "%4d-%2d-%2d", &day->year, &day->month, &day->mday) != 3 || end <= start ||
	    end - start > 26 * 3600 || (date_of_name != nullptr && date != date_of_name)) {
		*why = "its day is not the day of its name";
		return -1;
	}
	day->start = start;
	day->end = end;
	day->common.assign(bucket_count(day), BucketCommon());
	take_state(&c, "start", &summary->start);
	take_state(&c, "end", &summary->end);
	take_word(&c, "stream");
	summary->stream_size = take_number(&c);
	take_word(&c, "\n");
	size_t buckets = day->common.size();
	while (c.ok && c.end - c.at > 7 && memcmp(c.at, "bucket ", 7) == 0) {
		take_word(&c, "bucket");
		uint64_t b = take_number(&c);
		if (b >= buckets) {
			c.ok = false;
			break;
		}
		BucketCommon *bc = &day->common[b];
		uint64_t f[9];
		take_numbers(&c, f, 9);
		bc->first_ms = f[0], bc->last_ms = f[1], bc->records = f[2], bc->gaps = f[3], bc->cpu_resets = f[4];
		memcpy(bc->cpu, f + 5, sizeof bc->cpu);
		take_word(&c, "\n");
	}
	while (c.ok && c.end - c.at > 10 && memcmp(c.at, "interface ", 10) == 0) {
		c.at += 10;
		std::string name;
		while (c.at + 1 < c.end && *c.at != '\n') {
			auto nibble = [](char h) {
				return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1;
			};
			int hi = nibble(c.at[0]), lo = nibble(c.at[1]);
			if (hi < 0 || lo < 0) {
				c.ok = false;
				break;
			}
			name.push_back((char)(hi << 4 | lo));
			c.at += 2;
		}
		take_word(&c, "\n");
		if (!c.ok || name.empty() || day->by_name.count(name) != 0) {
			c.ok = false;
			break;
		}
		day->by_name.emplace(name, day->names.size());
		day->names.push_back(name);
		std::vector<BucketTraffic> &traffic = day->traffic.emplace_back();

		while (c.ok && c.end - c.at > 2 && memcmp(c.at, "t ", 2) == 0) {
			take_word(&c, "t");
			uint64_t b = take_number(&c);
			if (b >= buckets || (!traffic.empty() && b <= traffic.back().bucket)) {
				c.ok = false;
				break;
			}
			BucketTraffic *t = &traffic.emplace_back();
			t->bucket = (uint32_t)b;
			uint64_t f[13];
			take_numbers(&c, f, 13);
			t->records = f[0], t->bytes[0] = f[1], t->bytes[1] = f[2], t->packets[0] = f[3],
			t->packets[1] = f[4];
			t->ms = f[5], t->resets = f[6];
			uint64_t at_ms = (uint64_t)(day->start + (int64_t)b * BUCKET_SECONDS) * 1000;
			for (int d = 0; d < 2; d++) {
				t->peak_bytes[d] = f[7 + 3 * d];
				t->peak_step_ms[d] = f[8 + 3 * d];
				t->peak_ms[d] = t->peak_step_ms[d] > 0 ? at_ms + f[9 + 3 * d] : 0;
				c.ok = c.ok && f[9 + 3 * d] < BUCKET_SECONDS * 1000;
			}
			take_word(&c, "\n");
		}
	}
	take_word(&c, "last");
	uint64_t length = take_number(&c);
	take_word(&c, "\n");
	if (!c.ok || (uint64_t)(c.end - c.at) != length) {
		*why = "a line of it is not in its format";
		return -1;
	}
	summary->last_record.assign(c.at, length);
	return 0;
}

void
add_day_summaries(const std::vector<std::string> &arguments, std::vector<std::string> *inputs)
{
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
		std::vector<std::string> dates;
		for (const std::string &file : files)
			dates.push_back(file.substr(folder.size(), 10));
		DIR *dir = opendir(argument.c_str());
		for (struct dirent *e; dir != nullptr && (e = readdir(dir)) != nullptr;) {
			long day;
			std::string_view rest;
			if (!parse_day_name(e->d_name, &day, &rest) || rest != ".summary")
				continue;
			std::string date(e->d_name, 10);
			if (std::find(dates.begin(), dates.end(), date) == dates.end())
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
	if (read_day_summary(summary_path.c_str(), &summary, &why) == -1 ||
	    !parse_record_text(summary.last_record, last)) {
		if (why.empty())
			why = "its last record is damaged";
		if (!alone)
			return 0;
		fprintf(stderr, "sample-view: %s: %s; its day is left out\n", path.c_str(), why.c_str());
		return -1;
	}
	// The summary knows its day exactly: one wholly after the range has nothing to count, one
	// wholly before it only tells where it ended.
	if ((__int128)summary.day.start * 1000 > until)
		return 2;
	if ((__int128)summary.day.end * 1000 <= from)
		against = -1;
	if (!alone && against == 0) {
		// Beside its day file, a summary stands in for it only where it gives the same rows: the
		// file as it was when the summary was written, the records before as they were then, the
		// whole day in range.
		struct stat st;
		TrackerState now = snapshot(tracker, before);
		uint64_t first = UINT64_MAX, latest = 0;
		for (const BucketCommon &b : summary.day.common)
			if (b.records > 0) {
				first = std::min(first, b.first_ms);
				latest = std::max(latest, b.last_ms);
			}
		bool whole = (__int128)from <= (__int128)first && (__int128)until >= (__int128)latest;
		if (!whole || !same_state(&now, &summary.start) ||
		    (rest == ".stream" &&
			(stat(path.c_str(), &st) == -1 || (uint64_t)st.st_size != summary.stream_size)))
			return 0;
	}
	if (against == 0)
		add_day_to_summary(s, &summary.day, from, until);
	restore(&summary.end, tracker);
	return 1;
}

void
open_day_writer(DayWriter *w, const std::string &folder, const ViewOptions *options)
{
	w->folder = folder;
	w->options = options;
	w->started = false;
	w->has_before = false;
	w->has_day = false;
	w->stale = false;
	w->written_until = INT64_MIN;
	init_tracker(&w->tracker);
}

// Begin the day of a record, from what the tracker knows before it.
static void
begin_day(DayWriter *w, int64_t seconds)
{
	w->summary = DaySummary();
	find_day(w->options, seconds, &w->summary.day);
	w->summary.start = snapshot(&w->tracker, w->has_before ? &w->before : nullptr);
	w->has_day = true;
	w->stale = false;
}

// The date of a day, as YYYY-MM-DD.
static std::string
date_of(const DayBuckets *day)
{
	char text[32];
	snprintf(text, sizeof text, "%04d-%02d-%02d", day->year, day->month, day->mday);
	return text;
}

// Write the open day's summary, once.
static int
write_open_day(DayWriter *w)
{
	if (!w->has_day)
		return 0;
	w->has_day = false;
	w->written_until = w->summary.day.end;
	return w->stale ? 0 : write_day_summary(w->folder, &w->summary);
}

int
add_saved_record(DayWriter *w, std::string_view text, const Record *now)
{
	int64_t at = (int64_t)(now->timestamp_ms / 1000);
	bool in_day = w->has_day && at >= w->summary.day.start && at < w->summary.day.end;
	if (!in_day && (at < w->written_until || (w->has_day && at < w->summary.day.start))) {
		// A record of an earlier day goes to that day's file: its summary no longer tells it whole,
		// until the day ends again and is summed up from its file.
		DayBuckets earlier;
		find_day(w->options, at, &earlier);
		std::string path = w->folder + "/" + date_of(&earlier) + ".summary";
		if (is_own_summary(path))
			unlink(path.c_str());
	} else if (!in_day) {
		if (write_open_day(w) == -1)
			return -1;
		begin_day(w, at);
	}
	track_record(&w->tracker, w->has_before ? &w->before : nullptr, now, &w->change);
	if (w->has_day && at >= w->summary.day.start && at < w->summary.day.end) {
		add_to_day(&w->summary.day, now, &w->change, nullptr);
		w->summary.stream_size += text.size();
		w->summary.last_record.assign(text.data(), text.size());
	}
	w->before = *now;
	w->has_before = true;
	w->summary.end = snapshot(&w->tracker, &w->before);
	return 0;
}

// Count the records of a day file as if they were saved now. -1 after saying why.
static int
replay_day_file(DayWriter *w, const std::string &path)
{
	// Only a regular file: the saver warns of any other entry with a day's name.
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
		if (add_saved_record(w, reader.text, &record) == -1) {
			status = -1;
			break;
		}
	}
	close_record_reader(&reader);
	close(fd);
	return status;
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
		if (!is_own_summary(path) || read_day_summary(path.c_str(), &before, &why) == -1 ||
		    !parse_record_text(before.last_record, &w->before))
			continue;
		restore(&before.end, &w->tracker);
		w->has_before = true;
		w->written_until = before.day.end;
		return true;
	}
	return false;
}

int
day_summary_at_day_end(void *context, int, const char *day, const char *stream)
{
	DayWriter *w = (DayWriter *)context;
	// The day the writer holds: its buckets are complete.
	if (w->has_day && date_of(&w->summary.day) == day)
		return write_open_day(w);
	// Any other (a day left by an earlier run, or one that records came back to): summed up
	// from its file, after the summary of the day before it.
	auto t = std::make_unique<DayWriter>();
	open_day_writer(t.get(), w->folder, w->options);
	prime_from_summary(t.get(), day);
	t->written_until = INT64_MIN;
	if (replay_day_file(t.get(), w->folder + "/" + stream) == -1)
		return -1;
	int status = t->has_day && date_of(&t->summary.day) == day ? write_open_day(t.get()) : 0;
	// Before the first record, the writer takes up where that day ended.
	if (!w->started && t->has_before) {
		w->tracker = t->tracker;
		w->before = t->before;
		w->has_before = true;
		w->written_until = std::max(w->written_until, t->written_until);
	}
	return status;
}

int
start_day_writer(DayWriter *w, uint64_t timestamp_ms)
{
	w->started = true;
	DayBuckets today;
	find_day(w->options, (int64_t)(timestamp_ms / 1000), &today);
	std::string date = date_of(&today);
	// Where no day ended at start, the records before are those of the latest summary.
	if (!w->has_before)
		prime_from_summary(w, date);
	// The day file of the record's day, where an earlier run began it and it is still open:
	// its records count as if saved now.
	if (w->written_until > today.start)
		return 0;
	return replay_day_file(w, w->folder + "/" + date + ".stream");
}
