// The stream kept on disk: each whole record appended, byte for byte, to the file of its day.
#include "command_line.h"
#include "save.h"

#include "compress.h"
#include "source.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

// The open day's file, for the handler of the ending signals.
static volatile sig_atomic_t signal_sync_fd = -1;
// While a record is saved, an ending signal is held here and acted on after it.
static volatile sig_atomic_t saving = 0, held_signal = 0;

static void sync_and_end(int signal_number);

static void end_earlier_days(Saver *s, long today);

bool
begins_with_record(const char *bytes, size_t n, bool whole_file)
{
	const char *newline = (const char *)memchr(bytes, '\n', n);
	if (newline != NULL)
		return is_header_line(std::string_view(bytes, (size_t)(newline - bytes)));
	if (!whole_file)
		return false;
	// A header line cut short: the tag and its blank as far as they go, then digits and blanks.
	static const char tag[] = RECORD_TAG " ";
	for (size_t i = 0; i < n; i++)
		if (i < sizeof tag - 1 ? bytes[i] != tag[i]
				       : !(bytes[i] == ' ' || (bytes[i] >= '0' && bytes[i] <= '9')))
			return false;
	return true;
}

// Whether an open regular file begins with a record: 1, 0, or -1 with errno.
static int
file_begins_with_record(int fd, off_t size)
{
	char head[128];
	size_t want = size < (off_t)sizeof head ? (size_t)size : sizeof head;
	ssize_t n = pread(fd, head, want, 0);
	if (n == -1)
		return -1;
	return begins_with_record(head, (size_t)n, (off_t)n == size) ? 1 : 0;
}

// Say something about an entry of the folder once a run.
static void
warn_once(Saver *s, const std::string &name, const char *what)
{
	if (std::find(s->warned.begin(), s->warned.end(), name) != s->warned.end())
		return;
	s->warned.push_back(name);
	warn("%s/%s: %s; it is left as it is\n", s->folder.c_str(), name.c_str(), what);
}

// What an entry is, in words, where it is not a regular file.
static const char *
kind_of(mode_t mode)
{
	if (S_ISLNK(mode))
		return "a symbolic link, not a day file";
	if (S_ISDIR(mode))
		return "a folder, not a day file";
	if (S_ISFIFO(mode))
		return "a FIFO, not a day file";
	if (S_ISSOCK(mode))
		return "a socket, not a day file";
	return "a device, not a day file";
}

// Remove an entry of the folder that was just checked, where it is still the file
// checked (st); a failure other than its being gone already is told about.
static void
remove_checked_entry(Saver *s, const std::string &name, const struct stat *st)
{
	struct stat now;
	if (fstatat(s->folder_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == -1 || now.st_ino != st->st_ino ||
	    now.st_dev != st->st_dev)
		return;
	if (unlinkat(s->folder_fd, name.c_str(), 0) == -1 && errno != ENOENT) {
		std::string why = std::string("cannot be removed (") + strerror(errno) + ")";
		warn_once(s, name, why.c_str());
	}
}

// Remove one day file that --keep no longer keeps, after checking that it is
// one: a regular file that begins with a record. Anything else is told about and left.
static void
remove_day_file(Saver *s, const std::string &name)
{
	int fd = openat(s->folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	struct stat st;
	if (fd == -1 || fstat(fd, &st) == -1) {
		if (fd != -1)
			close(fd);
		if (errno != ENOENT)
			warn_once(s, name, strerror(errno));
		return;
	}
	int record = S_ISREG(st.st_mode) ? file_begins_with_record(fd, st.st_size) : 0;
	close(fd);
	if (!S_ISREG(st.st_mode)) {
		warn_once(s, name, kind_of(st.st_mode));
		return;
	}
	if (record != 1) {
		warn_once(s, name, record == 0 ? "does not begin with a record, not a day file" : strerror(errno));
		return;
	}
	remove_checked_entry(s, name, &st);
}

// The last day that --keep (or --keep-summaries, for summaries) removes, for a day that is the newest kept; LONG_MIN for none.
static long
removed_through(const Saver *s, long newest, bool summaries)
{
	int keep = summaries ? s->keep_summary_days : s->keep_days;
	return keep > 0 && newest != LONG_MIN ? newest - keep : LONG_MIN;
}

// True when an open file begins as a compressed day or a day summary does.
static bool
begins_as(int fd, bool summary)
{
	static const char zstd_magic[] = "\x28\xb5\x2f\xfd", summary_start[] = "sample-view day summary ";
	const char *want = summary ? summary_start : zstd_magic;
	size_t n = summary ? sizeof summary_start - 1 : sizeof zstd_magic - 1;
	char head[32];
	return pread(fd, head, n, 0) == (ssize_t)n && memcmp(head, want, n) == 0;
}

// Remove a compressed day or a day summary that --keep or --keep-summaries no
// longer keeps, after checking that it is one: a regular file that begins as they do.
static void
remove_kept_file(Saver *s, const std::string &name, bool summary)
{
	int fd = openat(s->folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	struct stat st;
	if (fd == -1 || fstat(fd, &st) == -1) {
		if (fd != -1)
			close(fd);
		if (errno != ENOENT)
			warn_once(s, name, errno == ELOOP ? kind_of(S_IFLNK) : strerror(errno));
		return;
	}
	bool ours = S_ISREG(st.st_mode) && begins_as(fd, summary);
	close(fd);
	if (!ours) {
		warn_once(s, name,
		    !S_ISREG(st.st_mode) ? kind_of(st.st_mode)
			: summary	 ? "does not begin as a day summary does, not one"
					 : "not a zstd file, not a compressed day");
		return;
	}
	remove_checked_entry(s, name, &st);
}

// Look at every entry with a day's name: warn about those that are not day
// files, and remove the day files, compressed days and day summaries that
// --keep and --keep-summaries no longer keep, with newest the newest day kept
// (LONG_MIN to remove nothing).
static void
scan_folder(Saver *s, long newest)
{
	long remove_through = removed_through(s, newest, false), summaries_through = removed_through(s, newest, true);
	DIR *dir = NULL;
	int fd = openat(s->folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd == -1 || (dir = fdopendir(fd)) == NULL) {
		warn("%s: %s\n", s->folder.c_str(), strerror(errno));
		if (fd != -1)
			close(fd);
		return;
	}
	std::vector<std::string> old, old_compressed, old_summaries;
	for (struct dirent *e; (e = readdir(dir)) != NULL;) {
		std::string_view name = e->d_name;
		long day;
		std::string_view rest;
		if (parse_day_name(name, &day, &rest) && (rest == ".stream.zst" || rest == ".summary")) {
			if (rest == ".summary" && day <= summaries_through)
				old_summaries.push_back(e->d_name);
			else if (rest == ".stream.zst" && day <= remove_through)
				old_compressed.push_back(e->d_name);
			continue;
		}
		if (!is_day_file_name(name, &day)) {
			if (looks_like_day_name(name))
				warn_once(s, e->d_name, "not a real date, not a day file");
			continue;
		}
		if (name == s->name && s->fd != -1)
			continue;
		struct stat st;
		if (fstatat(s->folder_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == -1)
			continue;
		if (!S_ISREG(st.st_mode)) {
			warn_once(s, e->d_name, kind_of(st.st_mode));
			continue;
		}
		if (day <= remove_through)
			old.push_back(e->d_name);
		else if (st.st_size > 0) {
			int f = openat(s->folder_fd, e->d_name,
			    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
			if (f != -1 && file_begins_with_record(f, st.st_size) == 0)
				warn_once(s, e->d_name, "does not begin with a record, not a day file");
			if (f != -1)
				close(f);
		}
	}
	closedir(dir);
	std::sort(old.begin(), old.end());
	for (const std::string &name : old)
		remove_day_file(s, name);
	for (const std::string &name : old_compressed)
		remove_kept_file(s, name, false);
	for (const std::string &name : old_summaries)
		remove_kept_file(s, name, true);
}

// The day of a moment, local or UTC, and its file name: false for a moment
// whose date has no four-digit year (past 9999-12-31).
static bool
day_of(const ViewOptions *options, int64_t seconds, long *day, std::string *name)
{
	struct tm tm;
	split_time(options, seconds, &tm);
	long year = tm.tm_year + 1900L;
	if (year < 0 || year > 9999 || tm.tm_mday < 1)
		return false;
	std::string made = make_day_file_name(year, (unsigned)tm.tm_mon + 1, (unsigned)tm.tm_mday, day);
	if (name != NULL)
		*name = made;
	return true;
}

// Take the lock of the open folder, writing our process id into it. -1 after saying why; busy set where it is held.
static int
lock_folder(Saver *s)
{
	std::string lock = s->folder + "/" SAVE_LOCK_NAME;
	pid_t holder;
	int fd = lock_file(s->folder_fd, SAVE_LOCK_NAME, 0644, &holder);
	if (fd == -1 && errno == EINVAL) {
		warn("%s: not a regular file; it is left as it is\n", lock.c_str());
		return -1;
	}
	// The kernel tells a second writer who holds it.
	if (fd == -1 && errno == EWOULDBLOCK) {
		if (holder > 0)
			warn("%s: the folder is in use by another writer (process %ld); "
			     "one writer at a time\n",
			    s->folder.c_str(), (long)holder);
		else
			warn("%s: the folder is in use by another writer (it holds %s); "
			     "one writer at a time\n",
			    s->folder.c_str(), lock.c_str());
		s->busy = true;
		return -1;
	}
	if (fd == -1) {
		warn("%s: %s\n", lock.c_str(), strerror(errno));
		return -1;
	}
	// What an earlier writer left is a process id on a line; anything else is someone's file.
	char held[24];
	ssize_t got = pread(fd, held, sizeof held, 0);
	bool ours = got >= 0 && got < (ssize_t)sizeof held;
	for (ssize_t i = 0; ours && i < got; i++)
		ours = (held[i] >= '0' && held[i] <= '9') || (held[i] == '\n' && i == got - 1);
	if (!ours) {
		warn("%s: not a lock that sample-view made; it is left as it is\n", lock.c_str());
		close(fd);
		return -1;
	}
	char pid[24];
	int n = snprintf(pid, sizeof pid, "%ld\n", (long)getpid());
	if (ftruncate(fd, 0) == -1 || pwrite(fd, pid, (size_t)n, 0) != n) {
		warn("%s: %s\n", lock.c_str(), strerror(errno));
		close(fd);
		return -1;
	}
	if (s->lock_fd != -1)
		close(s->lock_fd);
	s->lock_fd = fd;
	return 0;
}

// Make the folder where it is missing, open it and take its lock. -1 after saying why.
static int
take_folder(Saver *s)
{
	if (mkdir(s->folder.c_str(), 0755) == -1 && errno != EEXIST) {
		warn("%s: %s\n", s->folder.c_str(), strerror(errno));
		return -1;
	}
	int fd = open(s->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	struct stat st;
	if (fd == -1 || fstat(fd, &st) == -1) {
		warn("%s: %s\n", s->folder.c_str(), errno == ENOTDIR ? "not a folder" : strerror(errno));
		if (fd != -1)
			close(fd);
		return -1;
	}
	if (s->folder_fd != -1)
		close(s->folder_fd);
	s->folder_fd = fd;
	s->folder_dev = st.st_dev;
	s->folder_ino = st.st_ino;
	return lock_folder(s);
}

int
open_saver(Saver *s, const char *folder, int keep_days, int keep_summary_days, const ViewOptions *options)
{
	s->folder = folder;
	while (s->folder.size() > 1 && s->folder.back() == '/')
		s->folder.pop_back();
	s->keep_days = keep_days;
	s->keep_summary_days = keep_summary_days;
	s->options = options;
	s->folder_fd = s->lock_fd = s->fd = -1;
	s->busy = false;
	s->day = 0;
	s->size = 0;
	s->out_of_range = 0;
	s->name.clear();
	s->path.clear();
	s->warned.clear();
	if (take_folder(s) == -1)
		return -1;
	long today;
	if (!day_of(options, (int64_t)time(NULL), &today, NULL))
		today = LONG_MIN;
	// The days over are summed up where they need it before --keep removes any.
	if (today != LONG_MIN)
		end_earlier_days(s, today);
	scan_folder(s, today);
	return 0;
}

void
on_day_end(Saver *s, DayEndHook hook, void *context)
{
	s->day_end = hook;
	s->day_end_context = context;
}

bool
is_in_save_folder(const char *folder, const char *input, const struct stat *st)
{
	struct stat f;
	if (stat(folder, &f) == -1 || !S_ISDIR(f.st_mode))
		return false;
	if (st->st_dev == f.st_dev && st->st_ino == f.st_ino)
		return true;
	// A file whose folder is the save folder, by whatever path it was named.
	std::string path = input;
	size_t slash = path.rfind('/');
	std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
	struct stat p;
	if (strcmp(input, "-") != 0 && stat(parent.c_str(), &p) == 0 && p.st_dev == f.st_dev && p.st_ino == f.st_ino)
		return true;
	// Or a link to one of its entries (a symbolic link elsewhere, a hard link, standard input).
	bool found = false;
	DIR *dir = opendir(folder);
	for (struct dirent *e; dir != NULL && !found && (e = readdir(dir)) != NULL;) {
		struct stat entry;
		found = strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 &&
		    fstatat(dirfd(dir), e->d_name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && entry.st_dev == st->st_dev &&
		    entry.st_ino == st->st_ino && S_ISREG(entry.st_mode);
	}
	if (dir != NULL)
		closedir(dir);
	return found;
}

// Sync and close the open day's file.
static int
close_day(Saver *s)
{
	if (s->fd == -1)
		return 0;
	signal_sync_fd = -1;
	int failed = fsync(s->fd) == -1 || close(s->fd) == -1;
	if (failed)
		warn("%s: %s\n", s->path.c_str(), strerror(errno));
	s->fd = -1;
	return failed ? -1 : 0;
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

// Cut back an incomplete record that a crash left at the end of a day file,
// and say so: where its whole records end, or -1 after saying why.
static off_t
cut_torn_tail(int fd, off_t size, const std::string &path)
{
	off_t end = last_record_end(fd, size);
	if (end < size) {
		if (ftruncate(fd, end) == -1 || fsync(fd) == -1) {
			warn("%s: %s\n", path.c_str(), strerror(errno));
			return -1;
		}
		warn("%s: an incomplete record at its end (%lld bytes) was cut off\n", path.c_str(),
		    (long long)(size - end));
	}
	return end;
}

// Open the file of the day of s->name for appending: it must be a day file
// (a regular file, empty or beginning with a record); its incomplete tail is
// cut back first. -1 after saying why.
static int
open_day(Saver *s)
{
	s->path = s->folder + "/" + s->name;
	int fd = openat(s->folder_fd, s->name.c_str(),
	    O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
	struct stat st;
	if (fd == -1) {
		if (errno == ELOOP)
			warn("%s: a symbolic link, not a day file; it is left as it is, and "
			     "the day's records cannot be saved\n",
			    s->path.c_str());
		else
			warn("%s: %s\n", s->path.c_str(), strerror(errno));
		return -1;
	}
	if (fstat(fd, &st) == -1) {
		warn("%s: %s\n", s->path.c_str(), strerror(errno));
		close(fd);
		return -1;
	}
	if (!S_ISREG(st.st_mode)) {
		warn("%s: %s; it is left as it is, and the day's records cannot be saved\n", s->path.c_str(),
		    kind_of(st.st_mode));
		close(fd);
		return -1;
	}
	int record = file_begins_with_record(fd, st.st_size);
	if (record != 1) {
		if (record == 0)
			warn("%s: does not begin with a record, not a day file; it is left as it "
			     "is, and the day's records cannot be saved\n",
			    s->path.c_str());
		else
			warn("%s: %s\n", s->path.c_str(), strerror(errno));
		close(fd);
		return -1;
	}
	off_t end = cut_torn_tail(fd, st.st_size, s->path);
	if (end == -1) {
		close(fd);
		return -1;
	}
	s->fd = fd;
	s->size = end;
	s->day_dev = st.st_dev;
	s->day_ino = st.st_ino;
	signal_sync_fd = fd;
	return 0;
}

// Close the open day's file that its name no longer leads to: synced first,
// since a folder renamed away still holds its records.
static void
let_go_of_day(Saver *s)
{
	if (s->fd == -1)
		return;
	signal_sync_fd = -1;
	if (fsync(s->fd) == -1)
		warn("%s: %s\n", s->path.c_str(), strerror(errno));
	close(s->fd);
	s->fd = -1;
}

// See that the folder and the open day's file are still where their names
// are; where one was removed or replaced, say so and make it again. -1 after
// saying why.
static int
check_folder(Saver *s)
{
	struct stat st;
	// The usual case, in one call: the day's name still leads to the open file.
	if (s->fd != -1 && stat(s->path.c_str(), &st) == 0 && st.st_dev == s->day_dev && st.st_ino == s->day_ino)
		return 0;
	if (stat(s->folder.c_str(), &st) == -1 || st.st_dev != s->folder_dev || st.st_ino != s->folder_ino) {
		warn("%s: the folder was removed or replaced while records were saved in it; "
		     "it is taken again from here on\n",
		    s->folder.c_str());
		let_go_of_day(s);
		s->warned.clear();
		if (take_folder(s) == -1)
			return -1;
		return 0;
	}
	if (s->fd != -1) {
		warn("%s: the file was removed or replaced while records were saved in it; "
		     "the next records go to a file of that name\n",
		    s->path.c_str());
		let_go_of_day(s);
	}
	return 0;
}

// Whether an entry of the folder is a regular file, with what fstatat says of it.
static bool
is_regular(const Saver *s, const std::string &name, struct stat *st)
{
	return fstatat(s->folder_fd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st->st_mode);
}

// True when the day file name has a compressed file beside it that holds the same records.
static bool
has_whole_copy(const Saver *s, const std::string &name)
{
	struct stat plain, packed;
	return is_regular(s, name, &plain) && is_regular(s, compressed_day_name(name), &packed) &&
	    is_whole_copy((s->folder + "/" + compressed_day_name(name)).c_str(), SOURCE_ZSTD, plain.st_size);
}

// Remove a file that a whole copy stands for, and sync the folder; a failure is said and left.
static void
remove_copy(Saver *s, const std::string &name)
{
	if (unlinkat(s->folder_fd, name.c_str(), 0) == -1 || fsync(s->folder_fd) == -1)
		warn("%s/%s: %s\n", s->folder.c_str(), name.c_str(), strerror(errno));
}

// A day is over: its summary is written (unless summed up already), then its
// file compressed. Where a compressed file of the day is there already, a whole
// copy (a crash came before the plain file was removed) stands for the plain
// file; any other is told about and both are left.
static void
end_day(Saver *s, const std::string &name, bool sum_up)
{
	if (s->day_end != NULL && sum_up)
		s->day_end(s->day_end_context, s->folder_fd, name.substr(0, 10).c_str(), name.c_str());
	struct stat st;
	if (fstatat(s->folder_fd, (compressed_day_name(name)).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
		if (has_whole_copy(s, name))
			remove_copy(s, name);
		else
			warn_once(s, compressed_day_name(name),
			    "not a whole copy of the day's file beside it, so the day stays plain");
		return;
	}
	// A failure is said; the plain file stays and is compressed at the next start.
	compress_day_file(s->folder_fd, s->folder, name, DAY_LEVEL);
}

// Records came back to a day that is compressed already (a clock set back, or
// an old stream saved again): make its file plain again, so that they are
// appended to its other records. A failure is said, and the records go to a
// plain file beside the compressed one.
static void
take_back_day(Saver *s)
{
	struct stat st;
	if (!is_regular(s, compressed_day_name(s->name), &st))
		return;
	if (fstatat(s->folder_fd, s->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == -1) {
		if (errno == ENOENT)
			restore_day_file(s->folder_fd, s->folder, s->name);
		return;
	}
	if (has_whole_copy(s, s->name))
		remove_copy(s, compressed_day_name(s->name));
	else
		warn_once(s, compressed_day_name(s->name),
		    "not a whole copy of the day's file beside it, so the day stays plain");
}

// Whether a plain day found at start is a day file to end, its torn tail cut
// back first, as before an append. Anything else with a day's name was told
// about by scan_folder.
static bool
take_over_day(Saver *s, const std::string &name)
{
	struct stat st;
	int f = openat(s->folder_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	bool day_file = f != -1 && fstat(f, &st) == 0 && S_ISREG(st.st_mode) &&
	    file_begins_with_record(f, st.st_size) == 1 && cut_torn_tail(f, st.st_size, s->folder + "/" + name) != -1;
	if (f != -1)
		close(f);
	return day_file;
}

// At start: the days before today that are still plain are over, and are
// ended one after each record saved (and the rest at the end of the input).
// Temporary files that a crash left while a day was compressed or summed up
// go first: the lock says that no other writer is making them.
static void
end_earlier_days(Saver *s, long today)
{
	DIR *dir = NULL;
	int fd = openat(s->folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd == -1 || (dir = fdopendir(fd)) == NULL) {
		if (fd != -1)
			close(fd);
		return;
	}
	std::vector<std::string> over, stale;
	for (struct dirent *e; (e = readdir(dir)) != NULL;) {
		std::string_view name = e->d_name;
		long day;
		if (is_scratch_name(name))
			stale.push_back(e->d_name);
		else if (is_day_file_name(name, &day) && day < today)
			over.push_back(e->d_name);
	}
	closedir(dir);
	struct stat st;
	for (const std::string &name : stale)
		if (is_regular(s, name, &st) && unlinkat(s->folder_fd, name.c_str(), 0) == -1)
			warn_once(s, name, strerror(errno));
	std::sort(over.begin(), over.end());
	s->pending = over;
	s->summed.clear();
	// A day that a crash at its end left with no summary, or with one that is not of
	// its records as they are, is summed up now, before any record: the day that the
	// records go to takes up where it ended. An ending signal waits for it, as for a record.
	saving = 1;
	std::atomic_signal_fence(std::memory_order_seq_cst);
	for (const std::string &name : over)
		if (s->day_end != NULL && take_over_day(s, name)) {
			s->day_end(s->day_end_context, s->folder_fd, name.substr(0, 10).c_str(), name.c_str());
			s->summed.push_back(name);
		}
	std::atomic_signal_fence(std::memory_order_seq_cst);
	saving = 0;
	if (held_signal != 0)
		sync_and_end(held_signal);
}

// End the oldest day that end_earlier_days left, where it is still a plain
// day file that no record goes to now.
static void
end_pending_day(Saver *s)
{
	std::string name = s->pending.front();
	s->pending.erase(s->pending.begin());
	if (s->fd != -1 && name == s->name)
		return;
	// Summed up at start, and its summary still there (records that came back to it since remove it).
	struct stat st;
	bool summed = std::find(s->summed.begin(), s->summed.end(), name) != s->summed.end() &&
	    fstatat(s->folder_fd, day_summary_name(name.substr(0, 10)).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
	if (take_over_day(s, name))
		end_day(s, name, !summed);
}

// Save one record with the ending signals held back.
static int
save_whole_record(Saver *s, std::string_view text, uint64_t timestamp_ms)
{
	std::string name;
	long day;
	if (!day_of(s->options, (int64_t)(timestamp_ms / 1000), &day, &name)) {
		if (s->out_of_range++ == 0)
			warn("a record stamped %llu ms after 1970 lies past 9999-12-31: no day "
			     "file is made for it, and it is not saved\n",
			    (unsigned long long)timestamp_ms);
		return 0;
	}
	if (check_folder(s) == -1)
		return -1;
	// A record whose day lies before the open day's (a clock set back) goes to the open day's
	// file, in the order records came: its summary and its readers count it where its time says.
	bool earlier = s->fd != -1 && day < s->day;
	if (!earlier && (s->fd == -1 || day != s->day || name != s->name)) {
		bool later = s->fd != -1 && day > s->day;
		std::string before = s->name;
		if (close_day(s) == -1)
			return -1;
		if (later)
			end_day(s, before, true);
		s->name = name;
		s->day = day;
		take_back_day(s);
		if (open_day(s) == -1)
			return -1;
		// The last days end at the record's day, or at the clock's where a record is ahead of it:
		// a clock that jumps far ahead never removes the days before it.
		long today;
		if (day_of(s->options, (int64_t)time(NULL), &today, NULL))
			scan_folder(s, day < today ? day : today);
	}
	// One write: a reader of the file, or a crash, sees whole records or a tail that the next start cuts back.
	if (write_all(s->fd, text.data(), text.size()) == -1) {
		int saved = errno;
		// What went in of the record is taken out again, where that can be done; if not, the next start cuts it.
		(void)!ftruncate(s->fd, s->size);
		warn("%s: %s\n", s->path.c_str(), strerror(saved));
		return -1;
	}
	s->size += (off_t)text.size();
	// The days that were over at start, one after each record, so that a
	// folder of many plain days never holds the recorder up for long.
	if (!s->pending.empty())
		end_pending_day(s);
	return 0;
}

// The signals that end the program.
static void
ending_signals(sigset_t *set)
{
	sigemptyset(set);
	for (int signal : { SIGTERM, SIGINT, SIGHUP })
		sigaddset(set, signal);
}

int
save_record(Saver *s, std::string_view text, uint64_t timestamp_ms)
{
	// A flag rather than a signal mask: no system call for the signals on the way of a record.
	saving = 1;
	std::atomic_signal_fence(std::memory_order_seq_cst);
	int result = save_whole_record(s, text, timestamp_ms);
	std::atomic_signal_fence(std::memory_order_seq_cst);
	saving = 0;
	if (held_signal != 0)
		sync_and_end(held_signal);
	return result;
}

int
close_saver(Saver *s)
{
	int result = close_day(s);
	while (!s->pending.empty() && s->folder_fd != -1)
		end_pending_day(s);
	if (s->out_of_range > 0) {
		warn("%llu %s past 9999-12-31 not saved\n", (unsigned long long)s->out_of_range,
		    s->out_of_range == 1 ? "record" : "records");
		result = -1;
	}
	return result;
}

// Sync the open day's file, then end as the signal does.
static void
sync_and_end(int signal_number)
{
	int fd = signal_sync_fd;
	if (fd != -1)
		fsync(fd);
	signal(signal_number, SIG_DFL);
	raise(signal_number);
}

// An ending signal: held while a record is saved, acted on at once between records.
static void
take_ending_signal(int signal_number)
{
	if (saving) {
		held_signal = signal_number;
		return;
	}
	sync_and_end(signal_number);
}

void
sync_on_ending_signals(void)
{
	struct sigaction action = {};
	action.sa_handler = take_ending_signal;
	action.sa_flags = SA_RESTART;
	ending_signals(&action.sa_mask);
	for (int signal : { SIGTERM, SIGINT, SIGHUP }) {
		struct sigaction old;
		// A signal ignored by whoever started us stays ignored.
		if (sigaction(signal, NULL, &old) == 0 && old.sa_handler == SIG_IGN)
			continue;
		sigaction(signal, &action, NULL);
	}
}
