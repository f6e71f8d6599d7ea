// What both readers' command lines share: the program's name in every message,
// the option rows, their parser and their help, one reader of sizes and rates
// and one of durations, the named exit statuses, the version line.
// A new option of either program is a row (in its options.cpp, or in an
// output's row) that takes its value through these readers; a new kind of
// amount is a unit row in command_line.cpp.
#ifndef SAMPLE_COMMAND_LINE_H
#define SAMPLE_COMMAND_LINE_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

struct ViewOptions;
struct OutputRow;

// How a run ends: the statuses both programs give, named once.
enum ExitStatus {
	EXIT_DONE = 0,	 // all done
	EXIT_FAILED = 1, // a fault of the input, the disk or the server, said on stderr
	EXIT_USAGE = 2,	 // a mistake on the command line, said in one line
};

// How an option takes its value.
enum OptionValue {
	VALUE_NONE,
	VALUE_NEEDED,	// "--name VALUE" or "--name=VALUE"
	VALUE_OPTIONAL, // "--name" or "--name=VALUE"
};

// sample-view: which outputs a shared option means something for (an output's own options mean
// something for it).
enum OptionScope {
	FOR_LISTED,  // only the outputs listed
	FOR_SHOWING, // every output that shows records (all but --save alone)
	FOR_EVERY,   // every output, --save alone too
};

// One option of either program: declared once, with what it means, what it does and its line of the help.
struct OptionRow {
	const char *name = NULL; // "--bits"
	OptionValue value = VALUE_NONE;
	const char *value_name = NULL; // "FILE", or "[=hour|day]" for an optional value; NULL for none
	OptionScope scope = FOR_LISTED;
	const OutputRow *const *outputs = NULL; // FOR_LISTED: the outputs, ending in NULL
	// Take the value (NULL where none is given) into the shared settings or the
	// output's own: NULL, or why the value is wrong.
	const char *(*set)(ViewOptions *options, const char *value) = NULL;
	bool ViewOptions::*flag = nullptr; // or, for an option without a value, the setting it turns on
	bool *on = NULL;		   // or the program's own setting it turns on
	const char *help = NULL;
};

// The row of an option's name (-h and -V already read as --help and --version): NULL for none.
typedef const OptionRow *(*FindOption)(std::string_view name);

// Read the arguments: "--name=VALUE" or "--name VALUE" (or "--name" alone where the value is
// optional), each value taken by its row into *options or the program's settings; the rows
// given, in order, in *given; the other arguments (and all after "--") in *operands. False
// after a one-line usage error.
bool read_options(int argc, char **argv, FindOption find, ViewOptions *options, std::vector<const OptionRow *> *given,
    std::vector<const char *> *operands);

// One option's lines of the help: its name and value, then prefix and its help, wrapped
// within 80 columns.
void put_option_help(std::string *text, const OptionRow *row, const std::string &prefix);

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

// A duration: a number of seconds, whole or not, with an optional unit s, m or min, h or d
// (30, 30s, 2m, 1.5h), as whole seconds from least to most; the same rule for every duration
// option of both programs. False where the text is none, is signed, has another unit, is not
// whole seconds or lies outside the bounds.
bool parse_duration(const char *text, long least, long most, long *seconds);

#endif
