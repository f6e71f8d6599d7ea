// --check: the stream read strictly, the first fault ending it; the records counted.
#include "outputs.h"

// The output's own: the records in the range, and those that keep an interface after --interface and --exclude.
static struct {
	uint64_t records;
	uint64_t matching;
} check;

static int
start_check(OutputRun *)
{
	check = {};
	return 0;
}

static int
record_check(OutputRun *, const RecordStep *step)
{
	check.records++;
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
	.start = start_check,
	.record = record_check,
	.finish = finish_check,
	.options = check_options,
};
