// --check: the stream read strictly, the first fault ending it; the records counted.
#include "command_line.h"
#include "day_summary.h"
#include "outputs.h"

#include <stdio.h>

// The output's own: the records in the range, and those that keep an interface after --interface and --exclude.
static struct {
	uint64_t records;
	uint64_t matching;
	std::string path;	   // the input being read
	bool day_file;		   // a day file, whose first record must lie in its day
	bool first;		   // its first record is yet to come
	int64_t from_ms, until_ms; // where that may lie
} check;

// Before each input: a day file's name says where its first record lies.
static int
take_check_input(OutputRun *, const std::string &path, const std::string *, Tracker *, const Record *, Record *)
{
	check.path = path;
	check.day_file = check_day_file(path, &check.from_ms, &check.until_ms);
	check.first = true;
	return 0;
}

static int
start_check(OutputRun *)
{
	check = {};
	return 0;
}

static int
record_check(OutputRun *run, const RecordStep *step)
{
	check.records++;
	if (check.day_file && check.first && !run->range->has_from && !run->range->has_until) {
		check.first = false;
		int64_t at = (int64_t)step->now->timestamp_ms;
		if (at < check.from_ms || at >= check.until_ms) {
			char text[ISO_TIME_SIZE];
			std::string time(text, format_iso_time(text, run->options, step->now->timestamp_ms, true));
			warn("%s: its first record (%s) is not of the day its name says\n", check.path.c_str(),
			    time.c_str());
			return EXIT_FAILED;
		}
	}
	if (step->shown == NULL)
		return 0;
	for (size_t i = 0; i < step->now->interfaces.size(); i++)
		if (is_shown(step->shown, i)) {
			check.matching++;
			break;
		}
	return 0;
}

static int
finish_check(OutputRun *run, const RecordStep *)
{
	Output *out = run->out;
	put_u64(out, check.records);
	put(out, check.records == 1 ? " record" : " records");
	const ViewOptions *o = run->options;
	if (!o->patterns.empty() || !o->excludes.empty()) {
		put(out, ", ");
		put_u64(out, check.matching);
		put(out,
		    o->excludes.empty()	      ? " with an interface that --interface names"
			: o->patterns.empty() ? " with an interface that --exclude leaves in"
					      : " with an interface that --interface names and --exclude leaves in");
	}
	put_char(out, '\n');
	return 0;
}

static const OptionRow check_options[] = {
	{ .name = "--check", .help = "check that the stream is exactly in the record format" },
	{},
};

const OutputRow check_output = {
	.name = "--check",
	.chosen_by = { "--check" },
	.needs = STOPS_AT_FAULT,
	.take_input = take_check_input,
	.start = start_check,
	.record = record_check,
	.finish = finish_check,
	.options = check_options,
};
