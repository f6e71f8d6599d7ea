// The sampling cycle that both programs run once per interval.
#include "sampler.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Turn the command line into the sampling interval in seconds (at least 1).
int
parse_interval(int argc, char **argv)
{
	if (argc < 2)
		return 1;
	long seconds = strtol(argv[1], NULL, 10);
	if (seconds > INT_MAX)
		seconds = INT_MAX;
	return seconds <= 0 ? 1 : (int)seconds;
}

// What the command line asks for: sampling, or the usage text, or the version.
// Only these four words are not an interval; anything else is read as one.
SamplerCommand
parse_command(int argc, char **argv)
{
	if (argc < 2)
		return COMMAND_SAMPLE;
	if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)
		return COMMAND_HELP;
	if (strcmp(argv[1], "-V") == 0 || strcmp(argv[1], "--version") == 0)
		return COMMAND_VERSION;
	return COMMAND_SAMPLE;
}

// Answer -h or -V: the exit status, or -1 when the command line asks for sampling.
int
answer_command(int argc, char **argv, const char *name, const char *usage)
{
	SamplerCommand command = parse_command(argc, argv);
	if (command == COMMAND_SAMPLE)
		return -1;
	if (command == COMMAND_HELP)
		fputs(usage, stdout);
	else
		printf("%s %s\n", name, SAMPLER_VERSION);
	if (fflush(stdout) != EOF && !ferror(stdout))
		return 0;
	open_report();
	report_warning("Unable to write to standard output. (%m).");
	return 1;
}

// The longest a reader on a socket may take nothing before it is dropped: a
// minute, or ten intervals where that is longer.
static int
stall_limit_ms(int interval)
{
	long ms = 10L * interval * 1000;
	if (ms < 60000)
		ms = 60000;
	return ms > INT_MAX ? INT_MAX : (int)ms;
}

// Check standard output, connect the log, make SIGPIPE fatal, ignore SIGXFSZ,
// and bound a stalled reader on a socket; warn and return -1 on failure.
int
start_sampler(int interval)
{
	// A closed standard output is found before anything is opened, so that
	// no statistics file can become descriptor 1 and take the records.
	if (fcntl(1, F_GETFL) == -1) {
		int saved = errno;
		open_report();
		errno = saved;
		report_warning("Unable to write to standard output. (%m).");
		return -1;
	}
	// Without a log socket, warnings still reach a terminal on standard error.
	open_report();

	// Whoever started us may have left SIGPIPE ignored or blocked; a reader that
	// goes away must still end the program instead of leaving it writing into nothing.
	signal(SIGPIPE, SIG_DFL);
	sigset_t pipe_signal;
	sigemptyset(&pipe_signal);
	sigaddset(&pipe_signal, SIGPIPE);
	sigprocmask(SIG_UNBLOCK, &pipe_signal, NULL);
	// A file-size limit is a write error like a full disk, with its warning, not a silent death.
	signal(SIGXFSZ, SIG_IGN);

	// A reader on a socket that takes nothing for long holds its connection for ever: it is
	// dropped. A pipe keeps blocking, since a paused pager is not a fault.
	struct stat st;
	if (fstat(1, &st) == 0 && S_ISSOCK(st.st_mode))
		set_write_stall_limit(stall_limit_ms(interval));
	return 0;
}

// End the process by SIGPIPE, as a write to a pipe that no one reads does.
void
end_as_broken_pipe()
{
	signal(SIGPIPE, SIG_DFL);
	sigset_t pipe_signal;
	sigemptyset(&pipe_signal);
	sigaddset(&pipe_signal, SIGPIPE);
	sigprocmask(SIG_UNBLOCK, &pipe_signal, NULL);
	raise(SIGPIPE);
	_exit(128 + SIGPIPE); // not reached: the signal's default action ends the process
}

// Give the cycle its two statistics buffers.
int
create_sampler(Sampler *s)
{
	if (create_text_buffer(&s->table) == -1)
		return -1;
	if (create_text_buffer(&s->stats) == -1) {
		release_text_buffer(&s->table);
		return -1;
	}
	return 0;
}

// Release the storage of the sampler's buffers.
void
release_sampler(Sampler *s)
{
	release_text_buffer(&s->table);
	release_text_buffer(&s->stats);
}

// Append the whole text of one statistics file to a buffer; warn on failure.
static int
read_statistics(const char *path, TextBuffer *buf, StatFileKind kind, CpuCounters *counters)
{
	int fd = open(path, O_RDONLY);
	if (fd == -1) {
		report_warning("Unable to open %s. (%m).", path);
		return -1;
	}
	if (read_stat_file(fd, buf, kind, counters) != 0) {
		report_warning("Unable to read from %s. (%m).", path);
		close(fd);
		return -1;
	}
	close(fd);
	return 0;
}

// Read both statistics files and write one record; on failure warn, return -1.
int
sample_statistics(Sampler *s, const ChannelState *states)
{
	if (read_statistics("/proc/net/dev", &s->table, STAT_TABLE, NULL) == -1)
		return -1;
	if (read_statistics("/proc/stat", &s->stats, STAT_CPU, &s->counters) == -1)
		return -1;

	char *body = find_table_body(s->table.text);
	compact_whitespace(body);
	if (write_sample(states, body, &s->counters) == -1) {
		// A reader that reset the connection went away as one that closed a pipe does.
		if (errno == ECONNRESET || errno == EPIPE)
			end_as_broken_pipe();
		report_warning("Unable to write to standard output. (%m).");
		return -1;
	}

	s->table.text[0] = '\0';
	s->stats.text[0] = '\0';
	return 0;
}
