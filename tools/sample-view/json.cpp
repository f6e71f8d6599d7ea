// JSON: each record as one object on a line, every string valid UTF-8.
#include "safe_text.h"
#include "outputs.h"

#include <string.h>

#include <vector>

// A record's text is made in a piece of JSON's own and added to the output a
// piece at a time: the hot loop then writes with stores of fixed size past
// where its text ends (a key as a constant, a number's eight digits at once)
// and checks for room once an interface, not once a key.
enum { JSON_PIECE_SIZE = 64 * 1024 };
static char json_piece[JSON_PIECE_SIZE];

// Where JSON's text goes on with at least room bytes free from there: o, or the
// piece's start once what the piece holds is added to the output.
static char *
make_json_room(Output *out, char *o, size_t room)
{
	if ((size_t)(json_piece + sizeof json_piece - o) >= room)
		return o;
	out->text.append(json_piece, (size_t)(o - json_piece));
	return json_piece;
}

// Add what the piece holds up to o to the output: where JSON's text goes on is then the piece's start.
static char *
put_json_piece(Output *out, char *o)
{
	out->text.append(json_piece, (size_t)(o - json_piece));
	return json_piece;
}

// A constant key at o, as stores of fixed size: returns its end.
template <size_t N>
static inline char *
copy_key(char *o, const char (&key)[N])
{
	__builtin_memcpy(o, key, N - 1);
	return o + N - 1;
}

// Keys of a fixed room, each copied whole and moved past by its size: the keys of the CPU
// counters and their shares, and of the rates.
constexpr size_t JSON_KEY_ROOM = 32;
struct JsonKey {
	char text[JSON_KEY_ROOM];
	size_t size;
};

// Make a key of prefix, a name and after (cut to the room; no key here comes near it).
static void
make_json_key(JsonKey *key, std::string_view prefix, std::string_view name, std::string_view after)
{
	std::string text = std::string(prefix) + std::string(name) + std::string(after);
	key->size = text.size() < JSON_KEY_ROOM ? text.size() : JSON_KEY_ROOM;
	memset(key->text, 0, sizeof key->text);
	memcpy(key->text, text.data(), key->size);
}

// A key at o, copied whole: returns its end.
static inline char *
copy_json_key(char *o, const JsonKey *key)
{
	__builtin_memcpy(o, key->text, JSON_KEY_ROOM);
	return o + key->size;
}

// The keys of a record's own parts, made once: each CPU counter's, as the
// first of the cpu object or after a comma, and the same for its share.
struct JsonRecordKeys {
	JsonKey cpu[CPU_COUNTERS], shares[CPU_COUNTERS];
	bool made;
};

static const JsonRecordKeys *
json_record_keys(void)
{
	static JsonRecordKeys keys;
	if (keys.made)
		return &keys;
	for (int i = 0; i < CPU_COUNTERS; i++) {
		make_json_key(&keys.cpu[i], i == 0 ? ",\"cpu\":{\"" : ",\"", cpu_counters[i], "\":");
		make_json_key(&keys.shares[i], i == 0 ? "{\"" : ",\"", cpu_counters[i], "\":");
	}
	keys.made = true;
	return &keys;
}

// ,"rx_bytes": and the others, as written before each value.
static const ColumnKeys *
json_keys(void)
{
	static ColumnKeys keys;
	if (!keys.made)
		make_column_keys(&keys, ",\"", ",\"", "\":");
	return &keys;
}

// The most an interface's rates take, each after its key, null where the step has none.
constexpr size_t JSON_RATES_SIZE = 4 * (JSON_KEY_ROOM + FIXED_SIZE);

// An interface's rates of the step, as CSV has them, null where the step has none, written at
// o (JSON_RATES_SIZE bytes free); returns their end.
static char *
format_json_rates(char *o, const Change *change, const InterfaceChange *c)
{
	static const int columns[4] = { RX_BYTES, TX_BYTES, RX_PACKETS, TX_PACKETS };
	static JsonKey keys[4];
	if (keys[0].size == 0)
		for (int i = 0; i < 4; i++)
			make_json_key(&keys[i], ",\"", interface_columns[columns[i]], "_per_s\":");
	for (int i = 0; i < 4; i++) {
		o = copy_json_key(o, &keys[i]);
		char *end = format_column_rate(o, change, c, columns[i]);
		o = end != NULL ? end : copy_key(o, "null");
	}
	return o;
}

// The start of an interface's object with its written name (,{"name":"eth0"), kept for
// the interface at each place of the record while its name stays there; copied
// whole from a slot of fixed room where it fits it, as nearly every one does.
constexpr size_t JSON_START_ROOM = 64;
struct JsonStart {
	std::string name;    // the name as the stream gives it
	std::string written; // the start with the written name, where it does not fit text
	size_t size;	     // the start's bytes; 0 until it is made
	uint64_t record;     // the last record that showed it, counted from 1
	uint32_t at, length; // where its name lay in that record's names
	bool fits;	     // the start is in text
	char text[JSON_START_ROOM + 1];
};

// The starts by place, and the names of the last record shown: where a record's names are
// those bytes again, a start kept from that record at the same bytes is its own, and no
// name is compared.
struct JsonStarts {
	std::vector<JsonStart> at;
	std::string names;
	uint64_t records;
	bool same_names; // the record in hand has the names of the one before
};

// Take the names of the next record shown.
static void
start_json_record(JsonStarts *starts, const Record *record)
{
	// A place for each interface at once: grown one by one, a vector of 5,000 would hold
	// twice its size while it moves.
	if (starts->at.size() < record->interfaces.size())
		starts->at.resize(record->interfaces.size());
	starts->records++;
	starts->same_names = starts->records > 1 && starts->names == record->names;
	if (!starts->same_names)
		starts->names = record->names;
}

// The start for the interface at that place of the record, made again where its name is another.
static const JsonStart *
find_json_start(JsonStarts *starts, size_t index, const Record *record, const Interface *iface)
{
	JsonStart *s = &starts->at[index];
	bool kept = starts->same_names && s->record + 1 == starts->records && s->at == iface->name_at &&
	    s->length == iface->name_length;
	s->record = starts->records;
	s->at = iface->name_at;
	s->length = iface->name_length;
	std::string_view name = interface_name(record, iface);
	if (kept || (s->size != 0 && s->name == name))
		return s;
	s->name.assign(name.data(), name.size());
	Output written = { -1, 0, std::move(s->written) };
	written.text.assign(",{\"name\":");
	put_json_name(&written, name);
	s->written = std::move(written.text);
	s->size = s->written.size();
	s->fits = s->size <= JSON_START_ROOM;
	memset(s->text, 0, sizeof s->text);
	if (s->fits) {
		// The text alone is kept: a start of its own on the heap for each of 5,000
		// interfaces would be a quarter of a megabyte more.
		memcpy(s->text, s->written.data(), s->size);
		std::string().swap(s->written);
	}
	return s;
}

// The most an interface's object takes in the piece but for a start that does not fit its room.
constexpr size_t JSON_INTERFACE_SIZE = JSON_START_ROOM + COLUMNS_SIZE + JSON_RATES_SIZE + 32;

// An interface's object at o: its start (the first without its comma), the counters, the
// rates and why some are missing; returns where JSON's text goes on.
static char *
put_json_interface(Output *out, char *o, bool first, const JsonStart *start, const Interface *iface,
    const Change *change, const InterfaceChange *c)
{
	o = make_json_room(out, o, JSON_INTERFACE_SIZE);
	if (start->fits) {
		__builtin_memcpy(o, start->text + first, JSON_START_ROOM);
		o += start->size - first;
	} else {
		o = put_json_piece(out, o);
		out->text.append(start->written, first, std::string::npos);
	}
	// A step of one second with all its rates, the usual one: the counters between the pieces
	// of their pattern of zeros, then the four differences (where any is at or above the bound,
	// so is their OR), their keys as constants, no note.
	if (is_one_second_step(change) && !c->is_new && !c->rx_reset && !c->tx_reset &&
	    (c->delta[RX_BYTES] | c->delta[TX_BYTES] | c->delta[RX_PACKETS] | c->delta[TX_PACKETS]) <
		EXACT_WHOLE_RATE) {
		const ZeroRuns *r = find_zero_runs(json_keys(), iface->columns, '\0');
		size_t from = 0;
		for (int i = 0; i < r->count; i++) {
			o = copy_piece(o, r->text + from, r->end[i] - from);
			o = format_flat_whole(o, iface->columns[r->column[i]]);
			from = r->end[i];
		}
		o = copy_piece(o, r->text + from, r->end[r->count] - from);
		// The packets' rates, nearly always of one or two digits, by format_short_whole's tests
		// of their size where both are below 10^8: fewer instructions there than the count of
		// leading zeros.
		// The bytes' rates in one pass where both are below 10^8.
		o = copy_key(o, ",\"rx_bytes_per_s\":");
		if ((c->delta[RX_BYTES] | c->delta[TX_BYTES]) < 100000000) {
			uint64_t receive, transmit;
			two_eight_digit_bytes((uint32_t)c->delta[RX_BYTES], (uint32_t)c->delta[TX_BYTES], &receive,
			    &transmit);
			o = put_digit_bytes(copy_key(put_digit_bytes(o, receive), ",\"tx_bytes_per_s\":"), transmit);
		} else {
			o = format_flat_whole(copy_key(format_flat_whole(o, c->delta[RX_BYTES]),
						  ",\"tx_bytes_per_s\":"),
			    c->delta[TX_BYTES]);
		}
		if ((c->delta[RX_PACKETS] | c->delta[TX_PACKETS]) < 100000000) {
			o = format_short_whole(copy_key(o, ",\"rx_packets_per_s\":"), (uint32_t)c->delta[RX_PACKETS]);
			o = format_short_whole(copy_key(o, ",\"tx_packets_per_s\":"), (uint32_t)c->delta[TX_PACKETS]);
		} else {
			o = format_whole(copy_key(o, ",\"rx_packets_per_s\":"), c->delta[RX_PACKETS]);
			o = format_whole(copy_key(o, ",\"tx_packets_per_s\":"), c->delta[TX_PACKETS]);
		}
		return copy_key(o, ",\"note\":null}");
	}
	o = format_columns(o, json_keys(), iface->columns, '\0', UINT64_MAX);
	o = format_json_rates(o, change, c);
	const char *note = rates_note(change, c);
	if (note[0] == '\0')
		return copy_key(o, ",\"note\":null}");
	o = put_json_piece(out, copy_key(o, ",\"note\":"));
	put_json_string(out, note);
	put_char(out, '}');
	return o;
}

// The most a record's parts before its interfaces take: the time, the CPU counters, and
// each channel's object.
constexpr size_t JSON_HEAD_SIZE = 64 + CPU_COUNTERS * (JSON_KEY_ROOM + 24) + 32;
constexpr size_t JSON_CHANNEL_SIZE = 64;
// And after them: the time as ISO 8601 and the CPU shares.
constexpr size_t JSON_TAIL_SIZE = 32 + ISO_TIME_SIZE + CPU_COUNTERS * (JSON_KEY_ROOM + FIXED_SIZE) + 16;

// The record's time, its CPU counters and its channels, up to where its interfaces begin.
static char *
put_json_head(Output *out, char *o, const Record *record)
{
	const JsonRecordKeys *keys = json_record_keys();
	o = make_json_room(out, o, JSON_HEAD_SIZE);
	o = copy_key(o, "{\"timestamp_ms\":");
	o = format_flat_whole(o, record->timestamp_ms);
	for (int i = 0; i < CPU_COUNTERS; i++)
		o = format_flat_whole(copy_json_key(o, &keys->cpu[i]), record->cpu[i]);
	o = copy_key(o, "},\"channels\":[");
	for (size_t i = 0; i < record->channels.size(); i++) {
		const Channel &c = record->channels[i];
		o = make_json_room(out, o, JSON_CHANNEL_SIZE);
		o = i == 0 ? copy_key(o, "{\"slot\":") : copy_key(o, ",{\"slot\":");
		o = format_whole(o, (uint64_t)c.slot);
		if (c.state != 0) {
			o = copy_key(o, ",\"state\":\"");
			std::string_view word = channel_words[c.state];
			memcpy(o, word.data(), word.size());
			o = copy_key(o + word.size(), "\"}");
		} else {
			o = copy_key(o, ",\"state\":null}");
		}
	}
	return copy_key(o, "],\"interfaces\":[");
}

// After the interfaces, as CSV gives them: the time in ISO 8601 and the CPU shares, and the line's end.
static char *
put_json_tail(Output *out, char *o, const ViewOptions *options, const Record *record, const Change *change)
{
	const JsonRecordKeys *keys = json_record_keys();
	o = make_json_room(out, o, JSON_TAIL_SIZE);
	o = copy_key(o, "],\"time\":\"");
	o += format_iso_time(o, options, record->timestamp_ms, true);
	o = copy_key(o, "\",\"cpu_shares\":");
	double shares[CPU_COUNTERS];
	if (cpu_shares(change, shares)) {
		for (int i = 0; i < CPU_COUNTERS; i++) {
			o = copy_json_key(o, &keys->shares[i]);
			o = format_two_decimals(o, shares[i]);
		}
		*o++ = '}';
	} else {
		o = copy_key(o, "null");
	}
	return copy_key(o, "}\n");
}

// One JSON object with all of the record, its interfaces those shown, on one line; the rates
// and the CPU shares of its step beside the counters.
static void
print_json(Output *out, const ViewOptions *options, const RecordStep *step)
{
	static JsonStarts starts;
	const Record *record = step->now;
	const Change *change = step->change;
	start_json_record(&starts, record);
	char *o = put_json_head(out, json_piece, record);
	bool first = true;
	// The changes are one per interface of the record, in its order.
	for (const InterfaceChange &c : change->interfaces) {
		if (!is_shown(step->shown, c.index))
			continue;
		const Interface &iface = record->interfaces[c.index];
		const JsonStart *start = find_json_start(&starts, c.index, record, &iface);
		o = put_json_interface(out, o, first, start, &iface, change, &c);
		first = false;
	}
	o = put_json_tail(out, o, options, record, change);
	put_json_piece(out, o);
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
