// The stream kept on disk: each whole record appended, byte for byte, to the file of its day.
#ifndef SAMPLE_SAVE_H
#define SAMPLE_SAVE_H

#include "history.h"
#include "view.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

// The lock that one writer of a folder holds for its whole run, inside the folder.
#define SAVE_LOCK_NAME ".sample-view.lock"

// What is done when a day is over, before its file is compressed: folder_fd
// is the save folder, day the day's date ("YYYY-MM-DD"), stream the name in
// the folder of its file, synced and holding whole records only. A day is over
// when a record of a later day arrives; the plain day files before today that
// open_saver finds are ended one after each record saved, the rest at close
// (those with no summary yet are summed up by open_saver, before any record).
// 0, or -1 after saying why: the day is compressed all the same.
typedef int (*DayEndHook)(void *context, int folder_fd, const char *day, const char *stream);

// Day summaries are kept ten years unless --keep-summaries says otherwise.
enum { KEEP_SUMMARIES_DEFAULT = 3653 };

struct Saver {
	DayEndHook day_end; // or NULL; set with on_day_end before open_saver
	void *day_end_context;
	std::string folder;
	int keep_days;	       // 0 keeps every day
	int keep_summary_days; // the same for day summaries
	const ViewOptions *options;
	int folder_fd;	  // the folder as it was opened, or -1
	dev_t folder_dev; // and its identity, to see it removed or replaced
	ino_t folder_ino;
	int lock_fd;	  // holds the folder's lock, or -1
	bool busy;	  // open_saver failed: another writer holds the folder
	int fd;		  // the open day's file, or -1
	long day;	  // its day, as days since 1970-01-01
	std::string name; // its name in the folder
	std::string path; // and with the folder
	off_t size;	  // where its whole records end
	dev_t day_dev;	  // and its identity, to see it removed or replaced
	ino_t day_ino;
	uint64_t out_of_range;		  // records not saved: their day lies past 9999-12-31
	std::vector<std::string> warned;  // entries told about once already
	std::vector<std::string> pending; // plain days before today, found at start, to end
	std::vector<std::string> summed;  // of those, the days summed up at start already
};

// True when a file's first bytes (all of them, where the file is shorter) are
// the start of a record, as a writer leaves them: an empty file, a header line,
// or the beginning of one that a crash cut short.
bool begins_with_record(const char *bytes, size_t n, bool whole_file);

// Make the folder where it is missing and take its lock (busy set where
// another writer holds it), remove the temporary files that a crash left, sum
// up the plain days before today that have no summary, warn once about each
// entry with a day's name that is not a day file, remove the days that --keep
// no longer keeps (plain and compressed) and the day summaries that
// --keep-summaries no longer keeps, and compress the plain days before today
// (one after each record saved). -1 after saying why.
int open_saver(Saver *s, const char *folder, int keep_days, int keep_summary_days, const ViewOptions *options);

// Have hook called at the end of each day, from open_saver on.
void on_day_end(Saver *s, DayEndHook hook, void *context);

// True when an input (its path, and what fstat says of it) is the folder that
// --save writes, or a file in it.
bool is_in_save_folder(const char *folder, const char *input, const struct stat *st);

// Append one whole record (one write, O_APPEND) to the file of its local (or
// UTC) day. Before the first append to a file, its incomplete tail is cut
// back; when the day changes, the day before is synced and closed, and old
// days removed. A folder or file removed or replaced is said and made again.
// -1 after saying why.
int save_record(Saver *s, std::string_view text, uint64_t timestamp_ms);

// Sync and close the open day: 0, or -1 after saying why (or after saying
// that records past 9999-12-31 were not saved).
int close_saver(Saver *s);

// SIGTERM, SIGINT and SIGHUP end the program between records, once the open
// day's file is synced; they wait while a record is being saved.
void sync_on_ending_signals(void);

#endif
