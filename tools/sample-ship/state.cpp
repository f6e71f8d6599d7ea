// The delivery state: where shipping stands, written in one step after each batch the server acknowledged.
#include "ship.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// The first line of a state file; a later layout gets a new number. The first layout kept one
// position, for the day reached; it is still read.
static const char STATE_HEADING[] = "sample-ship state 2";
static const char OLD_STATE_HEADING[] = "sample-ship state 1";

void
save_tracker(const Tracker *t, Position *p)
{
	remember_tracker(t, &p->tracker);
}

void
restore_tracker(const Position *p, Tracker *t)
{
	resume_tracker(&p->tracker, t);
}

DayState *
find_day_state(std::vector<DayState> *days, const std::string &day)
{
	for (DayState &d : *days)
		if (d.day == day)
			return &d;
	return NULL;
}

DayState *
add_day_state(std::vector<DayState> *days, const std::string &day)
{
	DayState *found = find_day_state(days, day);
	if (found != NULL)
		return found;
	size_t at = 0;
	while (at < days->size() && compare_days((*days)[at].day, day) < 0)
		at++;
	DayState d;
	d.day = day;
	memset(&d.start, 0, sizeof d.start);
	snprintf(d.start.day, sizeof d.start.day, "%s", day.c_str());
	d.at = d.start;
	return &*days->insert(days->begin() + (ptrdiff_t)at, d);
}

// The record a position follows (its time and CPU counters) and the tracker then, as the tracker writes itself.
static void
put_tracker(std::string *to, const Position *p)
{
	char text[32];
	snprintf(text, sizeof text, " %llu", (unsigned long long)p->timestamp_ms);
	to->append(text);
	for (uint32_t counter : p->cpu) {
		snprintf(text, sizeof text, " %u", counter);
		to->append(text);
	}
	put_tracker_memory(to, &p->tracker);
}

std::string
format_state(const ShipState *s)
{
	std::string text = std::string(STATE_HEADING) + "\ndestination " + s->destination + "\nformat " + s->format +
	    "\nfolder " + s->folder + "\n";
	if (!s->shipped_before.empty())
		text += "shipped_before " + s->shipped_before + "\n";
	for (const DayState &d : s->days) {
		char where[128];
		text += "day " + d.day;
		put_tracker(&text, &d.start);
		snprintf(where, sizeof where, " %llu %llu %llu", (unsigned long long)d.at.record_at,
		    (unsigned long long)d.at.offset, (unsigned long long)d.at.line);
		text += where;
		put_tracker(&text, &d.at);
		snprintf(where, sizeof where, " %llu %llu %llu %lld\n", (unsigned long long)d.cursor,
		    (unsigned long long)d.cursor_line, (unsigned long long)d.seen_size, (long long)d.seen_mtime_ns);
		text += where;
	}
	for (const std::string &day : s->lost)
		text += "lost " + day + "\n";
	return text;
}

// Numbers after a key, all of the line: true where each is whole and in range.
static bool
take_numbers(std::string_view line, uint64_t *values, size_t count, bool is_signed)
{
	std::string text(line);
	const char *p = text.c_str();
	for (size_t i = 0; i < count; i++) {
		if (*p != ' ')
			return false;
		p++;
		char *end;
		errno = 0;
		if (is_signed)
			values[i] = (uint64_t)strtoll(p, &end, 10);
		else if (*p == '-')
			return false;
		else
			values[i] = strtoull(p, &end, 10);
		if (end == p || errno != 0)
			return false;
		p = end;
	}
	return *p == '\0';
}

// A day's name as a state holds it: true where it is one.
static bool
take_day_name(std::string_view value, std::string *day)
{
	std::string name = std::string(value) + ".stream";
	return day_file_name(name.c_str(), day);
}

// The words of put_tracker from the front of *text, *text moved past them: true where they are.
static bool
take_tracker(std::string_view *text, Position *p)
{
	if (!take_word_number(text, &p->timestamp_ms, false))
		return false;
	for (uint32_t &counter : p->cpu) {
		uint64_t v;
		if (!take_word_number(text, &v, false) || v > UINT32_MAX)
			return false;
		counter = (uint32_t)v;
	}
	return take_tracker_memory(text, &p->tracker);
}

// A day's line after its key (from the blank on): true where it is whole.
static bool
take_day_line(std::string_view text, DayState *d)
{
	size_t blank = text.find(' ', 1);
	if (text.size() < 2 || blank == std::string_view::npos || !take_day_name(text.substr(1, blank - 1), &d->day))
		return false;
	text.remove_prefix(blank);
	memset(&d->start, 0, sizeof d->start);
	memset(&d->at, 0, sizeof d->at);
	uint64_t v[4];
	if (!take_tracker(&text, &d->start) || !take_word_number(&text, &d->at.record_at, false) ||
	    !take_word_number(&text, &d->at.offset, false) || !take_word_number(&text, &d->at.line, false) ||
	    !take_tracker(&text, &d->at))
		return false;
	for (int i = 0; i < 4; i++)
		if (!take_word_number(&text, &v[i], i == 3))
			return false;
	if (!text.empty())
		return false;
	d->cursor = v[0], d->cursor_line = v[1], d->seen_size = v[2], d->seen_mtime_ns = (int64_t)v[3];
	snprintf(d->start.day, sizeof d->start.day, "%s", d->day.c_str());
	snprintf(d->at.day, sizeof d->at.day, "%s", d->day.c_str());
	return d->at.offset >= d->at.record_at && d->cursor >= d->at.offset;
}

// The state's next line from *at on, as its key and the rest after it (from the blank
// on, empty where there is none); *at moved past it. -1 where the line has no end.
static int
take_state_line(std::string_view text, size_t *at, std::string_view *key, std::string_view *rest, std::string *why)
{
	size_t newline = text.find('\n', *at);
	if (newline == std::string_view::npos) {
		*why = "its last line has no end";
		return -1;
	}
	std::string_view line = text.substr(*at, newline - *at);
	*at = newline + 1;
	size_t blank = line.find(' ');
	*key = line.substr(0, blank);
	*rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank);
	return 0;
}

// The first layout's lines after its heading: one position, taken as the day it names and
// every day before it shipped. 0, or -1 with the reason in *why.
static int
parse_old_state(std::string_view text, ShipState *s, std::string *why)
{
	size_t at = 0;
	int line_number = 1;
	unsigned seen = 0;
	Position p{};
	std::string left_day;
	while (at < text.size()) {
		std::string_view key, rest;
		if (take_state_line(text, &at, &key, &rest, why) == -1)
			return -1;
		line_number++;
		std::string_view value = rest.empty() ? rest : rest.substr(1);
		uint64_t v[(int)USUAL_STEPS + (int)CPU_COUNTERS];
		bool ok = true;
		unsigned bit = 0;
		if (key == "destination") {
			s->destination = value, bit = 1;
		} else if (key == "format") {
			s->format = value, bit = 2;
		} else if (key == "folder") {
			s->folder = value, bit = 4;
		} else if (key == "day") {
			ok = value.size() < DAY_NAME_SIZE && value.find('/') == std::string_view::npos;
			if (ok) {
				memcpy(p.day, value.data(), value.size());
				p.day[value.size()] = '\0';
			}
			bit = 8;
		} else if (key == "record_at") {
			ok = take_numbers(rest, &p.record_at, 1, false), bit = 16;
		} else if (key == "offset") {
			ok = take_numbers(rest, &p.offset, 1, false), bit = 32;
		} else if (key == "line") {
			ok = take_numbers(rest, &p.line, 1, false), bit = 64;
		} else if (key == "timestamp_ms") {
			ok = take_numbers(rest, &p.timestamp_ms, 1, false), bit = 128;
		} else if (key == "cpu") {
			ok = take_numbers(rest, v, CPU_COUNTERS, false);
			for (int i = 0; i < CPU_COUNTERS; i++) {
				ok = ok && v[i] <= UINT32_MAX;
				p.cpu[i] = (uint32_t)v[i];
			}
			bit = 256;
		} else if (key == "records") {
			ok = take_numbers(rest, &p.tracker.records, 1, false), bit = 512;
		} else if (key == "steps") {
			ok = take_numbers(rest, v, USUAL_STEPS, true);
			for (int i = 0; i < USUAL_STEPS; i++)
				p.tracker.normal_steps[i] = (int64_t)v[i];
			bit = 1024;
		} else if (key == "last_gap_ms") {
			ok = take_numbers(rest, v, 1, true);
			p.tracker.last_gap_ms = (int64_t)v[0];
			bit = 2048;
		} else if (key == "tick_rate") {
			std::string number(value);
			char *end;
			p.tracker.highest_tick_rate = strtod(number.c_str(), &end);
			ok = !number.empty() && *end == '\0' && p.tracker.highest_tick_rate >= 0;
			bit = 4096;
		} else if (key == "cpu_total") {
			ok = take_numbers(rest, p.tracker.cpu_total, CPU_COUNTERS, false), bit = 8192;
		} else if (key == "left_day") {
			ok = !value.empty() && value.size() < DAY_NAME_SIZE &&
			    value.find('/') == std::string_view::npos;
			bit = 16384;
		} else if (key == "left_size") {
			ok = take_numbers(rest, v, 1, false), bit = 32768;
		} else {
			ok = false;
		}
		if (!ok || (seen & bit) != 0) {
			*why = "line " + std::to_string(line_number) + " is damaged";
			return -1;
		}
		seen |= bit;
	}
	if ((seen & 16383) != 16383 || ((seen >> 14) != 0 && (seen >> 14) != 3)) {
		*why = "lines are missing";
		return -1;
	}
	if (p.offset < p.record_at) {
		*why = "its offsets do not agree";
		return -1;
	}
	std::string day;
	if (!take_day_name(p.day, &day)) {
		*why = "its day is not a day";
		return -1;
	}
	DayState *d = add_day_state(&s->days, day);
	d->at = p;
	d->cursor = p.offset;
	d->cursor_line = p.line;
	s->shipped_before = day;
	return 0;
}

int
parse_state(std::string_view text, ShipState *s, std::string *why)
{
	*s = ShipState{};
	size_t first = text.find('\n');
	if (text.empty()) {
		*why = "it is empty";
		return -1;
	}
	std::string_view heading = text.substr(0, first);
	if (first == std::string_view::npos) {
		*why = heading == STATE_HEADING || heading == OLD_STATE_HEADING
		    ? "its last line has no end"
		    : "it is not a state file of this version of sample-ship";
		return -1;
	}
	if (heading == OLD_STATE_HEADING)
		return parse_old_state(text.substr(first + 1), s, why);
	if (heading != STATE_HEADING) {
		*why = "it is not a state file of this version of sample-ship";
		return -1;
	}
	size_t at = first + 1;
	int line_number = 1;
	unsigned seen = 0;
	while (at < text.size()) {
		std::string_view key, rest;
		if (take_state_line(text, &at, &key, &rest, why) == -1)
			return -1;
		line_number++;
		std::string_view value = rest.empty() ? rest : rest.substr(1);
		bool ok = true;
		unsigned bit = 0;
		std::string day;
		if (key == "destination") {
			s->destination = value, bit = 1;
		} else if (key == "format") {
			s->format = value, bit = 2;
		} else if (key == "folder") {
			s->folder = value, bit = 4;
		} else if (key == "shipped_before") {
			ok = take_day_name(value, &s->shipped_before), bit = 8;
		} else if (key == "day") {
			DayState d;
			ok = take_day_line(rest, &d) &&
			    (s->days.empty() || compare_days(s->days.back().day, d.day) < 0);
			if (ok)
				s->days.push_back(d);
		} else if (key == "lost") {
			ok = take_day_name(value, &day);
			if (ok)
				s->lost.push_back(day);
		} else {
			ok = false;
		}
		if (!ok || (seen & bit) != 0) {
			*why = "line " + std::to_string(line_number) + " is damaged";
			return -1;
		}
		seen |= bit;
	}
	if ((seen & 7) != 7) {
		*why = "lines are missing";
		return -1;
	}
	return 0;
}

int
read_state(const std::string &path, ShipState *s, std::string *why)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
	if (fd == -1 && errno == ENOENT)
		return 0;
	if (fd == -1) {
		*why = strerror(errno);
		return -1;
	}
	std::string text;
	char block[4096];
	for (;;) {
		ssize_t n = read(fd, block, sizeof block);
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1) {
			*why = strerror(errno);
			close(fd);
			return -1;
		}
		if (n == 0)
			break;
		text.append(block, (size_t)n);
		if (text.size() > (16u << 20)) {
			*why = "larger than a state file can be";
			close(fd);
			return -1;
		}
	}
	close(fd);
	return parse_state(text, s, why) == 0 ? 1 : -1;
}

// The folder of a path, and its name within it.
static void
split_path(const std::string &path, std::string *folder, std::string *base)
{
	size_t slash = path.rfind('/');
	*folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
	*base = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Write all of a text to a descriptor: 0, or -1 with errno.
static int
write_text(int fd, std::string_view text)
{
	return write_all(fd, text.data(), text.size());
}

void
remove_scratch_states(const std::string &path)
{
	std::string folder, base;
	split_path(path, &folder, &base);
	DIR *dir = opendir(folder.c_str());
	if (dir == NULL)
		return;
	// mkostemp's names: a dot, the state's name, a dot and six characters.
	std::string prefix = "." + base + ".";
	for (struct dirent *e; (e = readdir(dir)) != NULL;)
		if (strlen(e->d_name) == prefix.size() + 6 && strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
			unlinkat(dirfd(dir), e->d_name, 0);
	closedir(dir);
}

// The file that the next state is written into, beside the state and named as its temporary
// files are (so that a run killed leaves nothing that the next one does not remove), swapped with
// the state in one step once synced. The two files take turns: no file is made or deleted for
// each batch, where a new one cost its folder more than the write and its sync together.
static struct {
	std::string path;  // the state's
	std::string spare; // the file that takes the next state, or empty where there is none yet
	int folder = -1;   // the state's folder, synced after each swap
	bool swaps = true; // false once the file system could not swap them
} turns;

// Write the whole text at the start of a file of the given size, and end the file after it
// (where the size differs: a length unchanged is no change to sync): 0, or -1 with errno.
static int
overwrite_text(int fd, off_t size, std::string_view text)
{
	for (size_t at = 0; at < text.size();) {
		ssize_t n = pwrite(fd, text.data() + at, text.size() - at, (off_t)at);
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1)
			return -1;
		at += (size_t)n;
	}
	return size == (off_t)text.size() ? 0 : ftruncate(fd, (off_t)text.size());
}

// Open the spare to be written over, made where there is none yet: a file of this run's that
// nothing else names and only its owner reads, and its size in *size. -1 with errno.
static int
open_spare(const std::string &folder, const std::string &base, off_t *size)
{
	*size = 0;
	if (turns.spare.empty()) {
		std::string name = folder + "/." + base + ".XXXXXX";
		int fd = mkostemp(name.data(), O_CLOEXEC);
		if (fd != -1)
			turns.spare = name;
		return fd;
	}
	int fd = open(turns.spare.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
	struct stat st;
	if (fd != -1 &&
	    (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid() ||
		((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) == -1))) {
		close(fd);
		fd = -1;
		errno = EPERM;
	}
	if (fd != -1)
		*size = st.st_size;
	if (fd == -1) {
		int saved = errno;
		unlink(turns.spare.c_str());
		turns.spare.clear();
		errno = saved;
	}
	return fd;
}

// Write the state into the spare, sync it, and put it in the state's place: swapped with the
// state, which becomes the next spare, or renamed where there is no state yet. 0, or -1 with
// errno (the spare removed).
static int
write_state_in_turn(const std::string &path, const std::string &folder, const std::string &base, std::string_view text)
{
	off_t size;
	int fd = open_spare(folder, base, &size);
	if (fd == -1)
		return -1;
	bool failed = overwrite_text(fd, size, text) == -1 || fdatasync(fd) == -1;
	int saved = errno;
	if (close(fd) == -1 && !failed)
		failed = true, saved = errno;
	if (!failed && renameat2(AT_FDCWD, turns.spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0)
		return fsync(turns.folder);
	if (!failed && errno == ENOENT && rename(turns.spare.c_str(), path.c_str()) == 0) {
		turns.spare.clear();
		return fsync(turns.folder);
	}
	saved = failed ? saved : errno;
	unlink(turns.spare.c_str());
	turns.spare.clear();
	errno = saved;
	return -1;
}

int
write_state(const std::string &path, const ShipState *s)
{
	std::string folder, base;
	split_path(path, &folder, &base);
	std::string text = format_state(s);
	if (turns.path != path) {
		if (turns.folder != -1)
			close(turns.folder);
		turns.path = path;
		turns.spare.clear();
		turns.folder = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		turns.swaps = true;
	}
	if (turns.folder != -1 && turns.swaps) {
		if (write_state_in_turn(path, folder, base, text) == 0)
			return 0;
		// This time a new file, as below; from now on where the file system cannot swap two names.
		turns.swaps = errno != EINVAL && errno != ENOSYS;
	}
	return replace_file(path, folder + "/." + base + ".XXXXXX", text, 0600, true);
}

int
append_line(const std::string &path, std::string_view line)
{
	int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
	if (fd == -1)
		return -1;
	std::string text(line);
	text.push_back('\n');
	if (write_text(fd, text) == -1 || fsync(fd) == -1) {
		int saved = errno;
		close(fd);
		errno = saved;
		return -1;
	}
	return close(fd);
}
