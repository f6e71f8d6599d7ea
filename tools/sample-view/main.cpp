// sample-view: reads the samplers' record stream and shows rates, JSON, exports, a picture, or checks the stream.
#include "day_summary.h"
#include "save.h"
#include "summary.h"
#include "svg.h"
#include "timerange.h"
#include "view.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

enum Mode { MODE_SCREEN, MODE_JSON, MODE_CHECK, MODE_INFLUX, MODE_PROMETHEUS, MODE_SVG, MODE_CSV, MODE_SUMMARY,
	MODE_NONE };
constexpr int MODES = MODE_NONE + 1;

static const char usage_text[] =
    "usage: sample-view [output] [--save DIR [--keep DAYS]] [options] [FILE | DIR]...\n"
    "outputs:\n"
    "  (none)               a screen for each record: CPU shares, channel states, rates\n"
    "  --json               each record as one JSON object on a line\n"
    "  --csv                one CSV row per record and interface: rates and CPU shares\n"
    "  --summary[=hour|day|week|month|year]  totals, mean, 95th percentile and peak rates, mean CPU\n"
    "                       shares, for the whole range or each local period; with --csv or --json as rows\n"
    "  --check              check that the stream is exactly in the record format\n"
    "  --influx             InfluxDB line protocol, millisecond timestamps\n"
    "  --prometheus FILE    replace FILE after every record, for node_exporter's textfile collector\n"
    "  --svg                one self-contained SVG report of the whole stream\n"
    "  --save DIR           append each whole record to DIR/YYYY-MM-DD.stream (alone, or beside one output);\n"
    "                       a day that is over is kept as YYYY-MM-DD.stream.zst\n"
    "  --keep DAYS          with --save: remove the day files older than the last DAYS days\n"
    "  --keep-summaries DAYS  with --save: remove the day summaries older than the last DAYS days\n"
    "                       (3653, ten years, unless given)\n"
    "options:\n"
    "  --interface NAME     only this interface; a shell pattern such as 'veth*'; repeatable\n"
    "  --exclude NAME       leave out this interface, or those a shell pattern matches, after\n"
    "                       --interface chose; repeatable\n"
    "  --from TIME          records from this time on (ISO 8601, local time unless it names a zone)\n"
    "  --until TIME         records up to this time\n"
    "  --utc                times in UTC instead of the local time zone\n"
    "  --bits               the screen and --svg: bit/s instead of bytes/s\n"
    "  --iec                the screen and --svg: prefixes of 1024 (Ki, Mi) instead of 1000 (k, M)\n"
    "  --errors             the screen adds errors and drops\n"
    "  --sort rate          the screen: the busiest interfaces first\n"
    "  --host NAME          --influx: the tag host=NAME on every point\n"
    "  --ticks-per-second N --prometheus: CPU ticks per second (default 100)\n"
    "  --width PIXELS       --svg: the width of the report (default 1200)\n"
    "  --commit RATE        --summary: count the 5-minute buckets above RATE (such as 100Mbit, 12.5MB)\n"
    "  --cycle-start DAY    --summary: months begin on this day (1-28) at local midnight\n"
    "  --top N              --summary=PERIOD: for each interface the N periods of the most bytes\n"
    "  --help, --version\n"
    "Each FILE is read in turn, as one stream; - is standard input, and a DIR stands for its\n"
    "*.stream files in name order. Without FILE, standard input is read.\n";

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

// The options, with the outputs each has a meaning for.
enum OptionId {
	OPT_HELP, OPT_VERSION, OPT_JSON, OPT_CHECK, OPT_INFLUX, OPT_PROMETHEUS, OPT_SVG, OPT_INTERFACE, OPT_FROM,
	OPT_UNTIL, OPT_UTC, OPT_BITS, OPT_IEC, OPT_ERRORS, OPT_HOST, OPT_TICKS, OPT_WIDTH, OPT_CSV, OPT_SUMMARY,
	OPT_SAVE, OPT_KEEP, OPT_SORT, OPT_EXCLUDE, OPT_COMMIT, OPT_CYCLE_START, OPT_TOP, OPT_KEEP_SUMMARIES,
};

constexpr unsigned ALL_MODES = (1u << MODES) - 1;

enum OptionValue {
	VALUE_NONE,
	VALUE_NEEDED,		// "--name VALUE" or "--name=VALUE"
	VALUE_OPTIONAL,		// "--name" or "--name=VALUE"
};

struct OptionEntry {
	const char *name;
	OptionId id;
	OptionValue value;
	unsigned modes;		// the outputs it means something for, one bit each
};

constexpr unsigned SHOWN = ALL_MODES & ~(1u << MODE_NONE);	// every output but --save alone
constexpr unsigned RATES = 1u << MODE_SCREEN | 1u << MODE_SVG | 1u << MODE_SUMMARY;

// In the order of OptionId.
static const OptionEntry option_table[] = {
	{ "--help", OPT_HELP, VALUE_NONE, ALL_MODES },
	{ "--version", OPT_VERSION, VALUE_NONE, ALL_MODES },
	{ "--json", OPT_JSON, VALUE_NONE, ALL_MODES },
	{ "--check", OPT_CHECK, VALUE_NONE, ALL_MODES },
	{ "--influx", OPT_INFLUX, VALUE_NONE, ALL_MODES },
	{ "--prometheus", OPT_PROMETHEUS, VALUE_NEEDED, ALL_MODES },
	{ "--svg", OPT_SVG, VALUE_NONE, ALL_MODES },
	{ "--interface", OPT_INTERFACE, VALUE_NEEDED, SHOWN },
	{ "--from", OPT_FROM, VALUE_NEEDED, ALL_MODES },
	{ "--until", OPT_UNTIL, VALUE_NEEDED, ALL_MODES },
	{ "--utc", OPT_UTC, VALUE_NONE, ALL_MODES },
	{ "--bits", OPT_BITS, VALUE_NONE, RATES },
	{ "--iec", OPT_IEC, VALUE_NONE, RATES },
	{ "--errors", OPT_ERRORS, VALUE_NONE, 1u << MODE_SCREEN },
	{ "--host", OPT_HOST, VALUE_NEEDED, 1u << MODE_INFLUX },
	{ "--ticks-per-second", OPT_TICKS, VALUE_NEEDED, 1u << MODE_PROMETHEUS },
	{ "--width", OPT_WIDTH, VALUE_NEEDED, 1u << MODE_SVG },
	{ "--csv", OPT_CSV, VALUE_NONE, ALL_MODES },
	{ "--summary", OPT_SUMMARY, VALUE_OPTIONAL, ALL_MODES },
	{ "--save", OPT_SAVE, VALUE_NEEDED, ALL_MODES },
	{ "--keep", OPT_KEEP, VALUE_NEEDED, ALL_MODES },
	{ "--sort", OPT_SORT, VALUE_NEEDED, 1u << MODE_SCREEN },
	{ "--exclude", OPT_EXCLUDE, VALUE_NEEDED, SHOWN },
	{ "--commit", OPT_COMMIT, VALUE_NEEDED, 1u << MODE_SUMMARY },
	{ "--cycle-start", OPT_CYCLE_START, VALUE_NEEDED, 1u << MODE_SUMMARY },
	{ "--top", OPT_TOP, VALUE_NEEDED, 1u << MODE_SUMMARY },
	{ "--keep-summaries", OPT_KEEP_SUMMARIES, VALUE_NEEDED, ALL_MODES },
};

static const char *const mode_names[MODES] = { "the screen", "--json", "--check", "--influx", "--prometheus",
	"--svg", "--csv", "--summary", "--save alone" };

// A file to read: a FILE argument or standard input, opened once; or a stream
// file of a DIR, opened when its turn comes.
struct Input {
	std::string path;	// "-" for standard input
	int fd;			// open for the whole run, or -1
};

struct Command {
	Mode mode = MODE_SCREEN;
	SummaryChoices summary;
	const char *save = NULL;	// --save DIR
	int keep_days = 0;
	int keep_summary_days = 0;	// 0 until given: ten years
	ViewOptions options;
	TimeRange range;
	std::vector<std::string> inputs;	// FILE or DIR arguments, "-" for standard input
	std::vector<Input> files;	// what they stand for, in the order read
	bool help = false;
	bool version = false;
};

// The option an argument names, and its value; NULL for no such option.
static const OptionEntry *
find_option(int argc, char **argv, int *i, const char **value, bool *missing)
{
	const char *a = argv[*i];
	if (strcmp(a, "-h") == 0)
		return &option_table[OPT_HELP];
	if (strcmp(a, "-V") == 0)
		return &option_table[OPT_VERSION];
	for (const OptionEntry &entry : option_table) {
		size_t n = strlen(entry.name);
		if (strncmp(a, entry.name, n) != 0 || (a[n] != '\0' && a[n] != '='))
			continue;
		if (entry.value == VALUE_NONE)
			return a[n] == '\0' ? &entry : NULL;
		if (a[n] == '=') {
			*value = a + n + 1;
		} else if (entry.value == VALUE_OPTIONAL) {
			*value = NULL;
		} else if (*i + 1 < argc) {
			*value = argv[++*i];
		} else {
			*missing = true;
			return NULL;
		}
		return &entry;
	}
	return NULL;
}

// A number of CPU ticks a second: finite and positive.
static bool
parse_ticks(const char *text, double *value)
{
	char *end;
	errno = 0;
	double v = strtod(text, &end);
	if (end == text || *end != '\0' || errno != 0 || !isfinite(v) || !(v > 0))
		return false;
	*value = v;
	return true;
}

// Read the command line; false when it is wrong, with the reason on stderr.
static bool
parse_command_line(int argc, char **argv, Command *c)
{
	int modes = 0;
	bool json = false, csv = false, summary = false;
	const char *from = NULL, *until = NULL;	// read once --utc is known
	std::vector<const OptionEntry *> given;
	bool options_end = false;
	for (int i = 1; i < argc; i++) {
		const char *a = argv[i];
		if (options_end || a[0] != '-' || strcmp(a, "-") == 0) {
			c->inputs.push_back(a);
			continue;
		}
		if (strcmp(a, "--") == 0) {
			options_end = true;
			continue;
		}
		const char *v = NULL;
		bool missing = false;
		const OptionEntry *entry = find_option(argc, argv, &i, &v, &missing);
		if (entry == NULL) {
			if (missing)
				fprintf(stderr, "sample-view: %s needs a value\n", a);
			else
				fprintf(stderr, "sample-view: unknown option %s\n", a);
			return false;
		}
		given.push_back(entry);
		switch (entry->id) {
		case OPT_HELP:
			c->help = true;
			break;
		case OPT_VERSION:
			c->version = true;
			break;
		case OPT_JSON:
			json = true;
			break;
		case OPT_CSV:
			csv = true;
			break;
		case OPT_SUMMARY:
			summary = true;
			if (v == NULL)
				c->summary.period = PERIOD_ALL;
			else if (strcmp(v, "hour") == 0)
				c->summary.period = PERIOD_HOUR;
			else if (strcmp(v, "day") == 0)
				c->summary.period = PERIOD_DAY;
			else if (strcmp(v, "week") == 0)
				c->summary.period = PERIOD_WEEK;
			else if (strcmp(v, "month") == 0)
				c->summary.period = PERIOD_MONTH;
			else if (strcmp(v, "year") == 0)
				c->summary.period = PERIOD_YEAR;
			else {
				fprintf(stderr, "sample-view: --summary=%s: hour, day, week, month or year\n", v);
				return false;
			}
			break;
		case OPT_COMMIT:
			if (!parse_rate(v, &c->summary.commit)) {
				fprintf(stderr, "sample-view: --commit %s: a rate such as 100Mbit, 12.5MB or 2000000\n", v);
				return false;
			}
			c->summary.has_commit = true;
			break;
		case OPT_CYCLE_START:
		case OPT_TOP: {
			char *end;
			errno = 0;
			long n = strtol(v, &end, 10);
			bool cycle = entry->id == OPT_CYCLE_START;
			if (*end != '\0' || end == v || errno != 0 || n < 1 || n > (cycle ? 28 : 1000000)) {
				fprintf(stderr, cycle ? "sample-view: --cycle-start: a day from 1 to 28\n" :
							"sample-view: --top: a number of periods from 1 on\n");
				return false;
			}
			if (cycle)
				c->summary.cycle_start = (int)n;
			else
				c->summary.top = (int)n;
			break;
		}
		case OPT_SAVE:
			c->save = v;
			break;
		case OPT_KEEP: {
			char *end;
			errno = 0;
			long days = strtol(v, &end, 10);
			if (*end != '\0' || end == v || errno != 0 || days < 1 || days > 100000) {
				fprintf(stderr, "sample-view: --keep: a number of days from 1 on\n");
				return false;
			}
			c->keep_days = (int)days;
			break;
		}
		case OPT_KEEP_SUMMARIES: {
			char *end;
			errno = 0;
			long days = strtol(v, &end, 10);
			if (*end != '\0' || end == v || errno != 0 || days < 1 || days > 1000000) {
				fprintf(stderr, "sample-view: --keep-summaries: a number of days from 1 on\n");
				return false;
			}
			c->keep_summary_days = (int)days;
			break;
		}
		case OPT_CHECK:
			c->mode = MODE_CHECK, modes++;
			break;
		case OPT_INFLUX:
			c->mode = MODE_INFLUX, modes++;
			break;
		case OPT_SVG:
			c->mode = MODE_SVG, modes++;
			break;
		case OPT_PROMETHEUS:
			c->mode = MODE_PROMETHEUS, modes++;
			c->options.prometheus_path = v;
			break;
		case OPT_INTERFACE:
			c->options.patterns.push_back(v);
			break;
		case OPT_EXCLUDE:
			c->options.excludes.push_back(v);
			break;
		case OPT_FROM:
			from = v;
			break;
		case OPT_UNTIL:
			until = v;
			break;
		case OPT_UTC:
			c->options.utc = true;
			break;
		case OPT_BITS:
			c->options.bits = true;
			break;
		case OPT_IEC:
			c->options.iec = true;
			break;
		case OPT_ERRORS:
			c->options.errors = true;
			break;
		case OPT_SORT:
			if (strcmp(v, "rate") != 0) {
				fprintf(stderr, "sample-view: --sort %s: only rate (the busiest interfaces first)\n", v);
				return false;
			}
			c->options.sort_by_rate = true;
			break;
		case OPT_HOST:
			c->options.host = v;
			break;
		case OPT_TICKS:
			if (!parse_ticks(v, &c->options.ticks_per_second)) {
				fprintf(stderr, "sample-view: --ticks-per-second: not a finite positive number\n");
				return false;
			}
			break;
		case OPT_WIDTH: {
			char *end;
			long width = strtol(v, &end, 10);
			if (*end != '\0' || width < 400 || width > 20000) {
				fprintf(stderr, "sample-view: --width: a number of pixels from 400 to 20000\n");
				return false;
			}
			c->options.width = (int)width;
			break;
		}
		}
	}
	if (c->help || c->version)
		return true;
	// --csv and --json are the form of --summary where it is given, else outputs of their own.
	if (summary) {
		c->mode = MODE_SUMMARY, modes++;
		if (json && csv) {
			fprintf(stderr, "sample-view: --summary: choose --csv or --json\n");
			return false;
		}
		c->summary.format = csv ? SUMMARY_CSV : json ? SUMMARY_JSON : SUMMARY_SCREEN;
		if (c->summary.top > 0 && c->summary.period == PERIOD_ALL) {
			fprintf(stderr, "sample-view: --top needs a period: --summary=day, for one\n");
			return false;
		}
	} else {
		if (json)
			c->mode = MODE_JSON, modes++;
		if (csv)
			c->mode = MODE_CSV, modes++;
	}
	if (modes > 1) {
		fprintf(stderr, "sample-view: choose one output\n");
		return false;
	}
	if (modes == 0 && c->save != NULL)
		c->mode = MODE_NONE;
	if (c->keep_days > 0 && c->save == NULL) {
		fprintf(stderr, "sample-view: --keep has no meaning without --save\n");
		return false;
	}
	if (c->keep_summary_days > 0 && c->save == NULL) {
		fprintf(stderr, "sample-view: --keep-summaries has no meaning without --save\n");
		return false;
	}
	for (const OptionEntry *entry : given)
		if ((entry->modes >> c->mode & 1) == 0) {
			fprintf(stderr, "sample-view: %s has no meaning for %s\n", entry->name, mode_names[c->mode]);
			return false;
		}
	const char *why;
	if (from != NULL) {
		if (parse_time(from, c->options.utc, &c->range.from_ms, &why) == -1) {
			fprintf(stderr, "sample-view: --from %s: %s\n", from, why);
			return false;
		}
		c->range.has_from = true;
	}
	if (until != NULL) {
		if (parse_time(until, c->options.utc, &c->range.until_ms, &why) == -1) {
			fprintf(stderr, "sample-view: --until %s: %s\n", until, why);
			return false;
		}
		c->range.has_until = true;
	}
	return true;
}

// True for the name of a stream file of a folder: it ends in .stream, .stream.zst or .stream.gz and is not hidden.
static bool
is_stream_name(const char *name)
{
	size_t base_length;
	return stream_name_kind(name, &base_length) != SOURCE_UNKNOWN;
}

// What an entry of a folder is, in words, where it is not a regular file.
static const char *
kind_of_entry(mode_t mode)
{
	if (S_ISDIR(mode))
		return "a folder";
	if (S_ISFIFO(mode))
		return "a FIFO";
	if (S_ISSOCK(mode))
		return "a socket";
	return "a device";
}

// The stream files of a folder, one for each stream, in name order: regular
// files (or links to them) only, the others skipped with a note. -1 after saying why.
static int
list_folder(int fd, const std::string &input, std::vector<Input> *files)
{
	DIR *dir = fdopendir(fd);
	if (dir == NULL) {
		fprintf(stderr, "sample-view: %s: %s\n", input.c_str(), strerror(errno));
		close(fd);
		return -1;
	}
	std::string folder = input.back() == '/' ? input : input + "/";
	std::vector<std::string> names;
	for (struct dirent *e; (e = readdir(dir)) != NULL;) {
		if (!is_stream_name(e->d_name))
			continue;
		struct stat st;
		if (fstatat(dirfd(dir), e->d_name, &st, 0) == -1) {
			fprintf(stderr, "sample-view: %s%s: %s\n", folder.c_str(), e->d_name, strerror(errno));
			closedir(dir);
			return -1;
		}
		if (!S_ISREG(st.st_mode)) {
			fprintf(stderr, "sample-view: %s%s: %s, not a stream file; skipped\n", folder.c_str(), e->d_name,
			    kind_of_entry(st.st_mode));
			continue;
		}
		names.push_back(e->d_name);
	}
	closedir(dir);
	choose_stream_files(input, &names);
	for (const std::string &name : names) {
		// Checked here, before any output; read when its turn comes.
		std::string path = folder + name;
		int f = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
		if (f == -1) {
			fprintf(stderr, "sample-view: %s: %s\n", path.c_str(), strerror(errno));
			return -1;
		}
		close(f);
		files->push_back(Input{ path, -1 });
	}
	return 0;
}

// Open each FILE of the inputs once, and replace each DIR by its stream files,
// before any output; neither may be the folder that --save writes. False after saying why.
static bool
resolve_inputs(Command *c)
{
	const std::vector<std::string> &inputs = c->inputs;
	std::vector<Input> *files = &c->files;
	struct stat st;
	// Standard input may be a file of the save folder too.
	if (c->save != NULL && (inputs.empty() || std::find(inputs.begin(), inputs.end(), "-") != inputs.end()) &&
	    fstat(0, &st) == 0 && is_in_save_folder(c->save, "-", &st)) {
		fprintf(stderr, "sample-view: standard input is read from the folder that --save writes (%s)\n", c->save);
		return false;
	}
	for (const std::string &input : inputs) {
		if (input == "-") {
			files->push_back(Input{ input, 0 });
			continue;
		}
		// A FIFO is opened once, here: it waits for its writer, and is then read from this descriptor.
		int fd = open(input.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
		if (fd == -1 || fstat(fd, &st) == -1) {
			fprintf(stderr, "sample-view: %s: %s\n", input.c_str(), strerror(errno));
			if (fd != -1)
				close(fd);
			return false;
		}
		if (c->save != NULL && is_in_save_folder(c->save, input.c_str(), &st)) {
			fprintf(stderr, "sample-view: %s is read from the folder that --save writes (%s)\n", input.c_str(),
			    c->save);
			close(fd);
			return false;
		}
		if (!S_ISDIR(st.st_mode)) {
			files->push_back(Input{ input, fd });
			continue;
		}
		if (list_folder(fd, input, files) == -1)
			return false;
	}
	if (inputs.empty())
		files->push_back(Input{ "-", 0 });
	return true;
}

// A summary over folders also reads the day summaries whose days have no day file.
static void
add_summary_inputs(Command *c)
{
	std::vector<std::string> paths;
	for (const Input &input : c->files)
		paths.push_back(input.path);
	add_day_summaries(c->inputs, &paths);
	std::vector<Input> files;
	size_t next = 0;
	for (const std::string &path : paths) {
		// The inputs keep their order among the summaries added, and their descriptors.
		if (next < c->files.size() && c->files[next].path == path)
			files.push_back(c->files[next++]);
		else
			files.push_back(Input{ path, -1 });
	}
	c->files = files;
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

// The most damaged records told one by one; the rest are counted.
enum { DAMAGE_TOLD = 5 };

// What the passes over the stream hold.
struct View {
	Command *command;
	RecordReader reader;
	Output out;
	bool live;		// records are shown as they come, not gathered
	Record records[2];
	Change change;
	Tracker tracker;
	Picture picture;
	Summary summary;
	Saver saver;
	DayWriter day_writer;	// the day summaries of --save
	size_t count;		// records in the range so far
	size_t matching;	// of those, records with an interface that --interface names
	size_t damaged;		// records skipped
	size_t omitted;		// points the output could not take
	bool status_error;	// a fault to end with status 1
};

// The picture's second pass reads the stream again: a standard input that
// cannot be read twice (a pipe) is first kept in a file of its own, deleted at
// once. Returns the descriptor to read, or -1 after saying why.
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
		fprintf(stderr, "sample-view: keeping the stream for --svg: %s\n", strerror(errno));
		close(spool);
		return -1;
	}
	return spool;
}

// The terminal's size, read for each record, so that the screen follows a change of the window.
static void
measure_terminal(ViewOptions *options)
{
	struct winsize size;
	if (ioctl(1, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
		options->terminal_width = size.ws_col;
		options->terminal_height = size.ws_row;
	}
}

// True when a record holds an interface that --interface names.
static bool
record_matches(const ViewOptions *options, const Record *record)
{
	for (const Interface &iface : record->interfaces)
		if (interface_selected(options, interface_name(record, &iface)))
			return true;
	return false;
}

// Hand one record in the range to the output of the pass; -1 after saying why.
static int
show_record(View *v, int pass, const Record *before, const Record *now)
{
	const Command *c = v->command;
	switch (c->mode) {
	case MODE_SCREEN:
		if (c->options.terminal)
			measure_terminal(&v->command->options);
		print_screen(&v->out, &c->options, before, now, &v->change);
		break;
	case MODE_JSON:
		print_json(&v->out, &c->options, now);
		break;
	case MODE_INFLUX:
		if (print_influx(&v->out, &c->options, now, &v->change) == -1)
			v->omitted++;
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
		if ((!c->options.patterns.empty() || !c->options.excludes.empty()) && record_matches(&c->options, now))
			v->matching++;
		break;
	case MODE_CSV:
		print_csv(&v->out, &c->options, now, &v->change, v->count == 0);
		break;
	case MODE_SUMMARY:
		add_to_summary(&v->out, &v->summary, now, &v->change);
		break;
	case MODE_NONE:
		break;
	}
	return 0;
}

// A fault in the stream: --check ends at the first; the other outputs tell
// the first few and skip the record, and an input that ends inside a record is
// a file still being written. 0 to go on, 1 to end with that status.
static int
take_fault(View *v, int pass, const char *path, bool last_input, size_t first_line, const std::string &why)
{
	const RecordReader *r = &v->reader;
	const char *name = strcmp(path, "-") == 0 ? "" : path;
	const char *colon = name[0] != '\0' ? ": " : "";
	if (v->command->mode == MODE_CHECK) {
		fprintf(stderr, "sample-view: %s%srecord %zu (from line %zu), line %zu: %s\n", name, colon, v->count + 1,
		    first_line, r->line_number, why.c_str());
		return 1;
	}
	bool incomplete = r->cut_at_end && last_input;
	if (pass == 1 && incomplete) {
		fprintf(stderr, "sample-view: %s%sline %zu: %s; the last record is incomplete (still being written?), "
				"left out\n", name, colon, r->line_number, why.c_str());
	} else if (pass == 1) {
		v->damaged++;
		if (v->damaged <= DAMAGE_TOLD)
			fprintf(stderr, "sample-view: %s%sline %zu: %s; record skipped\n", name, colon, r->line_number,
			    why.c_str());
	}
	if (!incomplete)
		v->status_error = true;
	if (skip_record(&v->reader) == -1) {
		fprintf(stderr, "sample-view: %s%s%s\n", name, colon, strerror(errno));
		return 1;
	}
	return 0;
}

// The descriptor of an input for a pass: the one opened at start (from its
// beginning again in the second pass), or a stream file of a folder opened
// now; -1 after saying why, -2 for a file skipped with a note.
static int
open_input(Input *input, int pass)
{
	if (input->fd != -1) {
		if (pass == 2 && lseek(input->fd, 0, SEEK_SET) == -1) {
			fprintf(stderr, "sample-view: reading the stream again: %s\n", strerror(errno));
			return -1;
		}
		return input->fd;
	}
	// Never waits: a folder's entry that became a FIFO since the start is skipped like one.
	int fd = open(input->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	struct stat st;
	if (fd == -1 || fstat(fd, &st) == -1) {
		fprintf(stderr, "sample-view: %s: %s\n", input->path.c_str(), strerror(errno));
		if (fd != -1)
			close(fd);
		return -1;
	}
	if (!S_ISREG(st.st_mode)) {
		fprintf(stderr, "sample-view: %s: %s, not a stream file; skipped\n", input->path.c_str(),
		    kind_of_entry(st.st_mode));
		close(fd);
		return -2;
	}
	return fd;
}

// Save a record in its day file, and count it in its day summary. -1 after saying why.
static int
save_day_record(View *v, const Record *now)
{
	if (!v->day_writer.started && start_day_writer(&v->day_writer, now->timestamp_ms) == -1)
		return -1;
	uint64_t refused = v->saver.out_of_range;
	if (save_record(&v->saver, v->reader.text, now->timestamp_ms) == -1)
		return -1;
	if (v->saver.out_of_range != refused)
		return 0;
	return add_saved_record(&v->day_writer, v->reader.text, now);
}

// Read every input once, as one stream: 0, or the status to end with after a fault said on stderr.
static int
view_pass(View *v, int pass)
{
	const Command *c = v->command;
	v->count = v->matching = v->damaged = v->omitted = 0;
	v->status_error = false;
	open_tracker(&v->tracker);
	for (size_t k = 0; k < c->files.size(); k++) {
		Input *input = &v->command->files[k];
		const std::string &path = input->path;
		// A day of a folder may be read from its day summary.
		if (c->mode == MODE_SUMMARY) {
			const Record *before = v->count > 0 ? &v->records[(v->count + 1) % 2] : NULL;
			const std::string *next = k + 1 < c->files.size() ? &c->files[k + 1].path : NULL;
			int took = take_day_summary(&v->summary, path, next, &c->range, &v->tracker, before,
			    &v->records[v->count % 2]);
			v->status_error = v->status_error || took == -1;
			if (took != 0) {
				v->count += took == 1;
				continue;
			}
		}
		int fd = open_input(input, pass);
		if (fd == -2)
			continue;
		if (fd == -1)
			return 1;
		struct stat st;
		v->live = fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && c->mode != MODE_SVG;
		if (open_record_reader(&v->reader, fd) == -1) {
			fprintf(stderr, "sample-view: %s\n", strerror(errno));
			return 1;
		}
		v->reader.keep_text = c->save != NULL && pass == 1;
		for (;;) {
			Record *now = &v->records[v->count % 2];
			const Record *before = v->count > 0 ? &v->records[(v->count + 1) % 2] : NULL;
			std::string why;
			size_t first_line = v->reader.line_number + 1;
			int got = next_record(&v->reader, now, &why);
			if (got == 0)
				break;
			if (got < 0) {
				flush_output(&v->out, true);
				int status = take_fault(v, pass, path.c_str(), k + 1 == c->files.size(), first_line, why);
				if (status != 0)
					return status;
				continue;
			}
			if (!in_time_range(&c->range, now->timestamp_ms)) {
				// A summary counts each step in the period of the record that ends it: the records
				// before the range are followed, so that its first step is counted as in any period.
				if (c->mode == MODE_SUMMARY && c->range.has_from && (int64_t)now->timestamp_ms < c->range.from_ms) {
					track_record(&v->tracker, before, now, &v->change);
					v->count++;
				}
				continue;
			}
			if (v->reader.keep_text && save_day_record(v, now) == -1)
				return 1;
			// The check and JSON need no changes: each shows one record as it is.
			if (c->mode != MODE_CHECK && c->mode != MODE_JSON && c->mode != MODE_NONE)
				track_record(&v->tracker, before, now, &v->change);
			if (show_record(v, pass, before, now) == -1)
				return 1;
			if (flush_output(&v->out, v->live) == -1)
				return fail_output(&v->out);
			v->count++;
		}
		close_record_reader(&v->reader);
		if (input->fd == -1)
			close(fd);
	}
	if (pass == 1 && v->damaged > DAMAGE_TOLD)
		fprintf(stderr, "sample-view: %zu damaged records skipped in all\n", v->damaged);
	return 0;
}

// The picture: the first pass finds the range and the interfaces, the second draws them.
static int
view_picture(View *v)
{
	const Command *c = v->command;
	// An input that cannot be read twice (a pipe, a FIFO) is kept in a file for the second pass.
	for (Input &input : v->command->files) {
		if (input.fd == -1)
			continue;
		int kept = make_rereadable(input.fd);
		if (kept == -1)
			return 1;
		if (kept != input.fd && input.fd != 0)
			close(input.fd);
		input.fd = kept;
	}
	open_picture(&v->picture, &c->options);
	int status = view_pass(v, 1);
	if (status != 0)
		return status;
	plan_drawing(&v->picture);
	if ((status = view_pass(v, 2)) != 0)
		return status;
	finish_picture(&v->picture);
	draw_picture(&v->out, &v->picture);
	return 0;
}

int
main(int argc, char **argv)
{
	static Command c;
	if (!parse_command_line(argc, argv, &c))
		return usage(stderr, 2);
	if (c.help)
		return usage(stdout, 0);
	if (c.version) {
		printf("sample-view %s\n", SAMPLER_VERSION);
		return fflush(stdout) == EOF ? 1 : 0;
	}
	// A file-size limit is a write error like any other, said and ended with status 1.
	signal(SIGXFSZ, SIG_IGN);
	sync_on_ending_signals();
	if (!resolve_inputs(&c))
		return 2;
	if (c.mode == MODE_SUMMARY)
		add_summary_inputs(&c);
	if (c.mode == MODE_PROMETHEUS && prepare_prometheus(&c.options) == -1)
		return 2;

	static View v;
	v.command = &c;
	open_output(&v.out, 1);
	if (c.save != NULL) {
		open_day_writer(&v.day_writer, c.save, &c.options);
		on_day_end(&v.saver, day_summary_at_day_end, &v.day_writer);
	}
	if (c.save != NULL && open_saver(&v.saver, c.save, c.keep_days,
	    c.keep_summary_days > 0 ? c.keep_summary_days : KEEP_SUMMARIES_DEFAULT, &c.options) == -1)
		return v.saver.busy ? 2 : 1;
	if (c.mode == MODE_SUMMARY)
		open_summary(&v.summary, &c.options, &c.summary);
	// On a terminal the live view redraws in place: the screen is cleared once, and each record
	// then writes over the one before. No mode of the terminal is changed, so none needs restoring.
	if (c.mode == MODE_SCREEN && isatty(1)) {
		c.options.terminal = true;
		put(&v.out, "\x1b[H\x1b[2J");
	}
	// The summary's tables fit the terminal they are written to.
	if (c.mode == MODE_SUMMARY && c.summary.format == SUMMARY_SCREEN && isatty(1))
		measure_terminal(&c.options);
	int status = c.mode == MODE_SVG ? view_picture(&v) : view_pass(&v, 1);
	if (c.save != NULL && close_saver(&v.saver) == -1 && status == 0)
		status = 1;
	if (status != 0)
		return status;
	if (c.mode == MODE_SUMMARY)
		finish_summary(&v.out, &v.summary);
	if (c.mode == MODE_CSV && v.count == 0)
		print_csv(&v.out, &c.options, &v.records[0], &v.change, true);
	if (c.mode == MODE_PROMETHEUS && !v.live && v.count > 0 &&
	    write_exposition(&c.options, &v.records[(v.count + 1) % 2], &v.change, v.tracker.records) == -1)
		return 1;
	if (c.mode == MODE_CHECK) {
		put_u64(&v.out, v.count);
		put(&v.out, v.count == 1 ? " record" : " records");
		if (!c.options.patterns.empty() || !c.options.excludes.empty()) {
			put(&v.out, ", ");
			put_u64(&v.out, v.matching);
			put(&v.out, c.options.excludes.empty() ? " with an interface that --interface names"
				: c.options.patterns.empty() ? " with an interface that --exclude leaves in"
							     : " with an interface that --interface names and --exclude leaves in");
		}
		put_char(&v.out, '\n');
	}
	if (flush_output(&v.out, true) == -1)
		return fail_output(&v.out);
	if (v.omitted > 0) {
		fprintf(stderr, "sample-view: %zu %s a time that InfluxDB cannot store (after 2262-04-11): "
				"%s points were left out\n", v.omitted, v.omitted == 1 ? "record had" : "records had",
		    v.omitted == 1 ? "its" : "their");
		return 1;
	}
	return v.status_error ? 1 : 0;
}
