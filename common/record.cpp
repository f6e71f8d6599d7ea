// The sample record: blank compaction of the interface table and the record writer.
#include "sampler.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

// Blanks are the isspace set of the POSIX locale without the newline: space,
// tab, vertical tab, form feed and carriage return; bytes from 0x80 up never
// are. Spelled out, so that the test costs no call per character.
static inline bool
is_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// One step of the compaction: store the character, a blank as one space, or
// drop it; a blank is dropped right after a blank, a newline or the start.
static inline char *
compact_char(char c, char *out, bool *skip)
{
	if (!is_blank(c)) {
		*out++ = c;
		*skip = c == '\n';
	} else if (!*skip) {
		*out++ = ' ';
		*skip = true;
	}
	return out;
}

#if defined(__x86_64__) || defined(__i386__)
#define HAVE_COMPACT_BLOCK 1

// For each 8-bit mask of characters to keep: their positions, packed to the
// front (unused places 0x80, which the shuffle turns into NUL), and their count.
struct PackTable {
	alignas(16) unsigned char order[256][8];
	unsigned char count[256];
};

static constexpr PackTable
make_pack_table()
{
	PackTable t{};
	for (int mask = 0; mask < 256; mask++) {
		int n = 0;
		for (int i = 0; i < 8; i++)
			if (mask & (1 << i))
				t.order[mask][n++] = (unsigned char)i;
		for (int i = n; i < 8; i++)
			t.order[mask][i] = 0x80;
		t.count[mask] = (unsigned char)n;
	}
	return t;
}

static constexpr PackTable pack_table = make_pack_table();

// Compact 16 characters at once; returns the new write position. Whether a
// character is dropped depends only on it and on the one before it, so the
// masks of one block and the skip flag carried in settle all 16 together.
__attribute__((target("ssse3"))) static char *
compact_block(const char *in, char *out, bool *skip)
{
	const __m128i v = _mm_loadu_si128((const __m128i *)in);
	const __m128i newline = _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'));
	// tab to carriage return, less the newline, and the space
	const __m128i from_tab = _mm_sub_epi8(v, _mm_set1_epi8('\t'));
	const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(from_tab, _mm_set1_epi8('\r' - '\t')), from_tab);
	const __m128i blank = _mm_or_si128(_mm_andnot_si128(newline, control), _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));

	const unsigned blanks = (unsigned)_mm_movemask_epi8(blank);
	const unsigned sets_skip = blanks | (unsigned)_mm_movemask_epi8(newline);
	const unsigned skip_before = ((sets_skip << 1) | (*skip ? 1u : 0u)) & 0xffffu;
	const unsigned keep = ~(blanks & skip_before) & 0xffffu;
	*skip = (sets_skip >> 15) & 1u;

	// Kept blanks become spaces; then the kept characters of each half are
	// packed to its front and stored. out never passes in, and the block was
	// loaded before these stores, so they overwrite nothing still to be read.
	const __m128i spaced = _mm_or_si128(_mm_and_si128(blank, _mm_set1_epi8(' ')), _mm_andnot_si128(blank, v));
	const unsigned low = keep & 0xffu, high = keep >> 8;
	const __m128i order = _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i *)pack_table.order[low]),
	    _mm_add_epi8(_mm_loadl_epi64((const __m128i *)pack_table.order[high]), _mm_set1_epi8(8)));
	const __m128i packed = _mm_shuffle_epi8(spaced, order);
	_mm_storel_epi64((__m128i *)out, packed);
	out += pack_table.count[low];
	_mm_storel_epi64((__m128i *)out, _mm_unpackhi_epi64(packed, packed));
	return out + pack_table.count[high];
}
#endif

// Collapse the blanks of an interface table body in place.
void
compact_whitespace(char *text)
{
	const char *in = text;
	const char *end = text + strlen(text);
	char *out = text;
	bool skip = true; // at the start of a line, or right after a blank

	// The write position never passes the read position.
#ifdef HAVE_COMPACT_BLOCK
	if (__builtin_cpu_supports("ssse3"))
		for (; end - in >= 16; in += 16)
			out = compact_block(in, out, &skip);
#endif
	for (; in < end; in++)
		out = compact_char(*in, out, &skip);
	*out = '\0';
}

// Return the interface table body: the text after its two heading lines.
// A text with fewer than two newlines has an empty body.
char *
find_table_body(char *text)
{
	char *first = strchr(text, '\n');
	char *second = first != NULL ? strchr(first + 1, '\n') : NULL;
	if (second == NULL)
		return text + strlen(text);
	return second + 1;
}

// The word that follows a slot's name on the channel state line, or NULL.
static const char *
channel_word(ChannelState state)
{
	return state > CHANNEL_NONE && state < RECORD_STATES ? channel_words[state] : NULL;
}

// Room for the header line and the longest channel state line.
enum { HEAD_SIZE = 1024 };

// Format the header line and the channel state line; returns their length.
static size_t
format_head(char *out, const struct timeval *now, const ChannelState *states, const CpuCounters *counters)
{
	char *o = out;
	char *end = out + HEAD_SIZE;
	o += snprintf(o, (size_t)(end - o), "%s %lu%03lu", RECORD_TAG, (unsigned long)now->tv_sec,
	    (unsigned long)(now->tv_usec / 1000));
	for (uint32_t ticks : counters->ticks)
		o += snprintf(o, (size_t)(end - o), " %lu", (unsigned long)ticks);
	*o++ = '\n';
	for (int slot = 0; states != NULL && slot < CHANNEL_SLOTS; slot++) {
		if (states[slot] == CHANNEL_NONE)
			continue;
		const char *word = channel_word(states[slot]);
		o += snprintf(o, (size_t)(end - o), "%s%d:%s%s", CHANNEL_PREFIX, slot, word != NULL ? word : "",
		    word != NULL ? " " : "");
	}
	*o++ = '\n';
	return (size_t)(o - out);
}

static int write_stall_limit_ms = -1;

void
set_write_stall_limit(int ms)
{
	write_stall_limit_ms = ms;
}

// Write one whole sample record, stamped with the given time, to a descriptor.
int
write_record(int fd, const struct timeval *now, const ChannelState *states, const char *body,
    const CpuCounters *counters)
{
	char head[HEAD_SIZE];
	static const char end_line[] = RECORD_END_LINE;
	// The body goes out from the interface-table buffer itself, not copied.
	struct iovec iov[3] = {
		{ head, format_head(head, now, states, counters) },
		{ const_cast<char *>(body), strlen(body) },
		{ const_cast<char *>(end_line), sizeof end_line - 1 },
	};
	return write_fully(fd, iov, 3, write_stall_limit_ms);
}

// Write one whole sample record, stamped now, to standard output.
int
write_sample(const ChannelState *states, const char *body, const CpuCounters *counters)
{
	struct timeval now;
	sigset_t ending, before;

	// A record goes out whole: the signals that end the program act after it.
	static const int ending_signals[] = { SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
		SIGPROF };
	sigemptyset(&ending);
	for (int signal : ending_signals)
		sigaddset(&ending, signal);
	sigprocmask(SIG_BLOCK, &ending, &before);
	gettimeofday(&now, NULL);
	int result = write_record(1, &now, states, body, counters);
	int saved = errno;
	sigprocmask(SIG_SETMASK, &before, NULL);
	errno = saved;
	return result;
}
