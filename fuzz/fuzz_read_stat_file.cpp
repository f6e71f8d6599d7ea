// Fuzz target: arbitrary bytes, in chunks of random size, through the statistics file reader.
#include "sampler.h"

#include <ctype.h>
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

struct Delivery {
	int fd;
	std::vector<std::string> chunks;
};

// Send each chunk as one packet, so that each read returns exactly one chunk.
static void *
send_chunks(void *arg)
{
	Delivery *d = (Delivery *)arg;
	for (const std::string &chunk : d->chunks)
		if (write(d->fd, chunk.data(), chunk.size()) != (ssize_t)chunk.size())
			abort();
	shutdown(d->fd, SHUT_WR);
	return NULL;
}

// An unsigned number as strtoul reads it at base 0, cut to its low 32 bits.
static uint32_t
model_number(const char **cursor)
{
	const char *p = *cursor;
	while (isspace((unsigned char)*p))
		p++;
	bool negative = *p == '-';
	if (*p == '+' || *p == '-')
		p++;
	unsigned base = 10;
	if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit((unsigned char)p[2])) {
		base = 16;
		p += 2;
	} else if (p[0] == '0') {
		base = 8;
	}
	unsigned __int128 value = 0;
	bool overflow = false, digits = false;
	for (;; p++) {
		unsigned digit;
		if (*p >= '0' && *p <= '9')
			digit = (unsigned)(*p - '0');
		else if (*p >= 'a' && *p <= 'z')
			digit = (unsigned)(*p - 'a' + 10);
		else if (*p >= 'A' && *p <= 'Z')
			digit = (unsigned)(*p - 'A' + 10);
		else
			break;
		if (digit >= base)
			break;
		digits = true;
		value = value * base + digit;
		if (value > UINT64_MAX)
			overflow = true, value = UINT64_MAX;
	}
	if (!digits)
		return 0; // the next number starts again from the same place
	*cursor = p;
	uint64_t v = overflow ? UINT64_MAX : (uint64_t)value;
	if (negative && !overflow)
		v = 0 - v;
	return (uint32_t)v;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 6 || size > 65536)
		return 0;
	uint32_t seed = (uint32_t)data[0] | (uint32_t)data[1] << 8 | (uint32_t)data[2] << 16 | (uint32_t)data[3] << 24;
	int mode = data[4] & 1 ? 2 : 1;
	size_t prefix_len = data[5] % 32;
	data += 6;
	size -= 6;

	prefix_len = prefix_len < size ? prefix_len : size;
	std::string prefix((const char *)data, strnlen((const char *)data, prefix_len));
	data += prefix_len;
	size -= prefix_len;

	// Chunks of 1 to 4095 bytes, as a read of the real file may return.
	Delivery d;
	for (size_t at = 0; at < size;) {
		seed = seed * 1103515245u + 12345u;
		size_t n = (seed >> 16) % 8 == 0 ? 4095 : 1 + (seed >> 8) % 4095;
		n = n < size - at ? n : size - at;
		d.chunks.emplace_back((const char *)data + at, n);
		at += n;
	}

	int sv[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) == -1)
		abort();
	d.fd = sv[1];
	pthread_t sender;
	pthread_create(&sender, NULL, send_chunks, &d);

	TextBuffer buf;
	if (create_text_buffer(&buf) == -1)
		abort();
	memcpy(buf.text, prefix.c_str(), prefix.size() + 1);
	CpuCounters counters = { { 3, 1, 2, 4 } }; // system, user, nice, idle
	int result = read_stat_file(sv[0], &buf, (StatFileKind)mode, mode == STAT_CPU ? &counters : NULL);
	pthread_join(sender, NULL);
	close(sv[0]);
	close(sv[1]);
	if (result != 0)
		abort();

	// The text: each chunk up to its first NUL. The capacity: exactly what
	// the largest need was, where it passed 4096.
	std::string expected = prefix;
	uint32_t capacity = BUFFER_INITIAL_CAPACITY;
	for (const std::string &chunk : d.chunks) {
		size_t needed = expected.size() + chunk.size() + 1;
		if (needed > capacity)
			capacity = (uint32_t)needed;
		expected += chunk.c_str();
	}
	if (expected != buf.text || buf.capacity != capacity)
		abort();
	if (malloc_usable_size(buf.text) < 4 * (size_t)buf.capacity)
		abort();

	if (mode == 2) {
		// Taken after every chunk from the whole text; zero where no chunk came.
		CpuCounters want = {};
		const char *line = strstr(buf.text, "cpu ");
		if (line != NULL && !d.chunks.empty()) {
			const char *cursor = line + 4;
			// /proc/stat's order: user, nice, system, idle; the record's: system, user, nice, idle.
			want.ticks[1] = model_number(&cursor);
			want.ticks[2] = model_number(&cursor);
			want.ticks[0] = model_number(&cursor);
			want.ticks[3] = model_number(&cursor);
		}
		if (memcmp(&want, &counters, sizeof want) != 0)
			abort();
	}
	release_text_buffer(&buf);
	return 0;
}
