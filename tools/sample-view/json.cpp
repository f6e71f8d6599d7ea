// JSON: each record as one object on a line, every string valid UTF-8.
#include "safe_text.h"
#include "outputs.h"

#include <string.h>

// ,"rx_bytes": and the others, as written before each value.
static const ColumnKeys *
json_keys(void)
{
	static ColumnKeys keys;
	if (!keys.made)
		make_column_keys(&keys, ",\"", ",\"", "\":");
	return &keys;
}

// An interface's rates of the step, as CSV has them, null where the step has none, written at
// o (JSON_RATES_SIZE bytes free); returns their end.
constexpr size_t JSON_RATES_SIZE = 4 * (24 + FIXED_SIZE);
// The longest written name copied into an interface's piece; a longer one is put on its own.
constexpr size_t JSON_NAME_ROOM = 256;
static char *
format_json_rates(char *o, const Change *change, const InterfaceChange *c)
{
	static const struct {
		std::string_view key;
		int column;
	} rates[] = { { ",\"rx_bytes_per_s\":", RX_BYTES }, { ",\"tx_bytes_per_s\":", TX_BYTES },
		{ ",\"rx_packets_per_s\":", RX_PACKETS }, { ",\"tx_packets_per_s\":", TX_PACKETS } };
	for (const auto &r : rates) {
		memcpy(o, r.key.data(), r.key.size());
		o += r.key.size();
		char *end = format_column_rate(o, change, c, r.column);
		if (end != NULL) {
			o = end;
		} else {
			memcpy(o, "null", 4);
			o += 4;
		}
	}
	return o;
}

// An interface's object: its written name, the counters, the rates and why some
// are missing, put together in one piece but for a note, which is a JSON string.
static void
put_json_interface(Output *out, bool first, std::string_view name, const Interface *iface, const Change *change,
    const InterfaceChange *c)
{
	// The object's start (the first without its comma) and its written name copied in front,
	// but a very long name.
	static const char start[] = ",{\"name\":";
	char text[sizeof start + JSON_NAME_ROOM + COLUMNS_SIZE + JSON_RATES_SIZE + 16];
	char *o = text;
	memcpy(o, start + first, sizeof start - 1 - first);
	o += sizeof start - 1 - first;
	if (name.size() > JSON_NAME_ROOM) {
		out->text.append(text, (size_t)(o - text));
		put(out, name);
		o = text;
	} else {
		memcpy(o, name.data(), name.size());
		o += name.size();
	}
	o = format_columns(o, json_keys(), iface->columns, '\0', UINT64_MAX);
	o = format_json_rates(o, change, c);
	const char *note = rates_note(change, c);
	static const char key[] = ",\"note\":";
	memcpy(o, key, sizeof key - 1);
	o += sizeof key - 1;
	if (note[0] == '\0') {
		memcpy(o, "null}", 5);
		out->text.append(text, (size_t)(o + 5 - text));
		return;
	}
	out->text.append(text, (size_t)(o - text));
	put_json_string(out, note);
	put_char(out, '}');
}

// One JSON object with all of the record, its interfaces those shown, on one line; the rates
// and the CPU shares of its step beside the counters.
static void
print_json(Output *out, const ViewOptions *options, const RecordStep *step)
{
	static WrittenNames names;
	const Record *record = step->now;
	put(out, "{\"timestamp_ms\":");
	put_u64(out, record->timestamp_ms);
	const uint32_t *cpu = record->cpu;
	for (int i = 0; i < CPU_COUNTERS; i++) {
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
	// The changes are one per interface of the record, in its order.
	const Change *change = step->change;
	for (const InterfaceChange &c : change->interfaces) {
		if (!is_shown(step->shown, c.index))
			continue;
		const Interface &iface = record->interfaces[c.index];
		std::string_view name = interface_name(record, &iface);
		put_json_interface(out, first, written_name(&names, c.index, name, put_json_name), &iface, change, &c);
		first = false;
	}
	// After the counters, as CSV gives them: the time in ISO 8601 and the CPU shares.
	put(out, "],\"time\":\"");
	put_iso_time(out, options, record->timestamp_ms, true);
	put(out, "\",\"cpu_shares\":");
	double shares[CPU_COUNTERS];
	if (cpu_shares(change, shares)) {
		for (int i = 0; i < CPU_COUNTERS; i++) {
			put(out, i == 0 ? "{\"" : ",\"");
			put(out, cpu_counters[i]);
			put(out, "\":");
			put_decimal(out, shares[i], 2);
		}
		put_char(out, '}');
	} else {
		put(out, "null");
	}
	put(out, "}\n");
}

static int
record_json(OutputRun *run, const RecordStep *step)
{
	print_json(run->out, run->options, step);
	return 0;
}

static const OptionRow json_options[] = {
	{ .name = "--json", .help = "each record as one JSON object on a line: counters, rates and CPU shares" },
	{},
};

// Each record shows itself, with the rates of its step.
const OutputRow json_output = {
	.name = "--json",
	.chosen_by = { "--json" },
	.needs = NEEDS_CHANGES,
	.record = record_json,
	.options = json_options,
};
