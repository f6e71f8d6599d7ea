// The sample record stream as a reader sees it: records taken from a large read buffer, and their strict grammar.
#include "stream.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

// Large blocks keep reads few; a whole line always fits, whatever is left before it.
enum { READ_BUFFER = 1 << 20 };
static_assert(READ_BUFFER > 2 * (MAX_LINE + 1), "a line and what is left of the one before fit");

static void note_first_nul(RecordReader *r, size_t from, size_t n);

int
open_record_reader(RecordReader *r, int fd)
{
	*r = RecordReader{ .source = {},
		.data = NULL,
		.owned = NULL,
		.capacity = READ_BUFFER,
		.start = 0,
		.end = 0,
		.first_nul = SIZE_MAX,
		.line_number = 0,
		.at_end = false,
		.fault_in_line = false,
		.cut_at_end = false,
		.fault_told = false,
		.keep_text = false,
		.text = {},
		.last_names = {},
		.last_lengths = {},
		.dropped = 0 };
	open_source(&r->source, fd);
	r->owned = (char *)malloc(READ_BUFFER);
	if (r->owned == NULL)
		return -1;
	r->data = r->owned;
	return 0;
}

void
open_text_record_reader(RecordReader *r, const char *data, size_t size)
{
	*r = RecordReader{ .source = {},
		.data = data,
		.owned = NULL,
		.capacity = size,
		.start = 0,
		.end = size,
		.first_nul = SIZE_MAX,
		.line_number = 0,
		.at_end = true,
		.fault_in_line = false,
		.cut_at_end = false,
		.fault_told = false,
		.keep_text = false,
		.text = {},
		.last_names = {},
		.last_lengths = {},
		.dropped = 0 };
	open_source(&r->source, -1);
	note_first_nul(r, 0, size);
}

void
close_record_reader(RecordReader *r)
{
	close_source(&r->source);
	free(r->owned);
	r->owned = NULL;
	r->data = NULL;
}

// Keep where the first NUL byte of the bytes held lies, after n more came in at from.
static void
note_first_nul(RecordReader *r, size_t from, size_t n)
{
	if (r->first_nul != SIZE_MAX)
		return;
	const char *nul = (const char *)memchr(r->data + from, '\0', n);
	if (nul != NULL)
		r->first_nul = (size_t)(nul - r->data);
}

// Read more after the bytes held, moving what is left of the current line to
// the front first; waits when the descriptor is non-blocking. -1 with errno.
static int
fill_buffer(RecordReader *r)
{
	if (r->start > 0) {
		memmove(r->owned, r->owned + r->start, r->end - r->start);
		r->dropped += r->start;
		r->end -= r->start;
		if (r->first_nul != SIZE_MAX)
			r->first_nul -= r->start;
		r->start = 0;
	}
	ssize_t n = read_source(&r->source, r->owned + r->end, r->capacity - r->end);
	if (n == -1)
		return -1;
	if (n == 0) {
		r->at_end = true;
		return 0;
	}
	note_first_nul(r, r->end, (size_t)n);
	r->end += (size_t)n;
	return 0;
}

// Take the next line: 1 with [*line, *line + *length) (its newline follows it
// in the buffer), 0 at the end of the stream, or -1 with the reason in *why.
static int
next_line(RecordReader *r, const char **line, size_t *length, std::string *why)
{
	size_t scanned = 0; // bytes after start known to hold no newline
	for (;;) {
		const char *from = r->data + r->start;
		size_t held = r->end - r->start;
		const char *newline = (const char *)memchr(from + scanned, '\n', held - scanned);
		size_t seen = newline != NULL ? (size_t)(newline - from) : held;
		// The bytes held were searched for a NUL once, when they came in.
		if (r->start + seen > r->first_nul) {
			r->line_number++;
			r->fault_in_line = true;
			*why = "binary data (a NUL byte)";
			return -1;
		}
		if (seen > MAX_LINE) {
			r->line_number++;
			r->fault_in_line = true;
			*why = "line longer than 64 KiB";
			return -1;
		}
		if (newline != NULL) {
			r->line_number++;
			*line = from;
			*length = seen;
			r->start += seen + 1;
			return 1;
		}
		if (r->at_end && !r->source.fault.empty() && !r->fault_told) {
			// A compressed input damaged or cut short: whatever it held after its last whole line is lost with it.
			r->fault_told = true;
			if (held > 0) {
				r->line_number++;
				r->fault_in_line = true;
			}
			*why = r->source.fault;
			return -1;
		}
		if (r->at_end) {
			if (held == 0)
				return 0;
			r->line_number++;
			r->fault_in_line = true;
			r->cut_at_end = true;
			*why = "last line has no newline";
			return -1;
		}
		scanned = seen;
		if (fill_buffer(r) == -1) {
			*why = std::string("read failed: ") + strerror(errno);
			return -1;
		}
	}
}

static inline bool
is_digit(char c)
{
	return c >= '0' && c <= '9';
}

// A decimal number without a leading zero (but 0 itself), at most max; the
// cursor moves past it. Every line is followed by its newline, which ends the digits.
static inline bool
take_number(const char **cursor, uint64_t max, uint64_t *value)
{
	const char *p = *cursor;
	unsigned digit = (unsigned)(unsigned char)p[0] - '0';
	if (digit > 9)
		return false;
	uint64_t v = digit;
	p++;
	if ((digit = (unsigned)(unsigned char)*p - '0') <= 9) {
		if (v == 0)
			return false; // a leading zero
		// Up to 19 digits cannot pass 2^64; the 20th is checked.
		for (const char *limit = p + 18; digit <= 9; digit = (unsigned)(unsigned char)*++p - '0') {
			if (p >= limit && (p > limit || v > (UINT64_MAX - digit) / 10))
				return false;
			v = v * 10 + digit;
		}
	}
	if (v > max)
		return false;
	*cursor = p;
	*value = v;
	return true;
}

// Step over a fixed text, never past the end of the line.
static inline bool
take_text(const char **cursor, const char *end, const char *text, size_t n)
{
	if ((size_t)(end - *cursor) < n || memcmp(*cursor, text, n) != 0)
		return false;
	*cursor += n;
	return true;
}

// "120 TIMESTAMP SYSTEM USER NICE IDLE"; the timestamp's last three digits are milliseconds.
static bool
parse_header(const char *p, const char *end, Record *record, std::string *why)
{
	uint64_t fields[4];
	if (!take_text(&p, end, RECORD_TAG " ", sizeof RECORD_TAG)) {
		*why = "header line does not begin with the tag 120";
		return false;
	}
	const char *stamp = p;
	uint64_t ms = 0;
	while (is_digit(*p) && p - stamp < 20)
		ms = ms * 10 + (uint64_t)(*p++ - '0');
	size_t digits = (size_t)(p - stamp);
	// whole seconds without leading zeros, then exactly three digits of milliseconds
	if (digits < 4 || digits > 19 || (stamp[0] == '0' && digits > 4) || *p != ' ') {
		*why = "header line: bad timestamp";
		return false;
	}
	record->timestamp_ms = ms;
	for (uint64_t &field : fields) {
		if (!take_text(&p, end, " ", 1) || !take_number(&p, UINT32_MAX, &field)) {
			*why = "header line: bad CPU counter";
			return false;
		}
	}
	if (p != end) {
		*why = "header line: text after the fourth counter";
		return false;
	}
	for (int i = 0; i < CPU_COUNTERS; i++)
		record->cpu[i] = (uint32_t)fields[i];
	return true;
}

bool
is_header_line(std::string_view line)
{
	// The parser looks at the byte after the line (a newline in a stream): a copy ends in NUL.
	std::string text(line);
	Record record;
	std::string why;
	return parse_header(text.c_str(), text.c_str() + text.size(), &record, &why);
}

// Entries "ipppN:" with an optional "WORD ", slots ascending.
static bool
parse_channels(const char *p, const char *end, Record *record, std::string *why)
{
	static const size_t word_lengths[RECORD_STATES] = { 0, 7, 6, 6 };
	int last = -1;
	record->channels.clear();
	while (p != end) {
		uint64_t slot;
		if (!take_text(&p, end, CHANNEL_PREFIX, sizeof CHANNEL_PREFIX - 1) ||
		    !take_number(&p, RECORD_SLOTS - 1, &slot) || !take_text(&p, end, ":", 1)) {
			*why = "channel state line: expected ippp, a slot from 0 to 31 and a colon";
			return false;
		}
		if ((int)slot <= last) {
			*why = "channel state line: slots out of order";
			return false;
		}
		last = (int)slot;
		Channel channel = { (int)slot, 0 };
		for (int state = CHANNEL_OFFLINE; state <= CHANNEL_ONLINE; state++)
			if (take_text(&p, end, channel_words[state], word_lengths[state])) {
				if (!take_text(&p, end, " ", 1)) {
					*why = "channel state line: state word without its space";
					return false;
				}
				channel.state = state;
				break;
			}
		record->channels.push_back(channel);
	}
	return true;
}

// The common case in one pass: a name without blanks, its colon, and sixteen
// numbers each after one space (the first may follow the colon directly),
// nothing after them. Such a line is compacted, so the strict checks would
// pass it; anything else goes to them for its reason.
static bool
parse_sound_interface(const char *line, const char *end, Record *record)
{
	// The name: up to the first colon, without blanks (all of them lie at or below the space).
	const char *colon = line;
	for (; colon < end && *colon != ':'; colon++) {
		char c = *colon;
		if ((unsigned char)c <= ' ' && (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'))
			return false;
	}
	if (colon == end || colon == line)
		return false;
	// Parsed in place at the end of the record's interfaces, and taken back if the line is not sound.
	record->interfaces.emplace_back();
	Interface *iface = &record->interfaces.back();
	const char *p = colon + 1;
	if (*p == ' ')
		p++; // the first number may follow the colon directly
	bool sound = take_number(&p, UINT64_MAX, &iface->columns[0]);
	for (int i = 1; sound && i < INTERFACE_COLUMNS; i++)
		sound = *p++ == ' ' && take_number(&p, UINT64_MAX, &iface->columns[i]);
	if (!sound || p != end) {
		record->interfaces.pop_back();
		return false;
	}
	iface->name_at = (uint32_t)record->names.size();
	iface->name_length = (uint32_t)(colon - line);
	record->names.append(line, iface->name_length);
	return true;
}

// "NAME: N N ... N", sixteen numbers, as the kernel's table compacted; the first
// number may follow the colon directly. The checks come in the order of the
// reference reader, so that a faulty line gets the same reason.
static bool
parse_interface(const char *line, const char *end, Record *record, std::string *why)
{
	if (parse_sound_interface(line, end, record))
		return true;
	if (line == end) {
		*why = "interface line: empty";
		return false;
	}
	// One pass: blanks compacted, and where the first colon and the first space are.
	const char *colon = NULL, *space = NULL;
	bool loose = line[0] == ' ' || end[-1] == ' ';
	for (const char *p = line; p < end && !loose; p++) {
		char c = *p;
		if (c == ' ') {
			loose = p[1] == ' ';
			if (space == NULL)
				space = p;
		} else if (c == ':') {
			if (colon == NULL)
				colon = p;
		} else if (c == '\t' || c == '\r' || c == '\v' || c == '\f') {
			loose = true;
		}
	}
	if (loose) {
		*why = "interface line: blanks not compacted";
		return false;
	}
	if (colon == NULL || colon == line || (space != NULL && space < colon)) {
		*why = "interface line: expected a name and a colon at its start";
		return false;
	}
	Interface iface;
	iface.name_at = (uint32_t)record->names.size();
	iface.name_length = (uint32_t)(colon - line);
	const char *p = colon + 1;
	for (int i = 0; i < INTERFACE_COLUMNS; i++) {
		if (i > 0 || *p == ' ') {
			if (p == end || *p != ' ') {
				*why = p == end ? "interface line: expected 16 numbers"
						: "interface line: expected a space between numbers";
				return false;
			}
			p++;
		}
		if (!take_number(&p, UINT64_MAX, &iface.columns[i])) {
			*why = "interface line: expected 16 numbers";
			return false;
		}
	}
	if (p != end) {
		*why = "interface line: text after the sixteenth number";
		return false;
	}
	record->names.append(line, iface.name_length);
	record->interfaces.push_back(iface);
	return true;
}

// True when a line begins a record: the tag and a blank.
static inline bool
begins_record(const char *line, size_t length)
{
	return length >= sizeof RECORD_TAG && memcmp(line, RECORD_TAG " ", sizeof RECORD_TAG) == 0;
}

// Give back the line just taken, which begins the next record: the record before it ends there.
static void
give_back_line(RecordReader *r, size_t length)
{
	r->start -= length + 1;
	r->line_number--;
}

// True when no two interfaces of the record have the same name. A record with
// the names of the one before, in the same order, has none twice; else they are counted.
static bool
names_once(RecordReader *r, const Record *record)
{
	size_t n = record->interfaces.size();
	bool same = r->last_names == record->names && r->last_lengths.size() == n;
	for (size_t i = 0; same && i < n; i++)
		same = r->last_lengths[i] == record->interfaces[i].name_length;
	if (same)
		return true;
	if (n > 1) {
		std::vector<std::string_view> names(n);
		for (size_t i = 0; i < n; i++)
			names[i] = interface_name(record, &record->interfaces[i]);
		std::sort(names.begin(), names.end());
		if (std::adjacent_find(names.begin(), names.end()) != names.end())
			return false;
	}
	r->last_names = record->names;
	r->last_lengths.resize(n);
	for (size_t i = 0; i < n; i++)
		r->last_lengths[i] = record->interfaces[i].name_length;
	return true;
}

// Take the next line of a record, kept in the record's text where asked.
static inline int
take_line(RecordReader *r, const char **line, size_t *length, std::string *why)
{
	int got = next_line(r, line, length, why);
	if (got == 1 && r->keep_text) {
		r->text.append(*line, *length);
		r->text.push_back('\n');
	}
	return got;
}

int
next_record(RecordReader *r, Record *record, std::string *why)
{
	const char *line;
	size_t length;
	r->fault_in_line = r->cut_at_end = false;
	r->text.clear();
	int got = take_line(r, &line, &length, why);
	if (got <= 0)
		return got;
	if (!parse_header(line, line + length, record, why))
		return -1;

	if ((got = take_line(r, &line, &length, why)) <= 0) {
		if (got == 0) {
			*why = "record ends after its header line";
			r->cut_at_end = true;
		}
		return -1;
	}
	if (begins_record(line, length)) {
		give_back_line(r, length);
		*why = "record ends after its header line";
		return -1;
	}
	if (!parse_channels(line, line + length, record, why))
		return -1;

	record->interfaces.clear();
	record->names.clear();
	size_t bytes = 0;
	for (;;) {
		if ((got = take_line(r, &line, &length, why)) <= 0) {
			if (got == 0) {
				*why = "record ends without its # line";
				r->cut_at_end = true;
			}
			return -1;
		}
		if (length == 1 && line[0] == '#')
			break;
		if (begins_record(line, length)) {
			give_back_line(r, length);
			*why = "record ends without its # line";
			return -1;
		}
		bytes += length + 1;
		if (record->interfaces.size() >= RECORD_MAX_INTERFACES || bytes > RECORD_MAX_BYTES) {
			*why = "record larger than 131,072 interfaces or 32 MiB";
			return -1;
		}
		if (!parse_interface(line, line + length, record, why))
			return -1;
	}
	if (!names_once(r, record)) {
		*why = "record names an interface twice";
		return -1;
	}
	return 1;
}

// Where the first NUL byte of the bytes held lies, once the bytes before start are gone.
static void
renote_first_nul(RecordReader *r)
{
	if (r->first_nul != SIZE_MAX && r->first_nul < r->start) {
		r->first_nul = SIZE_MAX;
		note_first_nul(r, r->start, r->end - r->start);
	}
}

// Drop the bytes of the line at start, through its newline; 1 when one was dropped, 0 at the end.
static int
drop_line(RecordReader *r)
{
	for (;;) {
		const char *from = r->data + r->start;
		const char *newline = (const char *)memchr(from, '\n', r->end - r->start);
		if (newline != NULL) {
			r->start += (size_t)(newline - from) + 1;
			renote_first_nul(r);
			return 1;
		}
		// No newline in what is held: all of it belongs to this line.
		bool any = r->end > r->start;
		r->start = r->end;
		renote_first_nul(r);
		if (r->at_end)
			return any ? 1 : 0;
		if (fill_buffer(r) == -1)
			return -1;
	}
}

int
skip_record(RecordReader *r)
{
	if (r->fault_in_line && drop_line(r) == -1)
		return -1;
	r->fault_in_line = false;
	for (;;) {
		// Enough of the next line to see whether it begins a record.
		while (r->end - r->start < sizeof RECORD_TAG && !r->at_end)
			if (fill_buffer(r) == -1)
				return -1;
		if (r->end == r->start)
			return 0;
		if (begins_record(r->data + r->start, r->end - r->start))
			return 0;
		int dropped = drop_line(r);
		if (dropped == -1)
			return -1;
		if (dropped == 0)
			return 0;
		r->line_number++;
	}
}
