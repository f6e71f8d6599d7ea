// The sample record stream as a reader sees it: records taken from a large read buffer, and their strict grammar.
#include "stream.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Large blocks keep reads few; a whole line always fits, whatever is left before it.
// The slack after the buffer may be read (it holds zeros or old bytes), so that
// numbers near the end of the bytes held are read eight digits at a time too.
enum { READ_BUFFER = 1 << 20, READ_SLACK = 512 };
static_assert(READ_BUFFER > 2 * (MAX_LINE + 1), "a line and what is left of the one before fit");

static void note_first_nul(RecordReader *r, size_t from, size_t n);
static void note_lines_end(RecordReader *r, size_t from, size_t n);

int
open_record_reader(RecordReader *r, int fd)
{
	*r = RecordReader{ .source = {},
		.data = NULL,
		.owned = NULL,
		.capacity = READ_BUFFER,
		.readable = READ_BUFFER + READ_SLACK,
		.start = 0,
		.end = 0,
		.lines_end = 0,
		.first_nul = SIZE_MAX,
		.line_number = 0,
		.at_end = false,
		.fault_in_line = false,
		.cut_at_end = false,
		.fault_told = false,
		.keep_text = false,
		.plain_code = false,
		.text = {},
		.last_names = {},
		.last_at = {},
		.dropped = 0 };
	open_source(&r->source, fd);
	// Zeros, so that what the slack and the bytes not read yet hold is known.
	r->owned = (char *)calloc(1, READ_BUFFER + READ_SLACK);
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
		.readable = size,
		.start = 0,
		.end = size,
		.lines_end = 0,
		.first_nul = SIZE_MAX,
		.line_number = 0,
		.at_end = true,
		.fault_in_line = false,
		.cut_at_end = false,
		.fault_told = false,
		.keep_text = false,
		.plain_code = false,
		.text = {},
		.last_names = {},
		.last_at = {},
		.dropped = 0 };
	open_source(&r->source, -1);
	note_first_nul(r, 0, size);
	note_lines_end(r, 0, size);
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

// Keep where the last line of the bytes held ends, after n more came in at from.
static void
note_lines_end(RecordReader *r, size_t from, size_t n)
{
	const char *newline = n > 0 ? (const char *)memrchr(r->data + from, '\n', n) : NULL;
	if (newline != NULL)
		r->lines_end = (size_t)(newline - r->data) + 1;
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
		r->lines_end = r->lines_end > r->start ? r->lines_end - r->start : 0;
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
	note_lines_end(r, r->end, (size_t)n);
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

// A decimal number without a leading zero (but 0 itself), at most max, read a
// byte at a time; the cursor moves past it. Every line is followed by its
// newline, which ends the digits.
static inline bool
take_number_bytes(const char **cursor, uint64_t max, uint64_t *value)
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

// Bytes that may be read from a number's first digit on, for take_number_wide: three blocks of eight.
enum { NUMBER_ROOM = 24 };

static const uint64_t powers_of_ten[9] = { 1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000 };

// How many of the eight bytes at p are decimal digits before the first that
// is not (0 to 8), with their value in *value: the eight bytes at once, as one
// little-endian word.
__attribute__((always_inline)) static inline unsigned
eight_digits(const char *p, uint64_t *value)
{
	uint64_t x;
	memcpy(&x, p, sizeof x);
	// A digit is 0x30 to 0x39: its high half 3, and still 3 after adding 6. A carry out of a byte
	// that is no digit can only spoil the bytes after it, which are not counted.
	const uint64_t high = 0xf0f0f0f0f0f0f0f0ull, threes = 0x3030303030303030ull;
	uint64_t not_digit = ((x & high) ^ threes) | (((x + 0x0606060606060606ull) & high) ^ threes);
	unsigned n = not_digit == 0 ? 8 : (unsigned)__builtin_ctzll(not_digit) / 8;
	*value = 0;
	if (n == 0)
		return 0;
	// The digits to the top bytes, with zeros before them: eight digits, the first n of them zeros.
	uint64_t d = (x - threes) << (8 * (8 - n));
	d = d * 10 + (d >> 8);
	d = ((d & 0x000000ff000000ffull) * (100 + (1000000ull << 32)) +
		((d >> 16) & 0x000000ff000000ffull) * (1 + (10000ull << 32))) >>
	    32;
	*value = (uint32_t)d;
	return n;
}

// As take_number_bytes, eight digits at a time; NUMBER_ROOM bytes from the cursor on may be read.
__attribute__((always_inline)) static inline bool
take_number_wide(const char **cursor, uint64_t max, uint64_t *value)
{
	const char *p = *cursor;
	uint64_t v, more;
	unsigned n;
	if (p[0] == '0') {
		// Most counters of an interface are 0.
		if (is_digit(p[1]))
			return false; // a leading zero
		v = 0;
		n = 1;
	} else if ((n = eight_digits(p, &v)) == 8) {
		unsigned m = eight_digits(p + 8, &more);
		v = v * powers_of_ten[m] + more;
		n += m;
		if (m == 8) {
			// Twenty digits at most, and no more than 2^64 - 1.
			m = eight_digits(p + 16, &more);
			if (m > 4 || __builtin_mul_overflow(v, powers_of_ten[m], &v) ||
			    __builtin_add_overflow(v, more, &v))
				return false;
			n += m;
		}
	} else if (n == 0) {
		return false;
	}
	if (v > max)
		return false;
	*cursor = p + n;
	*value = v;
	return true;
}

// A decimal number without a leading zero (but 0 itself), at most max; the
// cursor moves past it. The bytes before limit may be read.
__attribute__((always_inline)) static inline bool
take_number(const char **cursor, const char *limit, uint64_t max, uint64_t *value)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	if (limit - *cursor >= NUMBER_ROOM)
		return take_number_wide(cursor, max, value);
#endif
	return take_number_bytes(cursor, max, value);
}

// The digits at the cursor, at most 20 of them, and the cursor past them:
// their count, and their value where there are no more than 19. The bytes
// before limit may be read.
__attribute__((always_inline)) static inline size_t
take_digits(const char **cursor, const char *limit, uint64_t *value)
{
	const char *p = *cursor;
	uint64_t v = 0, more;
	size_t n = 0;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	if (limit - p >= NUMBER_ROOM) {
		n = eight_digits(p, &v);
		if (n == 8) {
			unsigned m = eight_digits(p + 8, &more);
			v = v * powers_of_ten[m] + more;
			n += m;
			if (m == 8) {
				m = eight_digits(p + 16, &more);
				m = m < 4 ? m : 4;
				v = v * powers_of_ten[m] + more;
				n += m;
			}
		}
		*cursor = p + n;
		*value = v;
		return n;
	}
#endif
	while (is_digit(*p) && n < 20) {
		v = v * 10 + (uint64_t)(*p++ - '0');
		n++;
	}
	*cursor = p;
	*value = v;
	return n;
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

// "120 TIMESTAMP SYSTEM USER NICE IDLE", a number for each of cpu_counters; the
// timestamp's last three digits are milliseconds. The bytes before limit (at least
// the newline after end) may be read.
static bool
parse_header(const char *p, const char *end, const char *limit, Record *record, std::string *why)
{
	uint64_t fields[CPU_COUNTERS];
	if (!take_text(&p, end, RECORD_TAG " ", sizeof RECORD_TAG)) {
		*why = "header line does not begin with the tag 120";
		return false;
	}
	const char *stamp = p;
	uint64_t ms = 0;
	size_t digits = take_digits(&p, limit, &ms);
	// whole seconds without leading zeros, then exactly three digits of milliseconds
	if (digits < 4 || digits > 19 || (stamp[0] == '0' && digits > 4) || *p != ' ') {
		*why = "header line: bad timestamp";
		return false;
	}
	record->timestamp_ms = ms;
	for (uint64_t &field : fields) {
		if (!take_text(&p, end, " ", 1) || !take_number(&p, limit, UINT32_MAX, &field)) {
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
	return parse_header(text.c_str(), text.c_str() + text.size(), text.c_str() + text.size() + 1, &record, &why);
}

// Step over the word of a state, of a length known where the state is.
static inline bool
take_state_word(const char **cursor, const char *end, int state)
{
	return take_text(cursor, end, channel_words[state], strlen(channel_words[state]));
}

// The state word at the cursor, the cursor past it: CHANNEL_NONE where there is none. No word
// begins another, so its first two bytes choose the one to compare.
static inline int
take_channel_word(const char **cursor, const char *end)
{
	const char *p = *cursor;
	if (end - p < 2)
		return CHANNEL_NONE;
	if (p[0] == channel_words[CHANNEL_TRYING][0])
		return take_state_word(cursor, end, CHANNEL_TRYING) ? CHANNEL_TRYING : CHANNEL_NONE;
	if (p[0] != channel_words[CHANNEL_OFFLINE][0])
		return CHANNEL_NONE;
	if (p[1] == channel_words[CHANNEL_OFFLINE][1])
		return take_state_word(cursor, end, CHANNEL_OFFLINE) ? CHANNEL_OFFLINE : CHANNEL_NONE;
	return take_state_word(cursor, end, CHANNEL_ONLINE) ? CHANNEL_ONLINE : CHANNEL_NONE;
}

// Entries "ipppN:" with an optional "WORD ", slots ascending; the bytes before limit may be read.
static bool
parse_channels(const char *p, const char *end, const char *limit, Record *record, std::string *why)
{
	int last = -1;
	record->channels.clear();
	while (p != end) {
		uint64_t slot;
		if (!take_text(&p, end, CHANNEL_PREFIX, sizeof CHANNEL_PREFIX - 1) ||
		    !take_number(&p, limit, RECORD_SLOTS - 1, &slot) || !take_text(&p, end, ":", 1)) {
			*why = "channel state line: expected ippp, a slot from 0 to 31 and a colon";
			return false;
		}
		if ((int)slot <= last) {
			*why = "channel state line: slots out of order";
			return false;
		}
		last = (int)slot;
		Channel channel = { (int)slot, take_channel_word(&p, end) };
		if (channel.state != CHANNEL_NONE && !take_text(&p, end, " ", 1)) {
			*why = "channel state line: state word without its space";
			return false;
		}
		record->channels.push_back(channel);
	}
	return true;
}

// "NAME: N N ... N", sixteen numbers, as the kernel's table compacted; the first
// number may follow the colon directly. The checks come in the order of the
// reference reader, so that a faulty line gets the same reason. The bytes before limit may be read.
static bool
parse_interface(const char *line, const char *end, const char *limit, Record *record, std::string *why)
{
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
		if (!take_number(&p, limit, UINT64_MAX, &iface.columns[i])) {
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

// True when no two interfaces of the record have the same name. A record
// whose every name was taken as the one at its place in the record before
// (same_as_last) has none twice; else they are counted.
static bool
names_once(RecordReader *r, const Record *record, bool same_as_last)
{
	size_t n = record->interfaces.size();
	if (same_as_last && r->last_at.size() == n)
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
	r->last_at.resize(n);
	for (size_t i = 0; i < n; i++) {
		const Interface *iface = &record->interfaces[i];
		NameAt at = { iface->name_at, iface->name_length, 0, 0 };
		if (at.length < 8) {
			memcpy(&at.word, r->last_names.data() + at.at, at.length);
			at.word |= (uint64_t)':' << (8 * at.length);
			at.mask = at.length == 7 ? UINT64_MAX : (1ull << (8 * (at.length + 1))) - 1;
		}
		r->last_at[i] = at;
	}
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

// The names of the record's interfaces so far, all of them those at their
// places in the record before and not yet copied: copied now, before a name
// that is not.
static void
copy_names_so_far(const RecordReader *r, Record *record, bool *same)
{
	size_t n = record->interfaces.size();
	size_t length = n == 0 ? 0 : r->last_at[n - 1].at + r->last_at[n - 1].length;
	record->names.assign(r->last_names.data(), length);
	*same = false;
}

// Bytes that may be read from an interface line's colon on: sixteen numbers of at most twenty digits, their
// spaces, and the room take_number_wide reads after the last.
// "0 0 0 0 " as one little-endian word.
static const uint64_t FOUR_ZEROS = 0x2030203020302030ull;

enum { COLUMNS_ROOM = 2 + (INTERFACE_COLUMNS - 1) * 21 + NUMBER_ROOM };

// The sixteen numbers of an interface line from p, just after its colon, into
// columns: where its newline lies, or NULL when they are not sixteen sound
// numbers each after one space (the first may follow the colon directly) and
// then the newline. COLUMNS_ROOM bytes from the colon on may be read.
__attribute__((always_inline)) static inline const char *
take_columns_plain(const char *p, uint64_t *columns)
{
	if (*p == ' ')
		p++;
	// Each number and the byte after it: a space, the newline after the last.
	int i = 0;
	while (i < INTERFACE_COLUMNS) {
		uint64_t four;
		memcpy(&four, p, sizeof four);
		// Counters that never moved, as most of an interface's do: four or two at once.
		if (i + 4 < INTERFACE_COLUMNS && four == FOUR_ZEROS) {
			columns[i] = columns[i + 1] = columns[i + 2] = columns[i + 3] = 0;
			i += 4;
			p += 8;
			continue;
		}
		if (i + 2 < INTERFACE_COLUMNS && (uint32_t)four == (uint32_t)FOUR_ZEROS) {
			columns[i] = columns[i + 1] = 0;
			i += 2;
			p += 4;
			continue;
		}
		if (!take_number_wide(&p, UINT64_MAX, &columns[i]))
			return NULL;
		i++;
		if (*p++ != (i < INTERFACE_COLUMNS ? ' ' : '\n'))
			return NULL;
	}
	return p - 1;
}

#if defined(__x86_64__)
#define WIDE_CODE __attribute__((target("avx2,bmi,bmi2,popcnt")))

// Three masks of the 64 bytes at p, a bit for each byte, the first in the lowest:
// its digits, its spaces and its '0' digits.
WIDE_CODE static inline void
mask_block(const char *p, uint64_t *digits, uint64_t *spaces, uint64_t *zeros)
{
	__m256i low = _mm256_loadu_si256((const __m256i *)p), high = _mm256_loadu_si256((const __m256i *)(p + 32));
	// '0' to '9' become 0x76 to 0x7f, the greatest bytes when taken as signed.
	const __m256i shift = _mm256_set1_epi8(0x7f - '9'), below = _mm256_set1_epi8(0x7f - 10);
	const __m256i space = _mm256_set1_epi8(' '), zero = _mm256_set1_epi8('0');
	*digits = (uint32_t)_mm256_movemask_epi8(_mm256_cmpgt_epi8(_mm256_add_epi8(low, shift), below)) |
	    (uint64_t)(uint32_t)_mm256_movemask_epi8(_mm256_cmpgt_epi8(_mm256_add_epi8(high, shift), below)) << 32;
	*spaces = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, space)) |
	    (uint64_t)(uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, space)) << 32;
	*zeros = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, zero)) |
	    (uint64_t)(uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, zero)) << 32;
}

// For n digits, the sixteen bytes from right_aligned + n are the bytes to take
// into sixteen: the last n of them the digits, the others (below 0) zero.
static const signed char right_aligned[32] = { -16, -15, -14, -13, -12, -11, -10, -9, -8, -7, -6, -5, -4, -3, -2, -1, 0,
	1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };

// The bytes of right_aligned to shuffle n digits into sixteen with.
WIDE_CODE static inline __m128i
aligning_n(unsigned n)
{
	return _mm_loadu_si128((const __m128i *)(right_aligned + n));
}

// The value of the n digits at p, 1 to 15 of them: right-aligned in sixteen
// bytes (an index below 0 gives a zero byte, which stays zero when '0' is
// taken away), then summed in pairs, fours and eights by multiply-adds.
WIDE_CODE static inline uint64_t
digits_value(const char *p, unsigned n)
{
	__m128i d = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)p), aligning_n(n));
	d = _mm_subs_epu8(d, _mm_set1_epi8('0'));
	__m128i pairs = _mm_maddubs_epi16(d, _mm_setr_epi8(10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1));
	__m128i fours = _mm_madd_epi16(pairs, _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1));
	fours = _mm_packus_epi32(fours, fours);
	__m128i eights = _mm_madd_epi16(fours, _mm_setr_epi16(10000, 1, 10000, 1, 10000, 1, 10000, 1));
	uint64_t both = (uint64_t)_mm_cvtsi128_si64(eights);
	return (uint32_t)both * 100000000ull + (both >> 32);
}

// The values of two numbers, of n1 and n2 digits (1 to 15 each) at p1 and p2,
// stored at to1 and to2: as digits_value, both in one register, with no
// dependency between them. They may be the same number, stored twice.
WIDE_CODE static inline void
store_two_values(const char *p1, unsigned n1, uint64_t *to1, const char *p2, unsigned n2, uint64_t *to2)
{
	__m128i a = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)p1), aligning_n(n1));
	__m128i b = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)p2), aligning_n(n2));
	__m256i d = _mm256_subs_epu8(_mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1), _mm256_set1_epi8('0'));
	__m256i pairs = _mm256_maddubs_epi16(d,
	    _mm256_setr_epi8(10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1,
		10, 1, 10, 1, 10, 1));
	__m256i fours = _mm256_madd_epi16(pairs,
	    _mm256_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1, 100, 1, 100, 1, 100, 1, 100, 1));
	fours = _mm256_packus_epi32(fours, fours);
	// In each half: the first eight digits, then the last eight, as 32 bits each.
	__m256i eights = _mm256_madd_epi16(fours,
	    _mm256_setr_epi16(10000, 1, 10000, 1, 10000, 1, 10000, 1, 10000, 1, 10000, 1, 10000, 1, 10000, 1));
	__m256i both = _mm256_add_epi64(_mm256_mul_epu32(eights, _mm256_set1_epi64x(100000000)),
	    _mm256_srli_epi64(eights, 32));
	_mm_storel_epi64((__m128i *)to1, _mm256_castsi256_si128(both));
	_mm_storel_epi64((__m128i *)to2, _mm256_extracti128_si256(both, 1));
}

// The number of n digits at p, as take_number_wide takes it where it has more than fifteen: false where it is
// not a sound one. Called out of the loop over a line's numbers, whose registers it would take.
WIDE_CODE __attribute__((noinline, cold)) static bool
take_value(const char *p, unsigned n, uint64_t *to)
{
	if (n < 16) {
		*to = digits_value(p, n);
		return true;
	}
	return take_number_wide(&p, UINT64_MAX, to);
}

// As take_columns_plain, from masks of 64 bytes at a time, p at the first
// digit: the line's numbers begin where a digit follows a byte that is none,
// its blanks and leading zeros are seen in the masks, and only the numbers that
// are not 0 are converted. Lines whose numbers take more than two blocks are
// left to the line by line checks.
WIDE_CODE __attribute__((noinline)) static const char *
take_columns_blocks(const char *p, uint64_t *columns)
{
	// Only the numbers that are not 0 are written.
	const __m256i none = _mm256_setzero_si256();
	for (int i = 0; i < INTERFACE_COLUMNS; i += 4)
		_mm256_storeu_si256((__m256i *)(columns + i), none);
	// What the block before ends with: a digit, a space, a '0' that begins a number.
	uint64_t digit_before = 0, space_before = 0, zero_before = 0;
	unsigned count = 0; // numbers begun in the blocks before
	for (const char *block = p; block < p + 128; block += 64) {
		uint64_t digits, spaces, zeros;
		mask_block(block, &digits, &spaces, &zeros);
		uint64_t other = ~(digits | spaces);
		// The bytes before the first that is neither a digit nor a space: all of them where there is none.
		uint64_t line = (other & (0 - other)) - 1;
		uint64_t starts = digits & ~(digits << 1 | digit_before) & line;
		uint64_t zero_starts = starts & zeros;
		// Two spaces together, or a digit after a '0' that begins a number.
		if (((spaces & (spaces << 1 | space_before)) | (digits & (zero_starts << 1 | zero_before))) & line)
			return NULL;
		for (uint64_t left = starts & ~zeros; left != 0; left = _blsr_u64(left)) {
			unsigned at = (unsigned)_tzcnt_u64(left);
			// Past the sixteenth the line is not taken, whatever was written.
			unsigned column = (count + (unsigned)_mm_popcnt_u64(_bzhi_u64(starts, at))) % INTERFACE_COLUMNS;
			unsigned n = (unsigned)_tzcnt_u64(~(digits >> at));
			// Fewer than sixteen digits, and not on into the next block.
			if ((n << 2 | (at + n)) < 64) {
				columns[column] = digits_value(block + at, n);
				continue;
			}
			const char *number = block + at;
			if (!take_number_wide(&number, UINT64_MAX, &columns[column]))
				return NULL;
		}
		count += (unsigned)_mm_popcnt_u64(starts);
		if (other != 0) {
			const char *end = block + _tzcnt_u64(other);
			if (*end != '\n' || end[-1] == ' ' || count != INTERFACE_COLUMNS)
				return NULL;
			return end;
		}
		digit_before = digits >> 63;
		space_before = spaces >> 63;
		zero_before = zero_starts >> 63;
	}
	return NULL;
}

// As take_columns_blocks, for a line whose numbers and newline lie within the
// 64 bytes after its colon, as they mostly do: one block's masks, one test for
// every fault in them, and the numbers that are not 0 converted two at a time.
// A longer line goes on to take_columns_blocks.
WIDE_CODE static inline const char *
take_columns_wide(const char *p, uint64_t *columns)
{
	p += *p == ' ';
	uint64_t digits, spaces, zeros;
	mask_block(p, &digits, &spaces, &zeros);
	uint64_t other = ~(digits | spaces);
	if (other == 0) {
		if ((unsigned)(unsigned char)*p - '0' > 9)
			return NULL;
		return take_columns_blocks(p, columns);
	}
	// The bytes through the first that is neither a digit nor a space, where the newline must be, and
	// the bytes before it.
	uint64_t through = _blsmsk_u64(other), line = through >> 1;
	uint64_t starts = digits & ~(digits << 1) & line;
	// Two blanks together, taking the one before the block and the newline as blanks too (a blank first
	// or last), or a digit after a '0' that begins a number; and sixteen numbers, then the newline.
	uint64_t stops = spaces | (through ^ line);
	const char *end = p + _tzcnt_u64(other);
	uint64_t faults = (((stops & (stops << 1 | 1)) | (digits & (starts & zeros) << 1)) & through) |
	    (uint64_t)(_mm_popcnt_u64(starts) ^ INTERFACE_COLUMNS) | (uint64_t)(*end ^ '\n');
	if (faults != 0)
		return NULL;
	// Only the numbers that are not 0 are written.
	const __m256i none = _mm256_setzero_si256();
	for (int i = 0; i < INTERFACE_COLUMNS; i += 4)
		_mm256_storeu_si256((__m256i *)(columns + i), none);
	for (uint64_t left = starts & ~zeros; left != 0;) {
		// Two numbers at a time, or the last one twice.
		unsigned at1 = (unsigned)_tzcnt_u64(left);
		left = _blsr_u64(left);
		unsigned at2 = left != 0 ? (unsigned)_tzcnt_u64(left) : at1;
		left = _blsr_u64(left);
		uint64_t *to1 = columns + _mm_popcnt_u64(_bzhi_u64(starts, at1));
		uint64_t *to2 = columns + _mm_popcnt_u64(_bzhi_u64(starts, at2));
		unsigned n1 = (unsigned)_tzcnt_u64(~(digits >> at1)), n2 = (unsigned)_tzcnt_u64(~(digits >> at2));
		if ((n1 | n2) < 16)
			store_two_values(p + at1, n1, to1, p + at2, n2, to2);
		else if (!take_value(p + at1, n1, to1) || !take_value(p + at2, n2, to2))
			return NULL;
	}
	return end;
}

bool
cpu_runs_wide_code(void)
{
	static const bool wide = (__builtin_cpu_init(),
	    __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
		__builtin_cpu_supports("popcnt"));
	return wide;
}

static const bool has_wide_code = cpu_runs_wide_code();
#else
bool
cpu_runs_wide_code(void)
{
	return false;
}

static const bool has_wide_code = false;
#define take_columns_wide take_columns_plain
#endif

// What the loop over interface lines keeps of its reader as values of its own:
// the stores of an interface's columns might be to any of the reader's sizes,
// which would then be read again for each line.
struct HeldLines {
	const char *data;
	size_t start; // where the next line begins
	size_t lines_end, readable;
	// A line taken ends, after its newline, at or before this: before the first NUL, and within the
	// record's most bytes.
	size_t limit;
	const NameAt *last_at; // the names of the record before, and how many
	size_t last_count;
	const char *last_names;
};

// The common case in one pass over the bytes held: a whole interface line,
// sound, taken from the buffer without looking for its end first. Its name is
// the one at its place in the record before (*same then stays true), or has no
// blanks up to its colon; sixteen numbers each after one space (the first may
// follow the colon directly), then the newline. Any other line is left where it
// is, for the line by line checks to take or give their reason. index: the
// record's interfaces so far.
template <bool wide>
__attribute__((always_inline)) static inline bool
take_sound_interface(RecordReader *r, HeldLines *h, Record *record, size_t index, bool *same)
{
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
	return false; // its words are read little-endian
#endif
	// A newline lies ahead within the bytes held, and ends every scan below.
	if (h->start >= h->lines_end)
		return false;
	const char *line = h->data + h->start;
	const char *colon = NULL; // set at once where the name is the one at its place before
	bool roomy = false;	  // the columns' room after the colon is known to be there
	const NameAt *last = index < h->last_count ? &h->last_at[index] : NULL;
	if (last != NULL && last->mask != 0) {
		// A short name and its colon as one word, where the bytes from the line on are enough for
		// the word and the numbers after it. A name holds no newline: where it matches, so does
		// the colon before the newline ahead.
		if (h->readable - h->start >= 8 + COLUMNS_ROOM) {
			uint64_t here;
			memcpy(&here, line, sizeof here);
			if (((here ^ last->word) & last->mask) == 0) {
				colon = line + last->length;
				roomy = true; // the colon lies within the word's eight bytes
			}
		}
	} else if (last != NULL && last->length < h->lines_end - h->start && line[last->length] == ':' &&
	    memcmp(line, h->last_names + last->at, last->length) == 0) {
		colon = line + last->length;
	}
	bool found = colon != NULL;
	// A name at its place in the record before lies within as many interfaces as that record's, no more
	// than a record may hold.
	if (!found && index >= RECORD_MAX_INTERFACES)
		return false;
	if (!found) {
		// Up to the first colon, without blanks; a NUL or the newline first leaves the line to the checks.
		const char *p = line;
		for (;; p++) {
			char c = *p;
			if (c == ':')
				break;
			if ((unsigned char)c <= ' ' && (c == ' ' || c == '\0' || (c >= '\t' && c <= '\r')))
				return false;
		}
		if (p == line)
			return false;
		colon = p;
	}
	// Names the same as before, in the same places, are copied at the end, all at once.
	bool known = *same && found;
	if (!known && *same)
		copy_names_so_far(r, record, same);

	if (!roomy && (size_t)(h->data + h->readable - colon) < COLUMNS_ROOM)
		return false;
	// Made in place in the vector, its columns cleared there: no copy of it from elsewhere.
	Interface *iface = &record->interfaces.emplace_back();
	const char *p;
	if constexpr (wide)
		p = take_columns_wide(colon + 1, iface->columns);
	else
		p = take_columns_plain(colon + 1, iface->columns);
	size_t length = (size_t)(p - line), next = h->start + length + 1;
	if (p == NULL || length > MAX_LINE || next > h->limit) {
		record->interfaces.pop_back();
		return false;
	}
	iface->name_length = (uint32_t)(colon - line);
	if (known) {
		iface->name_at = last->at;
	} else {
		iface->name_at = (uint32_t)record->names.size();
		record->names.append(line, iface->name_length);
	}
	if (r->keep_text)
		r->text.append(line, length + 1);
	h->start = next;
	return true;
}

// Take the sound interface lines ahead, one after another, the reader's sizes held as values of their own.
template <bool wide>
__attribute__((always_inline)) static inline void
take_sound_interfaces_held(RecordReader *r, Record *record, size_t *bytes, bool *same)
{
	// The record's bytes so far are no more than it may hold, or it would have ended.
	size_t after_nul = r->first_nul == SIZE_MAX ? SIZE_MAX : r->first_nul + 1;
	size_t room = r->start + (RECORD_MAX_BYTES - *bytes);
	HeldLines h = { .data = r->data,
		.start = r->start,
		.lines_end = r->lines_end,
		.readable = r->readable,
		.limit = after_nul < room ? after_nul : room,
		.last_at = r->last_at.data(),
		.last_count = r->last_at.size(),
		.last_names = r->last_names.data() };
	// The record's interfaces so far counted here, not worked out from the vector's ends for each line.
	size_t first = record->interfaces.size(), index = first;
	while (take_sound_interface<wide>(r, &h, record, index, same))
		index++;
	*bytes += h.start - r->start;
	r->line_number += index - first;
	r->start = h.start;
}

// Take the sound interface lines ahead with the portable code.
__attribute__((flatten)) static void
take_sound_interfaces_plain(RecordReader *r, Record *record, size_t *bytes, bool *same)
{
	take_sound_interfaces_held<false>(r, record, bytes, same);
}

#if defined(__x86_64__)
// The same with the code for CPUs that have AVX2.
WIDE_CODE __attribute__((flatten)) static void
take_sound_interfaces_wide(RecordReader *r, Record *record, size_t *bytes, bool *same)
{
	take_sound_interfaces_held<true>(r, record, bytes, same);
}
#else
#define take_sound_interfaces_wide take_sound_interfaces_plain
#endif

// Take the sound interface lines ahead, with the code this CPU runs best unless the reader asks for the portable code.
static inline void
take_sound_interfaces(RecordReader *r, Record *record, size_t *bytes, bool *same)
{
	if (has_wide_code && !r->plain_code)
		take_sound_interfaces_wide(r, record, bytes, same);
	else
		take_sound_interfaces_plain(r, record, bytes, same);
}

// Bytes looked at for the end of a short line: a channel line of a few entries.
enum { SHORT_LINE = 32 };

// A line that ends within the bytes held and within SHORT_LINE bytes of its
// start, as a channel line mostly does, taken as take_line would take it: its
// newline found eight bytes at a time, without next_line's search. False
// leaves it to take_line.
static bool
take_short_line(RecordReader *r, const char **line, size_t *length)
{
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
	return false; // its words are read little-endian
#endif
	if (r->start >= r->lines_end || r->readable - r->start < SHORT_LINE)
		return false;
	const char *p = r->data + r->start;
	for (size_t at = 0; at < SHORT_LINE; at += 8) {
		uint64_t x;
		memcpy(&x, p + at, sizeof x);
		x ^= 0x0a0a0a0a0a0a0a0aull;
		// The lowest byte of x that is zero, the newline, is the lowest with its flag set.
		uint64_t newlines = (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
		if (newlines == 0)
			continue;
		size_t n = at + (size_t)__builtin_ctzll(newlines) / 8;
		// A newline lies within the bytes held, so the first one ends there too; a NUL before it is next_line's fault.
		if (r->start + n > r->first_nul)
			return false;
		if (r->keep_text)
			r->text.append(p, n + 1);
		r->line_number++;
		*line = p;
		*length = n;
		r->start += n + 1;
		return true;
	}
	return false;
}

// The record's last line, "#", taken from the bytes held without looking for its end first.
static bool
take_end_line(RecordReader *r)
{
	if (r->start + 2 > r->lines_end || r->start + 1 > r->first_nul)
		return false;
	const char *line = r->data + r->start;
	if (line[0] != '#' || line[1] != '\n')
		return false;
	if (r->keep_text)
		r->text.append(line, 2);
	r->line_number++;
	r->start += 2;
	return true;
}

// Bytes that may be read from a header line's start on: the tag, twenty digits,
// four counters of at most eleven bytes with their spaces, and the room
// take_number_wide reads after the last.
enum { HEADER_ROOM = sizeof RECORD_TAG + 20 + CPU_COUNTERS * 11 + NUMBER_ROOM };

// The common case of a header line in one pass over the bytes held, as
// take_sound_interface takes an interface line: the tag, the timestamp and the
// four counters, then the newline. Any other line is left where it is, for the
// line by line checks to take or give their reason.
static bool
take_sound_header(RecordReader *r, Record *record)
{
	// A newline lies ahead within the bytes held, and ends every scan below.
	if (r->start >= r->lines_end || r->readable - r->start < HEADER_ROOM)
		return false;
	const char *line = r->data + r->start, *limit = r->data + r->readable;
	if (memcmp(line, RECORD_TAG " ", sizeof RECORD_TAG) != 0)
		return false;
	const char *p = line + sizeof RECORD_TAG;
	uint64_t ms, counter;
	size_t digits = take_digits(&p, limit, &ms);
	// whole seconds without leading zeros, then exactly three digits of milliseconds
	if (digits < 4 || digits > 19 || (line[sizeof RECORD_TAG] == '0' && digits > 4))
		return false;
	uint32_t cpu[CPU_COUNTERS];
	for (uint32_t &field : cpu) {
		if (*p++ != ' ' || !take_number_wide(&p, UINT32_MAX, &counter))
			return false;
		field = (uint32_t)counter;
	}
	size_t length = (size_t)(p - line);
	if (*p != '\n' || r->start + length > r->first_nul)
		return false;
	record->timestamp_ms = ms;
	memcpy(record->cpu, cpu, sizeof cpu);
	if (r->keep_text)
		r->text.append(line, length + 1);
	r->line_number++;
	r->start += length + 1;
	return true;
}

int
next_record(RecordReader *r, Record *record, std::string *why)
{
	const char *line;
	size_t length;
	const char *limit = r->data + r->readable;
	r->fault_in_line = r->cut_at_end = false;
	r->text.clear();
	int got;
	if (!take_sound_header(r, record)) {
		if ((got = take_line(r, &line, &length, why)) <= 0)
			return got;
		if (!parse_header(line, line + length, limit, record, why))
			return -1;
	}

	if (!take_short_line(r, &line, &length) && (got = take_line(r, &line, &length, why)) <= 0) {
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
	if (!parse_channels(line, line + length, limit, record, why))
		return -1;

	record->interfaces.clear();
	record->names.clear();
	size_t bytes = 0;
	bool same = true; // every name so far is the one at its place in the record before
	for (;;) {
		take_sound_interfaces(r, record, &bytes, &same);
		if (take_end_line(r))
			break;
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
		if (same)
			copy_names_so_far(r, record, &same);
		if (!parse_interface(line, line + length, limit, record, why))
			return -1;
	}
	bool same_as_last = same;
	if (same)
		copy_names_so_far(r, record, &same);
	if (!names_once(r, record, same_as_last)) {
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
	bool any = false; // bytes of the line were held, in this block or one before
	for (;;) {
		const char *from = r->data + r->start;
		const char *newline = (const char *)memchr(from, '\n', r->end - r->start);
		if (newline != NULL) {
			r->start += (size_t)(newline - from) + 1;
			renote_first_nul(r);
			return 1;
		}
		// No newline in what is held: all of it belongs to this line.
		any = any || r->end > r->start;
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
