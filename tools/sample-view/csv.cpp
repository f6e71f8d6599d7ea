// CSV for spreadsheets and pandas: one row per record and interface, with its rates and the CPU shares.
#include "safe_text.h"
#include "outputs.h"

#include <charconv>
#include <string.h>

// The heading row: the rates, then a share of each CPU counter, then the note.
static std::string
csv_heading(void)
{
	std::string text =
	    "time,timestamp_ms,interface,rx_bytes_per_s,tx_bytes_per_s,rx_packets_per_s,tx_packets_per_s";
	for (const char *counter : cpu_counters)
		text = text + ",cpu_" + counter;
	return text + ",note\r\n";
}

// A field of a rate, or an empty one where the step has none, written at o; returns its end.
static char *
format_rate_field(char *o, const Change *change, const InterfaceChange *c, int column)
{
	*o++ = ',';
	char *end = format_column_rate(o, change, c, column);
	return end != NULL ? end : o;
}

// The longest written name copied into a row; a longer one is put on its own.
enum { CSV_NAME_ROOM = 256 };

// CSV rows for one record: one per interface shown.
static void
print_csv(Output *out, const ViewOptions *options, const RecordStep *step)
{
	static WrittenNames names;
	const Record *record = step->now;
	const Change *change = step->change;
	double shares[CPU_COUNTERS];
	bool counted = cpu_shares(change, shares);
	// The time and the CPU shares are the same on every row of the record: made once.
	char time[ISO_TIME_SIZE + 24];
	size_t time_length = format_iso_time(time, options, record->timestamp_ms, true);
	time[time_length++] = ',';
	time_length = (size_t)(format_whole(time + time_length, record->timestamp_ms) - time);
	time[time_length++] = ',';
	char tail[CPU_COUNTERS * (1 + FIXED_SIZE) + 64];
	size_t tail_length = 0;
	for (int i = 0; i < CPU_COUNTERS; i++) {
		tail[tail_length++] = ',';
		if (counted)
			tail_length += format_decimal(tail + tail_length, shares[i], 2);
	}
	for (const InterfaceChange &c : change->interfaces) {
		if (!is_shown(step->shown, c.index))
			continue;
		std::string_view name = interface_name(record, &record->interfaces[c.index]);
		std::string_view written = written_name(&names, c.index, name, put_csv_field);
		// The whole row in one piece: the time, the name (but a very long one), the rates,
		// the shares and the note.
		char row[sizeof time + CSV_NAME_ROOM + 4 * (1 + FIXED_SIZE) + sizeof tail + 64];
		char *o = row;
		if (written.size() > CSV_NAME_ROOM) {
			put(out, std::string_view(time, time_length));
			put(out, written);
		} else {
			__builtin_memcpy(o, time, sizeof time);
			o += time_length;
			memcpy(o, written.data(), written.size());
			o += written.size();
		}
		o = format_rate_field(o, change, &c, RX_BYTES);
		o = format_rate_field(o, change, &c, TX_BYTES);
		o = format_rate_field(o, change, &c, RX_PACKETS);
		o = format_rate_field(o, change, &c, TX_PACKETS);
		// The shares in one copy of fixed size where they fit in it, as they do but for NaN and the like.
		if (tail_length <= 64)
			__builtin_memcpy(o, tail, 64);
		else
			memcpy(o, tail, tail_length);
		o += tail_length;
		*o++ = ',';
		const char *note = rates_note(change, &c);
		if (note[0] != '\0') {
			size_t n = strnlen(note, 60);
			memcpy(o, note, n);
			o += n;
		}
		*o++ = '\r', *o++ = '\n';
		out->text.append(row, (size_t)(o - row));
	}
}
// The output's own: whether the heading row is out, so that an empty range has one too.
static struct {
	bool heading_done;
} csv;

// The heading row, before the first row or alone.
static void
put_heading_once(Output *out)
{
	if (csv.heading_done)
		return;
	put(out, csv_heading());
	csv.heading_done = true;
}

static int
start_csv(OutputRun *)
{
	csv.heading_done = false;
	return 0;
}

static int
record_csv(OutputRun *run, const RecordStep *step)
{
	put_heading_once(run->out);
	print_csv(run->out, run->options, step);
	return 0;
}

static int
finish_csv(OutputRun *run, const RecordStep *)
{
	put_heading_once(run->out);
	return 0;
}

static const OptionRow csv_options[] = {
	{ .name = "--csv", .help = "one CSV row per record and interface: rates and CPU shares" },
	{},
};

const OutputRow csv_output = {
	.name = "--csv",
	.chosen_by = { "--csv" },
	.needs = NEEDS_CHANGES,
	.start = start_csv,
	.record = record_csv,
	.finish = finish_csv,
	.options = csv_options,
};
