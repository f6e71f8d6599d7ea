// The table of sample-view's outputs and the rows of its options: what each output needs, its steps, and the options it takes.
#ifndef SAMPLE_OUTPUTS_H
#define SAMPLE_OUTPUTS_H

#include "command_line.h"
#include "timerange.h"
#include "view.h"

#include <stdint.h>

struct OutputRow;

// What an output needs of the passes over the stream.
enum OutputNeeds : unsigned {
	NEEDS_CHANGES = 1u << 0,       // the tracker's changes between records
	NEEDS_TWO_PASSES = 1u << 1,    // the stream read twice: a standard input is kept in a file first
	STOPS_AT_FAULT = 1u << 2,      // the first damaged record ends the run
	TRACKS_BEFORE_RANGE = 1u << 3, // the records before --from are followed, so that the first step in range counts
};

// What the steps of an output are given.
struct OutputRun {
	const OutputRow *output; // the row whose steps run
	Output *out;		 // standard output
	const ViewOptions *options;
	const TimeRange *range; // --from and --until
	int pass;		// 1, or 2 in the second pass of a two-pass output
	bool live;		// the input comes as it is written: each record goes out at once
	uint64_t records;	// records in the range so far, the one in hand included
};

// An output: the options that choose it, what it needs, and its steps, each 0,
// or the status to end with after saying why (EXIT_FAILED, or EXIT_USAGE for a refused setting). Its
// state is its own.
struct OutputRow {
	const char *name = NULL;       // as the messages name it: "--json", "the screen", "--summary --csv"
	const char *chosen_by[3] = {}; // the output options that choose it together, ending in NULL
	unsigned needs = 0;	       // OutputNeeds
	// After the command line: NULL, or why the output's settings do not go together.
	const char *(*check)(void) = NULL;
	// Inputs it reads beside the streams, added once the inputs are known (the summary: day summaries).
	void (*add_inputs)(const std::vector<std::string> &arguments, std::vector<std::string> *inputs) = NULL;
	// An input it takes in its own way instead of reading its records: 1 when taken
	// (the tracker and *last then stand where it ended), 0 to read its records, -1 after a warning.
	int (*take_input)(OutputRun *run, const std::string &path, const std::string *next, Tracker *tracker,
	    const Record *before, Record *last) = NULL;
	// Before each pass.
	int (*start)(OutputRun *run) = NULL;
	// One record in the range.
	int (*record)(OutputRun *run, const RecordStep *step) = NULL;
	// After the last pass: the last record's step (NULL for none), whose record and change are
	// still there (its record before may not be).
	int (*finish)(OutputRun *run, const RecordStep *last) = NULL;
	// Its own options, such as --host, ending in a row without a name; outputs of one
	// kind (the summary's forms) may share them.
	const OptionRow *options = NULL;
};

// The live view's screen for one record, fitted to a terminal of this size.
void print_live_screen(Output *out, const ViewOptions *options, int width, int height, const RecordStep *step);

// Every output, in the order of the help; the table ends in NULL.
extern const OutputRow *const output_table[];

extern const OutputRow screen_output, json_output, csv_output, summary_screen_output, summary_csv_output,
    summary_json_output, check_output, influx_output, prometheus_output, svg_output, save_alone_output;

#endif
