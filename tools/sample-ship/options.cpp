// sample-ship's command line: the option rows, each once with its help, the usage written from them.
#include "command_line.h"
#include "ship.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

// Turns the command line into the one global Command that the rest of the program runs from. A
// table row ties an option's name to a flag or to a setter; parse_command_line has read_options
// look names up through find_row, then checks the combination. A setter returns NULL once it has
// kept the value, or else a phrase telling which values are accepted. The rows and most setters
// write to this global directly, so parse_command_line has to be given this same object, as main
// does.
Command command;

// --state FILE.
static const char *
set_state(ViewOptions *, const char *value)
{
	// An empty path counts as no --state at all: prepare tests for empty and then takes the
	// default.
	command.state = value;
	return NULL;
}

// --format: a wire format's name.
static const char *
set_format(ViewOptions *, const char *value)
{
	// The search starts past FORMAT_NONE, which has no encoder, so that it cannot be chosen by
	// name. The index found is itself the Format, which holds only while the rows of wire_formats
	// stay in the enum's order.
	for (int f = FORMAT_INFLUX; f < FORMATS; f++)
		if (strcmp(value, wire_formats[f].name) == 0) {
			command.format = (Format)f;
			return NULL;
		}
	// These names are written by hand, so a new row in wire_formats needs its name added here too.
	return "influx, prometheus or remote-write";
}

// --host NAME: the host label, not empty.
static const char *
set_host(ViewOptions *options, const char *value)
{
	// main takes an empty host as not given and puts the machine's name there, so an empty value
	// let through would silently become another label.
	if (value[0] == '\0')
		return "a name that is not empty";
	options->host = value;
	return NULL;
}

// --token-file FILE.
static const char *
set_token_file(ViewOptions *, const char *value)
{
	// Only the path is kept; prepare reads the file later, and NULL there means that no token is
	// sent.
	command.token_file = value;
	return NULL;
}

// --ca FILE.
static const char *
set_ca(ViewOptions *, const char *value)
{
	command.ca = value;
	return NULL;
}

// --batch-bytes: a size within bounds.
static const char *
set_batch_bytes(ViewOptions *, const char *value)
{
	// The lower bound is also the floor that deliver_bytes keeps when a 413 halves the limit, so
	// neither way leads below 1024 bytes.
	if (!parse_size(value, 1024, 1u << 30, &command.batch_bytes))
		return "a number of bytes from 1Ki to 1Gi";
	return NULL;
}

// --retry-max-time DURATION: up to a hundred years.
static const char *
set_retry_max_time(ViewOptions *, const char *value)
{
	// 100 * 365 * 86400 is 3153600000 seconds, more than a 32-bit int holds; the L makes the
	// product a long.
	if (!parse_duration(value, 0, 100L * 365 * 86400, &command.retry_max_time))
		return "a duration from 0 to 36500d, such as 600, 90s, 10m or 1.5h";
	return NULL;
}

// --timeout DURATION: a second to an hour.
static const char *
set_timeout(ViewOptions *, const char *value)
{
	if (!parse_duration(value, 1, 3600, &command.timeout))
		return "a duration from 1s to 1h, such as 30, 30s or 2m";
	return NULL;
}

// --query-url URL.
static const char *
set_query_url(ViewOptions *, const char *value)
{
	// Only the --verify and --repair runs read this, through verify_history.
	command.query_url = value;
	return NULL;
}

// --settle DURATION: none to an hour.
static const char *
set_settle(ViewOptions *, const char *value)
{
	if (!parse_duration(value, 0, 3600, &command.settle))
		return "a duration from 0 to 1h, such as 30, 30s or 2m";
	return NULL;
}

// The options, each once, with its help; the usage is written from them.
static const OptionRow option_rows[] = {
	{ .name = "--follow",
	    .on = &command.follow,
	    .help = "keep shipping as records are appended, the next days' files too" },
	{ .name = "--state",
	    .value = VALUE_NEEDED,
	    .value_name = "FILE",
	    .set = set_state,
	    .help = "where delivery stands (default $STATE_DIRECTORY/state, else ~/.local/state/sample-ship/state)" },
	{ .name = "--format",
	    .value = VALUE_NEEDED,
	    .value_name = "FORMAT",
	    .set = set_format,
	    .help = "influx, prometheus or remote-write (default: told by the URL)" },
	{ .name = "--host",
	    .value = VALUE_NEEDED,
	    .value_name = "NAME",
	    .set = set_host,
	    .help = "the host label of every point (default: the host name)" },
	{ .name = "--token-file",
	    .value = VALUE_NEEDED,
	    .value_name = "FILE",
	    .set = set_token_file,
	    .help = "send the token in FILE as Authorization: Bearer" },
	{ .name = "--ca",
	    .value = VALUE_NEEDED,
	    .value_name = "FILE",
	    .set = set_ca,
	    .help = "https: trust the certificates in FILE instead of the system's" },
	{ .name = "--batch-bytes",
	    .value = VALUE_NEEDED,
	    .value_name = "N",
	    .set = set_batch_bytes,
	    .help = "at most N bytes a request before compression (default 4Mi; k, M and G are powers of 1000, "
		    "Ki, Mi and Gi of 1024, with or without B)" },
	{ .name = "--interface",
	    .value = VALUE_NEEDED,
	    .value_name = "NAME",
	    .set = add_interface_pattern,
	    .help = "only this interface; a shell pattern such as 'eth*'; repeatable (sample-view's rule)" },
	{ .name = "--exclude",
	    .value = VALUE_NEEDED,
	    .value_name = "NAME",
	    .set = add_interface_exclude,
	    .help = "leave out this interface, or those a shell pattern matches, after --interface chose; repeatable" },
	{ .name = "--retry-max-time",
	    .value = VALUE_NEEDED,
	    .value_name = "DURATION",
	    .set = set_retry_max_time,
	    .help = "give up, with status 1 and the state kept, once a batch has been retried that long "
		    "(default: retry without end)" },
	{ .name = "--timeout",
	    .value = VALUE_NEEDED,
	    .value_name = "DURATION",
	    .set = set_timeout,
	    .help = "give up a request that the server takes and answers nothing of for DURATION, and send it "
		    "again (default 30s)" },
	{ .name = "--resend-rejected",
	    .on = &command.resend_rejected,
	    .help = "send the ranges of STATE.rejected again, and take out each one the server acknowledges" },
	{ .name = "--verify",
	    .on = &command.verify,
	    .help = "ask the server what it holds of each day and compare with the records: a table per day, "
		    "status 1 where any are missing" },
	{ .name = "--repair",
	    .on = &command.repair,
	    .help = "--verify, the missing records sent again, then --verify once more" },
	{ .name = "--query-url",
	    .value = VALUE_NEEDED,
	    .value_name = "URL",
	    .set = set_query_url,
	    .help = "--verify's queries go to URL: /query for InfluxQL, /api/v1/query for PromQL (default: beside "
		    "the URL written to)" },
	{ .name = "--settle",
	    .value = VALUE_NEEDED,
	    .value_name = "DURATION",
	    .set = set_settle,
	    .help = "--verify: where records are missing, ask again for this long before they are called "
		    "missing (default 30s)" },
	{ .name = "--help", .on = &command.help, .help = "this text, and -h" },
	{ .name = "--version", .on = &command.version, .help = "the version, and -V" },
	{},
};

// The row of an option's name, or NULL.
static const OptionRow *
find_row(std::string_view name)
{
	// The empty row at the table's end has a NULL name and stops this loop and those in usage, so
	// it must stay last. Names match whole: --ver finds no row.
	for (const OptionRow *o = option_rows; o->name != NULL; o++)
		if (name == o->name)
			return o;
	return NULL;
}

// Print the usage, written from the option rows, for --help: EXIT_DONE, or EXIT_FAILED where it
// cannot be written.
int
usage(FILE *to)
{
	std::string text, synopsis;
	// --help and --version are left out of the synopsis, told by the flag they point to; rows with
	// a setter have no flag and stay in. --state gives "[--state FILE] " and --follow gives
	// "[--follow] ".
	for (const OptionRow *o = option_rows; o->name != NULL; o++)
		if (o->on != &command.help && o->on != &command.version)
			synopsis += std::string("[") + o->name + (o->value_name != NULL ? " " : "") +
			    (o->value_name != NULL ? o->value_name : "") + "] ";
	// 19 is the length of "usage: sample-ship ", the column where the first option begins; the two
	// change together.
	put_wrapped(&text, "usage: sample-ship ", synopsis + "URL DIR", 19);
	put_wrapped(&text, "",
	    "Sends every whole record of DIR's day files (as sample-view --save writes them), in time order, "
	    "to URL, and keeps in the state file how far the server acknowledged them.",
	    0);
	put_wrapped(&text, "",
	    "The format follows the URL's path where --format is not given: /write or /api/v2/write "
	    "line protocol, /api/v1/import/prometheus the text format, /api/v1/write remote write.",
	    0);
	put_wrapped(&text, "",
	    "A DURATION is a number of seconds, or a number with s, m (or min), h or d after it: 90, 90s, "
	    "1.5m, 2h.",
	    0);
	text += "options:\n";
	for (const OptionRow *o = option_rows; o->name != NULL; o++)
		put_option_help(&text, o, "");
	fputs(text.c_str(), to);
	// Buffered text may meet a write error, such as a full disk, only when it is flushed, so the
	// result is taken from here.
	if (fflush(to) == EOF) {
		warn("%s\n", strerror(errno));
		return EXIT_FAILED;
	}
	return EXIT_DONE;
}

// Read the command line; false when it is wrong, with the reason on stderr.
bool
parse_command_line(int argc, char **argv, Command *c)
{
	std::vector<const OptionRow *> given;
	std::vector<const char *> operands;
	if (!read_options(argc, argv, find_row, &c->options, &given, &operands))
		return false;
	// This comes before the operand checks so that --help works without a URL and a DIR; url and
	// folder are not set then.
	if (c->help || c->version)
		return true;
	// The flags are added up as 0 or 1: --verify with --repair makes 2 and is refused, although a
	// repair verifies as well. --follow with --verify makes only 1, so the second test is needed
	// for it.
	if (c->resend_rejected + c->verify + c->repair > 1 ||
	    (c->follow && (c->resend_rejected || c->verify || c->repair))) {
		return usage_error("--follow, --resend-rejected, --verify and --repair go alone");
	}
	if (operands.size() != 2) {
		return usage_error("give a URL and a DIR");
	}
	c->url = operands[0];
	// This is the folder as typed; prepare later replaces it with the resolved path, which is the
	// one compared with the state file.
	c->folder = operands[1];
	return true;
}
