// The bytes of an input as the record reader takes them: a file as it is, or a zstd or gzip file decompressed on the way.
#ifndef SAMPLE_SOURCE_H
#define SAMPLE_SOURCE_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

enum SourceKind {
	SOURCE_UNKNOWN, // nothing read yet: the first bytes tell
	SOURCE_PLAIN,
	SOURCE_ZSTD,
	SOURCE_GZIP,
};

struct Source {
	int fd;
	int kind;      // a SourceKind
	void *decoder; // the zstd or zlib state of a compressed input
	char *in;      // compressed bytes read and not yet decompressed
	size_t in_start, in_end;
	bool in_eof;	     // the descriptor has no more to give
	bool open_frame;     // a zstd frame or gzip member is begun and not ended
	std::string fault;   // why a compressed input ended before its end, or empty
	struct Ahead *ahead; // a compressed file decompressed ahead in a thread of its own, or NULL
};

// Read from a descriptor (waiting when it is non-blocking); what it holds is
// known from its first bytes, not from its name. A compressed regular file is
// decompressed a few blocks ahead, in a thread of its own that close_source stops.
void open_source(Source *s, int fd);
void close_source(Source *s);

// Up to n bytes of the stream: the count, 0 at its end, or -1 with errno when
// reading fails. A compressed input that is damaged or cut short ends with
// what it held up to there, and its fault is kept in s->fault.
ssize_t read_source(Source *s, char *buffer, size_t n);

// True when the compressed file at path holds a whole stream of plain_size bytes:
// zstd frames that all end within it and declare that size in all, or a gzip
// member whose trailer gives that size.
bool is_whole_copy(const char *path, int kind, off_t plain_size);

#endif
