// InfluxDB line protocol: CPU running totals, every interface, every slot, with millisecond timestamps.
#include "safe_text.h"
#include "view.h"

// A tag key or value.
static void
put_tag(Output *out, std::string_view text)
{
	put_safe(out, text, &tag_rule);
}

// The measurement's name, the host tag where one is set.
static void
put_measurement(Output *out, const ViewOptions *options, const char *name)
{
	put(out, name);
	if (!options->host.empty()) {
		put(out, ",host=");
		put_tag(out, options->host);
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
	if (keys.keys[0].empty())
		make_column_keys(&keys, " ", ",", "=");
	return &keys;
}

int
print_influx(Output *out, const ViewOptions *options, const Record *record, const Change *change)
{
	if (record->timestamp_ms > INFLUX_LATEST_MS)
		return -1;
	put_measurement(out, options, "sampler_cpu");
	for (int i = 0; i < 4; i++) {
		put_char(out, i == 0 ? ' ' : ',');
		put(out, cpu_counters[i]);
		put_char(out, '=');
		put_u64(out, change->cpu_total[i]);
		put_char(out, 'i');
	}
	put_stamp(out, record);

	for (const Interface &iface : record->interfaces) {
		std::string_view name = interface_name(record, &iface);
		if (!interface_selected(options, name))
			continue;
		put_measurement(out, options, "sampler_net");
		put(out, ",interface=");
		put_tag(out, name);
		// Line protocol integers are signed 64-bit; a larger counter is cut to that range.
		put_columns(out, field_keys(), iface.columns, 'i', (uint64_t)INT64_MAX);
		put_stamp(out, record);
	}

	for (const Channel &c : record->channels) {
		put_measurement(out, options, "sampler_isdn");
		put(out, ",slot=");
		put_u64(out, (uint64_t)c.slot);
		put(out, " state=\"");
		put(out, c.state != 0 ? channel_words[c.state] : "UNKNOWN");
		put_char(out, '"');
		put_stamp(out, record);
	}
	return 0;
}
