// JSON: each record as one object on a line, every string valid UTF-8.
#include "view.h"

// ,"rx_bytes": and the others, as written before each value.
static const std::string_view column_keys[INTERFACE_COLUMNS] = {
	",\"rx_bytes\":", ",\"rx_packets\":", ",\"rx_errs\":", ",\"rx_drop\":", ",\"rx_fifo\":", ",\"rx_frame\":",
	",\"rx_compressed\":", ",\"rx_multicast\":", ",\"tx_bytes\":", ",\"tx_packets\":", ",\"tx_errs\":", ",\"tx_drop\":",
	",\"tx_fifo\":", ",\"tx_colls\":", ",\"tx_carrier\":", ",\"tx_compressed\":",
};

void
print_json(Output *out, const Record *record)
{
	put(out, "{\"timestamp_ms\":");
	put_u64(out, record->timestamp_ms);
	put(out, ",\"cpu\":{\"system\":");
	put_u64(out, record->system);
	put(out, ",\"user\":");
	put_u64(out, record->user);
	put(out, ",\"nice\":");
	put_u64(out, record->nice);
	put(out, ",\"idle\":");
	put_u64(out, record->idle);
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
	for (size_t i = 0; i < record->interfaces.size(); i++) {
		const Interface &iface = record->interfaces[i];
		std::string_view name = interface_name(record, &iface);
		put(out, i ? ",{\"name\":" : "{\"name\":");
		put_json_string(out, name);
		// A name that is not UTF-8 is shown with replacement characters; its exact bytes follow.
		if (!is_utf8(name)) {
			put(out, ",\"name_bytes\":\"");
			put_hex(out, name);
			put_char(out, '"');
		}
		put_columns(out, column_keys, iface.columns, '\0', UINT64_MAX);
		put_char(out, '}');
	}
	put(out, "]}\n");
}
