// The stream kept on disk: each whole record appended, byte for byte, to the file of its day.
#include "save.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
static long
days_from_civil(long y, unsigned m, unsigned d)
{
	y -= m <= 2;
	long era = (y >= 0 ? y : y - 399) / 400;
	unsigned yoe = (unsigned)(y - era * 400);
	unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
	unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	return era * 146097 + (long)doe - 719468;
}

// The day of a moment, local or UTC, and its file name.
static long
day_of(const ViewOptions *options, int64_t seconds, std::string *name)
{
	struct tm tm;
	split_time(options, seconds, &tm);
	if (name != NULL) {
		char text[96];
		snprintf(text, sizeof text, "%04d-%02d-%02d.stream", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
		*name = text;
	}
	return days_from_civil(tm.tm_year + 1900, (unsigned)tm.tm_mon + 1, (unsigned)tm.tm_mday);
}

// The day a file name stands for, or false where it is not YYYY-MM-DD.stream.
static bool
day_of_name(const char *name, long *day)
{
	unsigned y, m, d;
	char rest[16];
	if (strlen(name) != 17 || sscanf(name, "%4u-%2u-%2u%15s", &y, &m, &d, rest) != 4 || strcmp(rest, ".stream") != 0 ||
	    m < 1 || m > 12 || d < 1 || d > 31)
		return false;
	*day = days_from_civil(y, m, d);
	return true;
}

// The day files of the folder, in name order.
static std::vector<std::string>
day_files(const std::string &folder)
{
	std::vector<std::string> names;
	DIR *dir = opendir(folder.c_str());
	long day;
	for (struct dirent *e; dir != NULL && (e = readdir(dir)) != NULL;)
		if (day_of_name(e->d_name, &day))
			names.push_back(e->d_name);
	if (dir != NULL)
		closedir(dir);
	std::sort(names.begin(), names.end());
	return names;
}

// Remove the day files before the last keep days up to today.
static int
remove_old_days(Saver *s, long today)
{
	if (s->keep_days <= 0)
		return 0;
	for (const std::string &name : day_files(s->folder)) {
		long day;
		std::string path = s->folder + "/" + name;
		if (day_of_name(name.c_str(), &day) && day <= today - s->keep_days && path != s->path &&
		    unlink(path.c_str()) == -1 && errno != ENOENT) {
			fprintf(stderr, "sample-view: %s: %s\n", path.c_str(), strerror(errno));
			return -1;
		}
	}
	return 0;
}

// Where the last whole record of a file ends: after its last "#" line, or 0.
static off_t
last_record_end(int fd, off_t size)
{
	// The usual case: the file ends with a "#" line, after a newline or at the file's start.
	char end[3] = {};
	size_t tail = size >= 3 ? 3 : (size_t)size;
	if (tail >= 2 && pread(fd, end, tail, size - (off_t)tail) == (ssize_t)tail &&
	    (memcmp(end + tail - 2, "#\n", 2) == 0 && (tail == 2 || end[0] == '\n')))
		return size;
	// Backwards a block at a time; two bytes of the block after are kept, so that no "\n#\n" is split.
	char block[65536 + 2];
	off_t at = size;
	size_t carry = 0;
	while (at > 0) {
		size_t n = at > 65536 ? 65536 : (size_t)at;
		at -= (off_t)n;
		memmove(block + n, block, carry);
		if (pread(fd, block, n, at) != (ssize_t)n)
			return 0;
		for (size_t i = n + carry; i >= 3; i--)
			if (memcmp(block + i - 3, "\n#\n", 3) == 0)
				return at + (off_t)i;
		carry = 2;
	}
	return 0;
}

// Cut back an incomplete record at the end of the newest day file.
static int
trim_newest_day(Saver *s)
{
	std::vector<std::string> names = day_files(s->folder);
	if (names.empty())
		return 0;
	std::string path = s->folder + "/" + names.back();
	int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
	struct stat st;
	if (fd == -1 || fstat(fd, &st) == -1) {
		fprintf(stderr, "sample-view: %s: %s\n", path.c_str(), strerror(errno));
		if (fd != -1)
			close(fd);
		return -1;
	}
	off_t end = last_record_end(fd, st.st_size);
	if (end < st.st_size) {
		if (ftruncate(fd, end) == -1 || fsync(fd) == -1) {
			fprintf(stderr, "sample-view: %s: %s\n", path.c_str(), strerror(errno));
			close(fd);
			return -1;
		}
		fprintf(stderr, "sample-view: %s: an incomplete record at its end (%lld bytes) was cut off\n", path.c_str(),
		    (long long)(st.st_size - end));
	}
	close(fd);
	return 0;
}

int
open_saver(Saver *s, const char *folder, int keep_days, const ViewOptions *options)
{
	s->folder = folder;
	while (s->folder.size() > 1 && s->folder.back() == '/')
		s->folder.pop_back();
	s->keep_days = keep_days;
	s->options = options;
	s->fd = -1;
	s->day = 0;
	s->path.clear();
	if (mkdir(s->folder.c_str(), 0755) == -1 && errno != EEXIST) {
		fprintf(stderr, "sample-view: %s: %s\n", s->folder.c_str(), strerror(errno));
		return -1;
	}
	struct stat st;
	if (stat(s->folder.c_str(), &st) == -1 || !S_ISDIR(st.st_mode)) {
		fprintf(stderr, "sample-view: %s: %s\n", s->folder.c_str(), errno != 0 ? strerror(errno) : "not a folder");
		return -1;
	}
	if (trim_newest_day(s) == -1)
		return -1;
	return remove_old_days(s, day_of(options, (int64_t)time(NULL), NULL));
}

// Sync and close the open day's file.
static int
close_day(Saver *s)
{
	if (s->fd == -1)
		return 0;
	int failed = fsync(s->fd) == -1 || close(s->fd) == -1;
	if (failed)
		fprintf(stderr, "sample-view: %s: %s\n", s->path.c_str(), strerror(errno));
	s->fd = -1;
	return failed ? -1 : 0;
}

int
save_record(Saver *s, std::string_view text, uint64_t timestamp_ms)
{
	std::string name;
	long day = day_of(s->options, (int64_t)(timestamp_ms / 1000), &name);
	if (s->fd == -1 || day != s->day) {
		if (close_day(s) == -1)
			return -1;
		s->path = s->folder + "/" + name;
		s->day = day;
		s->fd = open(s->path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
		if (s->fd == -1) {
			fprintf(stderr, "sample-view: %s: %s\n", s->path.c_str(), strerror(errno));
			return -1;
		}
		// The last days end at the record's day, or at the clock's where a record is ahead of it:
		// a clock that jumps far ahead never removes the days before it.
		long today = day_of(s->options, (int64_t)time(NULL), NULL);
		if (remove_old_days(s, day < today ? day : today) == -1)
			return -1;
	}
	// One write: a reader of the file, or a crash, sees whole records or a tail that the next start cuts back.
	if (write_all(s->fd, text.data(), text.size()) == -1) {
		fprintf(stderr, "sample-view: %s: %s\n", s->path.c_str(), strerror(errno));
		return -1;
	}
	return 0;
}

int
close_saver(Saver *s)
{
	return close_day(s);
}
