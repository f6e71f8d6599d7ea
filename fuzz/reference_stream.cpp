// The first, simple reader of the record stream: the reference that the fast reader must agree with.
#include "reference_stream.h"

#include <errno.h>
#include <string.h>

#include <set>
#include <unistd.h>

namespace reference {

// Checks and parses the record stream strictly, one line at a time. next_line cuts whole lines off
// the front of pending, which is filled by 64 KiB reads or holds a whole text from the start;
// next_record turns a header line, a channel state line and interface lines up to # into a Record.
// A fault returns -1 and leaves flags in the LineReader that tell whether the faulty line was
// taken; skip_record depends on them and has to run before the next call of next_record, which
// clears them.
const char *const interface_columns[INTERFACE_COLUMNS] = {
	"rx_bytes",
	"rx_packets",
	"rx_errs",
	"rx_drop",
	"rx_fifo",
	"rx_frame",
	"rx_compressed",
	"rx_multicast",
	"tx_bytes",
	"tx_packets",
	"tx_errs",
	"tx_drop",
	"tx_fifo",
	"tx_colls",
	"tx_carrier",
	"tx_compressed",
};
const char *const channel_words[4] = { NULL, "OFFLINE", "TRYING", "ONLINE" };

void
open_line_reader(LineReader *r, int fd)
{
	*r = LineReader{ NULL, 0, fd, std::string(), 0, false, false, false };
}

// The text is copied into pending and at_end is set at once, so next_line never comes to read the
// descriptor, which is -1.
void
open_text_reader(LineReader *r, const char *data, size_t size)
{
	*r = LineReader{ data, size, -1, std::string(data, size), 0, true, false, false };
}

int
next_line(LineReader *r, std::string *line, std::string *why)
{
	for (;;) {
		size_t end = r->pending.find('\n');
		size_t seen = end == std::string::npos ? r->pending.size() : end;
		if (memchr(r->pending.data(), '\0', seen) != NULL) {
			// The faulty line is counted but stays in pending; fault_in_line tells skip_record to
			// drop it.
			r->line_number++;
			r->fault_in_line = true;
			*why = "binary data (a NUL byte)";
			return -1;
		}
		// Without a newline yet, everything pending counts as seen: an endless line is refused
		// once more than 65,536 bytes are held, instead of growing without bound. A line of
		// exactly 65,536 bytes passes.
		if (seen > MAX_LINE) {
			r->line_number++;
			r->fault_in_line = true;
			*why = "line longer than 64 KiB";
			return -1;
		}
		if (end != std::string::npos) {
			r->line_number++;
			line->assign(r->pending, 0, end);
			r->pending.erase(0, end + 1);
			return 1;
		}
		if (r->at_end) {
			if (r->pending.empty())
				return 0;
			r->line_number++;
			r->fault_in_line = r->cut_at_end = true;
			*why = "last line has no newline";
			return -1;
		}
		char chunk[65536];
		ssize_t n = read(r->fd, chunk, sizeof chunk);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			*why = std::string("read failed: ") + strerror(errno);
			return -1;
		}
		// The end is just noted here: the next turn of the loop still has to judge what is
		// pending. The append below then adds nothing.
		if (n == 0)
			r->at_end = true;
		r->pending.append(chunk, (size_t)n);
	}
}

// A decimal number without a leading zero (but 0 itself), at most max; the cursor moves past it.
static bool
take_number(const char **cursor, uint64_t max, uint64_t *value)
{
	const char *p = *cursor;
	if (*p < '0' || *p > '9' || (p[0] == '0' && p[1] >= '0' && p[1] <= '9'))
		return false;
	uint64_t v = 0;
	for (; *p >= '0' && *p <= '9'; p++) {
		unsigned digit = (unsigned)(*p - '0');
		// Asks whether v * 10 + digit would exceed max without computing it, as that could wrap.
		// With max 31 and v 3, digit 1 gives (31 - 1) / 10 = 3 and passes, digit 2 gives 2 and is
		// refused. It needs max to be at least 9, or max - digit could wrap.
		if (v > (max - digit) / 10)
			return false;
		v = v * 10 + digit;
	}
	*cursor = p;
	*value = v;
	return true;
}

static bool
take_text(const char **cursor, const char *text)
{
	size_t n = strlen(text);
	if (strncmp(*cursor, text, n) != 0)
		return false;
	*cursor += n;
	return true;
}

// "120 TIMESTAMP SYSTEM USER NICE IDLE"; the timestamp's last three digits are milliseconds.
static bool
parse_header(const std::string &line, Record *record, std::string *why)
{
	const char *p = line.c_str();
	uint64_t fields[4];
	if (!take_text(&p, "120 ")) {
		*why = "header line does not begin with the tag 120";
		return false;
	}
	const char *stamp = p;
	while (*p >= '0' && *p <= '9')
		p++;
	size_t digits = (size_t)(p - stamp);
	// whole seconds without leading zeros, then exactly three digits of milliseconds
	if (digits < 4 || digits > 19 || (stamp[0] == '0' && digits > 4) || *p != ' ') {
		*why = "header line: bad timestamp";
		return false;
	}
	// At most 19 digits stay below 10^19, less than 2^64, so strtoull cannot overflow; it stops at
	// the blank checked above.
	record->timestamp_ms = strtoull(stamp, NULL, 10);
	for (uint64_t &field : fields) {
		if (!take_text(&p, " ") || !take_number(&p, UINT32_MAX, &field)) {
			*why = "header line: bad CPU counter";
			return false;
		}
	}
	if (*p != '\0') {
		*why = "header line: text after the fourth counter";
		return false;
	}
	record->system = (uint32_t)fields[0];
	record->user = (uint32_t)fields[1];
	record->nice = (uint32_t)fields[2];
	record->idle = (uint32_t)fields[3];
	return true;
}

// Entries "ipppN:" with an optional "WORD ", slots ascending.
static bool
parse_channels(const std::string &line, Record *record, std::string *why)
{
	const char *p = line.c_str();
	int last = -1;
	record->channels.clear();
	while (*p != '\0') {
		uint64_t slot;
		if (!take_text(&p, "ippp") || !take_number(&p, SLOTS - 1, &slot) || !take_text(&p, ":")) {
			*why = "channel state line: expected ippp, a slot from 0 to 31 and a colon";
			return false;
		}
		if ((int)slot <= last) {
			*why = "channel state line: slots out of order";
			return false;
		}
		last = (int)slot;
		Channel channel = { (int)slot, 0 };
		// No word is a prefix of another, so the order of tries does not matter. Text that is no
		// known word leaves state 0 and is refused by the next turn, which wants ippp.
		for (int state = 1; state <= 3; state++)
			if (strncmp(p, channel_words[state], strlen(channel_words[state])) == 0) {
				p += strlen(channel_words[state]);
				if (!take_text(&p, " ")) {
					*why = "channel state line: state word without its space";
					return false;
				}
				channel.state = state;
				break;
			}
		record->channels.push_back(channel);
	}
	return true;
}

// "NAME: N N ... N", sixteen numbers, as the kernel's table compacted; the first
// number may follow the colon directly.
static bool
parse_interface(const std::string &line, Interface *iface, std::string *why)
{
	if (line.empty()) {
		*why = "interface line: empty";
		return false;
	}
	if (line.find("  ") != std::string::npos || line.find_first_of("\t\r\v\f") != std::string::npos ||
	    line[0] == ' ' || line[line.size() - 1] == ' ') {
		*why = "interface line: blanks not compacted";
		return false;
	}
	size_t colon = line.find(':');
	if (colon == 0 || colon == std::string::npos || line.find_first_of(" \t\r\v\f") < colon) {
		*why = "interface line: expected a name and a colon at its start";
		return false;
	}
	iface->name = line.substr(0, colon);
	const char *p = line.c_str() + colon + 1;
	for (int i = 0; i < INTERFACE_COLUMNS; i++) {
		// take_text leaves the cursor alone when it fails, so *p still tells a short line from a
		// wrong separator.
		if ((i > 0 || *p == ' ') && !take_text(&p, " ")) {
			*why = *p == '\0' ? "interface line: expected 16 numbers"
					  : "interface line: expected a space between numbers";
			return false;
		}
		if (!take_number(&p, UINT64_MAX, &iface->columns[i])) {
			*why = "interface line: expected " + std::to_string(INTERFACE_COLUMNS) + " numbers";
			return false;
		}
	}
	if (*p != '\0') {
		*why = "interface line: text after the sixteenth number";
		return false;
	}
	return true;
}

// A line that begins a record: it is given back, and the record before it ends.
static bool
give_back_record(LineReader *r, const std::string &line)
{
	if (line.compare(0, 4, "120 ") != 0)
		return false;
	r->pending.insert(0, line + "\n");
	// The line will be counted again when it is taken again.
	r->line_number--;
	return true;
}

int
next_record(LineReader *r, Record *record, std::string *why)
{
	std::string line;
	r->fault_in_line = r->cut_at_end = false;
	int got = next_line(r, &line, why);
	if (got <= 0)
		return got;
	if (!parse_header(line, record, why))
		return -1;

	if ((got = next_line(r, &line, why)) <= 0) {
		// The end of the input is clean only before a header; from here on it is a fault.
		if (got == 0) {
			*why = "record ends after its header line";
			r->cut_at_end = true;
		}
		return -1;
	}
	if (give_back_record(r, line)) {
		*why = "record ends after its header line";
		return -1;
	}
	if (!parse_channels(line, record, why))
		return -1;

	record->interfaces.clear();
	size_t bytes = 0;
	for (;;) {
		if ((got = next_line(r, &line, why)) <= 0) {
			if (got == 0) {
				*why = "record ends without its # line";
				r->cut_at_end = true;
			}
			return -1;
		}
		if (line == "#")
			break;
		if (give_back_record(r, line)) {
			*why = "record ends without its # line";
			return -1;
		}
		// The newline counts too; the header, channel and # lines do not.
		bytes += line.size() + 1;
		if (record->interfaces.size() >= MAX_INTERFACES || bytes > MAX_BYTES) {
			*why = "record larger than 131,072 interfaces or 32 MiB";
			return -1;
		}
		Interface iface;
		if (!parse_interface(line, &iface, why))
			return -1;
		record->interfaces.push_back(iface);
	}
	std::set<std::string> names;
	// Names are compared after the # line, so the whole record is already taken when a repeat is
	// found, and line_number is that of the # line.
	for (const Interface &iface : record->interfaces)
		if (!names.insert(iface.name).second) {
			*why = "record names an interface twice";
			return -1;
		}
	return 1;
}

void
skip_record(LineReader *r)
{
	// The whole stream is held: drop the faulty line, if it was not taken, then whole lines.
	if (r->fault_in_line) {
		// next_line already counted this line, so it is not counted here, unlike the lines dropped
		// below.
		size_t end = r->pending.find('\n');
		r->pending.erase(0, end == std::string::npos ? r->pending.size() : end + 1);
	}
	r->fault_in_line = false;
	// A header given back by next_record is at the front already, so nothing is dropped and that
	// record is read next.
	while (!r->pending.empty() && r->pending.compare(0, 4, "120 ") != 0) {
		size_t end = r->pending.find('\n');
		r->pending.erase(0, end == std::string::npos ? r->pending.size() : end + 1);
		r->line_number++;
	}
}

}
