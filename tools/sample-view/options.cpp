// sample-view's command line: the option rows every output shares, and the parsing of the arguments.
#include "command_line.h"
#include "sample_view.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

Command command;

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
	    .set = add_interface_pattern,
	    .help = "only this interface; a shell pattern such as 'veth*'; repeatable" },
	{ .name = "--exclude",
	    .value = VALUE_NEEDED,
	    .value_name = "NAME",
	    .scope = FOR_SHOWING,
	    .set = add_interface_exclude,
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

// The row of an option's name, for the parser.
static const OptionRow *
find_row(std::string_view name)
{
	return find_option(name).row;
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
				put_option_help(&text, o, "");
	for (const OptionRow *o = save_options; o->name != NULL; o++)
		put_option_help(&text, o, "");
	text += "options:\n";
	for (const OptionRow *o = shared_options; o->name != NULL; o++) {
		// An option of some outputs names them.
		std::string outputs;
		for (const OutputRow *const *row = o->outputs; row != NULL && *row != NULL; row++)
			outputs += std::string(outputs.empty() ? "" : ", ") + (*row)->name;
		put_option_help(&text, o, outputs.empty() ? "" : outputs + ": ");
	}
	for (const OutputRow *const *row = output_table; *row != NULL; row++)
		for (const OptionRow *o = (*row)->options; o != NULL && o->name != NULL; o++)
			if (!chooses_output(o->name) && find_option(o->name).owner == *row)
				put_option_help(&text, o, std::string((*row)->name) + ": ");
	for (const OptionRow *o = program_options; o->name != NULL; o++)
		put_option_help(&text, o, "");
	put_wrapped(&text, "",
	    "Each FILE is read in turn, as one stream; - is standard input, and a DIR stands for its day files "
	    "in name order: *.stream, and the *.stream.zst and *.stream.gz of days kept compressed. "
	    "Without FILE, standard input is read.",
	    0);
	return text;
}

// Print the help on standard output: EXIT_DONE, or EXIT_FAILED where it cannot be written.
int
print_usage(void)
{
	fputs(make_usage().c_str(), stdout);
	if (fflush(stdout) == EOF) {
		warn("%s\n", strerror(errno));
		return EXIT_FAILED;
	}
	return EXIT_DONE;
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
bool
parse_command_line(int argc, char **argv, Command *c)
{
	std::vector<const OptionRow *> rows;
	std::vector<const char *> operands;
	if (!read_options(argc, argv, find_row, &c->options, &rows, &operands))
		return false;
	c->inputs.insert(c->inputs.end(), operands.begin(), operands.end());
	std::vector<GivenOption> given;
	std::vector<std::string_view> outputs;
	for (const OptionRow *row : rows) {
		given.push_back(find_option(row->name));
		if (chooses_output(row->name))
			outputs.push_back(row->name);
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
