// Types and operations shared by net-sampler and isdn-sampler.
#ifndef SAMPLER_H
#define SAMPLER_H

#include "io.h"
#include "record_format.h"

#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>

// A growable, NUL-terminated text. The storage is four bytes per unit of
// capacity; only the first capacity bytes ever hold text.
struct TextBuffer {
	uint32_t capacity;
	char *text;
};

// The numbers of the aggregate "cpu " line of /proc/stat that a record carries, in the order
// of its header line (cpu_counters).
struct CpuCounters {
	uint32_t ticks[CPU_COUNTERS];
};

// The state of one ISDN channel slot: CHANNEL_NONE to CHANNEL_ONLINE of record_format.h.
typedef int32_t ChannelState;
enum { CHANNEL_SLOTS = RECORD_SLOTS };

// What the sampling cycle of both programs holds for the life of the process.
struct Sampler {
	int interval;
	TextBuffer table; // /proc/net/dev
	TextBuffer stats; // /proc/stat
	CpuCounters counters;
};

enum { BUFFER_INITIAL_CAPACITY = 4096 };

// Identity under which every warning of the process is logged (argv[0]).
extern const char *invocation_name;

// Make the log connection and note whether standard error is a terminal; once, at start.
int open_report(void);

// Log one warning (and copy it to a terminal on standard error); "%m" stands for the errno text.
void report_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Outside text quoted in a warning: at most QUOTE_LIMIT bytes of it, escaped.
enum { QUOTE_LIMIT = 256, QUOTE_SIZE = 4 * QUOTE_LIMIT + 4 };
void quote_text(char *out, const char *text);

// Give a buffer its initial storage and the empty text.
int create_text_buffer(TextBuffer *buf);

// Release a buffer's storage.
void release_text_buffer(TextBuffer *buf);

// What read_stat_file reads: a table as it is, or /proc/stat with its CPU counters.
enum StatFileKind : int { STAT_TABLE = 1, STAT_CPU = 2 };

// Drain a descriptor into a buffer; for STAT_CPU also fill the CPU counters.
// Any other kind reads nothing.
int read_stat_file(int fd, TextBuffer *buf, StatFileKind kind, CpuCounters *counters);

// Append one read of at most 4095 bytes to a buffer: the bytes read, 0 at end of file, or -1.
// The text ends at a NUL byte, unless nul names a character that stands for each.
ssize_t read_stat_chunk(int fd, TextBuffer *buf, size_t *length, char nul = '\0');

// Collapse the blanks of an interface table body in place.
void compact_whitespace(char *text);

// Return the interface table body: the text after its two heading lines.
char *find_table_body(char *text);

// Write one whole sample record, stamped with the given time, to a descriptor.
int write_record(int fd, const struct timeval *now, const ChannelState *states, const char *body,
    const CpuCounters *counters);

// Write one whole sample record, stamped now, to standard output. The signals
// that end the program wait while it is written, and act after it.
int write_sample(const ChannelState *states, const char *body, const CpuCounters *counters);

// What the command line asks for: sampling, or the usage text, or the version.
enum SamplerCommand { COMMAND_SAMPLE, COMMAND_HELP, COMMAND_VERSION };
SamplerCommand parse_command(int argc, char **argv);

// Answer -h or -V: the exit status, or -1 when the command line asks for sampling.
int answer_command(int argc, char **argv, const char *name, const char *usage);

// Turn the command line into the sampling interval in seconds (at least 1).
int parse_interval(int argc, char **argv);

// Check standard output, connect the log, make SIGPIPE fatal, ignore SIGXFSZ,
// and bound a stalled reader on a socket; warn and return -1 on failure.
int start_sampler(int interval);

// End the process by SIGPIPE, as a write to a pipe that no one reads does.
[[noreturn]] void end_as_broken_pipe(void);

// How long a write may wait without any progress, in ms, before it fails with
// ETIMEDOUT; -1 (the default) waits for ever.
void set_write_stall_limit(int ms);

// Give the cycle its two statistics buffers.
int create_sampler(Sampler *s);

// Release the storage of the sampler's buffers.
void release_sampler(Sampler *s);

// Read both statistics files and write one record; on failure warn, return -1.
int sample_statistics(Sampler *s, const ChannelState *states);

#endif
