// JSON: each record as one object on a line, every string valid UTF-8.
#include "safe_text.h"
#include "view.h"

// ,"rx_bytes": and the others, as written before each value.
static const ColumnKeys *
json_keys(void)
{
	static ColumnKeys keys;
	if (keys.keys[0].empty())
		make_column_keys(&keys, ",\"", ",\"", "\":");
	return &keys;
}

void
print_json(Output *out, const ViewOptions *options, const Record *record)
{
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
	for (const Interface &iface : record->interfaces) {
		std::string_view name = interface_name(record, &iface);
		if (!interface_selected(options, name))
			continue;
		put(out, first ? "{\"name\":" : ",{\"name\":");
		first = false;
		put_json_string(out, name);
		// A name that is not UTF-8 is shown with replacement characters; its exact bytes follow.
		if (!is_utf8(name)) {
			put(out, ",\"name_bytes\":\"");
			put_hex(out, name);
			put_char(out, '"');
		}
		put_columns(out, json_keys(), iface.columns, '\0', UINT64_MAX);
		put_char(out, '}');
	}
	put(out, "]}\n");
}
