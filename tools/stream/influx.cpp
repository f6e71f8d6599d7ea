// InfluxDB line protocol: CPU running totals, every interface, every slot, with millisecond timestamps.
#include "command_line.h"
#include "safe_text.h"
#include "outputs.h"

#include <stdio.h>

// A tag key or value.
static void
put_tag(Output *out, std::string_view text)
{
	put_safe(out, text, &tag_rule);
}

// The measurement's name, the host tag where one is set.
static void
put_measurement(Output *out, const std::string &host, const char *name)
{
	put(out, name);
	if (!host.empty()) {
		put(out, ",host=");
		put_tag(out, host);
	}
}

static void
put_stamp(Output *out, const Record *record)
{
	put_char(out, ' ');
	put_u64(out, record->timestamp_ms);
	put_char(out, '\n');
}

// " rx_bytes=", ",rx_packets=" and the others, as written before each value.
static const ColumnKeys *
field_keys(void)
{
	static ColumnKeys keys;
	if (!keys.made)
		make_column_keys(&keys, " ", ",", "=");
	return &keys;
}

int
print_influx(Output *out, const ViewOptions *options, const RecordStep *step)
{
	const std::string &host = options->host;
	const Record *record = step->now;
	const Change *change = step->change;
	if (record->timestamp_ms > INFLUX_LATEST_MS)
		return -1;
	put_measurement(out, host, "sampler_cpu");
	for (int i = 0; i < CPU_COUNTERS; i++) {
		put_char(out, i == 0 ? ' ' : ',');
		put(out, cpu_counters[i]);
		put_char(out, '=');
		put_u64(out, change->cpu_total[i]);
		put_char(out, 'i');
	}
	put_stamp(out, record);

	for (size_t i = 0; i < record->interfaces.size(); i++) {
		if (!is_shown(step->shown, i))
			continue;
		const Interface &iface = record->interfaces[i];
		std::string_view name = interface_name(record, &iface);
		put_measurement(out, host, "sampler_net");
		put(out, ",interface=");
		put_tag(out, name);
		// Line protocol integers are signed 64-bit; a larger counter is cut to that range.
		put_columns(out, field_keys(), iface.columns, 'i', (uint64_t)INT64_MAX);
		put_stamp(out, record);
	}

	for (const Channel &c : record->channels) {
		put_measurement(out, host, "sampler_isdn");
		put(out, ",slot=");
		put_u64(out, (uint64_t)c.slot);
		// The word for InfluxDB, and the record's number of the state beside it for engines
		// that keep numbers only (VictoriaMetrics stores a string field as 0).
		put(out, " state=\"");
		put(out, c.state != 0 ? channel_words[c.state] : "UNKNOWN");
		put(out, "\",state_number=");
		put_u64(out, (uint64_t)c.state);
		put_char(out, 'i');
		put_stamp(out, record);
	}
	return 0;
}

// The output's own: the records left out for their time.
static struct {
	uint64_t omitted = 0;
} influx;

static const char *
set_host(ViewOptions *options, const char *value)
{
	options->host = value;
	return NULL;
}

static int
start_influx(OutputRun *)
{
	influx.omitted = 0;
	return 0;
}

static int
record_influx(OutputRun *run, const RecordStep *step)
{
	if (print_influx(run->out, run->options, step) == -1)
		influx.omitted++;
	return 0;
}

// Points that could not be written are a fault, said once at the end.
static int
finish_influx(OutputRun *, const RecordStep *)
{
	if (influx.omitted == 0)
		return 0;
	warn("%llu %s a time that InfluxDB cannot store (after 2262-04-11): %s points were left "
	     "out\n",
	    (unsigned long long)influx.omitted, influx.omitted == 1 ? "record had" : "records had",
	    influx.omitted == 1 ? "its" : "their");
	return EXIT_FAILED;
}

static const OptionRow influx_options[] = {
	{ .name = "--influx", .help = "InfluxDB line protocol, millisecond timestamps" },
	{ .name = "--host",
	    .value = VALUE_NEEDED,
	    .value_name = "NAME",
	    .set = set_host,
	    .help = "the tag host=NAME on every point" },
	{},
};

const OutputRow influx_output = {
	.name = "--influx",
	.chosen_by = { "--influx" },
	.needs = NEEDS_CHANGES,
	.start = start_influx,
	.record = record_influx,
	.finish = finish_influx,
	.options = influx_options,
};
