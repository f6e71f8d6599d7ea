// Day summaries' format: the text of a day summary written (its first lines, each day's buckets, its last record, its check) and read back and checked, whole or its ends alone; a new line or field of the format is written and read here, with the version in summary_magic.
#include "day_summary.h"
#include "save.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

// The first line of every day summary: its kind and the version of its format.
static const char summary_magic[] = "sample-view day summary 2\n";

// The most a day summary may hold: 2,000 interfaces in every bucket of a 25-hour day.
constexpr off_t SUMMARY_MAX_BYTES = 256 << 20;

// The check of a summary's text: its XXH64, seeded with the hash of the records
// it sums, so that a summary edited and given a fresh CRC is still told.
static uint64_t
text_check(const char *data, size_t n, uint64_t file_hash)
{
	return (uint64_t)XXH64(data, n, (XXH64_hash_t)file_hash);
}

// The line of what a summary's CPU resets need: floor, ceiling, max as hexadecimal floats.
static void
put_ticks(std::string *text, const DaySummary *d)
{
	char line[160];
	snprintf(line, sizeof line, "ticks %a %a %a %d %d\n", d->tick_floor, d->tick_ceiling, d->tick_max,
	    (int)d->tick_zero_ok, (int)d->tick_decided);
	*text += line;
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

// A total after a blank, all its digits: it may lie past 2^64.
static void
put_total(std::string *text, Total value)
{
	char digits[TOTAL_DIGITS];
	size_t n = put_total_digits(digits, value);
	text->push_back(' ');
	text->append(digits + n, sizeof digits - n);
}

// A line of what the tracker knew: its key, then the fields of TrackerState.
static void
put_state(std::string *text, const char *key, const TrackerState *s)
{
	text->append(key);
	put_numbers(text,
	    { s->has_before, s->before_ms, s->before_hash, (uint64_t)s->normal_steps[0], (uint64_t)s->normal_steps[1],
		(uint64_t)s->normal_steps[2], (uint64_t)s->last_gap_ms });
	char rate[64];
	snprintf(rate, sizeof rate, " %a", s->highest_tick_rate); // exact: a hexadecimal float
	text->append(rate);
	for (uint64_t total : s->cpu_total)
		put_numbers(text, { total });
	text->push_back('\n');
}

// A signed number after a blank, appended.
static void
put_signed(std::string *text, int64_t value)
{
	char digits[24];
	text->push_back(' ');
	text->append(digits, (size_t)(std::to_chars(digits, digits + sizeof digits, value).ptr - digits));
}

// The line that declares an interface, its name in hex: its place in the order
// of these lines is its number on the lines of its buckets.
static void
put_interface(std::string *text, std::string_view name)
{
	*text += "interface ";
	static const char hex[] = "0123456789abcdef";
	for (unsigned char ch : name) {
		text->push_back(hex[ch >> 4]);
		text->push_back(hex[ch & 15]);
	}
	*text += "\n";
}

// The line that begins the buckets of a local day: its date, bounds and offsets.
static void
put_day_line(std::string *text, const DayBuckets *day)
{
	char line[64];
	snprintf(line, sizeof line, "day %04d-%02d-%02d", day->year, day->month, day->mday);
	*text += line;
	put_signed(text, day->start);
	put_signed(text, day->end);
	put_signed(text, day->start_offset);
	put_signed(text, day->end_offset);
	*text += "\n";
}

// The lines of one bucket: what its records share, then each interface's traffic in it
// in the order of their numbers (number is the place of each of the day's interfaces
// among those declared, order the day's interfaces by it), so that a summary read and
// written again is the same text whatever order its lines came in.
static void
put_bucket(std::string *text, const DayBuckets *day, size_t b, const BucketTraffic *const *traffic,
    const size_t *number, const size_t *order, size_t interfaces)
{
	const BucketCommon *c = &day->common[b];
	*text += "bucket";
	put_numbers(text, { b, c->first_ms, c->last_ms, c->records, c->gaps, c->cpu_resets });
	for (uint64_t ticks : c->cpu)
		put_numbers(text, { ticks });
	*text += "\n";
	// A peak's time is written after the bucket's start, where its record lies.
	uint64_t at_ms = (uint64_t)(day->start + (int64_t)b * BUCKET_SECONDS) * 1000;
	for (size_t i = 0; i < interfaces; i++) {
		size_t k = order[i];
		const BucketTraffic *t = traffic[k];
		if (t == nullptr)
			continue;
		uint64_t peak_at[2];
		for (int dir = 0; dir < 2; dir++)
			peak_at[dir] = t->peak_step_ms[dir] > 0 ? t->peak_ms[dir] - at_ms : 0;
		*text += "t";
		put_numbers(text, { number[k], t->records });
		for (Total total : { t->bytes[0], t->bytes[1], t->packets[0], t->packets[1] })
			put_total(text, total);
		put_numbers(text,
		    { t->ms, t->resets, t->peak_bytes[0], t->peak_step_ms[0], peak_at[0], t->peak_bytes[1],
			t->peak_step_ms[1], peak_at[1] });
		*text += "\n";
	}
}

// The number of an interface among those declared, its line appended where it is new.
static size_t
declare_interface(DeclaredNames *declared, std::string *text, const std::string &name)
{
	auto found = declared->number.find(name);
	if (found != declared->number.end())
		return found->second;
	declared->number.emplace(name, declared->names.size());
	declared->names.push_back(name);
	put_interface(text, name);
	return declared->names.size() - 1;
}

void
put_day(std::string *text, const DayBuckets *day, DeclaredNames *declared, bool day_line)
{
	std::vector<size_t> number(day->names.size());
	// Interfaces are declared in the order a reader meets them: by the first bucket
	// that holds their traffic, then in the day's order.
	std::vector<size_t> order(day->names.size());
	for (size_t k = 0; k < order.size(); k++)
		order[k] = k;
	auto first_bucket = [day](size_t k) {
		return day->traffic[k].empty() ? UINT32_MAX : day->traffic[k].front().bucket;
	};
	std::stable_sort(order.begin(), order.end(),
	    [&first_bucket](size_t a, size_t b) { return first_bucket(a) < first_bucket(b); });
	for (size_t k : order)
		number[k] = declare_interface(declared, text, day->names[k]);
	std::stable_sort(order.begin(), order.end(), [&number](size_t a, size_t b) { return number[a] < number[b]; });
	if (day_line)
		put_day_line(text, day);
	// Each interface's buckets are in order: one cursor each, moved along the day.
	std::vector<size_t> next(day->names.size(), 0);
	std::vector<const BucketTraffic *> in_bucket(day->names.size());
	for (size_t b = 0; b < day->common.size(); b++) {
		bool any = day->common[b].records > 0;
		for (size_t k = 0; k < day->names.size(); k++) {
			const std::vector<BucketTraffic> &traffic = day->traffic[k];
			in_bucket[k] = next[k] < traffic.size() && traffic[next[k]].bucket == b ? &traffic[next[k]++]
												: nullptr;
			any = any || in_bucket[k] != nullptr;
		}
		if (any)
			put_bucket(text, day, b, in_bucket.data(), number.data(), order.data(), day->names.size());
	}
}

std::string
summary_head(const DaySummary *d)
{
	std::string text = summary_magic;
	char line[128];
	snprintf(line, sizeof line, "file %.10s", d->date.c_str());
	text += line;
	put_numbers(&text, { d->file_size });
	snprintf(line, sizeof line, " %016llx\n", (unsigned long long)d->file_hash);
	text += line;
	text += "zone ";
	text += d->zone;
	text += "\n";
	put_state(&text, "start", &d->start);
	put_state(&text, "end", &d->end);
	put_ticks(&text, d);
	return text;
}

std::string
summary_tail(const DaySummary *d)
{
	std::string text = "last";
	put_numbers(&text, { d->last_record.size() });
	text += "\n";
	text += d->last_record;
	return text;
}

std::string
check_line(XXH64_state_t *state)
{
	char line[64];
	snprintf(line, sizeof line, "check %016llx\n", (unsigned long long)XXH64_digest(state));
	return line;
}

std::string
day_summary_text(const DaySummary *d)
{
	std::string text = summary_head(d);
	DeclaredNames declared;
	for (const DayBuckets &day : d->days)
		put_day(&text, &day, &declared, true);
	text += summary_tail(d);
	XXH64_state_t state;
	XXH64_reset(&state, (XXH64_hash_t)d->file_hash);
	XXH64_update(&state, text.data(), text.size());
	text += check_line(&state);
	return text;
}

uint64_t
day_summary_records(const DaySummary *summary)
{
	uint64_t records = 0;
	for (const DayBuckets &day : summary->days)
		for (const BucketCommon &c : day.common)
			records += c.records;
	return records;
}

bool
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

// A total after a blank, below 2^128: its first 19 digits in 64 bits, any more in 128.
static Total
take_total(Cursor *c)
{
	const char *p = c->at, *end = c->end;
	if (!c->ok || p >= end || *p != ' ') {
		c->ok = false;
		return 0;
	}
	const char *first = ++p;
	uint64_t low = 0;
	while (p < end && p - first < 19 && (unsigned char)(*p - '0') <= 9)
		low = low * 10 + (uint64_t)(*p++ - '0');
	Total v = low;
	for (; p < end && (unsigned char)(*p - '0') <= 9; p++) {
		Total digit = (Total)(*p - '0');
		if (v > (~(Total)0 - digit) / 10)
			c->ok = false;
		v = v * 10 + digit;
	}
	if (p == first)
		c->ok = false;
	c->at = p;
	return v;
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
	s->before_hash = take_number(c);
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

// A float after a blank, as %a writes it (or inf).
static double
take_float(Cursor *c)
{
	if (!c->ok || c->at >= c->end || *c->at != ' ') {
		c->ok = false;
		return 0;
	}
	char text[64];
	size_t n = 0;
	for (const char *p = c->at + 1; p < c->end && *p != ' ' && *p != '\n' && n + 1 < sizeof text; p++)
		text[n++] = *p;
	text[n] = '\0';
	char *end;
	double value = strtod(text, &end);
	if (n == 0 || *end != '\0' || value != value)
		c->ok = false;
	c->at += 1 + n;
	return value;
}

// The line that put_ticks wrote.
static void
take_ticks(Cursor *c, DaySummary *d)
{
	take_word(c, "ticks");
	d->tick_floor = take_float(c);
	d->tick_ceiling = take_float(c);
	d->tick_max = take_float(c);
	d->tick_zero_ok = take_number(c) != 0;
	d->tick_decided = take_number(c) != 0;
	take_word(c, "\n");
}

bool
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

// A signed number after a blank.
static int64_t
take_signed(Cursor *c)
{
	int64_t v = 0;
	if (!c->ok || c->at >= c->end || *c->at != ' ') {
		c->ok = false;
		return 0;
	}
	auto [ptr, ec] = std::from_chars(c->at + 1, c->end, v);
	if (ec != std::errc() || ptr == c->at + 1)
		c->ok = false;
	c->at = ptr;
	return v;
}

// A day line that put_day_line wrote, after its word "day".
static bool
take_day_line(Cursor *c, DayBuckets *day)
{
	if (!c->ok || c->end - c->at < 11 || c->at[0] != ' ')
		return c->ok = false;
	std::string date(c->at + 1, 10);
	c->at += 11;
	int64_t start = take_signed(c), end = take_signed(c);
	day->start_offset = (long)take_signed(c);
	day->end_offset = (long)take_signed(c);
	take_word(c, "\n");
	if (!c->ok || sscanf(date.c_str(), "%4d-%2d-%2d", &day->year, &day->month, &day->mday) != 3 || end <= start ||
	    end - start > 26 * 3600)
		return c->ok = false;
	day->start = start;
	day->end = end;
	return true;
}

// The day of a summary that a day line names: one named before (the lines of
// a day come in parts where a clock went back), or a new one in its place.
// NULL where it overlaps another.
static DayBuckets *
day_of_line(DaySummary *summary, DayBuckets *line)
{
	std::vector<DayBuckets> *days = &summary->days;
	auto at = std::lower_bound(days->begin(), days->end(), line->start,
	    [](const DayBuckets &day, int64_t start) { return day.start < start; });
	if (at != days->end() && at->start == line->start)
		return at->end == line->end ? &*at : nullptr;
	if ((at != days->end() && at->start < line->end) || (at != days->begin() && (at - 1)->end > line->start))
		return nullptr;
	line->common.assign(bucket_count(line), BucketCommon());
	return &*days->insert(at, std::move(*line));
}

// The lines of the days of a summary, up to its "last" line: interfaces
// declared, days begun, their buckets' parts added together.
static void
take_days(Cursor *c, DaySummary *summary)
{
	std::vector<std::string> names;
	DayBuckets *day = nullptr;
	uint64_t bucket = UINT64_MAX;
	std::vector<size_t> local; // the day's place of each interface declared, SIZE_MAX where none yet
	auto nibble = [](char h) { return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1; };
	while (c->ok && c->end - c->at > 4 && memcmp(c->at, "last", 4) != 0) {
		if (c->end - c->at > 10 && memcmp(c->at, "interface ", 10) == 0) {
			c->at += 10;
			std::string name;
			while (c->ok && c->at + 1 < c->end && *c->at != '\n') {
				int hi = nibble(c->at[0]), lo = nibble(c->at[1]);
				c->ok = hi >= 0 && lo >= 0;
				name.push_back((char)(hi << 4 | lo));
				c->at += 2;
			}
			take_word(c, "\n");
			if (!c->ok || name.empty() || std::find(names.begin(), names.end(), name) != names.end())
				c->ok = false;
			names.push_back(name);
		} else if (memcmp(c->at, "day ", 4) == 0) {
			c->at += 3;
			DayBuckets line;
			if (take_day_line(c, &line))
				day = day_of_line(summary, &line);
			c->ok = c->ok && day != nullptr;
			local.assign(names.size(), SIZE_MAX);
			bucket = UINT64_MAX;
		} else if (c->end - c->at > 7 && memcmp(c->at, "bucket ", 7) == 0 && day != nullptr) {
			take_word(c, "bucket");
			bucket = take_number(c);
			if (bucket >= day->common.size()) {
				c->ok = false;
				break;
			}
			BucketCommon bc;
			uint64_t f[5 + CPU_COUNTERS];
			take_numbers(c, f, 5 + CPU_COUNTERS);
			bc.first_ms = f[0], bc.last_ms = f[1], bc.records = f[2], bc.gaps = f[3], bc.cpu_resets = f[4];
			memcpy(bc.cpu, f + 5, sizeof bc.cpu);
			take_word(c, "\n");
			merge_common(&day->common[bucket], &bc);
		} else if (memcmp(c->at, "t ", 2) == 0 && day != nullptr && bucket != UINT64_MAX) {
			take_word(c, "t");
			uint64_t f[14];
			Total totals[4];
			take_numbers(c, f, 2);
			for (Total &total : totals)
				total = take_total(c);
			take_numbers(c, f + 6, 8);
			take_word(c, "\n");
			if (!c->ok || f[0] >= names.size())
				break;
			BucketTraffic t;
			t.bucket = (uint32_t)bucket;
			t.records = f[1], t.bytes[0] = totals[0], t.bytes[1] = totals[1], t.packets[0] = totals[2],
			t.packets[1] = totals[3];
			t.ms = f[6], t.resets = f[7];
			uint64_t at_ms = (uint64_t)(day->start + (int64_t)bucket * BUCKET_SECONDS) * 1000;
			for (int d = 0; d < 2; d++) {
				t.peak_bytes[d] = f[8 + 3 * d];
				t.peak_step_ms[d] = f[9 + 3 * d];
				t.peak_ms[d] = t.peak_step_ms[d] > 0 ? at_ms + f[10 + 3 * d] : 0;
				c->ok = c->ok && f[10 + 3 * d] < BUCKET_SECONDS * 1000;
			}
			if (local.size() < names.size())
				local.resize(names.size(), SIZE_MAX);
			size_t *k = &local[f[0]];
			if (*k == SIZE_MAX)
				*k = interface_of_day(day, names[f[0]]);
			merge_traffic(traffic_at(&day->traffic[*k], (size_t)bucket), &t);
		} else {
			c->ok = false;
		}
	}
}

int
parse_day_summary(std::string_view text, const char *date_of_name, DaySummary *summary, std::string *why)
{
	*summary = DaySummary();
	if (text.size() < sizeof summary_magic - 1 || text.compare(0, sizeof summary_magic - 1, summary_magic) != 0) {
		*why = "not a day summary of this version";
		return -1;
	}
	// The file line: the day file's date, its length and its hash, which seeds the check.
	Cursor c = { text.data() + sizeof summary_magic - 1, text.data() + text.size() };
	take_word(&c, "file ");
	if (!c.ok || c.end - c.at < 10) {
		*why = "no file line";
		return -1;
	}
	summary->date.assign(c.at, 10);
	c.at += 10;
	summary->file_size = take_number(&c);
	if (c.ok && c.end - c.at > 17 && c.at[0] == ' ') {
		auto [ptr, ec] = std::from_chars(c.at + 1, c.at + 17, summary->file_hash, 16);
		c.ok = ec == std::errc() && ptr == c.at + 17;
		c.at += 17;
	} else {
		c.ok = false;
	}
	take_word(&c, "\n");
	if (!c.ok) {
		*why = "its file line is not in its format";
		return -1;
	}
	// The check line: the hash of all before it.
	size_t check_at = text.rfind("check ", text.size() - 1);
	if (check_at == std::string::npos || text.size() - check_at != 23 || text.back() != '\n' ||
	    (check_at > 0 && text[check_at - 1] != '\n')) {
		*why = "its check line is missing: it is damaged or incomplete";
		return -1;
	}
	uint64_t stated = 0;
	auto [ptr, ec] = std::from_chars(text.data() + check_at + 6, text.data() + text.size() - 1, stated, 16);
	if (ec != std::errc() || ptr != text.data() + text.size() - 1 ||
	    stated != text_check(text.data(), check_at, summary->file_hash)) {
		*why = "its check does not match: it is damaged or was edited";
		return -1;
	}
	long file_day;
	std::string_view rest;
	if (!parse_day_name(summary->date, &file_day, &rest) ||
	    (date_of_name != nullptr && summary->date != date_of_name)) {
		*why = "its day is not the day of its name";
		return -1;
	}
	c.end = text.data() + check_at;
	take_word(&c, "zone ");
	const char *zone_end = c.ok ? (const char *)memchr(c.at, '\n', (size_t)(c.end - c.at)) : nullptr;
	if (zone_end == nullptr) {
		*why = "no zone line";
		return -1;
	}
	summary->zone.assign(c.at, (size_t)(zone_end - c.at));
	c.at = zone_end + 1;
	take_state(&c, "start", &summary->start);
	take_state(&c, "end", &summary->end);
	take_ticks(&c, summary);
	take_days(&c, summary);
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

int
read_day_summary_ends(const char *path, DaySummary *summary, std::string *why)
{
	*summary = DaySummary();
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	struct stat st;
	if (fd == -1 || fstat(fd, &st) == -1 || !S_ISREG(st.st_mode)) {
		*why = fd == -1 ? strerror(errno) : "not a regular file";
		if (fd != -1)
			close(fd);
		return -1;
	}
	// Its first lines: its file, its zone, its states.
	size_t size = (size_t)st.st_size, head_size = std::min<size_t>(size, 1 << 16);
	std::string head(head_size, '\0');
	Cursor c = { head.data(), head.data() + head.size() };
	bool ours = pread(fd, head.data(), head_size, 0) == (ssize_t)head_size && take_word(&c, summary_magic) &&
	    take_word(&c, "file ") && c.end - c.at > 10;
	if (ours) {
		summary->date.assign(c.at, 10);
		c.at += 10;
		summary->file_size = take_number(&c);
		if (c.ok && c.end - c.at > 17 && c.at[0] == ' ') {
			auto [ptr, ec] = std::from_chars(c.at + 1, c.at + 17, summary->file_hash, 16);
			c.ok = ec == std::errc() && ptr == c.at + 17;
			c.at += 17;
		}
		take_word(&c, "\n");
		take_word(&c, "zone ");
		const char *zone_end = c.ok ? (const char *)memchr(c.at, '\n', (size_t)(c.end - c.at)) : nullptr;
		if (zone_end != nullptr) {
			summary->zone.assign(c.at, (size_t)(zone_end - c.at));
			c.at = zone_end + 1;
		}
		c.ok = c.ok && zone_end != nullptr;
		take_state(&c, "start", &summary->start);
		take_state(&c, "end", &summary->end);
		take_ticks(&c, summary);
		ours = c.ok;
	}
	// The check: the hash of all before its line, seeded with the records' hash.
	XXH64_state_t state;
	XXH64_reset(&state, (XXH64_hash_t)summary->file_hash);
	static char block[1 << 20];
	size_t hashed = 0, check_at = size >= 23 ? size - 23 : 0;
	while (ours && hashed < check_at) {
		ssize_t n = pread(fd, block, std::min(sizeof block, check_at - hashed), (off_t)hashed);
		if (n <= 0)
			break;
		XXH64_update(&state, block, (size_t)n);
		hashed += (size_t)n;
	}
	std::string check = check_line(&state), stated(23, '\0');
	if (!ours || hashed != check_at || pread(fd, stated.data(), 23, (off_t)check_at) != 23 || stated != check) {
		close(fd);
		*why = "not a whole day summary of this version";
		return -1;
	}
	// The last record: after the last "last N" line whose N bytes end at the check; looked
	// for in the last megabyte, then as far back as the longest record a reader takes.
	for (size_t want : { (size_t)1 << 20, (size_t)RECORD_MAX_BYTES + 4096 }) {
		size_t tail_size = std::min(check_at, want);
		std::string tail(tail_size, '\0');
		if (pread(fd, tail.data(), tail_size, (off_t)(check_at - tail_size)) != (ssize_t)tail_size)
			break;
		for (size_t at = tail.rfind("last "); at != std::string::npos && at > 0;
		     at = tail.rfind("last ", at - 1)) {
			if (tail[at - 1] != '\n')
				continue;
			Cursor l = { tail.data() + at + 4, tail.data() + tail.size() };
			uint64_t length = take_number(&l);
			take_word(&l, "\n");
			if (l.ok && (uint64_t)(l.end - l.at) == length) {
				summary->last_record.assign(l.at, length);
				close(fd);
				return 0;
			}
		}
		if (tail_size == check_at)
			break;
	}
	close(fd);
	*why = "its last record is missing";
	return -1;
}
