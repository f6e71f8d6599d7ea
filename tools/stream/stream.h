// The sample record stream as a reader sees it: records taken from a large read buffer, and their strict grammar.
#ifndef SAMPLE_STREAM_H
#define SAMPLE_STREAM_H

#include "record_format.h"
#include "source.h"

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

enum {
	MAX_LINE = 64 * 1024,
	// The most a record may hold: no kernel lists more than about 100,000
	// interfaces, and their lines take some 110 bytes each. A larger record is
	// damaged, and memory stays within what these allow.
	RECORD_MAX_INTERFACES = 128 * 1024,
	RECORD_MAX_BYTES = 32 * 1024 * 1024,
};

struct Channel {
	int slot;
	int state; // CHANNEL_OFFLINE, CHANNEL_TRYING or CHANNEL_ONLINE; CHANNEL_NONE for an entry without a word
};

// An interface line; its name is the bytes [name_at, name_at + name_length) of the record's names.
struct Interface {
	// Left as it is: the reader writes every field of an interface it makes.
	Interface() {}
	uint32_t name_at;
	uint32_t name_length;
	uint64_t columns[INTERFACE_COLUMNS];
};

// One record. Its vectors and names keep their storage from record to record,
// so that reading a stream allocates nothing once the first records are in.
struct Record {
	uint64_t timestamp_ms;
	uint32_t cpu[CPU_COUNTERS]; // the header line's counters, as cpu_counters names them
	std::vector<Channel> channels;
	std::vector<Interface> interfaces;
	std::string names;
};

// The name of an interface of a record, as the bytes of the stream.
inline std::string_view
interface_name(const Record *record, const Interface *iface)
{
	return std::string_view(record->names.data() + iface->name_at, iface->name_length);
}

// Names looked up by a view of their bytes, without making a string of them.
struct NameHash {
	using is_transparent = void;
	size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
};
// A place for each name.
using NameIndex = std::unordered_map<std::string, size_t, NameHash, std::equal_to<>>;

// Where a name of the last whole record lies in its names; a name of at most
// seven bytes also as one little-endian word with its colon after it, and the
// mask of those bytes (0 for a longer name).
struct NameAt {
	uint32_t at;
	uint32_t length;
	uint64_t word;
	uint64_t mask;
};

// Lines of a byte stream, at most MAX_LINE long, without NUL bytes, read in
// large blocks into one buffer and handed out as views into it.
struct RecordReader {
	Source source;	  // the descriptor, decompressed where it holds zstd or gzip
	const char *data; // the buffer, or the text held in memory
	char *owned;	  // the buffer, when read from fd
	size_t capacity;
	size_t readable;    // bytes from data on that may be read, held or not (the buffer's slack after capacity)
	size_t start;	    // the next line begins here
	size_t end;	    // the bytes read end here
	size_t lines_end;   // the bytes held end their last line here (after its newline), or 0
	size_t first_nul;   // where the first NUL of the bytes held lies, or SIZE_MAX
	size_t line_number; // of the last line taken
	bool at_end;
	bool fault_in_line; // the last fault lies in a line not taken: skip_record drops it
	bool cut_at_end;    // the last fault is the end of the input within a record
	bool fault_told;    // the source's fault has been given as a fault of the stream
	bool keep_text;	    // keep the bytes of each record in text, for --save
	bool plain_code;    // read with the portable code alone, whatever the CPU offers (to test both)
	std::string text;   // the bytes of the last record read, where keep_text is set
	// The names of the last whole record, to see at once that the next one names no interface twice,
	// and to take a line's name that is the one at its place in that record without looking for its colon.
	std::string last_names;
	std::vector<NameAt> last_at;
	uint64_t dropped; // bytes of the input moved out of the front of the buffer
};

// How many bytes of the input lie before the next line to be taken: after a
// whole record, where the next one begins.
inline uint64_t
record_reader_offset(const RecordReader *r)
{
	return r->dropped + r->start;
}

// Read from a descriptor (waiting when it is non-blocking; a zstd or gzip
// input decompressed), or from a text held in memory.
int open_record_reader(RecordReader *r, int fd);
void open_text_record_reader(RecordReader *r, const char *data, size_t size);
void close_record_reader(RecordReader *r);

// True where this CPU runs the wide code of the reader, the tracker and the
// writers (AVX2, BMI1, BMI2 and POPCNT): asked once, for all of them.
bool cpu_runs_wide_code(void);

// Take the next whole record: 1, 0 at a clean end of the stream, or -1 with
// the reason in *why and the line in r->line_number. After -1, cut_at_end
// tells whether the input ended inside the record (a file still being written);
// a compressed input that is damaged or cut short ends with -1 and its reason,
// after the records before the damage.
int next_record(RecordReader *r, Record *record, std::string *why);

// True for a header line of a record (without its newline).
bool is_header_line(std::string_view line);

// After a fault, go on to the next line that begins a record (the tag and a
// blank), or to the end: 0, or -1 with errno when reading fails.
int skip_record(RecordReader *r);

#endif
