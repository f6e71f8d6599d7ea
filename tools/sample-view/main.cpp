// sample-view: reads the samplers' record stream and hands each record to the output chosen from the table of outputs.
#include "command_line.h"
#include "sample_view.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

// The screen forms fit the terminal they are written to.
static void
fit_terminal(Command *c)
{
	struct winsize size;
	if (isatty(1) && ioctl(1, TIOCGWINSZ, &size) == 0)
		c->options.terminal_width = size.ws_col;
}

int
main(int argc, char **argv)
{
	Command *c = &command;
	set_program_name("sample-view");
	if (!parse_command_line(argc, argv, c))
		return EXIT_USAGE;
	if (c->help)
		return print_usage();
	if (c->version)
		return print_version();
	// A file-size limit is a write error like any other, said and ended with status 1.
	signal(SIGXFSZ, SIG_IGN);
	sync_on_ending_signals();
	if (!resolve_inputs(c))
		return EXIT_USAGE;
	if (c->output->add_inputs != NULL)
		add_output_inputs(c);
	fit_terminal(c);
	static Reading r;
	int status = start_reading(&r, c);
	if (status != 0)
		return status;
	status = read_stream(&r, c);
	return finish_reading(&r, c, status);
}
