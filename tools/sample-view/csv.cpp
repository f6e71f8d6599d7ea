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

// The four rates of an interface whose step is one second with all its rates, each
// difference below EXACT_WHOLE_RATE: each the difference's digits, and no note.
static char *
format_whole_rates(char *o, const InterfaceChange *c)
{
	*o++ = ',';
	o = format_whole(o, c->delta[RX_BYTES]);
	*o++ = ',';
	o = format_whole(o, c->delta[TX_BYTES]);
	*o++ = ',';
	o = format_whole(o, c->delta[RX_PACKETS]);
	*o++ = ',';
	return format_whole(o, c->delta[TX_PACKETS]);
}

// The room of a written name in its slot, copied whole into each row; a longer
// one is kept apart and put on its own.
enum { CSV_NAME_SLOT = 64 };

// The written name of one interface, and where its name lies in the record's names.
struct CsvName {
	char text[CSV_NAME_SLOT];
	uint32_t size;
	uint32_t at, length;
	std::string long_text; // the written name, where it is longer than its slot
};

// The written names of the last record's interfaces, and the names they were written from:
// a record's names are most often those of the record before, so they are compared once a
// record and written again only where they changed.
struct CsvNames {
	std::string names;
	std::vector<CsvName> slots;
};

// The written names for the interfaces of a record, made again where its names are not those kept.
static void
keep_written_names(CsvNames *k, const Record *record)
{
	size_t count = record->interfaces.size();
	if (k->slots.size() == count && k->names == record->names) {
		// Each start and length compared without a branch: they differ where any bit does.
		const CsvName *slots = k->slots.data();
		const Interface *ifaces = record->interfaces.data();
		uint32_t differ = 0;
		for (size_t i = 0; i < count; i++)
			differ |= (slots[i].at ^ ifaces[i].name_at) | (slots[i].length ^ ifaces[i].name_length);
		if (differ == 0)
			return;
	}
	k->names = record->names;
	k->slots.resize(count);
	Output written = { -1, 0, std::string() };
	for (size_t i = 0; i < count; i++) {
		const Interface *iface = &record->interfaces[i];
		CsvName *slot = &k->slots[i];
		written.text.clear();
		put_csv_field(&written, interface_name(record, iface));
		slot->at = iface->name_at;
		slot->length = iface->name_length;
		slot->size = (uint32_t)written.text.size();
		memset(slot->text, 0, sizeof slot->text);
		if (slot->size <= CSV_NAME_SLOT) {
			memcpy(slot->text, written.text.data(), slot->size);
			slot->long_text.clear();
		} else {
			slot->long_text = written.text;
		}
	}
}

// Rows gathered and put out a record at a time, in one piece.
enum { CSV_BLOCK = 64 * 1024 };
struct CsvBlock {
	char text[CSV_BLOCK];
	size_t size;
};

// The rows gathered so far put out.
static void
put_block(Output *out, CsvBlock *block)
{
	out->text.append(block->text, block->size);
	block->size = 0;
}

// The end of every row of a record: the CPU shares, each after its comma, then the comma
// of the note and the line's end, as a row without a note has it.
struct RowEnd {
	char text[CPU_COUNTERS * (1 + FIXED_SIZE) + 64];
	size_t shares; // the shares' part
	size_t size;   // all of it
};

// The end of the rows of the step: its shares where it has them.
static void
make_row_end(RowEnd *end, const Change *change)
{
	double shares[CPU_COUNTERS];
	bool counted = cpu_shares(change, shares);
	char *o = end->text;
	for (int i = 0; i < CPU_COUNTERS; i++) {
		*o++ = ',';
		if (counted)
			o = format_two_decimals(o, shares[i]);
	}
	end->shares = (size_t)(o - end->text);
	*o++ = ',', *o++ = '\r', *o++ = '\n';
	end->size = (size_t)(o - end->text);
}

// The end of a row without a note at o, in one copy of fixed size where it fits in one, as
// it does but for NaN and the like: returns the row's end. The copies into the block are
// __builtin_memcpy: under _FORTIFY_SOURCE=3 a checked memcpy has the room left in the block
// worked out after every step of the row, some 30 instructions a row.
static inline char *
copy_row_end(char *o, const RowEnd *end)
{
	if (end->size <= 32)
		__builtin_memcpy(o, end->text, 32);
	else if (end->size <= 64)
		__builtin_memcpy(o, end->text, 64);
	else
		__builtin_memcpy(o, end->text, end->size);
	return o + end->size;
}

// What every row of a record shares, made once a record: the time (the ISO time and the
// milliseconds, each after its comma), the written names, the row's end, the step's kind.
struct RecordRows {
	char time[ISO_TIME_SIZE + 24];
	size_t time_length;
	const CsvNames *names;
	RowEnd end;
	bool one_second;
};

// The rows of a record, one per interface shown, gathered in the block and put out. Made in
// the place of each of its two callers: wide, the four rates of the usual row at once by the
// AVX2 way, which is made in place there too. The record's pieces are held in locals, not
// loaded again after each row's stores (a store of a char may alias anything).
template <bool wide>
__attribute__((always_inline)) static inline void
put_rows(Output *out, CsvBlock *block, const RecordRows *r, const RecordStep *step)
{
	const Change *change = step->change;
	const RowEnd *end = &r->end;
	const uint8_t *shown = step->shown;
	const CsvName *slots = r->names->slots.data();
	const bool one_second = r->one_second;
	const size_t time_length = r->time_length;
	// The room of the longest row but its long name: the time, the name's slot, the rates,
	// the row's end and the note.
	const size_t row_room = sizeof r->time + CSV_NAME_SLOT + 4 * (1 + FIXED_SIZE) + sizeof end->text + 64;
	char *o = block->text + block->size;
	for (const InterfaceChange &c : change->interfaces) {
		if (!is_shown(shown, c.index))
			continue;
		if ((size_t)(o - block->text) + row_room > sizeof block->text) {
			block->size = (size_t)(o - block->text);
			put_block(out, block);
			o = block->text;
		}
		const CsvName *name = &slots[c.index];
		if (name->size > CSV_NAME_SLOT) {
			block->size = (size_t)(o - block->text);
			put_block(out, block);
			put(out, std::string_view(r->time, time_length));
			put(out, name->long_text);
			o = block->text;
		} else {
			__builtin_memcpy(o, r->time, sizeof r->time);
			o += time_length;
			// The usual short name in a copy of 16 bytes.
			if (name->size <= 16)
				__builtin_memcpy(o, name->text, 16);
			else
				__builtin_memcpy(o, name->text, CSV_NAME_SLOT);
			o += name->size;
		}
		// The usual row: a step of one second with all its rates, the four differences below
		// 10^8 (their OR is), two pairs made at once; then the shares and the end, no note.
		// Below EXACT_WHOLE_RATE the rates are still the differences' digits.
		bool usual = one_second & !(c.is_new | c.rx_reset | c.tx_reset);
		uint64_t any = c.delta[RX_BYTES] | c.delta[TX_BYTES] | c.delta[RX_PACKETS] | c.delta[TX_PACKETS];
		static_assert(RX_PACKETS == RX_BYTES + 1 && TX_PACKETS == TX_BYTES + 1);
		if (usual && any < 100000000) {
			if (wide)
				o = format_two_pairs_avx2(o, ',', c.delta + RX_BYTES, c.delta + TX_BYTES);
			else
				o = format_two_pairs(o, ',', c.delta + RX_BYTES, c.delta + TX_BYTES);
			o = copy_row_end(o, end);
			continue;
		}
		const char *note = "";
		if (usual && any < EXACT_WHOLE_RATE) {
			o = format_whole_rates(o, &c);
		} else {
			o = format_rate_field(o, change, &c, RX_BYTES);
			o = format_rate_field(o, change, &c, TX_BYTES);
			o = format_rate_field(o, change, &c, RX_PACKETS);
			o = format_rate_field(o, change, &c, TX_PACKETS);
			note = rates_note(change, &c);
		}
		if (note[0] == '\0') {
			o = copy_row_end(o, end);
		} else {
			__builtin_memcpy(o, end->text, end->shares);
			o += end->shares;
			*o++ = ',';
			size_t n = strnlen(note, 60);
			__builtin_memcpy(o, note, n);
			o += n;
			*o++ = '\r', *o++ = '\n';
		}
	}
	block->size = (size_t)(o - block->text);
	put_block(out, block);
}

// The rows of a record, the portable way.
static void
put_rows_portable(Output *out, CsvBlock *block, const RecordRows *r, const RecordStep *step)
{
	put_rows<false>(out, block, r, step);
}

// The rows of a record where the CPU runs AVX2 and BMI2.
__attribute__((target("avx2,bmi,bmi2"))) static void
put_rows_avx2(Output *out, CsvBlock *block, const RecordRows *r, const RecordStep *step)
{
	put_rows<true>(out, block, r, step);
}

// CSV rows for one record: one per interface shown.
static void
print_csv(Output *out, const ViewOptions *options, const RecordStep *step)
{
	static CsvNames names;
	static CsvBlock block;
	static RecordRows rows;
	const Record *record = step->now;
	// The time and the row's end with the CPU shares are the same on every row of the record: made once.
	rows.time_length = format_iso_time(rows.time, options, record->timestamp_ms, true);
	char *o = rows.time + rows.time_length;
	*o++ = ',';
	o = format_whole(o, record->timestamp_ms);
	*o++ = ',';
	rows.time_length = (size_t)(o - rows.time);
	make_row_end(&rows.end, step->change);
	keep_written_names(&names, record);
	rows.names = &names;
	rows.one_second = is_one_second_step(step->change);
	if (cpu_runs_wide_code())
		put_rows_avx2(out, &block, &rows, step);
	else
		put_rows_portable(out, &block, &rows, step);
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
