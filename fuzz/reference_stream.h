// The first, simple reader of the record stream: the reference that the fast reader must agree with.
#ifndef REFERENCE_STREAM_H
#define REFERENCE_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace reference {

enum {
	MAX_LINE = 64 * 1024,
	INTERFACE_COLUMNS = 16,
	SLOTS = 32,
	MAX_INTERFACES = 128 * 1024,
	MAX_BYTES = 32 * 1024 * 1024
};

// The sixteen columns of an interface line, in the kernel's order.
extern const char *const interface_columns[INTERFACE_COLUMNS];
// The state words of the channel state line, by state value (0 has none).
extern const char *const channel_words[4];

struct Channel {
	int slot;
	int state; // 1 OFFLINE, 2 TRYING, 3 ONLINE; 0 for an entry without a word
};

struct Interface {
	std::string name;
	uint64_t columns[INTERFACE_COLUMNS];
};

struct Record {
	uint64_t timestamp_ms;
	uint32_t system, user, nice, idle;
	std::vector<Channel> channels;
	std::vector<Interface> interfaces;
};

// Lines of a byte stream, at most MAX_LINE long, without NUL bytes.
struct LineReader {
	const char *data; // a whole text, or NULL to read from fd
	size_t size;
	int fd;
	std::string pending;
	size_t line_number;
	bool at_end;
	bool fault_in_line; // the last fault lies in a line not taken
	bool cut_at_end;    // the last fault is the end of the input within a record
};

// Read from a descriptor, or from a text held in memory.
void open_line_reader(LineReader *r, int fd);
void open_text_reader(LineReader *r, const char *data, size_t size);

// Take the next line without its newline: 1, or 0 at the end of the stream,
// or -1 with the reason in *why.
int next_line(LineReader *r, std::string *line, std::string *why);

// Take the next whole record: 1, 0 at a clean end of the stream, or -1 with
// the reason in *why and the line in r->line_number.
int next_record(LineReader *r, Record *record, std::string *why);

// After a fault, drop lines up to the next one that begins a record ("120 "), or to the end.
void skip_record(LineReader *r);

}

#endif
