// JSON: each record as one object on a line, every string valid UTF-8.
#include "safe_text.h"
#include "outputs.h"

// ,"rx_bytes": and the others, as written before each value.
static const ColumnKeys *
json_keys(void)
{
	static ColumnKeys keys;
	if (keys.keys[0].empty())
		make_column_keys(&keys, ",\"", ",\"", "\":");
	return &keys;
}

// One JSON object with all of the record, its interfaces those shown, on one line.
static void
print_json(Output *out, const RecordStep *step)
{
	const Record *record = step->now;
	put(out, "{\"timestamp_ms\":");
	put_u64(out, record->timestamp_ms);
	const uint32_t cpu[4] = { record->system, record->user, record->nice, record->idle };
	for (int i = 0; i < 4; i++) {
		put(out, i == 0 ? ",\"cpu\":{\"" : ",\"");
		put(out, cpu_counters[i]);
		put(out, "\":");
		put_u64(out, cpu[i]);
	}
	put(out, "},\"channels\":[");
	for (size_t i = 0; i < record->channels.size(); i++) {
		const Channel &c = record->channels[i];
		put(out, i ? ",{\"slot\":" : "{\"slot\":");
		put_u64(out, (uint64_t)c.slot);
		put(out, ",\"state\":");
		if (c.state != 0) {
			put_char(out, '"');
			put(out, channel_words[c.state]);
			put(out, "\"}");
		} else {
			put(out, "null}");
		}
	}
	put(out, "],\"interfaces\":[");
	bool first = true;
	for (size_t i = 0; i < record->interfaces.size(); i++) {
		if (!is_shown(step->shown, i))
			continue;
		const Interface &iface = record->interfaces[i];
		std::string_view name = interface_name(record, &iface);
		put(out, first ? "{\"name\":" : ",{\"name\":");
		first = false;
		put_json_name(out, name);
		put_columns(out, json_keys(), iface.columns, '\0', UINT64_MAX);
		put_char(out, '}');
	}
	put(out, "]}\n");
}

static int
record_json(OutputRun *run, const RecordStep *step)
{
	print_json(run->out, step);
	return 0;
}

static const OptionRow json_options[] = {
	{ .name = "--json", .help = "each record as one JSON object on a line" },
	{},
};

// Each record shows itself: no changes are needed.
const OutputRow json_output = {
	.name = "--json",
	.chosen_by = { "--json" },
	.record = record_json,
	.options = json_options,
};
