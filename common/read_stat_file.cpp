// Draining a statistics file into a growable text buffer.
#include "sampler.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { CHUNK_SIZE = 4096 }; // 4095 bytes read and a terminator

// Give a buffer its initial storage and the empty text.
int
create_text_buffer(TextBuffer *buf)
{
	buf->text = (char *)malloc(4 * ((size_t)BUFFER_INITIAL_CAPACITY + 1));
	if (buf->text == NULL)
		return -1;
	buf->capacity = BUFFER_INITIAL_CAPACITY;
	buf->text[0] = '\0';
	return 0;
}

// Release a buffer's storage.
void
release_text_buffer(TextBuffer *buf)
{
	free(buf->text);
	buf->text = NULL;
}

// Replace the storage with 4 x needed bytes, keeping the text; capacity becomes needed.
static int
grow_text_buffer(TextBuffer *buf, size_t needed)
{
	if (needed > UINT32_MAX) {
		errno = ENOMEM;
		return -1;
	}
	// realloc keeps the text and the old storage on failure; for large
	// blocks the C library moves pages instead of copying them.
	char *text = (char *)realloc(buf->text, 4 * needed);
	if (text == NULL) {
		errno = ENOMEM;
		return -1;
	}
	buf->text = text;
	buf->capacity = (uint32_t)needed;
	return 0;
}

// Where each counter of the record lies among the numbers of the "cpu " line (user, nice,
// system, idle, iowait, ...), in the order of cpu_counters; the numbers read reach the last.
static const int stat_places[CPU_COUNTERS] = { 2, 0, 1, 3 };
enum { STAT_NUMBERS = 4 };

// Take the numbers after the first "cpu " of the text into the counters.
// The search resumes at *scan, where no earlier call of this drain found it.
static void
extract_cpu_counters(const char *text, size_t len, size_t *scan, CpuCounters *counters)
{
	static const char key[] = "cpu ";
	const size_t keylen = sizeof key - 1;
	const char *found = (const char *)memmem(text + *scan, len - *scan, key, keylen);
	if (found == NULL) {
		// Text is only ever appended, so a later match starts no earlier.
		*scan = len >= keylen - 1 ? len - (keylen - 1) : 0;
		return;
	}
	*scan = (size_t)(found - text);

	uint32_t numbers[STAT_NUMBERS];
	const char *cursor = found + keylen;
	for (uint32_t &number : numbers) {
		char *end;
		// A 32-bit counter keeps the low 32 bits, so readers can subtract modulo 2^32.
		number = (uint32_t)strtoul(cursor, &end, 0);
		cursor = end;
	}
	for (int i = 0; i < CPU_COUNTERS; i++)
		counters->ticks[i] = numbers[stat_places[i]];
}

// Append one read of at most 4095 bytes to a buffer: the bytes read, 0 at end
// of file, or -1. *length is the text's length before and after; a NUL read
// ends what the read adds, though all its bytes count toward the room needed.
ssize_t
read_stat_chunk(int fd, TextBuffer *buf, size_t *length, char nul)
{
	char chunk[CHUNK_SIZE];

	ssize_t n = read(fd, chunk, sizeof chunk - 1);
	if (n <= 0)
		return n;
	chunk[n] = '\0';
	// Where asked, a NUL byte is text like any other: it stands as the given character.
	if (nul != '\0')
		for (char *p = (char *)memchr(chunk, '\0', (size_t)n); p != NULL;
		     p = (char *)memchr(p, '\0', (size_t)(chunk + n - p)))
			*p = nul;

	size_t needed = *length + (size_t)n + 1;
	if (needed > buf->capacity && grow_text_buffer(buf, needed) == -1)
		return -1;
	size_t add = strlen(chunk);
	memcpy(buf->text + *length, chunk, add + 1);
	*length += add;
	return n;
}

int
read_stat_file(int fd, TextBuffer *buf, StatFileKind kind, CpuCounters *counters)
{
	size_t scan = 0;

	if (kind != STAT_TABLE && kind != STAT_CPU)
		return 0;
	if (kind == STAT_CPU)
		*counters = CpuCounters{};

	size_t len = strlen(buf->text);
	for (;;) {
		ssize_t n = read_stat_chunk(fd, buf, &len);
		if (n == -1)
			return -1;
		if (n == 0)
			return 0;
		if (kind == STAT_CPU)
			extract_cpu_counters(buf->text, len, &scan, counters);
	}
}
