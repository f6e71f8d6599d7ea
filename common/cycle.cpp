// The sampling cycle that both programs run once per interval.
#include "sampler.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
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

// Prepare the cycle: default SIGPIPE action and the two statistics buffers.
int
create_sampler(Sampler *s)
{
	// Whoever started us may have left SIGPIPE ignored; a reader that goes
	// away must still end the program instead of leaving it writing into nothing.
	signal(SIGPIPE, SIG_DFL);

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
read_statistics(const char *path, TextBuffer *buf, int mode, CpuCounters *counters)
{
	int fd = open(path, O_RDONLY);
	if (fd == -1) {
		report_warning("Unable to open %s. (%m).", path);
		return -1;
	}
	if (read_stat_file(fd, buf, mode, counters) != 0) {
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
	if (read_statistics("/proc/net/dev", &s->table, 1, NULL) == -1)
		return -1;
	if (read_statistics("/proc/stat", &s->stats, 2, &s->counters) == -1)
		return -1;

	char *body = find_table_body(s->table.text);
	compact_whitespace(body);
	write_sample(states, body, &s->counters);

	s->table.text[0] = '\0';
	s->stats.text[0] = '\0';
	return 0;
}
