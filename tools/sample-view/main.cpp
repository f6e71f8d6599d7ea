// sample-view: reads the samplers' record stream and shows rates, JSON, exports, a picture, or checks the stream.
#include "svg.h"
#include "timerange.h"
#include "view.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum Mode { MODE_SCREEN, MODE_JSON, MODE_CHECK, MODE_INFLUX, MODE_PROMETHEUS, MODE_SVG };

static const char usage_text[] =
    "usage: sample-view [--json | --check | --influx | --prometheus FILE | --svg] [options] < records\n"
    "  (no output option)   a screen for each record: CPU shares, channel states, rates\n"
    "  --json               each record as one JSON object on a line\n"
    "  --check              check that the stream is exactly in the record format\n"
    "  --influx             InfluxDB line protocol, millisecond timestamps\n"
    "  --prometheus FILE    replace FILE after every record, for node_exporter's textfile collector\n"
    "  --svg                one self-contained SVG report of the whole stream\n"
    "options:\n"
    "  --interface NAME     only this interface; a shell pattern such as 'veth*'; repeatable\n"
    "  --from TIME          records from this time on (ISO 8601, local time unless it names a zone)\n"
    "  --until TIME         records up to this time\n"
    "  --utc                times in UTC instead of the local time zone\n"
    "  --bits               bit/s instead of bytes/s\n"
    "  --iec                prefixes of 1024 (Ki, Mi) instead of 1000 (k, M)\n"
    "  --errors             the screen adds errors and drops\n"
    "  --host NAME          --influx: the tag host=NAME on every point\n"
    "  --ticks-per-second N CPU ticks per second for --prometheus (default 100)\n"
    "  --width PIXELS       width of the --svg report (default 1200)\n"
    "  --help, --version\n";

// Print the usage on a stream; 2 for a wrong command line, 0 for --help.
static int
usage(FILE *to, int status)
{
	fputs(usage_text, to);
	if (fflush(to) == EOF && status == 0) {
		fprintf(stderr, "sample-view: %s\n", strerror(errno));
		return 1;
	}
	return status;
}

struct Command {
	Mode mode = MODE_SCREEN;
	ViewOptions options;
	TimeRange range;
	const char *from = NULL;	// --from and --until as given: read once --utc is known
	const char *until = NULL;
	bool help = false;
	bool version = false;
};

// The value of an option: "--name VALUE" or "--name=VALUE"; NULL when it is not this option.
static const char *
option_value(int argc, char **argv, int *i, const char *name, bool *missing)
{
	size_t n = strlen(name);
	if (strncmp(argv[*i], name, n) != 0)
		return NULL;
	if (argv[*i][n] == '=')
		return argv[*i] + n + 1;
	if (argv[*i][n] != '\0')
		return NULL;
	if (*i + 1 >= argc) {
		*missing = true;
		return NULL;
	}
	return argv[++*i];
}

// Read the command line; false when it is wrong, with the reason on stderr.
static bool
parse_command_line(int argc, char **argv, Command *c)
{
	int modes = 0;
	for (int i = 1; i < argc; i++) {
		const char *a = argv[i];
		const char *v;
		bool missing = false;
		if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0)
			c->help = true;
		else if (strcmp(a, "--version") == 0 || strcmp(a, "-V") == 0)
			c->version = true;
		else if (strcmp(a, "--json") == 0)
			c->mode = MODE_JSON, modes++;
		else if (strcmp(a, "--check") == 0)
			c->mode = MODE_CHECK, modes++;
		else if (strcmp(a, "--influx") == 0)
			c->mode = MODE_INFLUX, modes++;
		else if (strcmp(a, "--svg") == 0)
			c->mode = MODE_SVG, modes++;
		else if (strcmp(a, "--utc") == 0)
			c->options.utc = true;
		else if (strcmp(a, "--bits") == 0)
			c->options.bits = true;
		else if (strcmp(a, "--iec") == 0)
			c->options.iec = true;
		else if (strcmp(a, "--errors") == 0)
			c->options.errors = true;
		else if ((v = option_value(argc, argv, &i, "--prometheus", &missing)) != NULL)
			c->mode = MODE_PROMETHEUS, modes++, c->options.prometheus_path = v;
		else if ((v = option_value(argc, argv, &i, "--interface", &missing)) != NULL)
			c->options.patterns.push_back(v);
		else if ((v = option_value(argc, argv, &i, "--host", &missing)) != NULL)
			c->options.host = v;
		else if ((v = option_value(argc, argv, &i, "--ticks-per-second", &missing)) != NULL) {
			char *end;
			c->options.ticks_per_second = strtod(v, &end);
			if (*end != '\0' || !(c->options.ticks_per_second > 0)) {
				fprintf(stderr, "sample-view: --ticks-per-second: not a positive number\n");
				return false;
			}
		} else if ((v = option_value(argc, argv, &i, "--width", &missing)) != NULL) {
			char *end;
			long width = strtol(v, &end, 10);
			if (*end != '\0' || width < 400 || width > 20000) {
				fprintf(stderr, "sample-view: --width: a number of pixels from 400 to 20000\n");
				return false;
			}
			c->options.width = (int)width;
		} else if ((v = option_value(argc, argv, &i, "--from", &missing)) != NULL) {
			c->from = v;
		} else if ((v = option_value(argc, argv, &i, "--until", &missing)) != NULL) {
			c->until = v;
		} else {
			if (missing)
				fprintf(stderr, "sample-view: %s needs a value\n", a);
			else
				fprintf(stderr, "sample-view: unknown option\n");
			return false;
		}
	}
	if (modes > 1) {
		fprintf(stderr, "sample-view: choose one output\n");
		return false;
	}
	if (c->from != NULL) {
		if (parse_time(c->from, c->options.utc, &c->range.from_ms) == -1) {
			fprintf(stderr, "sample-view: --from: not an ISO 8601 date and time\n");
			return false;
		}
		c->range.has_from = true;
	}
	if (c->until != NULL) {
		if (parse_time(c->until, c->options.utc, &c->range.until_ms) == -1) {
			fprintf(stderr, "sample-view: --until: not an ISO 8601 date and time\n");
			return false;
		}
		c->range.has_until = true;
	}
	return true;
}

// Replace the exposition file with the record's; -1 after saying why.
static int
write_exposition(const ViewOptions *options, const Record *record, const Change *change, uint64_t records)
{
	if (export_prometheus(options, record, change, records) == -1) {
		fprintf(stderr, "sample-view: %s: %s\n", options->prometheus_path.c_str(), strerror(errno));
		return -1;
	}
	return 0;
}

// Report a failure of the output and end with status 1.
static int
fail_output(const Output *out)
{
	fprintf(stderr, "sample-view: %s\n", strerror(out->error));
	return 1;
}

// What one pass over the stream holds.
struct View {
	const Command *command;
	RecordReader reader;
	Output out;
	bool live;		// records are shown as they come, not gathered
	Record records[2];
	Change change;
	Tracker tracker;
	Picture picture;
	size_t shown;		// records in the range, handed to the output
	size_t read;		// whole records read
};

// The picture's second pass reads the stream again: a stream that cannot be
// read twice (a pipe) is first kept in a file of its own, deleted at once.
// Returns the descriptor to read, or -1 after saying why.
static int
make_rereadable(int fd)
{
	if (lseek(fd, 0, SEEK_CUR) != -1)
		return fd;
	const char *folder = getenv("TMPDIR") != NULL && getenv("TMPDIR")[0] != '\0' ? getenv("TMPDIR") : "/tmp";
	int spool = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
	if (spool == -1) {
		fprintf(stderr, "sample-view: a file in %s to keep the stream for --svg: %s\n", folder, strerror(errno));
		return -1;
	}
	static char block[1 << 16];
	for (;;) {
		ssize_t n = read(fd, block, sizeof block);
		if (n == 0)
			break;
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			struct pollfd p = { fd, POLLIN, 0 };
			poll(&p, 1, -1);
			continue;
		}
		if (n == -1 || write_all(spool, block, (size_t)n) == -1) {
			fprintf(stderr, "sample-view: keeping the stream for --svg: %s\n", strerror(errno));
			close(spool);
			return -1;
		}
	}
	if (lseek(spool, 0, SEEK_SET) == -1) {
		close(spool);
		return -1;
	}
	return spool;
}

// Hand one record in the range to the output of the pass.
static int
show_record(View *v, int pass, const Record *before, const Record *now)
{
	const Command *c = v->command;
	switch (c->mode) {
	case MODE_SCREEN:
		print_screen(&v->out, &c->options, before, now, &v->change);
		break;
	case MODE_JSON:
		print_json(&v->out, now);
		break;
	case MODE_INFLUX:
		print_influx(&v->out, &c->options, now, &v->change);
		break;
	case MODE_PROMETHEUS:
		// Live, the file follows every record; a saved stream is written once, at its end.
		if (v->live && write_exposition(&c->options, now, &v->change, v->tracker.records) == -1)
			return -1;
		break;
	case MODE_SVG:
		if (pass == 1)
			scan_for_picture(&v->picture, now, &v->change);
		else
			add_to_picture(&v->picture, now, &v->change);
		break;
	case MODE_CHECK:
		break;
	}
	return 0;
}

// Read the whole stream once: 0, 1 after a fault in the stream or the output, said on stderr.
static int
view_pass(View *v, int pass)
{
	const Command *c = v->command;
	size_t count = 0;
	v->shown = v->read = 0;
	open_tracker(&v->tracker);
	for (;;) {
		Record *now = &v->records[count % 2];
		const Record *before = count > 0 ? &v->records[(count + 1) % 2] : NULL;
		std::string why;
		size_t first_line = v->reader.line_number + 1;
		int got = next_record(&v->reader, now, &why);
		if (got == 0)
			break;
		if (got < 0) {
			flush_output(&v->out, true);
			fprintf(stderr, "sample-view: record %zu (from line %zu), line %zu: %s\n", v->read + 1, first_line,
			    v->reader.line_number, why.c_str());
			return 1;
		}
		v->read++;
		if (!in_time_range(&c->range, now->timestamp_ms))
			continue;
		// The check and JSON need no changes: each shows one record as it is.
		if (c->mode != MODE_CHECK && c->mode != MODE_JSON)
			track_record(&v->tracker, before, now, &v->change);
		if (show_record(v, pass, before, now) == -1)
			return 1;
		if (flush_output(&v->out, v->live) == -1)
			return fail_output(&v->out);
		v->shown++;
		count++;
	}
	if (c->mode == MODE_PROMETHEUS && !v->live && count > 0 &&
	    write_exposition(&c->options, &v->records[(count + 1) % 2], &v->change, v->tracker.records) == -1)
		return 1;
	return 0;
}

int
main(int argc, char **argv)
{
	Command c;
	if (!parse_command_line(argc, argv, &c))
		return usage(stderr, 2);
	if (c.help)
		return usage(stdout, 0);
	if (c.version) {
		printf("sample-view %s\n", SAMPLER_VERSION);
		return fflush(stdout) == EOF ? 1 : 0;
	}

	static View v;
	v.command = &c;
	int input = 0;
	if (c.mode == MODE_SVG && (input = make_rereadable(0)) == -1)
		return 1;
	if (open_record_reader(&v.reader, input) == -1) {
		fprintf(stderr, "sample-view: %s\n", strerror(errno));
		return 1;
	}
	open_output(&v.out, 1);
	// A live stream is shown record by record; a saved file is written in large pieces.
	struct stat st;
	v.live = fstat(0, &st) == 0 && !S_ISREG(st.st_mode) && c.mode != MODE_SVG;

	int status = 0;
	if (c.mode == MODE_SVG) {
		// The first pass finds the range and the interfaces, the second draws them.
		open_picture(&v.picture, &c.options);
		if ((status = view_pass(&v, 1)) != 0)
			return status;
		plan_drawing(&v.picture);
		close_record_reader(&v.reader);
		if (lseek(input, 0, SEEK_SET) == -1 || open_record_reader(&v.reader, input) == -1) {
			fprintf(stderr, "sample-view: reading the stream again: %s\n", strerror(errno));
			return 1;
		}
		if ((status = view_pass(&v, 2)) != 0)
			return status;
		finish_picture(&v.picture);
		draw_picture(&v.out, &v.picture);
	} else if ((status = view_pass(&v, 1)) != 0) {
		return status;
	}
	if (c.mode == MODE_CHECK) {
		put_u64(&v.out, v.read);
		put(&v.out, v.read == 1 ? " record\n" : " records\n");
	}
	if (flush_output(&v.out, true) == -1)
		return fail_output(&v.out);
	close_record_reader(&v.reader);
	return 0;
}
