// The live view: a screen of CPU shares, channel states and interface rates for each record.
#include "safe_text.h"
#include "outputs.h"

#include <algorithm>
#include <charconv>
#include <fnmatch.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <unordered_map>

// The table's columns, in the order they are shown and left out from the
// end: the four rates, the four counts of errors and drops with --errors, and
// the totals since the view started.
enum Column {
	COLUMN_RX_BYTES,
	COLUMN_RX_PACKETS,
	COLUMN_TX_BYTES,
	COLUMN_TX_PACKETS,
	COLUMN_RX_ERRS,
	COLUMN_RX_DROP,
	COLUMN_TX_ERRS,
	COLUMN_TX_DROP,
	COLUMN_RX_TOTAL,
	COLUMN_TX_TOTAL,
	COLUMN_KINDS
};

// The table's columns: their widths in cells, and how many are shown. On a
// pipe always the widest; on a terminal what fits its width.
struct Layout {
	int name;  // the interface column
	int rate;  // a rate: the number, a space and a prefix of up to two letters
	int count; // a count of errors or drops
	int total; // a total: the number, a space and a unit of up to three letters
	Column kinds[COLUMN_KINDS];
	int kinds_given; // the columns the options ask for
	int columns;	 // of those, the ones that fit
	bool note;	 // the units note after the heading
};

static const Layout wide_layout = { 16, 12, 10, 13, {}, 0, 0, true };

// The widest layout, with the columns the options ask for.
static Layout
make_wide_layout(const ViewOptions *options)
{
	Layout l = wide_layout;
	for (int k = 0; k < COLUMN_KINDS; k++)
		if (options->errors || k < COLUMN_RX_ERRS || k > COLUMN_TX_DROP)
			l.kinds[l.kinds_given++] = (Column)k;
	l.columns = l.kinds_given;
	return l;
}

// The cells of one column.
static int
column_width(const Layout *l, Column kind)
{
	if (kind <= COLUMN_TX_PACKETS)
		return l->rate;
	return kind <= COLUMN_TX_DROP ? l->count : l->total;
}

// What the live view keeps from record to record: the totals since it
// started, whether a channel was ever shown, and which --interface patterns
// were said to match nothing. Begun again at the first record of a stream;
// its size follows the interfaces of the last record.
struct LiveState {
	uint64_t since_ms;
	uint64_t next_midnight_ms; // after since_ms: from then on the note gives its date too
	bool channel_seen;
	std::vector<uint64_t> totals; // received and sent bytes, two per interface of the last record
	std::vector<bool> told;	      // by pattern: said to match nothing (on a pipe, said once)
	std::vector<bool> unmatched;  // by pattern: matches no interface of this record
	std::vector<uint32_t> order;  // the rows of this record, in the order shown
};

// A text of the screen that stays the same from record to record, kept with what it was
// made from: made again only where that changed.
struct KeptNote {
	bool made;
	uint64_t since_ms;
	bool dated, iec, errors, utc;
	std::string text;
};
struct KeptHeading {
	bool made;
	Layout layout;
	bool bits;
	std::string note;
	std::string text;
};

// Two digits of a value below 100 from the digit pairs, at o; returns their end.
static char *
put_two_digits(char *o, long value)
{
	o[0] = digit_pairs[2 * value], o[1] = digit_pairs[2 * value + 1];
	return o + 2;
}

// The record's time in local time (or UTC), to the millisecond, with its zone: as
// format_short_time writes it, from one broken-down time and by hand, once a record.
static void
put_time(Output *out, const ViewOptions *options, uint64_t timestamp_ms)
{
	struct tm tm;
	split_record_time(options, (int64_t)(timestamp_ms / 1000), &tm);
	long year = tm.tm_year + 1900L;
	if (year < 0 || year > 9999 || tm.tm_zone == NULL) {
		char text[SHORT_TIME_SIZE];
		size_t n = format_short_time(text, options, timestamp_ms, true, false);
		put(out, std::string_view(text, n));
		n = (size_t)snprintf(text, sizeof text, ".%03u ", (unsigned)(timestamp_ms % 1000));
		put(out, std::string_view(text, n));
		n = options->utc ? (size_t)snprintf(text, sizeof text, "UTC") : strftime(text, sizeof text, "%Z", &tm);
		put(out, std::string_view(text, n));
		return;
	}
	char text[32];
	char *o = put_two_digits(put_two_digits(text, year / 100), year % 100);
	*o++ = '-', o = put_two_digits(o, tm.tm_mon + 1), *o++ = '-', o = put_two_digits(o, tm.tm_mday);
	*o++ = ' ', o = put_two_digits(o, tm.tm_hour), *o++ = ':', o = put_two_digits(o, tm.tm_min);
	*o++ = ':', o = put_two_digits(o, tm.tm_sec);
	unsigned ms = (unsigned)(timestamp_ms % 1000);
	*o++ = '.', *o++ = (char)('0' + ms / 100), o = put_two_digits(o, ms % 100), *o++ = ' ';
	put(out, std::string_view(text, (size_t)(o - text)));
	put(out, options->utc ? "UTC" : tm.tm_zone);
}

// The halfway cases of format_tenths, the exact way, kept out of its frame.
__attribute__((noinline)) static char *
format_tenths_exactly(char *end, double value)
{
	char text[FIXED_SIZE];
	size_t n = format_fixed(text, value, 1);
	end -= n;
	memcpy(end, text, n);
	return end;
}

// A number of at most 1e17 with one decimal, right-aligned in width cells that
// end at end; returns where it begins (at most 24 cells before end). The hot path of the
// screen, four times an interface: written by hand from the end, which the
// callgrind counts of bench/view-cost.py's day show a third cheaper than
// format_fixed and a string append each. The rounding is format_fixed's, which
// also takes the halfway cases.
static char *
format_tenths(char *end, double value, int width)
{
	if (!(value >= 0) || value > 1e17)
		value = 0;
	double scaled = value * 10;
	uint64_t tenths = (uint64_t)scaled;
	double fraction = scaled - (double)tenths;
	char *p = end;
	if (fraction == 0.5 || scaled >= 1e15) {
		p = format_tenths_exactly(end, value);
	} else {
		// The blanks of the usual widths laid first, in one piece of fixed size.
		__builtin_memset(end - 24, ' ', 24);
		tenths += fraction > 0.5;
		*--p = (char)('0' + tenths % 10);
		*--p = '.';
		p = format_digits_before(p, tenths / 10);
		if (end - p < width && width <= 24)
			return end - width;
	}
	while (end - p < width)
		*--p = ' ';
	return p;
}

// Where each unit prefix but the first begins: 0.05 below the base times each
// power, so that 999.95 shows as 1.0 k. Worked out once, at compile time, with
// the same product as the search made at each value.
struct PrefixSteps {
	double at[UNIT_PREFIXES - 1];
};
static constexpr PrefixSteps
make_prefix_steps(const UnitScale *scale)
{
	PrefixSteps steps = {};
	for (int p = 0; p < UNIT_PREFIXES - 1; p++)
		steps.at[p] = (scale->power[1] - 0.05) * scale->power[p];
	return steps;
}
static constexpr PrefixSteps si_steps = make_prefix_steps(&si_scale), iec_steps = make_prefix_steps(&iec_scale);

// The unit prefix a value is shown with: an index into the scale's powers.
static inline int
find_prefix(const UnitScale *scale, double value)
{
	const double *at = scale->binary ? iec_steps.at : si_steps.at;
	int p = 0;
	while (p < UNIT_PREFIXES - 1 && value >= at[p])
		p++;
	return p;
}

// Any quantity, as format_quantity writes it, in a scratch cell first and then copied to o.
__attribute__((noinline)) static char *
format_any_quantity(char *o, const ViewOptions *options, double value, Quantity kind, int width, const char *unit,
    int tail)
{
	// Powers of the base, so that the prefix is found without dividing in a loop.
	const UnitScale *scale = unit_scale(options, kind);
	const double *power = scale->power;
	int p = find_prefix(scale, value);
	char cell[QUANTITY_SIZE + 64];
	char *end = cell + 48;
	char *start;
	if (kind != QUANTITY_RATE && p == 0) {
		// Whole bytes and counts: a tenth of a byte means nothing. Below 1 k they are at most four digits.
		uint64_t whole = value >= 0 ? (uint64_t)(value + 0.5) : 0;
		// The blanks of the usual widths laid first, in one piece of fixed size.
		__builtin_memset(end - 24, ' ', 24);
		start = format_digits_before(end, whole);
		int cells = width - tail;
		if (end - start < cells && cells <= 24)
			start = end - cells;
		while (end - start < cells)
			*--start = ' ';
	} else {
		// A division by 1 is the value itself.
		start = format_tenths(end, p > 0 ? value / power[p] : value, width - tail);
	}
	char *tail_end = end + tail;
	// The blanks of the usual tails laid first, in one piece of fixed size.
	__builtin_memset(end, ' ', 16);
	*end++ = ' ';
	if (unit[0] == '\0' || p > 0)
		*end++ = scale->letter[p];
	if (scale->binary && p > 0)
		*end++ = 'i';
	for (; *unit != '\0' && end < cell + 80; unit++)
		*end++ = *unit;
	if (end < tail_end && tail <= 16)
		end = tail_end;
	while (end < tail_end)
		*end++ = ' ';
	// The usual cell in one copy of fixed size: the room is the caller's, QUANTITY_SIZE.
	size_t n = (size_t)(end - start);
	if (n <= 64)
		__builtin_memcpy(o, start, 64);
	else
		memcpy(o, start, n);
	return o + n;
}

// A quantity as format_quantity writes it, at o. The usual cell of the screen
// (a number of at most six cells that fits its column, a short tail and unit)
// is written in place, its blanks laid in one piece of fixed size and its
// digits from its end, inline in the screen's rows: a call, a scratch cell and
// a copy for each of the six cells of a row made up most of the screen's cost
// (callgrind on bench/view-cost.py's day). Anything else goes the general way.
static inline __attribute__((always_inline)) char *
format_quantity_at(char *o, const ViewOptions *options, double value, Quantity kind, int width, const char *unit,
    int tail)
{
	const UnitScale *scale = unit_scale(options, kind);
	int p = find_prefix(scale, value);
	int cells = width - tail;
	size_t unit_length = strlen(unit);
	if (!(value >= 0) || cells < 6 || cells > 24 || tail < 0 || tail > 4 || unit_length > 3)
		return format_any_quantity(o, options, value, kind, width, unit, tail);
	// Below 10^5 either way: converted and written in 32 bits.
	uint32_t tenths = 0;
	bool whole = kind != QUANTITY_RATE && p == 0;
	if (whole) {
		// Whole bytes and counts below 1 k: at most four digits.
		tenths = (uint32_t)(int32_t)(value + 0.5);
	} else {
		double scaled = (p > 0 ? value / scale->power[p] : value) * 10;
		// Past six cells the column widens: the general way.
		if (!(scaled < 99999.5))
			return format_any_quantity(o, options, value, kind, width, unit, tail);
		tenths = (uint32_t)(int32_t)scaled;
		double fraction = scaled - (double)tenths;
		// A halfway case is format_fixed's, the exact way.
		if (fraction == 0.5)
			return format_any_quantity(o, options, value, kind, width, unit, tail);
		tenths += fraction > 0.5;
	}
	__builtin_memset(o, ' ', 32);
	char *end = o + cells;
	if (whole) {
		format_digits_before(end, tenths);
	} else {
		end[-1] = (char)('0' + tenths % 10);
		end[-2] = '.';
		format_digits_before(end - 2, tenths / 10);
	}
	// The tail: a blank, the prefix (or its blank where there is no unit), the unit.
	char *t = end + 1;
	if (unit[0] == '\0' || p > 0)
		*t++ = scale->letter[p];
	if (scale->binary && p > 0)
		*t++ = 'i';
	for (size_t i = 0; i < unit_length; i++)
		*t++ = unit[i];
	return t > end + tail ? t : end + tail;
}

char *
format_quantity(char *o, const ViewOptions *options, double value, Quantity kind, int width, const char *unit, int tail)
{
	return format_quantity_at(o, options, value, kind, width, unit, tail);
}

void
put_quantity(Output *out, const ViewOptions *options, double value, Quantity kind, int width, const char *unit,
    int tail)
{
	char cell[QUANTITY_SIZE];
	out->text.append(cell, (size_t)(format_quantity(cell, options, value, kind, width, unit, tail) - cell));
}

// A rate as a number and a unit prefix, e.g. "2.5 M", right-aligned in its column, at o.
static char *
format_rate(char *o, const ViewOptions *options, double rate, bool bytes, int width)
{
	return format_quantity_at(o, options, rate, bytes ? QUANTITY_BYTES : QUANTITY_RATE, width, "", 3);
}

// A total of bytes with its unit, e.g. "2.5 MB" or "1.2 GiB", at o.
static char *
format_total(char *o, const ViewOptions *options, uint64_t bytes, int width)
{
	return format_quantity_at(o, options, (double)bytes, QUANTITY_BYTES, width, "B", 4);
}

// A mark of a few ASCII letters, a byte a cell, right-aligned in width cells at o.
static char *
format_mark_cells(char *o, std::string_view mark, int width)
{
	for (int i = (int)mark.size(); i < width; i++)
		*o++ = ' ';
	memcpy(o, mark.data(), mark.size());
	return o + mark.size();
}

// A column without a value, such as "-" or "reset", at o.
static char *
format_mark(char *o, std::string_view mark, int width)
{
	o = format_mark_cells(o, mark, width - 3);
	memcpy(o, "   ", 3);
	return o + 3;
}

// A count right-aligned in width cells (at most 64) at o.
static char *
format_count(char *o, uint64_t count, int width)
{
	// Digits are one cell each: right-aligned without measuring them.
	char cell[128];
	char *end = cell + 64;
	// The blanks of the usual widths laid first, in one piece of fixed size.
	__builtin_memset(end - 24, ' ', 24);
	char *start = format_digits_before(end, count);
	if (end - start < width && width <= 24)
		start = end - width;
	for (; end - start < width && start > cell; *--start = ' ')
		;
	// In one copy of fixed size: the room is the caller's, QUANTITY_SIZE.
	__builtin_memcpy(o, start, 64);
	return o + (end - start);
}

// The first line: the time, and what the step since the record before was.
static void
put_time_line(Output *out, const ViewOptions *options, const Record *now, const Change *change)
{
	double seconds = (double)change->elapsed_ms / 1000;
	put_time(out, options, now->timestamp_ms);
	switch (change->time) {
	case TIME_FIRST:
		put(out, "  (first record: rates from the next one)\n");
		return;
	case TIME_NORMAL:
		put(out, "  (");
		put_fixed(out, seconds, 3);
		put(out, " s)\n");
		return;
	case TIME_NONE:
		put(out, "  (no time passed: no rates)\n");
		return;
	case TIME_BACK:
		put(out, "  (the clock went back ");
		put_fixed(out, -seconds, 3);
		put(out, " s: no rates)\n");
		return;
	case TIME_GAP:
		put(out, "  (a gap of ");
		put_fixed(out, seconds, 3);
		put(out, " s: no rates)\n");
		return;
	}
}

// A share as "%5.1f%%" prints it.
static void
put_share(Output *out, double percent)
{
	char cell[48];
	char *end = cell + 40;
	char *start = format_tenths(end, percent, 5);
	*end++ = '%';
	out->text.append(start, (size_t)(end - start));
}

// The CPU shares: one line, or two on a terminal narrower than the line, so that
// idle is never cut. The lines written.
static int
put_cpu_line(Output *out, const Change *change, int width)
{
	put(out, "cpu   ");
	switch (change->shares) {
	case SHARES_FIRST:
		put(out, "shares from the next record\n");
		return 1;
	case SHARES_RESET:
		put(out, "counters reset (a reboot, or another host): no shares\n");
		return 1;
	case SHARES_NO_STEP:
		put(out, "no shares\n");
		return 1;
	case SHARES_NO_TICKS:
		put(out, "no ticks counted\n");
		return 1;
	case SHARES_COUNTED:
		break;
	}
	// "cpu   " and for each counter its name in CPU_NAME_CELLS, a blank and " 100.0%".
	enum { CPU_NAME_CELLS = 6, CPU_LINE_CELLS = 6 + CPU_COUNTERS * (CPU_NAME_CELLS + 7) };
	static std::string labels[CPU_COUNTERS];
	if (labels[0].empty())
		for (int i = 0; i < CPU_COUNTERS; i++) {
			size_t length = strlen(cpu_counters[i]);
			labels[i] = std::string(length < CPU_NAME_CELLS ? CPU_NAME_CELLS - length : 0, ' ') +
			    cpu_counters[i] + " ";
		}
	bool two_lines = width > 0 && width < CPU_LINE_CELLS;
	double shares[CPU_COUNTERS];
	cpu_shares(change, shares);
	for (int i = 0; i < CPU_COUNTERS; i++) {
		if (i == (CPU_COUNTERS + 1) / 2 && two_lines)
			put(out, "\n    ");
		put(out, labels[i]);
		put_share(out, shares[i]);
	}
	put_char(out, '\n');
	return two_lines ? 2 : 1;
}

static void
put_isdn_line(Output *out, const Record *now)
{
	put(out, "isdn ");
	if (now->channels.empty())
		put(out, " no channel in use");
	for (const Channel &c : now->channels) {
		put(out, " ippp");
		put_u64(out, (uint64_t)c.slot);
		put_char(out, ' ');
		put(out, c.state != CHANNEL_NONE ? channel_words[c.state] : "(unknown)");
	}
	put_char(out, '\n');
}

// End a row of the table; the blanks that padded its last column are not kept.
static void
end_row(Output *out)
{
	while (!out->text.empty() && out->text.back() == ' ')
		out->text.pop_back();
	put_char(out, '\n');
}

// The note after the heading: the units, and what the counts and totals cover.
static std::string
make_note(const ViewOptions *options, const LiveState *state, uint64_t now_ms)
{
	std::string note = options->iec ? "   (Ki = 1024; packets: k = 1000" : "   (k = 1000";
	if (options->errors)
		note += "; errors and drops since the record before";
	// The time of the first record, "totals since 10:09:29", with its date once a day has passed since.
	char since[SHORT_TIME_SIZE];
	size_t n = format_short_time(since, options, state->since_ms, false, false);
	note += "; totals since ";
	if (now_ms >= state->next_midnight_ms || n < 8)
		note.append(since, n);
	else
		note.append(since + n - 8, 8);
	note += ")";
	return note;
}

// The local (or UTC) midnight after a moment, in ms.
static uint64_t
midnight_after(const ViewOptions *options, uint64_t ms)
{
	struct tm tm;
	split_time(options, (int64_t)(ms / 1000), &tm);
	tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
	tm.tm_mday++;
	tm.tm_isdst = -1;
	time_t t = options->utc ? timegm(&tm) : mktime(&tm);
	return t > 0 ? (uint64_t)t * 1000 : UINT64_MAX;
}

// The heading of the table, with the units stated once.
static void
put_table_heading(Output *out, const ViewOptions *options, const Layout *l, const std::string &note)
{
	const char *bytes = options->bits ? "bit/s" : "B/s";
	std::string rx = std::string("rx ") + bytes, tx = std::string("tx ") + bytes;
	const char *headings[COLUMN_KINDS] = { rx.c_str(), "rx pkt/s", tx.c_str(), "tx pkt/s", "rx errs", "rx drop",
		"tx errs", "tx drop", "rx total", "tx total" };
	put(out, "interface");
	for (int i = 9; i < l->name; i++)
		put_char(out, ' ');
	// In narrow columns the headings take the prefix's cells too, all alike.
	bool narrow = l->rate - 3 < 8;
	for (int k = 0; k < l->columns; k++) {
		Column kind = l->kinds[k];
		int width = column_width(l, kind);
		if (narrow || (kind >= COLUMN_RX_ERRS && kind <= COLUMN_TX_DROP)) {
			put_right(out, headings[kind], width);
		} else {
			int tail = kind <= COLUMN_TX_PACKETS ? 3 : 4;
			put_right(out, headings[kind], width - tail);
			out->text.append((size_t)tail, ' ');
		}
	}
	if (l->note)
		put(out, note);
	end_row(out);
}

// The note as make_note makes it, kept from the record before where it says the same:
// the same first record, the same options, its date given or not alike.
static void
keep_note(KeptNote *note, const ViewOptions *options, const LiveState *state, uint64_t now_ms)
{
	bool dated = now_ms >= state->next_midnight_ms;
	if (note->made && note->since_ms == state->since_ms && note->dated == dated && note->iec == options->iec &&
	    note->errors == options->errors && note->utc == options->utc)
		return;
	note->text = make_note(options, state, now_ms);
	note->made = true;
	note->since_ms = state->since_ms;
	note->dated = dated;
	note->iec = options->iec;
	note->errors = options->errors;
	note->utc = options->utc;
}

// True when two layouts show the same columns at the same widths.
static bool
same_layout(const Layout *a, const Layout *b)
{
	if (a->name != b->name || a->rate != b->rate || a->count != b->count || a->total != b->total ||
	    a->kinds_given != b->kinds_given || a->columns != b->columns || a->note != b->note)
		return false;
	for (int k = 0; k < a->kinds_given; k++)
		if (a->kinds[k] != b->kinds[k])
			return false;
	return true;
}

// The heading as put_table_heading writes it, made again only where the layout, the unit
// of bytes or the note changed.
static void
put_kept_heading(Output *out, KeptHeading *heading, const ViewOptions *options, const Layout *l,
    const std::string &note)
{
	if (!heading->made || !same_layout(&heading->layout, l) || heading->bits != options->bits ||
	    heading->note != note) {
		Output text = { -1, 0, std::move(heading->text) };
		text.text.clear();
		put_table_heading(&text, options, l, note);
		heading->made = true;
		heading->layout = *l;
		heading->bits = options->bits;
		heading->note = note;
		heading->text = std::move(text.text);
	}
	put(out, heading->text);
}

// The name in its column, escaped and cut to fit.
static void
put_name(Output *out, std::string_view name, const Layout *l)
{
	int used = put_terminal_name(out, name, l->name);
	if (used < l->name)
		out->text.append((size_t)(l->name - used), ' ');
}

// The names of the rows as put_name writes them, in a column of name_cells:
// written once an interface, made again where the name or the column's width changed.
static WrittenNames row_names;
static int name_cells;

// The name in a column of name_cells, for row_names.
static void
put_row_name(Output *out, std::string_view name)
{
	Layout l = wide_layout;
	l.name = name_cells;
	put_name(out, name, &l);
}

// The most a row's cells take after its name: each at most a quantity's room.
constexpr size_t ROW_SIZE = (size_t)COLUMN_KINDS * QUANTITY_SIZE + 64;
// The longest written name copied in front of a row's cells; a longer one is put on its own.
constexpr size_t ROW_NAME_ROOM = 256;

// One interface's row: rates (or why there are none), counts and totals, only the columns shown;
// the name written once and copied after, the cells put together in one piece.
static void
put_interface_row(Output *out, const ViewOptions *options, const Record *now, const InterfaceChange *c,
    const Change *change, const Layout *l, const LiveState *state)
{
	if (name_cells != l->name) {
		row_names = {};
		name_cells = l->name;
	}
	std::string_view name = written_name(&row_names, c->index, interface_name(now, &now->interfaces[c->index]),
	    put_row_name);
	if (change->time == TIME_FIRST || c->is_new || name.size() > ROW_NAME_ROOM) {
		put(out, name);
		name = {};
	}
	if (change->time == TIME_FIRST) {
		end_row(out);
		return;
	}
	if (c->is_new) {
		put(out, " (new)\n");
		return;
	}
	bool rates = has_rates(change);
	// The column of each counter: rates and counts by kind.
	static const int counter[COLUMN_TX_DROP + 1] = { RX_BYTES, RX_PACKETS, TX_BYTES, TX_PACKETS, RX_ERRS, RX_DROP,
		TX_ERRS, TX_DROP };
	// The name copied in front of the cells, so that the row goes out in one piece.
	char row[ROW_NAME_ROOM + ROW_SIZE];
	memcpy(row, name.data(), name.size());
	char *o = row + name.size();
	for (int k = 0; k < l->columns; k++) {
		Column kind = l->kinds[k];
		int width = column_width(l, kind);
		if (kind >= COLUMN_RX_TOTAL) {
			o = format_total(o, options, state->totals[2 * c->index + (kind - COLUMN_RX_TOTAL)], width);
			continue;
		}
		int column = counter[kind];
		bool reset = is_transmit_column(column) ? c->tx_reset : c->rx_reset;
		if (kind >= COLUMN_RX_ERRS) {
			if (reset)
				o = format_mark_cells(o, "reset", width);
			else
				o = format_count(o, c->delta[column], width);
		} else if (!rates || reset) {
			o = format_mark(o, reset ? "reset" : "-", width);
		} else {
			double per_second = (double)c->delta[column] / change->seconds;
			bool bytes = column == RX_BYTES || column == TX_BYTES;
			o = format_rate(o, options, bytes && options->bits ? per_second * 8 : per_second, bytes, width);
		}
	}
	// The blanks that padded the last column are not kept, nor those of the name where no cell
	// is left (as end_row does).
	while (o > row && o[-1] == ' ')
		o--;
	if (o == row) {
		end_row(out);
		return;
	}
	*o++ = '\n';
	out->text.append(row, (size_t)(o - row));
}

// The cells a layout takes.
static int
layout_cells(const Layout *l)
{
	int cells = l->name;
	for (int k = 0; k < l->columns; k++)
		cells += column_width(l, l->kinds[k]);
	return cells;
}

// The widest layout that fits the width: the units note goes first, then
// the columns narrow and the name column down to 12, then the totals are
// left out, then the name narrows to 9 and the last columns go. A name
// column then takes back what is left, up to its widest.
static Layout
fit_layout(const ViewOptions *options, int width, int note)
{
	Layout l = make_wide_layout(options);
	if (width <= 0 || layout_cells(&l) + note <= width)
		return l;
	l.note = false;
	if (layout_cells(&l) <= width)
		return l;
	// 80 cells hold all eight: a name of 12, rates of 9 ("9999.9 Mi"), counts of 8.
	l.rate = 9, l.count = 8, l.total = 10;
	int totals = l.kinds_given - 2;
	while (layout_cells(&l) > width && l.name > 12)
		l.name--;
	while (layout_cells(&l) > width && l.columns > totals)
		l.columns--;
	while (layout_cells(&l) > width && l.name > 9) // "interface", its heading, stays whole
		l.name--;
	while (layout_cells(&l) > width && l.columns > 1)
		l.columns--;
	while (l.name < wide_layout.name && layout_cells(&l) < width)
		l.name++;
	return l;
}

// Add the bytes each interface carried in this step to its total since the
// view started; the totals follow the interfaces where their order changed.
static void
add_totals(LiveState *state, const Record *before, const Record *now, const Change *change)
{
	size_t n = now->interfaces.size();
	if (change->time == TIME_FIRST || before == NULL) {
		state->totals.assign(2 * n, 0);
		return;
	}
	if (!change->same_interfaces || state->totals.size() != 2 * n) {
		static std::unordered_map<std::string_view, uint32_t> earlier;
		earlier.clear();
		if (state->totals.size() == 2 * before->interfaces.size())
			for (uint32_t i = 0; i < before->interfaces.size(); i++)
				earlier.emplace(interface_name(before, &before->interfaces[i]), i);
		static std::vector<uint64_t> moved;
		moved.assign(2 * n, 0);
		for (uint32_t i = 0; i < n; i++) {
			auto found = earlier.find(interface_name(now, &now->interfaces[i]));
			if (found != earlier.end()) {
				moved[2 * i] = state->totals[2 * found->second];
				moved[2 * i + 1] = state->totals[2 * found->second + 1];
			}
		}
		state->totals.swap(moved);
	}
	for (const InterfaceChange &c : change->interfaces) {
		state->totals[2 * c.index] += carried(change, now, &c, RX_BYTES);
		state->totals[2 * c.index + 1] += carried(change, now, &c, TX_BYTES);
	}
}

// Mark the --interface patterns that match none of the record's interfaces.
static void
find_unmatched(LiveState *state, const ViewOptions *options, const Record *now)
{
	size_t n = options->patterns.size();
	state->unmatched.assign(n, true);
	state->told.resize(n, false);
	static std::string name;
	for (const Interface &iface : now->interfaces) {
		std::string_view view = interface_name(now, &iface);
		name.assign(view.data(), view.size());
		for (size_t p = 0; p < n; p++)
			if (state->unmatched[p] && fnmatch(options->patterns[p].c_str(), name.c_str(), 0) == 0)
				state->unmatched[p] = false;
	}
}

// A line for each --interface pattern that matches no interface: on a
// terminal while that holds, on a pipe once.
static int
put_unmatched(Output *out, LiveState *state, const ViewOptions *options, bool on_terminal)
{
	int lines = 0;
	for (size_t p = 0; p < state->unmatched.size(); p++) {
		if (!state->unmatched[p] || (state->told[p] && !on_terminal))
			continue;
		state->told[p] = true;
		put(out, "--interface ");
		put_safe(out, options->patterns[p], &terminal_rule);
		put(out, ": no interface matches\n");
		lines++;
	}
	return lines;
}

// The order of the rows: the record's, or with --sort rate the most bytes a
// second first, and those without a rate after them, in the record's order.
static void
order_rows(LiveState *state, const ViewOptions *options, const RecordStep *step)
{
	const Change *change = step->change;
	state->order.clear();
	for (uint32_t k = 0; k < change->interfaces.size(); k++)
		if (is_shown(step->shown, change->interfaces[k].index))
			state->order.push_back(k);
	if (!options->sort_by_rate || !has_rates(change))
		return;
	// The bytes of the step stand for the rate: every row shares its time.
	auto busy = [change](uint32_t k) -> uint64_t {
		const InterfaceChange &c = change->interfaces[k];
		if (c.is_new || (c.rx_reset && c.tx_reset))
			return 0;
		return (c.rx_reset ? 0 : c.delta[RX_BYTES]) + (c.tx_reset ? 0 : c.delta[TX_BYTES]) + 1;
	};
	std::stable_sort(state->order.begin(), state->order.end(),
	    [&busy](uint32_t a, uint32_t b) { return busy(a) > busy(b); });
}

// The cells of a line of the screen, escapes being plain ASCII.
static int
line_cells(std::string_view line, size_t *fit, int width)
{
	int cells = 0;
	*fit = line.size();
	bool cut = false;
	for (size_t i = 0; i < line.size();) {
		uint32_t code = 0;
		size_t n = (unsigned char)line[i] < 0x80 ? 1 : utf8_sequence(line.substr(i), &code);
		int c = n == 1 ? 1 : n > 0 ? code_cells(code) : 1;
		// Where the line is cut, one cell is left for the ellipsis.
		if (!cut && cells + c > width - 1) {
			*fit = i;
			cut = true;
		}
		cells += c;
		i += n > 0 ? n : 1;
	}
	return cells;
}

// The screen for a terminal: from its top-left corner, each line cut to the
// width and cleared to its end, no more lines than fit, the rest cleared.
static void
put_on_terminal(Output *out, const std::string &screen, int width, int height)
{
	put(out, "\x1b[H");
	int rows = 0;
	for (size_t start = 0; start < screen.size() && (height <= 0 || rows < height - 1); rows++) {
		size_t end = screen.find('\n', start);
		if (end == std::string::npos)
			end = screen.size();
		std::string_view line(screen.data() + start, end - start);
		size_t fit;
		if (width > 0 && line_cells(line, &fit, width) > width) {
			put(out, line.substr(0, fit));
			put(out, "\xe2\x80\xa6"); // U+2026 HORIZONTAL ELLIPSIS
		} else {
			put(out, line);
		}
		put(out, "\x1b[K\n");
		start = end + 1;
	}
	put(out, "\x1b[J");
}

// The terminal the live view redraws in place, its size read anew for each record.
struct Terminal {
	bool on; // standard output is a terminal
	int width, height;
};

// One screen for a record: the heading at once for the first, rates after it.
static void
print_screen(Output *out, const ViewOptions *options, const Terminal *terminal, const RecordStep *step)
{
	const Record *before = step->before, *now = step->now;
	const Change *change = step->change;
	static LiveState state;
	if (change->time == TIME_FIRST) {
		state.since_ms = now->timestamp_ms;
		state.next_midnight_ms = midnight_after(options, now->timestamp_ms);
		state.channel_seen = false;
		state.told.clear();
	}
	add_totals(&state, before, now, change);
	for (const Channel &channel : now->channels)
		if (channel.state != CHANNEL_NONE)
			state.channel_seen = true;
	static KeptNote note;
	keep_note(&note, options, &state, now->timestamp_ms);
	Layout l = terminal->on ? fit_layout(options, terminal->width, (int)note.text.size())
				: make_wide_layout(options);
	// On a terminal the screen is made apart, then fitted; on a pipe it goes out as it is.
	static Output screen;
	Output *o = terminal->on ? &screen : out;
	screen.text.clear();
	put_time_line(o, options, now, change);
	int lines = 1 + put_cpu_line(o, change, terminal->on ? terminal->width : 0);
	if (state.channel_seen) {
		put_isdn_line(o, now);
		lines++;
	}
	static KeptHeading heading;
	put_kept_heading(o, &heading, options, &l, note.text);
	lines++;
	if (!options->patterns.empty()) {
		find_unmatched(&state, options, now);
		lines += put_unmatched(o, &state, options, terminal->on);
	}
	order_rows(&state, options, step);
	size_t gone = 0;
	for (uint32_t k : change->gone)
		gone += is_shown(step->shown_before, k);
	// On a terminal, the rows that do not fit its height (its last line is left
	// free) are counted on a line of their own.
	size_t rows = state.order.size() + gone, shown = rows;
	if (terminal->on && terminal->height > 0) {
		long room = (long)terminal->height - 1 - lines;
		if ((long)rows > room)
			shown = room > 1 ? (size_t)room - 1 : 0;
	}
	size_t written = 0;
	for (uint32_t k = 0; k < state.order.size() && written < shown; k++, written++)
		put_interface_row(o, options, now, &change->interfaces[state.order[k]], change, &l, &state);
	for (uint32_t k : change->gone) {
		if (!is_shown(step->shown_before, k) || written >= shown)
			continue;
		put_name(o, interface_name(before, &before->interfaces[k]), &l);
		put(o, " (gone)\n");
		written++;
	}
	if (shown < rows) {
		put_u64(o, rows - shown);
		put(o, rows - shown == 1 ? " more interface\n" : " more interfaces\n");
	}
	if (terminal->on)
		put_on_terminal(out, screen.text, terminal->width, terminal->height);
	else
		put_char(out, '\n');
}

void
print_live_screen(Output *out, const ViewOptions *options, int width, int height, const RecordStep *step)
{
	Terminal small = { .on = true, .width = width, .height = height };
	print_screen(out, options, &small, step);
}

static Terminal terminal;

// On a terminal the live view redraws in place: the screen is cleared once, and each record
// then writes over the one before. No mode of the terminal is changed, so none needs restoring.
static int
start_screen(OutputRun *run)
{
	terminal = {};
	if (isatty(run->out->fd)) {
		terminal.on = true;
		put(run->out, "\x1b[H\x1b[2J");
	}
	return 0;
}

// The terminal's size is read for each record, so that the screen follows a change of the window.
static int
record_screen(OutputRun *run, const RecordStep *step)
{
	struct winsize size;
	if (terminal.on && ioctl(run->out->fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
		terminal.width = size.ws_col;
		terminal.height = size.ws_row;
	}
	print_screen(run->out, run->options, &terminal, step);
	return 0;
}

static const char *
set_sort(ViewOptions *options, const char *value)
{
	if (strcmp(value, "rate") != 0)
		return "only rate (the busiest interfaces first)";
	options->sort_by_rate = true;
	return NULL;
}

static const OptionRow screen_options[] = {
	{ .name = "--sort",
	    .value = VALUE_NEEDED,
	    .value_name = "rate",
	    .set = set_sort,
	    .help = "the busiest interfaces first" },
	{},
};

// Chosen by no option: the output where none other is named.
const OutputRow screen_output = {
	.name = "the screen",
	.chosen_by = {},
	.needs = NEEDS_CHANGES,
	.start = start_screen,
	.record = record_screen,
	.options = screen_options,
};
