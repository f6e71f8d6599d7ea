// InfluxDB line protocol: CPU running totals, every interface, every slot, with millisecond timestamps.
#include "view.h"

// A tag key or value: commas, equals signs and spaces escaped with a backslash;
// bytes that are not valid UTF-8 become replacement characters, a control
// character (which would end the line) is shown as \xHH, and so is a
// backslash at the very end, which line protocol cannot end a tag value with.
static void
put_tag(Output *out, std::string_view text)
{
	static const char hex[] = "0123456789abcdef";
	for (size_t i = 0; i < text.size();) {
		unsigned char c = (unsigned char)text[i];
		uint32_t code;
		size_t n = c < 0x80 ? 1 : utf8_sequence(text.substr(i), &code);
		if (n == 0) {
			put(out, "\xef\xbf\xbd");
			i++;
			continue;
		}
		if (c == ',' || c == '=' || c == ' ')
			put_char(out, '\\');
		if (c < 0x20 || c == 0x7f || (c == '\\' && i + 1 == text.size())) {
			put(out, "\\x");
			put_char(out, hex[c >> 4]);
			put_char(out, hex[c & 15]);
		} else {
			put(out, text.substr(i, n));
		}
		i += n;
	}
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
static const std::string_view field_keys[INTERFACE_COLUMNS] = {
	" rx_bytes=", ",rx_packets=", ",rx_errs=", ",rx_drop=", ",rx_fifo=", ",rx_frame=", ",rx_compressed=",
	",rx_multicast=", ",tx_bytes=", ",tx_packets=", ",tx_errs=", ",tx_drop=", ",tx_fifo=", ",tx_colls=",
	",tx_carrier=", ",tx_compressed=",
};

void
print_influx(Output *out, const ViewOptions *options, const Record *record, const Change *change)
{
	static const char *const cpu_fields[4] = { " system=", ",user=", ",nice=", ",idle=" };
	put_measurement(out, options, "sampler_cpu");
	for (int i = 0; i < 4; i++) {
		put(out, cpu_fields[i]);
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
		put_columns(out, field_keys, iface.columns, 'i', (uint64_t)INT64_MAX);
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
}
