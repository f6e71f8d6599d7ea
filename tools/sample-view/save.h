// The stream kept on disk: each whole record appended, byte for byte, to the file of its day.
#ifndef SAMPLE_SAVE_H
#define SAMPLE_SAVE_H

#include "view.h"

#include <string>

struct Saver {
	std::string folder;
	int keep_days;		// 0 keeps every day
	const ViewOptions *options;
	int fd;			// the open day's file, or -1
	long day;		// its day, as days since 1970-01-01
	std::string path;
};

// Make the folder where it is missing, cut back an incomplete tail that a crash
// left in its newest day file (with a note on stderr), and remove the days that
// --keep no longer keeps. -1 after saying why.
int open_saver(Saver *s, const char *folder, int keep_days, const ViewOptions *options);

// Append one whole record (one write, O_APPEND) to the file of its local (or
// UTC) day; when the day changes, the day before is synced and closed, and old
// days removed. -1 after saying why.
int save_record(Saver *s, std::string_view text, uint64_t timestamp_ms);

// Sync and close the open day: 0, or -1 after saying why.
int close_saver(Saver *s);

#endif
