// The history folder: its names, its listing, its locks and its files replaced whole, the one way of every program.
#include "history.h"

#include "io.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

// The folder of a path: "." where it names none.
static std::string
folder_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The scratch file, made unique or new, with its mode.
int
open_replacement(Replacement *r, const std::string &path, const std::string &scratch, mode_t mode)
{
	r->path = path;
	r->scratch = scratch;
	size_t n = scratch.size();
	if (n >= 6 && scratch.compare(n - 6, 6, "XXXXXX") == 0)
		r->fd = mkostemp(r->scratch.data(), O_CLOEXEC);
	else
		r->fd = open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
	if (r->fd == -1)
		return -1;
	if (fchmod(r->fd, mode) == -1) {
		drop_replacement(r);
		return -1;
	}
	return 0;
}

// Sync, rename, sync the folder.
int
finish_replacement(Replacement *r, bool sync)
{
	if ((sync && fsync(r->fd) == -1) || close(r->fd) == -1) {
		int saved = errno;
		r->fd = -1;
		unlink(r->scratch.c_str());
		errno = saved;
		return -1;
	}
	r->fd = -1;
	if (rename(r->scratch.c_str(), r->path.c_str()) == -1) {
		drop_replacement(r);
		return -1;
	}
	if (!sync)
		return 0;
	int dir = open(folder_of(r->path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir == -1)
		return -1;
	int result = fsync(dir);
	int saved = errno;
	close(dir);
	errno = saved;
	return result;
}

// The scratch file gone.
void
drop_replacement(Replacement *r)
{
	int saved = errno;
	if (r->fd != -1)
		close(r->fd);
	r->fd = -1;
	unlink(r->scratch.c_str());
	errno = saved;
}

// A whole text in the file's place.
int
replace_file(const std::string &path, const std::string &scratch, std::string_view text, mode_t mode, bool sync)
{
	Replacement r;
	if (open_replacement(&r, path, scratch, mode) == -1)
		return -1;
	if (write_all(r.fd, text.data(), text.size()) == -1) {
		drop_replacement(&r);
		return -1;
	}
	return finish_replacement(&r, sync);
}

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

// The days of a month of a year.
static unsigned
month_days(unsigned y, unsigned m)
{
	static const unsigned days[12] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
	bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
	return m == 2 && leap ? 29 : days[m - 1];
}

// Four digits, a dash, two, a dash, two, making a date of the calendar.
bool
parse_day_name(std::string_view name, long *day, std::string_view *rest)
{
	if (name.size() < 10 || name[4] != '-' || name[7] != '-')
		return false;
	unsigned field[3] = {};
	static const int starts[3] = { 0, 5, 8 }, lengths[3] = { 4, 2, 2 };
	for (int f = 0; f < 3; f++)
		for (int i = starts[f]; i < starts[f] + lengths[f]; i++) {
			if (name[i] < '0' || name[i] > '9')
				return false;
			field[f] = field[f] * 10 + (unsigned)(name[i] - '0');
		}
	if (field[1] < 1 || field[1] > 12 || field[2] < 1 || field[2] > month_days(field[0], field[1]))
		return false;
	*day = days_from_civil(field[0], field[1], field[2]);
	*rest = name.substr(10);
	return true;
}

// A real date, then ".stream" and nothing more.
bool
is_day_file_name(std::string_view name, long *day)
{
	std::string_view rest;
	return parse_day_name(name, day, &rest) && rest == ".stream";
}

// The name, from the date's fields.
std::string
make_day_file_name(long year, unsigned month, unsigned mday, long *day)
{
	char text[64];
	snprintf(text, sizeof text, "%04ld-%02u-%02u.stream", year, month, mday);
	*day = days_from_civil(year, month, mday);
	return text;
}

// Four digits, two, two, then ".stream".
bool
looks_like_day_name(std::string_view name)
{
	if (name.size() != 17 || name.substr(10) != ".stream")
		return false;
	for (size_t i = 0; i < 10; i++)
		if ((i == 4 || i == 7) ? name[i] != '-' : (name[i] < '0' || name[i] > '9'))
			return false;
	return true;
}

// The date, then ".summary".
std::string
day_summary_name(std::string_view date)
{
	return std::string(date) + ".summary";
}

// A real date, then ".summary" and nothing more.
bool
is_day_summary_name(std::string_view name, long *day)
{
	std::string_view rest;
	return parse_day_name(name, day, &rest) && rest == ".summary";
}

// The name, then ".zst".
std::string
compressed_day_name(const std::string &name)
{
	return name + ".zst";
}

// The plain name with ".zst", the compressed one without.
bool
other_form_name(const std::string &path, std::string *other)
{
	size_t slash = path.rfind('/'), base;
	slash = slash == std::string::npos ? 0 : slash + 1;
	int kind = stream_name_kind(path.c_str() + slash, &base);
	if (kind != SOURCE_PLAIN && kind != SOURCE_ZSTD)
		return false;
	std::string plain = path.substr(0, slash + base);
	*other = kind == SOURCE_PLAIN ? compressed_day_name(plain) : plain;
	return true;
}

// A dot, the name, ".part".
std::string
temporary_name(const std::string &name)
{
	return "." + name + ".part";
}

// A dot, the summary's name, the process id, ".new".
std::string
summary_scratch_name(std::string_view date)
{
	return "." + day_summary_name(date) + "." + std::to_string(getpid()) + ".new";
}

// True for what follows the date in the name of a day summary's temporary
// file: ".summary." and the writer's process id, then ".new".
static bool
is_summary_temporary(std::string_view rest)
{
	std::string_view start = ".summary.", end = ".new";
	if (rest.size() <= start.size() + end.size() || rest.substr(0, start.size()) != start ||
	    rest.substr(rest.size() - end.size()) != end)
		return false;
	std::string_view pid = rest.substr(start.size(), rest.size() - start.size() - end.size());
	return std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A dot, a real date, then a day file's or a day summary's scratch ending.
bool
is_scratch_name(std::string_view name)
{
	long day;
	std::string_view rest;
	return name.size() > 1 && name[0] == '.' && parse_day_name(name.substr(1), &day, &rest) &&
	    (rest == ".stream.part" || rest == ".stream.zst.part" || is_summary_temporary(rest));
}

// The suffix of a name that is not hidden.
int
stream_name_kind(const char *name, size_t *base_length)
{
	static const struct {
		const char *suffix;
		size_t length;
		int kind;
	} kinds[] = {
		{ ".stream", 7, SOURCE_PLAIN },
		{ ".stream.zst", 11, SOURCE_ZSTD },
		{ ".stream.gz", 10, SOURCE_GZIP },
	};
	size_t n = strlen(name);
	if (name[0] == '.')
		return SOURCE_UNKNOWN;
	for (const auto &k : kinds)
		if (n > k.length && memcmp(name + n - k.length, k.suffix, k.length) == 0) {
			*base_length = n - k.length + 7;
			return k.kind;
		}
	return SOURCE_UNKNOWN;
}

// A stream file's name whose base is a day: a year of four digits or more, month and day of two.
bool
day_file_name(const char *name, std::string *day)
{
	size_t base_length;
	if (stream_name_kind(name, &base_length) == SOURCE_UNKNOWN || base_length < 7)
		return false;
	// YYYY-MM-DD before .stream, or a year of more digits after a plus sign.
	std::string_view d(name, base_length - 7);
	size_t at = d.size() > 0 && d[0] == '+' ? 1 : 0;
	size_t year = 0;
	while (at + year < d.size() && d[at + year] >= '0' && d[at + year] <= '9')
		year++;
	if (year < 4 || (at == 1 && year < 5) || d.size() != at + year + 6 || d.size() >= DAY_NAME_SIZE)
		return false;
	std::string_view md = d.substr(at + year);
	for (size_t i = 0; i < md.size(); i++)
		if (i == 0 || i == 3 ? md[i] != '-' : md[i] < '0' || md[i] > '9')
			return false;
	day->assign(d.data(), d.size());
	return true;
}

// By the length of the year first, then as text.
int
compare_days(const std::string &a, const std::string &b)
{
	// Longer years are later; among years of one length, the text orders them.
	size_t ya = a.size(), yb = b.size();
	if (ya != yb)
		return ya < yb ? -1 : 1;
	return a.compare(b);
}

// The names grouped by stream, and of each group the plain file or the whole copy that stands for it.
void
choose_stream_files(const std::string &folder, std::vector<std::string> *names)
{
	struct Entry {
		std::string base;
		int kind;
		const std::string *name;
	};
	std::vector<Entry> entries;
	for (const std::string &name : *names) {
		size_t base_length;
		int kind = stream_name_kind(name.c_str(), &base_length);
		if (kind != SOURCE_UNKNOWN)
			entries.push_back(Entry{ name.substr(0, base_length), kind, &name });
	}
	std::sort(entries.begin(), entries.end(),
	    [](const Entry &a, const Entry &b) { return a.base != b.base ? a.base < b.base : a.kind < b.kind; });
	std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
	std::vector<std::string> chosen;
	for (size_t i = 0; i < entries.size();) {
		size_t end = i + 1;
		while (end < entries.size() && entries[end].base == entries[i].base)
			end++;
		// Sorted by kind: the plain file first where there is one, then .zst, then .gz.
		// A plain entry that is no regular file (skipped by the reader) leaves the stream to the others.
		const Entry *pick = &entries[i];
		struct stat st;
		if (end - i > 1 && pick->kind == SOURCE_PLAIN) {
			if (stat((prefix + *pick->name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
				for (size_t k = i + 1; k < end; k++)
					if (is_whole_copy((prefix + *entries[k].name).c_str(), entries[k].kind,
						st.st_size)) {
						pick = &entries[k];
						break;
					}
			} else {
				pick = &entries[i + 1];
			}
		}
		chosen.push_back(*pick->name);
		i = end;
	}
	*names = std::move(chosen);
}

// The words for a mode that is no regular file.
const char *
entry_kind(mode_t mode)
{
	if (S_ISDIR(mode))
		return "a folder";
	if (S_ISFIFO(mode))
		return "a FIFO";
	if (S_ISSOCK(mode))
		return "a socket";
	return "a device";
}

// The folder read once, each entry with a stream file's name looked at through links.
int
list_stream_files(int fd, const std::string &folder, std::vector<StreamFile> *files, std::vector<StreamFile> *others,
    std::string *at_fault)
{
	files->clear();
	others->clear();
	at_fault->clear();
	DIR *dir = fdopendir(fd);
	if (dir == NULL) {
		int saved = errno;
		close(fd);
		errno = saved;
		return -1;
	}
	std::vector<StreamFile> found;
	std::vector<std::string> names;
	errno = 0;
	for (struct dirent *e; (e = readdir(dir)) != NULL; errno = 0) {
		size_t base_length;
		if (stream_name_kind(e->d_name, &base_length) == SOURCE_UNKNOWN)
			continue;
		StreamFile f{ e->d_name, {} };
		int got = fstatat(dirfd(dir), e->d_name, &f.st, 0), error = errno;
		// An entry gone since it was listed (not a link to nothing): a day that a writer just
		// compressed, opened by its reader as it is now.
		struct stat entry;
		if (got == -1 && error == ENOENT && fstatat(dirfd(dir), e->d_name, &entry, AT_SYMLINK_NOFOLLOW) == -1 &&
		    errno == ENOENT) {
			f.st = {};
		} else if (got == -1) {
			*at_fault = e->d_name;
			closedir(dir);
			errno = error;
			return -1;
		} else if (!S_ISREG(f.st.st_mode)) {
			others->push_back(f);
			continue;
		}
		names.push_back(f.name);
		found.push_back(f);
	}
	int saved = errno;
	closedir(dir);
	if (saved != 0) {
		errno = saved;
		return -1;
	}
	choose_stream_files(folder, &names);
	for (const std::string &name : names)
		for (const StreamFile &f : found)
			if (f.name == name) {
				files->push_back(f);
				break;
			}
	return 0;
}

// Open or make the file, a regular one only, and take a write lock on all of it without waiting.
int
lock_file(int folder_fd, const char *name, mode_t mode, pid_t *holder)
{
	*holder = 0;
	int fd = openat(folder_fd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
	struct stat st;
	if (fd == -1)
		return -1;
	if (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode)) {
		int saved = S_ISREG(st.st_mode) ? errno : EINVAL;
		close(fd);
		errno = saved;
		return -1;
	}
	struct flock whole = {};
	whole.l_type = F_WRLCK;
	whole.l_whence = SEEK_SET;
	if (fcntl(fd, F_SETLK, &whole) == 0)
		return fd;
	int saved = errno == EACCES ? EWOULDBLOCK : errno;
	if (saved == EWOULDBLOCK) {
		struct flock held = whole;
		if (fcntl(fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK && held.l_pid > 0)
			*holder = held.l_pid;
	}
	close(fd);
	errno = saved;
	return -1;
}
