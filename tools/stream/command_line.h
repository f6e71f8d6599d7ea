// What both readers' command lines share: the program's name in every message,
// one reader of sizes and rates, the named exit statuses, the version line.
// A new option of either program is a row in its main.cpp that takes its value
// through these readers; a new kind of amount is a unit row in command_line.cpp.
#ifndef SAMPLE_COMMAND_LINE_H
#define SAMPLE_COMMAND_LINE_H

#include <stdint.h>

// How a run ends: the statuses both programs give, named once.
enum ExitStatus {
	EXIT_DONE = 0,	 // all done
	EXIT_FAILED = 1, // a fault of the input, the disk or the server, said on stderr
	EXIT_USAGE = 2,	 // a mistake on the command line, said in one line
};

// Name the program that every message begins with; main sets it once.
void set_program_name(const char *name);
// The name set by main: "sample-view" or "sample-ship".
const char *program_name(void);

// Say something on stderr, after the program's name and ": "; the format
// ends its own line.
__attribute__((format(printf, 1, 2))) void warn(const char *format, ...);

// Say what is wrong with the command line, in one line, and where the help is: false.
__attribute__((format(printf, 1, 2))) bool usage_error(const char *format, ...);

// Print "NAME VERSION" on standard output: EXIT_DONE, or EXIT_FAILED where it cannot be written.
int print_version(void);

// What an amount counts, and so which units may follow its number.
enum AmountKind {
	AMOUNT_BYTES, // a size: nothing or B
	AMOUNT_RATE,  // bytes a second: nothing, B, B/s, bit or bit/s (bits become bytes)
};

// An amount: a number, with k, M, G, T, P (powers of 1000; K is k) or Ki,
// Mi, Gi, Ti, Pi (powers of 1024), then a unit of its kind, such as 4MB,
// 4Mi, 100Mbit or 12.5MB/s; the same rule for every option of both programs.
// False where the text is none, is not above 0, or is not finite.
bool parse_amount(const char *text, AmountKind kind, double *value);

// A size as a whole number of bytes from least to most (parse_amount's rule,
// a whole count of bytes): false where it is none.
bool parse_size(const char *text, uint64_t least, uint64_t most, uint64_t *bytes);

#endif
