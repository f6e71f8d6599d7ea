// Prometheus remote write 1.0: the series of the exposition as protobuf WriteRequest entries, one sample each.
#include "safe_text.h"
#include "ship.h"

#include <string.h>

// The three messages, by field number and wire type:
//   WriteRequest { repeated TimeSeries timeseries = 1; }
//   TimeSeries   { repeated Label labels = 1; repeated Sample samples = 2; }
//   Label        { string name = 1; string value = 2; }
//   Sample       { double value = 1; int64 timestamp = 2; }
enum {
	TAG_TIMESERIES = 1 << 3 | 2,
	TAG_LABEL = 1 << 3 | 2,
	TAG_SAMPLE = 2 << 3 | 2,
	TAG_NAME = 1 << 3 | 2,
	TAG_VALUE = 2 << 3 | 2,
	TAG_SAMPLE_VALUE = 1 << 3 | 1,
	TAG_SAMPLE_TIME = 2 << 3 | 0,
};

void
put_varint(Output *out, uint64_t value)
{
	char bytes[10];
	size_t n = 0;
	while (value >= 0x80) {
		bytes[n++] = (char)(value | 0x80);
		value >>= 7;
	}
	bytes[n++] = (char)value;
	put(out, std::string_view(bytes, n));
}

// The bytes a varint takes.
static size_t
varint_size(uint64_t value)
{
	size_t n = 1;
	while (value >= 0x80) {
		value >>= 7;
		n++;
	}
	return n;
}

// A field of bytes: its tag, its length, the bytes.
static void
put_bytes_field(Output *out, int tag, std::string_view bytes)
{
	put_char(out, (char)tag);
	put_varint(out, bytes.size());
	put(out, bytes);
}

// The size of a Label's encoding.
static size_t
label_size(std::string_view name, std::string_view value)
{
	return 2 + varint_size(name.size()) + name.size() + varint_size(value.size()) + value.size();
}

struct LabelPair {
	std::string_view name, value;
};

// One TimeSeries entry of the WriteRequest: the labels in the order given (sorted by
// name, as receivers expect), and one sample.
static void
put_series(Output *out, const LabelPair *labels, size_t count, double value, uint64_t ms)
{
	size_t labels_size = 0;
	for (size_t i = 0; i < count; i++) {
		size_t n = label_size(labels[i].name, labels[i].value);
		labels_size += 1 + varint_size(n) + n;
	}
	size_t sample_size = 1 + 8 + 1 + varint_size(ms);
	size_t series_size = labels_size + 1 + varint_size(sample_size) + sample_size;
	put_char(out, (char)TAG_TIMESERIES);
	put_varint(out, series_size);
	for (size_t i = 0; i < count; i++) {
		put_char(out, (char)TAG_LABEL);
		put_varint(out, label_size(labels[i].name, labels[i].value));
		put_bytes_field(out, TAG_NAME, labels[i].name);
		put_bytes_field(out, TAG_VALUE, labels[i].value);
	}
	put_char(out, (char)TAG_SAMPLE);
	put_varint(out, sample_size);
	put_char(out, (char)TAG_SAMPLE_VALUE);
	uint64_t bits;
	memcpy(&bits, &value, sizeof bits);
	char little[8];
	for (int i = 0; i < 8; i++)
		little[i] = (char)(bits >> (8 * i));
	put(out, std::string_view(little, 8));
	put_char(out, (char)TAG_SAMPLE_TIME);
	put_varint(out, ms);
}

// A label value as a scraper of the exposition reads it.
static void
label_value(std::string *to, std::string_view text)
{
	Output value;
	open_output(&value, -1);
	value.text.swap(*to);
	value.text.clear();
	put_safe(&value, text, &label_value_rule);
	to->swap(value.text);
}

void
encode_remote_write(Output *out, const ViewOptions *options, const Record *record, const Change *change,
    uint64_t records)
{
	static std::string host, device, names[INTERFACE_COLUMNS];
	static std::string host_of;
	if (names[0].empty())
		for (int k = 0; k < INTERFACE_COLUMNS; k++)
			names[k] = prometheus_network_metric(k);
	if (host_of != options->host || host.empty()) {
		label_value(&host, options->host);
		host_of = options->host;
	}
	uint64_t ms = record->timestamp_ms;
	bool has_host = !options->host.empty();

	for (int i = 0; i < 4; i++) {
		LabelPair labels[3] = { { "__name__", "sampler_cpu_seconds_total" }, { "host", host },
			{ "mode", cpu_counters[i] } };
		if (!has_host)
			labels[1] = labels[2];
		put_series(out, labels, has_host ? 3 : 2, (double)change->cpu_total[i] / options->ticks_per_second, ms);
	}

	for (const Interface &iface : record->interfaces) {
		std::string_view name = interface_name(record, &iface);
		if (!interface_selected(options, name))
			continue;
		label_value(&device, name);
		for (int k = 0; k < INTERFACE_COLUMNS; k++) {
			LabelPair labels[3] = { { "__name__", names[k] }, { "device", device }, { "host", host } };
			put_series(out, labels, has_host ? 3 : 2, (double)iface.columns[k], ms);
		}
	}

	for (const Channel &c : record->channels) {
		char slot[12];
		size_t n = 0;
		char digits[12];
		for (uint32_t v = (uint32_t)c.slot; n == 0 || v > 0; v /= 10)
			digits[n++] = (char)('0' + v % 10);
		for (size_t i = 0; i < n; i++)
			slot[i] = digits[n - 1 - i];
		for (int state = 1; state <= 3; state++) {
			LabelPair labels[4] = { { "__name__", "sampler_isdn_channel_state" }, { "host", host },
				{ "slot", std::string_view(slot, n) }, { "state", channel_words[state] } };
			if (!has_host)
				labels[1] = labels[2], labels[2] = labels[3];
			put_series(out, labels, has_host ? 4 : 3, c.state == state ? 1 : 0, ms);
		}
	}

	LabelPair last[2] = { { "__name__", "sampler_last_record_timestamp_seconds" }, { "host", host } };
	put_series(out, last, has_host ? 2 : 1, (double)ms / 1000, ms);
	LabelPair count[2] = { { "__name__", "sampler_records_total" }, { "host", host } };
	put_series(out, count, has_host ? 2 : 1, (double)records, ms);
}
