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

// The line of what a summary's CPU resets need: floor, ceiling, max as hexadecimal floats.
static void
put_ticks(std::string *text, const DaySummary *d)
{
	char line[160];
	snprintf(line, sizeof line, "ticks %a %a %a %d %d\n", d->tick_floor, d->tick_ceiling, d->tick_max,
	    (int)d->tick_zero_ok, (int)d->tick_decided);
	*text += line;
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
	char digits[48];
	size_t n = sizeof digits;
	do {
		digits[--n] = (char)('0' + (int)(value % 10));
		value /= 10;
	} while (value > 0);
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
	put_numbers(text, { s->cpu_total[0], s->cpu_total[1], s->cpu_total[2], s->cpu_total[3] });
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
	put_numbers(text,
	    { b, c->first_ms, c->last_ms, c->records, c->gaps, c->cpu_resets, c->cpu[0], c->cpu[1], c->cpu[2],
		c->cpu[3] });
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

// The lines of a day's buckets that hold records, after its day line; each
// interface declared where it is new.
static void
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

// The first lines of a day summary: its kind, its file, its zone, its states.
static std::string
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

// The last lines before the check: the last record.
static std::string
summary_tail(const DaySummary *d)
{
	std::string text = "last";
	put_numbers(&text, { d->last_record.size() });
	text += "\n";
	text += d->last_record;
	return text;
}

// The check line of a summary whose text before it has this hash state.
static std::string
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
			uint64_t f[9];
			take_numbers(c, f, 9);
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
