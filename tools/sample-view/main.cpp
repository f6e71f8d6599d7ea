// sample-view: reads the samplers' record stream and hands each record to the output chosen from the table of outputs.
#include "command_line.h"
#include "day_summary.h"
#include "outputs.h"
#include "save.h"
#include "timerange.h"
#include "walk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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

static Command command;

static const char *
add_pattern(ViewOptions *options, const char *value)
{
	options->patterns.push_back(value);
	return NULL;
}

static const char *
add_exclude(ViewOptions *options, const char *value)
{
	options->excludes.push_back(value);
	return NULL;
}

static const char *
set_from(ViewOptions *, const char *value)
{
	command.from = value;
	return NULL;
}

static const char *
set_until(ViewOptions *, const char *value)
{
	command.until = value;
	return NULL;
}

static const char *
set_save(ViewOptions *, const char *value)
{
	command.save = value;
	return NULL;
}

static const char *
set_keep(ViewOptions *, const char *value)
{
	long days = parse_whole(value, 1, 100000);
	if (days == -1)
		return "a number of days from 1 on";
	command.keep_days = (int)days;
	return NULL;
}

static const char *
set_keep_summaries(ViewOptions *, const char *value)
{
	long days = parse_whole(value, 1, 1000000);
	if (days == -1)
		return "a number of days from 1 on";
	command.keep_summary_days = (int)days;
	return NULL;
}

static const char *
set_connect(ViewOptions *, const char *value)
{
	command.connect = value;
	return NULL;
}

static const char *
set_help(ViewOptions *, const char *)
{
	command.help = true;
	return NULL;
}

static const char *
set_version(ViewOptions *, const char *)
{
	command.version = true;
	return NULL;
}

// The outputs that show rates with a unit, and the screen alone.
static const OutputRow *const rate_outputs[] = { &screen_output, &svg_output, &summary_screen_output, NULL };
static const OutputRow *const screen_only[] = { &screen_output, NULL };

// The options every output may take; each output's own are in its row.
// Saving the stream, alone or beside an output: listed with the outputs.
static const OptionRow save_options[] = {
	{ .name = "--save",
	    .value = VALUE_NEEDED,
	    .value_name = "DIR",
	    .scope = FOR_EVERY,
	    .set = set_save,
	    .help = "append each whole record to DIR/YYYY-MM-DD.stream (alone, or beside one output); a day that is "
		    "over is kept as YYYY-MM-DD.stream.zst" },
	{ .name = "--keep",
	    .value = VALUE_NEEDED,
	    .value_name = "DAYS",
	    .scope = FOR_EVERY,
	    .set = set_keep,
	    .help = "with --save: remove the day files older than the last DAYS days" },
	{ .name = "--keep-summaries",
	    .value = VALUE_NEEDED,
	    .value_name = "DAYS",
	    .scope = FOR_EVERY,
	    .set = set_keep_summaries,
	    .help =
		"with --save: remove the day summaries older than the last DAYS days (3653, ten years, unless given)" },
	{},
};

static const OptionRow shared_options[] = {
	{ .name = "--connect",
	    .value = VALUE_NEEDED,
	    .value_name = "[HOST][:PORT]",
	    .scope = FOR_EVERY,
	    .set = set_connect,
	    .help = "read the records of the sampler listening there (default 127.0.0.1:7120, the package's "
		    "net-sampler.socket), as sample-view does alone on a terminal" },
	{ .name = "--interface",
	    .value = VALUE_NEEDED,
	    .value_name = "NAME",
	    .scope = FOR_SHOWING,
	    .set = add_pattern,
	    .help = "only this interface; a shell pattern such as 'veth*'; repeatable" },
	{ .name = "--exclude",
	    .value = VALUE_NEEDED,
	    .value_name = "NAME",
	    .scope = FOR_SHOWING,
	    .set = add_exclude,
	    .help = "leave out this interface, or those a shell pattern matches, after --interface chose; repeatable" },
	{ .name = "--from",
	    .value = VALUE_NEEDED,
	    .value_name = "TIME",
	    .scope = FOR_EVERY,
	    .set = set_from,
	    .help = "records from this time on (ISO 8601, local time unless it names a zone)" },
	{ .name = "--until",
	    .value = VALUE_NEEDED,
	    .value_name = "TIME",
	    .scope = FOR_EVERY,
	    .set = set_until,
	    .help = "records up to this time" },
	{ .name = "--utc",
	    .scope = FOR_EVERY,
	    .flag = &ViewOptions::utc,
	    .help = "times in UTC instead of the local time zone" },
	{ .name = "--bits", .outputs = rate_outputs, .flag = &ViewOptions::bits, .help = "bit/s instead of bytes/s" },
	{ .name = "--iec",
	    .outputs = rate_outputs,
	    .flag = &ViewOptions::iec,
	    .help = "prefixes of 1024 (Ki, Mi) instead of 1000 (k, M) for bytes and bits" },
	{ .name = "--errors",
	    .outputs = screen_only,
	    .flag = &ViewOptions::errors,
	    .help = "errors and drops beside the rates" },
	{},
};

// The options of the program itself, last in the help.
static const OptionRow program_options[] = {
	{ .name = "--help", .scope = FOR_EVERY, .set = set_help, .help = "this help, and -h" },
	{ .name = "--version", .scope = FOR_EVERY, .set = set_version, .help = "the version, and -V" },
	{},
};

// True when an option chooses an output, alone or with others: --json, --summary.
static bool
chooses_output(const char *name)
{
	for (const OutputRow *const *row = output_table; *row != NULL; row++)
		for (const char *option : (*row)->chosen_by)
			if (option != NULL && strcmp(option, name) == 0)
				return true;
	return false;
}

// An option as given, with the output whose own it is (NULL for a shared one).
struct GivenOption {
	const OptionRow *row;
	const OutputRow *owner;
};

// The option of this name among the rows, or NULL.
static const OptionRow *
find_in_rows(const OptionRow *rows, std::string_view name)
{
	for (const OptionRow *o = rows; o != NULL && o->name != NULL; o++)
		if (name == o->name)
			return o;
	return NULL;
}

// The option an argument names: the shared ones first, then each output's own.
static GivenOption
find_option(std::string_view name)
{
	if (name == "-h")
		name = "--help";
	else if (name == "-V")
		name = "--version";
	for (const OptionRow *rows : { save_options, shared_options, program_options }) {
		const OptionRow *found = find_in_rows(rows, name);
		if (found != NULL)
			return { found, NULL };
	}
	const OptionRow *found;
	for (const OutputRow *const *row = output_table; *row != NULL; row++)
		if ((found = find_in_rows((*row)->options, name)) != NULL)
			return { found, *row };
	return { NULL, NULL };
}

// One option of the help: the option and its value, then its meaning, wrapped.
static void
put_help_line(std::string *text, const OptionRow *row, const char *prefix)
{
	std::string left = row->name;
	if (row->value_name != NULL)
		left += std::string(row->value == VALUE_OPTIONAL ? "" : " ") + row->value_name;
	put_help_option(text, left, std::string(prefix) + row->help);
}

// The help, written from the table of outputs and the rows of the options.
static std::string
make_usage(void)
{
	std::string text;
	put_wrapped(&text, "usage: sample-view ",
	    "[output] [--save DIR [--keep DAYS] [--keep-summaries DAYS]] [options] [FILE | DIR]...", 19);
	text += "outputs:\n";
	put_help_option(&text, "(none)", "a screen for each record: CPU shares, channel states, rates");
	for (const OutputRow *const *row = output_table; *row != NULL; row++)
		for (const OptionRow *o = (*row)->options; o != NULL && o->name != NULL; o++)
			if (chooses_output(o->name) && find_option(o->name).owner == *row)
				put_help_line(&text, o, "");
	for (const OptionRow *o = save_options; o->name != NULL; o++)
		put_help_line(&text, o, "");
	text += "options:\n";
	for (const OptionRow *o = shared_options; o->name != NULL; o++) {
		// An option of some outputs names them.
		std::string outputs;
		for (const OutputRow *const *row = o->outputs; row != NULL && *row != NULL; row++)
			outputs += std::string(outputs.empty() ? "" : ", ") + (*row)->name;
		put_help_line(&text, o, outputs.empty() ? "" : (outputs + ": ").c_str());
	}
	for (const OutputRow *const *row = output_table; *row != NULL; row++)
		for (const OptionRow *o = (*row)->options; o != NULL && o->name != NULL; o++)
			if (!chooses_output(o->name) && find_option(o->name).owner == *row)
				put_help_line(&text, o, (std::string((*row)->name) + ": ").c_str());
	for (const OptionRow *o = program_options; o->name != NULL; o++)
		put_help_line(&text, o, "");
	put_wrapped(&text, "",
	    "Each FILE is read in turn, as one stream; - is standard input, and a DIR stands for its day files "
	    "in name order: *.stream, and the *.stream.zst and *.stream.gz of days kept compressed. "
	    "Without FILE, standard input is read.",
	    0);
	return text;
}

// Print the help on standard output: 0, or 1 where it cannot be written.
static int
print_usage(void)
{
	fputs(make_usage().c_str(), stdout);
	if (fflush(stdout) == EOF) {
		warn("%s\n", strerror(errno));
		return 1;
	}
	return 0;
}

// True when an output's options are exactly the given ones.
static bool
chosen_by(const OutputRow *row, const std::vector<std::string_view> &given)
{
	size_t n = 0;
	for (const char *option : row->chosen_by)
		if (option != NULL) {
			n++;
			if (std::find(given.begin(), given.end(), option) == given.end())
				return false;
		}
	return n == given.size();
}

// The output that the output options given choose: false when none does, after saying why.
static bool
choose_output(const std::vector<std::string_view> &given, Command *c)
{
	for (size_t i = 0; i < given.size(); i++)
		if (std::count(given.begin(), given.end(), given[i]) > 1)
			return usage_error("choose one output");
	if (given.empty()) {
		c->output = c->save != NULL ? &save_alone_output : &screen_output;
		return true;
	}
	for (const OutputRow *const *row = output_table; *row != NULL; row++)
		if (chosen_by(*row, given)) {
			c->output = *row;
			return true;
		}
	auto has = [&given](const char *name) { return std::find(given.begin(), given.end(), name) != given.end(); };
	if (has("--summary") && has("--csv") && has("--json"))
		return usage_error("--summary: choose --csv or --json");
	return usage_error("choose one output");
}

// True when an option means something for the output chosen.
static bool
means_something(const GivenOption *given, const OutputRow *output)
{
	const OptionRow *row = given->row;
	if (given->owner != NULL) {
		for (const OptionRow *o = output->options; o != NULL && o->name != NULL; o++)
			if (o == row)
				return true;
		for (const char *option : output->chosen_by)
			if (option != NULL && strcmp(option, row->name) == 0)
				return true;
		return false;
	}
	switch (row->scope) {
	case FOR_EVERY:
		return true;
	case FOR_SHOWING:
		return output->record != NULL;
	case FOR_LISTED:
		for (const OutputRow *const *o = row->outputs; *o != NULL; o++)
			if (*o == output)
				return true;
		return false;
	}
	return false;
}

// Read the command line; false when it is wrong, with the reason on stderr.
static bool
parse_command_line(int argc, char **argv, Command *c)
{
	std::vector<GivenOption> given;
	std::vector<std::string_view> outputs;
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
		const char *equals = strchr(a, '=');
		std::string_view name = equals != NULL ? std::string_view(a, (size_t)(equals - a)) : a;
		GivenOption option = find_option(name);
		const OptionRow *row = option.row;
		if (row == NULL || (row->value == VALUE_NONE && equals != NULL))
			return usage_error("unknown option %s", a);
		const char *value = NULL;
		if (equals != NULL)
			value = equals + 1;
		else if (row->value == VALUE_NEEDED && i + 1 < argc)
			value = argv[++i];
		else if (row->value == VALUE_NEEDED)
			return usage_error("%s needs a value", a);
		given.push_back(option);
		if (chooses_output(row->name))
			outputs.push_back(row->name);
		if (row->flag != nullptr)
			c->options.*row->flag = true;
		const char *why = row->set != NULL ? row->set(&c->options, value) : NULL;
		if (why != NULL)
			return usage_error("%s: %s", row->name, why);
	}
	if (c->help || c->version)
		return true;
	if (!choose_output(outputs, c))
		return false;
	if (c->connect != NULL && !c->inputs.empty())
		return usage_error("--connect reads a sampler's records: no FILE or DIR beside it");
	if (c->keep_days > 0 && c->save == NULL)
		return usage_error("--keep has no meaning without --save");
	if (c->keep_summary_days > 0 && c->save == NULL)
		return usage_error("--keep-summaries has no meaning without --save");
	for (const GivenOption &option : given) {
		if (means_something(&option, c->output))
			continue;
		// An output's own option names the output it goes with: --top, --summary.
		const char *with = option.owner != NULL ? option.owner->chosen_by[0] : NULL;
		if (with != NULL && strcmp(with, option.row->name) != 0)
			return usage_error("%s has no meaning for %s; it goes with %s", option.row->name,
			    c->output->name, with);
		return usage_error("%s has no meaning for %s", option.row->name, c->output->name);
	}
	const char *clash = c->output->check != NULL ? c->output->check() : NULL;
	if (clash != NULL)
		return usage_error("%s", clash);
	const char *why;
	if (c->from != NULL) {
		if (parse_time(c->from, c->options.utc, &c->range.from_ms, &why) == -1)
			return usage_error("--from %s: %s", c->from, why);
		c->range.has_from = true;
	}
	if (c->until != NULL) {
		if (parse_time(c->until, c->options.utc, &c->range.until_ms, &why) == -1)
			return usage_error("--until %s: %s", c->until, why);
		c->range.has_until = true;
	}
	return true;
}

// Open a stream file of a folder to read it, never waiting. A writer of the
// folder may have just compressed that day (or made it plain again): where the
// name is gone, the other form of the same stream stands for it, and path is
// set to that. The descriptor, or -1 with errno.
static int
open_folder_stream(std::string *path)
{
	int fd = open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	if (fd != -1 || errno != ENOENT)
		return fd;
	size_t slash = path->rfind('/') + 1, base;
	int kind = stream_name_kind(path->c_str() + slash, &base);
	if (kind != SOURCE_PLAIN && kind != SOURCE_ZSTD)
		return -1;
	std::string other = path->substr(0, slash + base) + (kind == SOURCE_PLAIN ? ".zst" : "");
	fd = open(other.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	if (fd == -1) {
		errno = ENOENT;
		return -1;
	}
	*path = other;
	return fd;
}

// The stream files of a folder, one for each stream, in name order: regular
// files (or links to them) only, the others skipped with a note; none may be a
// file of save, the folder that --save writes (or NULL). -1 after saying why.
static int
list_folder(int fd, const std::string &input, const char *save, std::vector<Input> *files)
{
	std::string folder = input.back() == '/' ? input : input + "/";
	std::vector<StreamFile> found, others;
	std::string at_fault;
	if (list_stream_files(fd, input, &found, &others, &at_fault) == -1) {
		warn("%s%s: %s\n", at_fault.empty() ? input.c_str() : folder.c_str(), at_fault.c_str(),
		    strerror(errno));
		return -1;
	}
	for (const StreamFile &f : others)
		warn("%s%s: %s, not a stream file; skipped\n", folder.c_str(), f.name.c_str(),
		    entry_kind(f.st.st_mode));
	for (const StreamFile &f : found) {
		// A hard or symbolic link to a file that --save writes.
		std::string path = folder + f.name;
		if (save != NULL && f.st.st_mode != 0 && is_in_save_folder(save, path.c_str(), &f.st)) {
			warn("%s is read from the folder that --save writes (%s)\n", path.c_str(), save);
			return -1;
		}
	}
	for (const StreamFile &f : found) {
		// Checked here, before any output; read when its turn comes.
		std::string path = folder + f.name;
		int opened = open_folder_stream(&path);
		if (opened == -1 && errno == ENOENT) {
			warn("%s: removed since its folder was listed; skipped\n", path.c_str());
			continue;
		}
		if (opened == -1) {
			warn("%s: %s\n", path.c_str(), strerror(errno));
			return -1;
		}
		close(opened);
		files->push_back(Input{ path, -1 });
	}
	return 0;
}

// The local sampler's socket, the package's net-sampler.socket: read where nothing else is given.
static const char LOCAL_HOST[] = "127.0.0.1";
static const char LOCAL_PORT[] = "7120";
// How long a connection may take to be made, in seconds, before the host is said not to answer.
enum { CONNECT_WAIT_S = 10 };

// Split [HOST][:PORT] (an IPv6 host in brackets where a port follows) into its
// parts, the local sampler's where left out: false where the text is malformed.
static bool
split_host_port(const std::string &text, std::string *host, std::string *port)
{
	size_t colon = text.rfind(':');
	if (!text.empty() && text[0] == '[') {
		size_t close = text.find(']');
		if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':'))
			return false;
		*host = text.substr(1, close - 1);
		*port = close + 1 < text.size() ? text.substr(close + 2) : "";
	} else if (colon != std::string::npos && text.find(':') == colon) {
		*host = text.substr(0, colon);
		*port = text.substr(colon + 1);
	} else {
		*host = text; // a name, or an IPv6 address without a port
		port->clear();
	}
	if (host->empty())
		*host = LOCAL_HOST;
	if (port->empty())
		*port = LOCAL_PORT;
	return true;
}

// Wait until a connection begun without waiting is made: 0, or -1 with errno
// (ETIMEDOUT after CONNECT_WAIT_S).
static int
wait_connected(int fd)
{
	if (errno != EINPROGRESS)
		return -1;
	struct pollfd p = { fd, POLLOUT, 0 };
	int ready;
	while ((ready = poll(&p, 1, CONNECT_WAIT_S * 1000)) == -1 && errno == EINTR)
		;
	if (ready == 0)
		errno = ETIMEDOUT;
	if (ready <= 0)
		return -1;
	int error = 0;
	socklen_t size = sizeof error;
	if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == -1)
		return -1;
	errno = error;
	return error == 0 ? 0 : -1;
}

// Connect to a sampler's stream: the descriptor, blocking as any input, or -1
// with errno; *why is set where the host's name cannot be resolved.
static int
open_connection(const std::string &host, const std::string &port, const char **why)
{
	struct addrinfo hints = {};
	hints.ai_socktype = SOCK_STREAM;
	struct addrinfo *found;
	int failed = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
	if (failed != 0) {
		*why = failed == EAI_SYSTEM ? strerror(errno) : gai_strerror(failed);
		return -1;
	}
	int fd = -1, error = ECONNREFUSED;
	for (struct addrinfo *a = found; a != NULL && fd == -1; a = a->ai_next) {
		fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
		if (fd == -1) {
			error = errno;
			continue;
		}
		if (connect(fd, a->ai_addr, a->ai_addrlen) == 0 || wait_connected(fd) == 0)
			break;
		error = errno;
		close(fd);
		fd = -1;
	}
	freeaddrinfo(found);
	if (fd != -1 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == -1) {
		error = errno;
		close(fd);
		fd = -1;
	}
	errno = error;
	return fd;
}

// Read the stream of the sampler that --connect names, or of the local one: false after
// saying why, with the ways to give records where the local sampler does not listen.
static bool
connect_sampler(const char *where, std::vector<Input> *files)
{
	std::string host, port;
	if (!split_host_port(where != NULL ? where : "", &host, &port))
		return usage_error("--connect %s: HOST, HOST:PORT, :PORT or [IPv6]:PORT", where);
	std::string name = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
	const char *why = NULL;
	int fd = open_connection(host, port, &why);
	if (fd != -1) {
		files->push_back(Input{ name, fd });
		return true;
	}
	if (where == NULL && why == NULL && errno == ECONNREFUSED)
		warn("no sampler listens on %s; give it records (net-sampler 1 | sample-view) or "
		     "start one (systemctl enable --now net-sampler.socket)\n",
		    name.c_str());
	else
		warn("%s: %s\n", name.c_str(), why != NULL ? why : strerror(errno));
	return false;
}

// True for an output that writes its answer once the stream has ended: the summaries, the
// picture and --check.
static bool
answers_at_end(const OutputRow *output)
{
	return output == &summary_screen_output || output == &summary_csv_output || output == &summary_json_output ||
	    output == &svg_output || output == &check_output;
}

// True when an input is a period of the summary given as a file of its own, as in --summary day DIR.
static bool
is_period_word(const std::string &input, const Command *c)
{
	static const char *const periods[] = { "hour", "day", "week", "month", "year" };
	bool summary = false;
	for (const char *option : c->output->chosen_by)
		summary = summary || (option != NULL && strcmp(option, "--summary") == 0);
	return summary && std::find(std::begin(periods), std::end(periods), input) != std::end(periods);
}

// True for a file or folder not seen before among the inputs; one seen before is said.
static bool
first_time(std::vector<std::pair<dev_t, ino_t>> *seen, const struct stat *st, const std::string &path)
{
	std::pair<dev_t, ino_t> id = { st->st_dev, st->st_ino };
	if (std::find(seen->begin(), seen->end(), id) == seen->end()) {
		seen->push_back(id);
		return true;
	}
	warn("%s: named before (the same %s); read once\n", path.c_str(), S_ISDIR(st->st_mode) ? "folder" : "file");
	return false;
}

// Open each FILE of the inputs once, and replace each DIR by its stream files,
// before any output; neither may be the folder that --save writes. False after saying why.
static bool
resolve_inputs(Command *c)
{
	const std::vector<std::string> inputs = c->inputs;
	std::vector<Input> *files = &c->files;
	struct stat st;
	// Standard input may be a file of the save folder too.
	if (c->save != NULL && (inputs.empty() || std::find(inputs.begin(), inputs.end(), "-") != inputs.end()) &&
	    fstat(0, &st) == 0 && is_in_save_folder(c->save, "-", &st)) {
		warn("standard input is read from the folder that --save writes (%s)\n", c->save);
		return false;
	}
	// A file or folder named twice (by any path) is read once: the identities so far.
	std::vector<std::pair<dev_t, ino_t>> seen;
	std::vector<std::string> once;
	for (const std::string &input : inputs) {
		if (input == "-") {
			files->push_back(Input{ input, 0 });
			once.push_back(input);
			continue;
		}
		// A FIFO is opened once, here: it waits for its writer, and is then read from this descriptor.
		int fd = open(input.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
		if (fd == -1 && errno == ENOENT && is_period_word(input, c)) {
			// --summary day DIR: the period taken for a file.
			warn("%s: No such file or directory; did you mean --summary=%s?\n", input.c_str(),
			    input.c_str());
			return false;
		}
		if (fd == -1 || fstat(fd, &st) == -1) {
			warn("%s: %s\n", input.c_str(), strerror(errno));
			if (fd != -1)
				close(fd);
			return false;
		}
		if (c->save != NULL && is_in_save_folder(c->save, input.c_str(), &st)) {
			warn("%s is read from the folder that --save writes (%s)\n", input.c_str(), c->save);
			close(fd);
			return false;
		}
		if (!first_time(&seen, &st, input)) {
			close(fd);
			continue;
		}
		once.push_back(input);
		if (!S_ISDIR(st.st_mode)) {
			files->push_back(Input{ input, fd });
			continue;
		}
		size_t listed = files->size();
		if (list_folder(fd, input, c->save, files) == -1)
			return false;
		// Of a folder's files, those named already, by themselves or in another folder, are left.
		std::vector<Input> kept(files->begin(), files->begin() + (long)listed);
		for (size_t k = listed; k < files->size(); k++)
			if (stat((*files)[k].path.c_str(), &st) == -1 || first_time(&seen, &st, (*files)[k].path))
				kept.push_back((*files)[k]);
		*files = kept;
	}
	c->inputs = once;
	// Alone on a terminal, or with --connect: the records of a sampler. An output that answers
	// only at the stream's end would wait for it without end: it is given a saved stream instead.
	if (inputs.empty() && c->connect == NULL && isatty(0) && answers_at_end(c->output))
		return usage_error("%s answers at the end of a stream: name a FILE or DIR, or pipe one in",
		    c->output->name);
	if (inputs.empty() && (c->connect != NULL || isatty(0)))
		return connect_sampler(c->connect, files);
	if (inputs.empty())
		files->push_back(Input{ "-", 0 });
	return true;
}

// The inputs an output reads beside the streams (a summary over folders: the
// day summaries whose days have no day file), among the others in their order.
static void
add_output_inputs(Command *c)
{
	std::vector<std::string> paths;
	for (const Input &input : c->files)
		paths.push_back(input.path);
	c->output->add_inputs(c->inputs, &paths);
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
		warn("a file in %s to keep the stream for a second pass: %s\n", folder, strerror(errno));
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
			warn("keeping the stream for a second pass: %s\n", strerror(errno));
			close(spool);
			return -1;
		}
	}
	if (lseek(spool, 0, SEEK_SET) == -1) {
		warn("keeping the stream for a second pass: %s\n", strerror(errno));
		close(spool);
		return -1;
	}
	return spool;
}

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

// Report a failure of the output and end with status 1.
static int
fail_output(const Output *out)
{
	warn("%s\n", strerror(out->error));
	return 1;
}

// A fault in the stream: a strict output (--check) ends at the first; the
// others tell the first few and skip the record, and an input that ends inside
// a record is a file still being written. 0 to go on, 1 to end with that status.
static int
take_fault(Reading *r, int pass, const char *path, bool last_input, size_t first_line, const std::string &why)
{
	const RecordReader *reader = &r->reader;
	const char *name = strcmp(path, "-") == 0 ? "" : path;
	const char *colon = name[0] != '\0' ? ": " : "";
	if (r->output->needs & STOPS_AT_FAULT) {
		warn("%s%srecord %zu (from line %zu), line %zu: %s\n", name, colon, r->count + 1, first_line,
		    reader->line_number, why.c_str());
		return 1;
	}
	bool incomplete = reader->cut_at_end && last_input;
	if (pass == 1 && incomplete) {
		warn("%s%sline %zu: %s; the last record is incomplete (still being written?), "
		     "left out\n",
		    name, colon, reader->line_number, why.c_str());
	} else if (pass == 1) {
		r->damaged++;
		if (r->damaged <= DAMAGE_TOLD)
			warn("%s%sline %zu: %s; record skipped\n", name, colon, reader->line_number, why.c_str());
	}
	if (!incomplete)
		r->status_error = true;
	if (skip_record(&r->reader) == -1) {
		warn("%s%s%s\n", name, colon, strerror(errno));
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
			warn("reading the stream again: %s\n", strerror(errno));
			return -1;
		}
		return input->fd;
	}
	// Never waits: a folder's entry that became a FIFO since the start is skipped like one, and
	// one that the folder's writer removed since (an old day that --keep no longer keeps) is told.
	int fd = open_folder_stream(&input->path);
	struct stat st;
	if (fd == -1 && errno == ENOENT) {
		warn("%s: removed since its folder was listed; skipped\n", input->path.c_str());
		return -2;
	}
	if (fd == -1 || fstat(fd, &st) == -1) {
		warn("%s: %s\n", input->path.c_str(), strerror(errno));
		if (fd != -1)
			close(fd);
		return -1;
	}
	if (!S_ISREG(st.st_mode)) {
		warn("%s: %s, not a stream file; skipped\n", input->path.c_str(), entry_kind(st.st_mode));
		close(fd);
		return -2;
	}
	return fd;
}

// Save a record in its day file, and count it in its day summary. -1 after saying why.
static int
save_day_record(Reading *r, const Record *now)
{
	if (!r->day_writer.started && start_day_writer(&r->day_writer, now->timestamp_ms) == -1)
		return -1;
	uint64_t refused = r->saver.out_of_range;
	if (save_record(&r->saver, r->reader.text, now->timestamp_ms) == -1)
		return -1;
	if (r->saver.out_of_range != refused)
		return 0;
	return add_saved_record(&r->day_writer, r->reader.text, now, r->saver.name);
}

// Hand one record in the range to the output: its step made, the interfaces shown chosen. 0, or the status to end with.
static int
take_record(Reading *r, const Record *before, const Record *now)
{
	const OutputRow *output = r->output;
	if (output->record == NULL)
		return 0;
	size_t k = r->count % 2;
	RecordStep *step = &r->last;
	step->before = before;
	step->now = now;
	step->shown_before = before != NULL ? step->shown : NULL;
	step->shown = choose_shown_interfaces(&r->command->options, now, &r->shown[k]);
	watch_patterns(&r->watch, &r->command->options, now);
	step->change = NULL;
	if (output->needs & NEEDS_CHANGES) {
		track_record(&r->walk.tracker, before, now, &r->walk.change);
		step->change = &r->walk.change;
	}
	r->run.records = r->count + 1;
	return output->record(&r->run, step);
}

// Read every input once, as one stream: 0, or the status to end with after a fault said on stderr.
static int
read_pass(Reading *r, int pass)
{
	const Command *c = r->command;
	r->count = r->damaged = 0;
	r->status_error = false;
	r->run.pass = pass;
	start_walk(&r->walk);
	if (r->output->start != NULL) {
		int status = r->output->start(&r->run);
		if (status != 0)
			return status;
	}
	for (size_t k = 0; k < c->files.size(); k++) {
		Input *input = &r->files[k];
		const std::string &path = input->path;
		// An output may take an input in its own way: the summary, a day from its day summary.
		if (r->output->take_input != NULL) {
			const std::string *next = k + 1 < c->files.size() ? &c->files[k + 1].path : NULL;
			int took = r->output->take_input(&r->run, path, next, &r->walk.tracker, walk_before(&r->walk),
			    walk_record(&r->walk));
			r->status_error = r->status_error || took == -1;
			// A day left out: the records after it begin again, as after no record, so that
			// the day's bytes never land in the first step after it.
			if (took == -1) {
				forget_record_before(&r->walk);
				init_tracker(&r->walk.tracker);
			}
			if (took == 1) {
				keep_read_record(&r->walk);
				r->count++;
			}
			if (took != 0) {
				r->unread_days = r->unread_days || took == 1;
				continue;
			}
		}
		int fd = open_input(input, pass);
		if (fd == -2)
			continue;
		if (fd == -1)
			return 1;
		struct stat st;
		r->run.live = fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !(r->output->needs & NEEDS_TWO_PASSES);
		if (open_record_reader(&r->reader, fd) == -1) {
			warn("%s\n", strerror(errno));
			return 1;
		}
		r->reader.keep_text = c->save != NULL && pass == 1;
		ReadStep read;
		for (;;) {
			ReadKind got = next_read_step(&r->walk, &r->reader, &read);
			if (got == READ_END)
				break;
			if (got == READ_DAMAGE) {
				flush_output(&r->out, true);
				int status = take_fault(r, pass, path.c_str(), k + 1 == c->files.size(),
				    read.first_line, read.why);
				if (status != 0)
					return status;
				continue;
			}
			Record *now = read.now;
			if (!in_time_range(&c->range, now->timestamp_ms)) {
				// The records before the range are followed where the output asks, so that
				// its first step is counted as in any period.
				if ((r->output->needs & TRACKS_BEFORE_RANGE) && c->range.has_from &&
				    (int64_t)now->timestamp_ms < c->range.from_ms) {
					track_read_step(&r->walk, &read);
					keep_read_record(&r->walk);
					r->count++;
				}
				continue;
			}
			if (r->reader.keep_text && save_day_record(r, now) == -1)
				return 1;
			int status = take_record(r, read.before, now);
			if (status != 0)
				return status;
			if (flush_output(&r->out, r->run.live) == -1)
				return fail_output(&r->out);
			keep_read_record(&r->walk);
			r->count++;
		}
		close_record_reader(&r->reader);
		if (input->fd == -1)
			close(fd);
	}
	if (pass == 1 && r->damaged > DAMAGE_TOLD)
		warn("%zu damaged records skipped in all\n", r->damaged);
	return 0;
}

// Every pass the output needs, then its finish: 0, or the status to end with.
static int
read_stream(Reading *r, Command *c)
{
	bool two_passes = r->output->needs & NEEDS_TWO_PASSES;
	// An input that cannot be read twice (a pipe, a FIFO) is kept in a file for the second pass.
	if (two_passes)
		for (Input &input : c->files) {
			if (input.fd == -1)
				continue;
			int kept = make_rereadable(input.fd);
			if (kept == -1)
				return 1;
			if (kept != input.fd && input.fd != 0)
				close(input.fd);
			input.fd = kept;
		}
	for (int pass = 1; pass <= (two_passes ? 2 : 1); pass++) {
		int status = read_pass(r, pass);
		if (status != 0)
			return status;
	}
	return 0;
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
		return 2;
	if (c->output->add_inputs != NULL)
		add_output_inputs(c);
	// The screen forms fit the terminal they are written to.
	struct winsize size;
	if (isatty(1) && ioctl(1, TIOCGWINSZ, &size) == 0)
		c->options.terminal_width = size.ws_col;

	static Reading r;
	r.command = c;
	r.files = c->files.data();
	r.output = c->output;
	open_output(&r.out, 1);
	r.run = { .output = c->output,
		.out = &r.out,
		.options = &c->options,
		.range = &c->range,
		.pass = 1,
		.live = false,
		.records = 0 };
	if (c->save != NULL) {
		open_day_writer(&r.day_writer, c->save, &c->options);
		on_day_end(&r.saver, day_summary_at_day_end, &r.day_writer);
	}
	if (c->save != NULL &&
	    open_saver(&r.saver, c->save, c->keep_days,
		c->keep_summary_days > 0 ? c->keep_summary_days : KEEP_SUMMARIES_DEFAULT, &c->options) == -1)
		return r.saver.busy ? 2 : 1;
	open_pattern_watch(&r.watch, &c->options);
	int status = read_stream(&r, c);
	if (c->save != NULL && close_saver(&r.saver) == -1 && status == 0)
		status = 1;
	if (status != 0)
		return status;
	if (r.output->finish != NULL)
		status = r.output->finish(&r.run, r.count > 0 ? &r.last : NULL);
	if (flush_output(&r.out, true) == -1)
		return fail_output(&r.out);
	// A pattern that chose or left out nothing is said once, at the end; the screen says those of
	// --interface as it goes, and --check counts the records that name a chosen interface.
	if (r.output != &check_output && r.output->record != NULL && !r.unread_days)
		tell_unmatched_patterns(&r.watch, &c->options, r.output != &screen_output, "sample-view");
	if (status != 0)
		return status;
	return r.status_error ? 1 : 0;
}
