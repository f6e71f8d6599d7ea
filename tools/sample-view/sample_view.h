// What sample-view's command line, inputs and reading share: the inputs, the command, the passes' state.
#ifndef SAMPLE_VIEW_PROGRAM_H
#define SAMPLE_VIEW_PROGRAM_H

#include "command_line.h"
#include "day_summary.h"
#include "outputs.h"
#include "save.h"
#include "timerange.h"
#include "walk.h"

#include <string>
#include <vector>

// A file to read: a FILE argument or standard input, opened once; or a stream
// file of a DIR, opened when its turn comes.
struct Input {
	std::string path; // "-" for standard input
	int fd;		  // open for the whole run, or -1
};

// What the command line asks for, beside the chosen output's own settings.
struct Command {
	const OutputRow *output = NULL;
	ViewOptions options;
	const char *from = NULL, *until = NULL; // read once --utc is known
	TimeRange range;
	const char *save = NULL;    // --save DIR
	const char *connect = NULL; // --connect [HOST][:PORT]
	int keep_days = 0;
	int keep_summary_days = 0;	 // 0 until given: ten years
	std::vector<std::string> inputs; // FILE or DIR arguments, "-" for standard input
	std::vector<Input> files;	 // what they stand for, in the order read
	bool help = false;
	bool version = false;
};

// The command line as read, shared by the option rows that set it.
extern Command command;

// The most damaged records told one by one; the rest are counted.
enum { DAMAGE_TOLD = 5 };

// What the passes over the stream hold.
struct Reading {
	const Command *command;
	Input *files; // the command's, whose descriptors the passes keep
	const OutputRow *output;
	OutputRun run;
	RecordReader reader;
	Output out;
	RecordWalk walk;
	std::vector<uint8_t> shown[2]; // the interfaces shown of each record
	RecordStep last;	       // the step of the last record in the range
	Saver saver;
	DayWriter day_writer; // the day summaries of --save
	size_t count;	      // records in the range so far
	size_t damaged;	      // records skipped
	bool status_error;    // a fault to end with status 1
	PatternWatch watch;   // the --interface patterns that matched an interface
	bool unread_days;     // a day taken from its day summary, whose names were not all seen
};

// options.cpp: the command line.
bool parse_command_line(int argc, char **argv, Command *c);
int print_usage(void);

// inputs.cpp: the files, folders, standard input or sampler read.
bool resolve_inputs(Command *c);
void add_output_inputs(Command *c);
int open_input(Input *input, int pass);

// read.cpp: the passes over the records.
int start_reading(Reading *r, Command *c);
int read_stream(Reading *r, Command *c);
int finish_reading(Reading *r, Command *c, int status);

#endif
