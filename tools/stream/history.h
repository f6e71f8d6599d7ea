// The history folder, the one rule for every program that writes or reads it:
// the names of its day files (plain YYYY-MM-DD.stream, or compressed once the
// day is over) and of its day summaries, which of a folder's entries are read
// as streams and which are passed over with a note, the lock that a program
// holds on a file while it runs, and the files replaced whole or not at all: a
// scratch file beside the file, written, synced, renamed over it, and the
// folder synced, so that a crash at any moment leaves the old file or the new
// one. The day summaries, the Prometheus exposition, sample-ship's state and
// its rejects file are all written this way; a new file of the history is too.
#ifndef SAMPLE_HISTORY_H
#define SAMPLE_HISTORY_H

#include "source.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

// The longest day a reader takes from a name, with its ending NUL: "+" and a year of many digits.
enum { DAY_NAME_SIZE = 24 };

// The day of a name that begins with a real date "YYYY-MM-DD" (four digits,
// two, two; nothing before), as days since 1970-01-01, and what follows it.
bool parse_day_name(std::string_view name, long *day, std::string_view *rest);

// True for the name of a day file: exactly "YYYY-MM-DD.stream" with a real date.
bool is_day_file_name(std::string_view name, long *day);

// A day file's name as the writer makes it, "YYYY-MM-DD.stream", for a date
// whose year has four digits; *day gets the day as days since 1970-01-01.
std::string make_day_file_name(long year, unsigned month, unsigned mday, long *day);

// True for a name shaped like a writer's day file, "NNNN-NN-NN.stream", whose
// date may be no real one: where is_day_file_name refuses it, the writer says
// so (2020-02-30.stream).
bool looks_like_day_name(std::string_view name);

// The name of a day's summary beside its day file: "YYYY-MM-DD.summary" for the date "YYYY-MM-DD".
std::string day_summary_name(std::string_view date);

// True for the name of a day summary, "YYYY-MM-DD.summary" with a real date; *day as parse_day_name gives it.
bool is_day_summary_name(std::string_view name, long *day);

// A closed day's name, compressed: "NAME.stream.zst" for the plain day file NAME.stream.
std::string compressed_day_name(const std::string &name);

// The other form of a day file's name (a path, or a name in a folder), where
// the writer turns one into the other: NAME.stream.zst for NAME.stream and
// back. False for a name of neither form.
bool other_form_name(const std::string &path, std::string *other);

// The hidden name under which a day file (plain or compressed) is written
// before it takes its name: ".NAME.part".
std::string temporary_name(const std::string &name);

// The hidden name under which this process writes a day summary (or its
// spool) before it takes its name: ".YYYY-MM-DD.summary.PID.new".
std::string summary_scratch_name(std::string_view date);

// True for the hidden name of a day file's or a day summary's scratch file
// (.YYYY-MM-DD.stream.part, .YYYY-MM-DD.stream.zst.part,
// .YYYY-MM-DD.summary.PID.new), which a crash may leave and the folder's
// writer removes at its start.
bool is_scratch_name(std::string_view name);

// What a name in a folder stands for: SOURCE_PLAIN for NAME.stream, SOURCE_ZSTD
// for NAME.stream.zst, SOURCE_GZIP for NAME.stream.gz, with *base_length the
// length of NAME.stream; SOURCE_UNKNOWN for a hidden name or any other.
int stream_name_kind(const char *name, size_t *base_length);

// True for the name of a day file, such as 2026-12-18.stream or 2026-12-17.stream.zst; *day gets the day.
bool day_file_name(const char *name, std::string *day);
// Order of two days: negative, 0, positive.
int compare_days(const std::string &a, const std::string &b);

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

// Take the lock on the file name in the folder folder_fd (AT_FDCWD for a
// path), made with mode where it is missing, never waiting: a record lock on
// the whole file, which the kernel drops when the program ends and reports
// with its holder. The descriptor that holds it (kept open while the lock is
// held), or -1 with errno: EWOULDBLOCK where another process holds it (*holder
// its process id, or 0 where the kernel does not say), EINVAL where the name
// is no regular file, ELOOP where it is a symbolic link.
int lock_file(int folder_fd, const char *name, mode_t mode, pid_t *holder);

// A file being made to replace another.
struct Replacement {
	std::string path;    // the file replaced
	std::string scratch; // the file written, beside it
	int fd = -1;	     // open on scratch until the replacement is done or dropped
};

// Open the scratch file that will replace path: scratch names it in path's
// folder, and where it ends in XXXXXX those are made unique (mkostemp); any
// other name is made new (O_EXCL). The file gets mode. 0, or -1 with errno.
int open_replacement(Replacement *r, const std::string &path, const std::string &scratch, mode_t mode);

// Put the scratch file in the place of the file: synced first where sync
// says, then renamed over it, then its folder synced. 0, or -1 with errno
// (the scratch file removed).
int finish_replacement(Replacement *r, bool sync);

// Give up a replacement: the scratch file closed and removed, errno kept.
void drop_replacement(Replacement *r);

// Replace the file at path with text in one step (open, write, finish): 0, or -1 with errno.
int replace_file(const std::string &path, const std::string &scratch, std::string_view text, mode_t mode, bool sync);

#endif
