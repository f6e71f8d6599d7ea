// The table of outputs: a new output is its file and a line here.
#include "outputs.h"

// --save alone: each record is kept, and nothing is shown.
const OutputRow save_alone_output = {
	.name = "--save alone",
};

const OutputRow *const output_table[] = {
	&screen_output,
	&json_output,
	&csv_output,
	&summary_screen_output,
	&summary_csv_output,
	&summary_json_output,
	&check_output,
	&influx_output,
	&prometheus_output,
	&svg_output,
	&save_alone_output,
	NULL,
};
