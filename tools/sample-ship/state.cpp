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

// The first line of a state file; a later layout gets a new number.
static const char STATE_HEADING[] = "sample-ship state 1";

void
save_tracker(const Tracker *t, Position *p)
{
	p->records = t->records;
	memcpy(p->normal_steps, t->normal_steps, sizeof p->normal_steps);
	p->last_gap_ms = t->last_gap_ms;
	p->highest_tick_rate = t->highest_tick_rate;
	memcpy(p->cpu_total, t->cpu_total, sizeof p->cpu_total);
}

void
restore_tracker(const Position *p, Tracker *t)
{
	init_tracker(t);
	t->records = p->records;
	memcpy(t->normal_steps, p->normal_steps, sizeof p->normal_steps);
	t->last_gap_ms = p->last_gap_ms;
	t->highest_tick_rate = p->highest_tick_rate;
	memcpy(t->cpu_total, p->cpu_total, sizeof p->cpu_total);
}

std::string
format_state(const ShipState *s)
{
	const Position *p = &s->at;
	char text[1024];
	snprintf(text, sizeof text,
	    "day %s\nrecord_at %llu\noffset %llu\nline %llu\ntimestamp_ms %llu\ncpu %u %u %u %u\nrecords %llu\n"
	    "steps %lld %lld %lld\nlast_gap_ms %lld\ntick_rate %a\ncpu_total %llu %llu %llu %llu\n",
	    p->day, (unsigned long long)p->record_at, (unsigned long long)p->offset, (unsigned long long)p->line,
	    (unsigned long long)p->timestamp_ms, p->cpu[0], p->cpu[1], p->cpu[2], p->cpu[3],
	    (unsigned long long)p->records, (long long)p->normal_steps[0], (long long)p->normal_steps[1],
	    (long long)p->normal_steps[2], (long long)p->last_gap_ms, p->highest_tick_rate,
	    (unsigned long long)p->cpu_total[0], (unsigned long long)p->cpu_total[1],
	    (unsigned long long)p->cpu_total[2], (unsigned long long)p->cpu_total[3]);
	std::string left;
	if (!s->left_day.empty())
		left = "left_day " + s->left_day + "\nleft_size " + std::to_string(s->left_size) + "\n";
	return std::string(STATE_HEADING) + "\ndestination " + s->destination + "\nformat " + s->format + "\nfolder " +
	    s->folder + "\n" + text + left;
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

int
parse_state(std::string_view text, ShipState *s, std::string *why)
{
	*s = ShipState{};
	size_t at = 0;
	int line_number = 0;
	unsigned seen = 0;
	while (at < text.size()) {
		size_t newline = text.find('\n', at);
		if (newline == std::string_view::npos) {
			*why = "its last line has no end";
			return -1;
		}
		std::string_view line = text.substr(at, newline - at);
		at = newline + 1;
		if (line_number++ == 0) {
			if (line != STATE_HEADING) {
				*why = "it is not a state file of this version of sample-ship";
				return -1;
			}
			continue;
		}
		size_t blank = line.find(' ');
		std::string_view key = line.substr(0, blank);
		std::string_view rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank);
		std::string_view value = rest.empty() ? rest : rest.substr(1);
		Position *p = &s->at;
		uint64_t v[4];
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
				memcpy(p->day, value.data(), value.size());
				p->day[value.size()] = '\0';
			}
			bit = 8;
		} else if (key == "record_at") {
			ok = take_numbers(rest, &p->record_at, 1, false), bit = 16;
		} else if (key == "offset") {
			ok = take_numbers(rest, &p->offset, 1, false), bit = 32;
		} else if (key == "line") {
			ok = take_numbers(rest, &p->line, 1, false), bit = 64;
		} else if (key == "timestamp_ms") {
			ok = take_numbers(rest, &p->timestamp_ms, 1, false), bit = 128;
		} else if (key == "cpu") {
			ok = take_numbers(rest, v, 4, false);
			for (int i = 0; i < 4; i++) {
				ok = ok && v[i] <= UINT32_MAX;
				p->cpu[i] = (uint32_t)v[i];
			}
			bit = 256;
		} else if (key == "records") {
			ok = take_numbers(rest, &p->records, 1, false), bit = 512;
		} else if (key == "steps") {
			ok = take_numbers(rest, v, USUAL_STEPS, true);
			for (int i = 0; i < USUAL_STEPS; i++)
				p->normal_steps[i] = (int64_t)v[i];
			bit = 1024;
		} else if (key == "last_gap_ms") {
			ok = take_numbers(rest, v, 1, true);
			p->last_gap_ms = (int64_t)v[0];
			bit = 2048;
		} else if (key == "tick_rate") {
			std::string number(value);
			char *end;
			p->highest_tick_rate = strtod(number.c_str(), &end);
			ok = !number.empty() && *end == '\0' && p->highest_tick_rate >= 0;
			bit = 4096;
		} else if (key == "cpu_total") {
			ok = take_numbers(rest, p->cpu_total, 4, false), bit = 8192;
		} else if (key == "left_day") {
			s->left_day = value;
			ok = !value.empty() && value.size() < DAY_NAME_SIZE &&
			    value.find('/') == std::string_view::npos;
			bit = 16384;
		} else if (key == "left_size") {
			ok = take_numbers(rest, &s->left_size, 1, false), bit = 32768;
		} else {
			ok = false;
		}
		if (!ok || (seen & bit) != 0) {
			*why = "line " + std::to_string(line_number) + " is damaged";
			return -1;
		}
		seen |= bit;
	}
	// The day left is optional, but comes with its size.
	if ((seen & 16383) != 16383 || ((seen >> 14) != 0 && (seen >> 14) != 3)) {
		*why = line_number == 0 ? "it is empty" : "lines are missing";
		return -1;
	}
	if (s->at.offset < s->at.record_at) {
		*why = "its offsets do not agree";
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
		if (text.size() > 65536) {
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

int
write_state(const std::string &path, const ShipState *s)
{
	std::string folder, base;
	split_path(path, &folder, &base);
	std::string scratch = folder + "/." + base + ".XXXXXX";
	std::string text = format_state(s);
	int fd = mkostemp(scratch.data(), O_CLOEXEC);
	if (fd == -1)
		return -1;
	if (fchmod(fd, 0600) == -1 || write_text(fd, text) == -1 || fsync(fd) == -1 || close(fd) == -1) {
		int saved = errno;
		close(fd); // where it was closed already, this fails harmlessly
		unlink(scratch.c_str());
		errno = saved;
		return -1;
	}
	if (rename(scratch.c_str(), path.c_str()) == -1) {
		int saved = errno;
		unlink(scratch.c_str());
		errno = saved;
		return -1;
	}
	int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir == -1)
		return -1;
	int result = fsync(dir);
	int saved = errno;
	close(dir);
	errno = saved;
	return result;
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
