// The bytes of an input as the record reader takes them: a file as it is, or a zstd or gzip file decompressed on the way.
#include "source.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include <zlib.h>
#include <zstd.h>

// Compressed bytes are read this many at a time; a day's file takes a few dozen reads.
static const size_t COMPRESSED_BLOCK = 256 * 1024;

static const char CUT_SHORT[] = "the compressed data ends early (a file cut short)";

void
open_source(Source *s, int fd)
{
	*s = Source{ .fd = fd,
		.kind = SOURCE_UNKNOWN,
		.decoder = NULL,
		.in = NULL,
		.in_start = 0,
		.in_end = 0,
		.in_eof = false,
		.open_frame = false,
		.fault = {},
		.ahead = NULL };
}

static void stop_ahead(Source *s);

void
close_source(Source *s)
{
	stop_ahead(s);
	if (s->kind == SOURCE_ZSTD)
		ZSTD_freeDStream((ZSTD_DStream *)s->decoder);
	if (s->kind == SOURCE_GZIP && s->decoder != NULL) {
		inflateEnd((z_stream *)s->decoder);
		free(s->decoder);
	}
	free(s->in);
	s->decoder = NULL;
	s->in = NULL;
}

// read(2) that waits on a non-blocking descriptor and goes on after a signal.
static ssize_t
read_waiting(int fd, char *buffer, size_t n)
{
	for (;;) {
		ssize_t got = read(fd, buffer, n);
		if (got >= 0)
			return got;
		if (errno == EINTR)
			continue;
		if (errno != EAGAIN && errno != EWOULDBLOCK)
			return -1;
		struct pollfd p = { fd, POLLIN, 0 };
		if (poll(&p, 1, -1) == -1 && errno != EINTR)
			return -1;
	}
}

// What the first bytes of an input say it holds. A record begins with its tag, so neither magic number is a stream's start.
static int
kind_of(const unsigned char *p, size_t n)
{
	if (n >= 4 && p[0] == 0x28 && p[1] == 0xb5 && p[2] == 0x2f && p[3] == 0xfd)
		return SOURCE_ZSTD;
	// A zstd file may begin with a skippable frame, magic 0x184D2A50 to 0x184D2A5F.
	if (n >= 4 && (p[0] & 0xf0) == 0x50 && p[1] == 0x2a && p[2] == 0x4d && p[3] == 0x18)
		return SOURCE_ZSTD;
	if (n >= 2 && p[0] == 0x1f && p[1] == 0x8b)
		return SOURCE_GZIP;
	return SOURCE_PLAIN;
}

// Take the bytes already read at the input's start as the first compressed
// ones, and make the decoder: 0, or -1 with errno.
static int
start_decoder(Source *s, const char *first, size_t n)
{
	s->in = (char *)malloc(COMPRESSED_BLOCK);
	if (s->in == NULL)
		return -1;
	memcpy(s->in, first, n);
	s->in_end = n;
	if (s->kind == SOURCE_ZSTD) {
		s->decoder = ZSTD_createDStream();
		if (s->decoder == NULL || ZSTD_isError(ZSTD_initDStream((ZSTD_DStream *)s->decoder))) {
			errno = ENOMEM;
			return -1;
		}
		return 0;
	}
	z_stream *z = (z_stream *)calloc(1, sizeof *z);
	// 16 + 15: a gzip wrapper around a deflate stream of any window.
	if (z == NULL || inflateInit2(z, 16 + 15) != Z_OK) {
		free(z);
		errno = ENOMEM;
		return -1;
	}
	s->decoder = z;
	return 0;
}

// Read the next compressed block where none is left: 0, or -1 with errno.
static int
refill(Source *s)
{
	ssize_t got = read_waiting(s->fd, s->in, COMPRESSED_BLOCK);
	if (got == -1)
		return -1;
	s->in_start = 0;
	s->in_end = (size_t)got;
	s->in_eof = got == 0;
	return 0;
}

// Decompress zstd frames, one after another, into [buffer, buffer + n).
static ssize_t
read_zstd(Source *s, char *buffer, size_t n)
{
	ZSTD_DStream *z = (ZSTD_DStream *)s->decoder;
	ZSTD_outBuffer out = { buffer, n, 0 };
	for (;;) {
		if (s->in_start == s->in_end && !s->in_eof) {
			// What is ready goes out before waiting for more.
			if (out.pos > 0)
				return (ssize_t)out.pos;
			if (refill(s) == -1)
				return -1;
		}
		ZSTD_inBuffer in = { s->in, s->in_end, s->in_start };
		size_t made = out.pos;
		size_t hint = ZSTD_decompressStream(z, &out, &in);
		bool moved = in.pos != s->in_start || out.pos != made;
		s->in_start = in.pos;
		if (ZSTD_isError(hint)) {
			s->fault = std::string("damaged zstd data: ") + ZSTD_getErrorName(hint);
			s->in_eof = true;
			s->in_start = s->in_end;
			return (ssize_t)out.pos;
		}
		// 0 when a frame has ended and all of it is out; another may follow.
		if (moved)
			s->open_frame = hint != 0;
		if (out.pos == out.size)
			return (ssize_t)out.pos;
		if (!moved && s->in_start == s->in_end && s->in_eof) {
			if (s->open_frame)
				s->fault = CUT_SHORT;
			s->open_frame = false;
			return (ssize_t)out.pos;
		}
	}
}

// Decompress gzip members, one after another, into [buffer, buffer + n).
static ssize_t
read_gzip(Source *s, char *buffer, size_t n)
{
	z_stream *z = (z_stream *)s->decoder;
	z->next_out = (Bytef *)buffer;
	z->avail_out = (uInt)n;
	for (;;) {
		size_t made = n - z->avail_out;
		if (s->in_start == s->in_end && !s->in_eof) {
			if (made > 0)
				return (ssize_t)made;
			if (refill(s) == -1)
				return -1;
		}
		if (s->in_start == s->in_end) {
			if (s->open_frame)
				s->fault = CUT_SHORT;
			s->open_frame = false;
			return (ssize_t)made;
		}
		// Bytes after a whole member begin the next one, as gzip writes them when files are joined.
		if (!s->open_frame && inflateReset(z) != Z_OK) {
			errno = ENOMEM;
			return -1;
		}
		s->open_frame = true;
		z->next_in = (Bytef *)s->in + s->in_start;
		z->avail_in = (uInt)(s->in_end - s->in_start);
		int status = inflate(z, Z_NO_FLUSH);
		s->in_start = s->in_end - z->avail_in;
		if (status == Z_STREAM_END) {
			s->open_frame = false;
		} else if (status != Z_OK && status != Z_BUF_ERROR) {
			s->fault = std::string("damaged gzip data: ") + (z->msg != NULL ? z->msg : "inflate failed");
			s->open_frame = false;
			s->in_eof = true;
			s->in_start = s->in_end;
			return (ssize_t)(n - z->avail_out);
		}
		if (z->avail_out == 0)
			return (ssize_t)n;
	}
}

// A compressed file is decompressed a few blocks ahead of the reader, in a
// thread of its own, so that reading records and decompressing them take
// about the time of the slower of the two. The decoder moves to a source of
// the thread's own, on the heap, so that nothing the thread touches goes away
// before it is stopped, not even at exit.
enum { AHEAD_BLOCKS = 4 };
static const size_t AHEAD_BLOCK = 512 * 1024;

struct Ahead {
	pthread_t thread;
	pthread_mutex_t lock;
	pthread_cond_t changed;
	char *block[AHEAD_BLOCKS];
	size_t length[AHEAD_BLOCKS];
	int first, filled; // the block to take next, and how many are ready from it on
	size_t taken;	   // of the first block
	bool done, stop;
	int error;    // errno of a read that failed, once done
	Source inner; // the decoder and its input, the thread's alone
};

static ssize_t decompress(Source *s, char *buffer, size_t n);

// The thread: fill the free blocks, in turn, until the end of the input.
static void *
run_ahead(void *argument)
{
	Ahead *a = (Ahead *)argument;
	pthread_mutex_lock(&a->lock);
	for (;;) {
		while (a->filled == AHEAD_BLOCKS && !a->stop)
			pthread_cond_wait(&a->changed, &a->lock);
		if (a->stop)
			break;
		int slot = (a->first + a->filled) % AHEAD_BLOCKS;
		pthread_mutex_unlock(&a->lock);
		ssize_t n = decompress(&a->inner, a->block[slot], AHEAD_BLOCK);
		int error = errno;
		pthread_mutex_lock(&a->lock);
		if (n > 0) {
			a->length[slot] = (size_t)n;
			a->filled++;
		} else {
			a->done = true;
			a->error = n == -1 ? error : 0;
		}
		pthread_cond_broadcast(&a->changed);
		if (a->done)
			break;
	}
	pthread_mutex_unlock(&a->lock);
	return NULL;
}

// Start the thread for a compressed regular file (a pipe is read as it comes,
// in the reader's own thread). Where it cannot be started, nothing changes.
static void
start_ahead(Source *s)
{
	struct stat st;
	if (fstat(s->fd, &st) == -1 || !S_ISREG(st.st_mode))
		return;
	Ahead *a = new (std::nothrow) Ahead();
	if (a == NULL)
		return;
	bool made = true;
	for (char *&block : a->block)
		made = made && (block = (char *)malloc(AHEAD_BLOCK)) != NULL;
	pthread_mutex_init(&a->lock, NULL);
	pthread_cond_init(&a->changed, NULL);
	a->inner = *s;
	// Signals stay with the reader's thread, where their handlers expect them.
	sigset_t all, before;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &before);
	made = made && pthread_create(&a->thread, NULL, run_ahead, a) == 0;
	pthread_sigmask(SIG_SETMASK, &before, NULL);
	if (!made) {
		for (char *block : a->block)
			free(block);
		pthread_mutex_destroy(&a->lock);
		pthread_cond_destroy(&a->changed);
		a->inner.decoder = NULL;
		a->inner.in = NULL;
		delete a;
		return;
	}
	// The decoder is the thread's now.
	s->decoder = NULL;
	s->in = NULL;
	s->ahead = a;
}

// Stop the thread, once it has finished the block it decompresses, and free what it held.
static void
stop_ahead(Source *s)
{
	Ahead *a = s->ahead;
	if (a == NULL)
		return;
	pthread_mutex_lock(&a->lock);
	a->stop = true;
	pthread_cond_broadcast(&a->changed);
	pthread_mutex_unlock(&a->lock);
	pthread_join(a->thread, NULL);
	for (char *block : a->block)
		free(block);
	pthread_mutex_destroy(&a->lock);
	pthread_cond_destroy(&a->changed);
	close_source(&a->inner);
	delete a;
	s->ahead = NULL;
}

// Take what the thread decompressed: as read_source.
static ssize_t
read_ahead(Source *s, char *buffer, size_t n)
{
	Ahead *a = s->ahead;
	size_t copied = 0;
	pthread_mutex_lock(&a->lock);
	while (a->filled == 0 && !a->done)
		pthread_cond_wait(&a->changed, &a->lock);
	while (copied < n && a->filled > 0) {
		// The blocks from first on are the reader's until it gives them back.
		int slot = a->first;
		size_t k = a->length[slot] - a->taken;
		if (k > n - copied)
			k = n - copied;
		pthread_mutex_unlock(&a->lock);
		memcpy(buffer + copied, a->block[slot] + a->taken, k);
		pthread_mutex_lock(&a->lock);
		copied += k;
		a->taken += k;
		if (a->taken == a->length[slot]) {
			a->first = (a->first + 1) % AHEAD_BLOCKS;
			a->filled--;
			a->taken = 0;
			pthread_cond_broadcast(&a->changed);
		}
	}
	bool done = a->done && a->filled == 0;
	int error = a->error;
	// Once done, the thread writes no more: its fault is the input's.
	if (done && s->fault.empty())
		s->fault = a->inner.fault;
	pthread_mutex_unlock(&a->lock);
	if (copied > 0 || !done)
		return (ssize_t)copied;
	if (error != 0) {
		errno = error;
		return -1;
	}
	return 0;
}

ssize_t
read_source(Source *s, char *buffer, size_t n)
{
	if (s->ahead != NULL)
		return n == 0 ? 0 : read_ahead(s, buffer, n);
	if (n == 0 || !s->fault.empty())
		return 0;
	if (s->kind == SOURCE_PLAIN)
		return read_waiting(s->fd, buffer, n);
	if (s->kind == SOURCE_UNKNOWN) {
		// Enough of the start to tell the kind; a record's header is longer than any magic number.
		// No more than a compressed block, where the bytes go if they are compressed.
		size_t first = n < COMPRESSED_BLOCK ? n : COMPRESSED_BLOCK;
		size_t got = 0;
		bool eof = false;
		while (got < 4 && got < first && !eof) {
			ssize_t k = read_waiting(s->fd, buffer + got, first - got);
			if (k == -1)
				return -1;
			got += (size_t)k;
			eof = k == 0;
		}
		s->kind = kind_of((const unsigned char *)buffer, got);
		if (s->kind == SOURCE_PLAIN)
			return (ssize_t)got;
		if (start_decoder(s, buffer, got) == -1)
			return -1;
		s->in_eof = eof;
		start_ahead(s);
		if (s->ahead != NULL)
			return read_ahead(s, buffer, n);
	}
	return decompress(s, buffer, n);
}

// Decompress the next bytes, in whichever thread reads the input.
static ssize_t
decompress(Source *s, char *buffer, size_t n)
{
	if (!s->fault.empty())
		return 0;
	return s->kind == SOURCE_ZSTD ? read_zstd(s, buffer, n) : read_gzip(s, buffer, n);
}

// The sizes that a file's zstd frames declare, in all, where each frame ends within the file; -1 where not.
static int64_t
zstd_content_size(const unsigned char *p, size_t size)
{
	int64_t total = 0;
	for (size_t at = 0; at < size;) {
		size_t frame = ZSTD_findFrameCompressedSize(p + at, size - at);
		unsigned long long content = ZSTD_getFrameContentSize(p + at, size - at);
		if (ZSTD_isError(frame) || content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR ||
		    content > (unsigned long long)INT64_MAX - (unsigned long long)total)
			return -1;
		total += (int64_t)content;
		at += frame;
	}
	return total;
}

bool
is_whole_copy(const char *path, int kind, off_t plain_size)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	struct stat st;
	if (fd == -1)
		return false;
	bool whole = false;
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 18) {
		size_t size = (size_t)st.st_size;
		void *map = mmap(NULL, size, PROT_READ, MAP_PRIVATE, fd, 0);
		if (map != MAP_FAILED) {
			const unsigned char *p = (const unsigned char *)map;
			if (kind == SOURCE_ZSTD) {
				whole = kind_of(p, size) == SOURCE_ZSTD &&
				    zstd_content_size(p, size) == (int64_t)plain_size;
			} else if (kind == SOURCE_GZIP) {
				// The trailer's last four bytes: the size of what it holds, modulo 2^32.
				uint32_t held = (uint32_t)p[size - 4] | (uint32_t)p[size - 3] << 8 |
				    (uint32_t)p[size - 2] << 16 | (uint32_t)p[size - 1] << 24;
				whole = kind_of(p, size) == SOURCE_GZIP && held == (uint32_t)plain_size;
			}
			munmap(map, size);
		}
	}
	close(fd);
	return whole;
}
