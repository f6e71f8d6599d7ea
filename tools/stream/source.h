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

// What a name in a folder stands for: SOURCE_PLAIN for NAME.stream, SOURCE_ZSTD
// for NAME.stream.zst, SOURCE_GZIP for NAME.stream.gz, with *base_length the
// length of NAME.stream; SOURCE_UNKNOWN for a hidden name or any other.
int stream_name_kind(const char *name, size_t *base_length);

// Of a folder's stream files (names that stream_name_kind takes, in any order),
// keep one per stream, in the order of their names without the compression's
// suffix. Where a stream is there plain and compressed (a compression that a
// crash interrupted), the compressed file stands for it only when it is seen to
// be a whole copy of the plain one; otherwise the plain file does.
void choose_stream_files(const std::string &folder, std::vector<std::string> *names);

// An entry of a folder with a stream file's name, and what it names (links followed).
struct StreamFile {
	std::string name;
	struct stat st; // all 0 for an entry removed since the folder was listed
};

// The one rule for the stream files of a folder, for every reader: the folder's
// entries with a stream file's name, one for each stream as choose_stream_files
// picks them, in its order, in *files; regular files (or links to them) only,
// never opened here. Entries with such a name that are no regular file (a
// folder, a FIFO, a socket, a device) go to *others, for the caller to name and
// pass over; an entry removed since the listing stays in *files, for its reader
// to open as it is then. fd is open on the folder and is closed. 0, or -1 with
// errno (and the entry at fault in *at_fault: empty for the folder itself, such
// as a link to nothing).
int list_stream_files(int fd, const std::string &folder, std::vector<StreamFile> *files,
    std::vector<StreamFile> *others, std::string *at_fault);

// What an entry that is no regular file is, in words: "a folder", "a FIFO", "a socket", "a device".
const char *entry_kind(mode_t mode);

// True when the compressed file at path holds a whole stream of plain_size bytes:
// zstd frames that all end within it and declare that size in all, or a gzip
// member whose trailer gives that size.
bool is_whole_copy(const char *path, int kind, off_t plain_size);

#endif
