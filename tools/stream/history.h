// The history's files replaced whole or not at all: a scratch file beside the
// file, written, synced, renamed over it, and the folder synced, so that a
// crash at any moment leaves the old file or the new one. The day summaries,
// the Prometheus exposition, sample-ship's state and its rejects file are all
// written this way; a new file of the history is too.
#ifndef SAMPLE_HISTORY_H
#define SAMPLE_HISTORY_H

#include <sys/types.h>

#include <string>
#include <string_view>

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
