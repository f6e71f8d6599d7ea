// The live view: a screen of CPU shares, channel states and interface rates for each record.
#include "safe_text.h"
#include "outputs.h"
#include "screen_cells.h"

#include <algorithm>
#include <bit>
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

// The widest layout, with the columns the options ask for: made once for each choice of
// --errors, and the same from then on.
static const Layout *
make_wide_layout(const ViewOptions *options)
{
	static Layout made[2];
	Layout *l = &made[options->errors];
	if (l->name != 0)
		return l;
	*l = wide_layout;
	for (int k = 0; k < COLUMN_KINDS; k++)
		if (options->errors || k < COLUMN_RX_ERRS || k > COLUMN_TX_DROP)
			l->kinds[l->kinds_given++] = (Column)k;
	l->columns = l->kinds_given;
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
	uint64_t version; // counts the texts made, so that what was made from one knows it
	std::string text;
};
struct KeptHeading {
	bool made;
	bool bits;
	uint64_t note_version;
	std::string text;
};

// Two digits of a value below 100 from the digit pairs, at o; returns their end.
static char *
put_two_digits(char *o, long value)
{
	o[0] = digit_pairs[2 * value], o[1] = digit_pairs[2 * value + 1];
	return o + 2;
}

// The most the first line's time takes: format_short_time's, the milliseconds and a zone.
constexpr size_t TIME_TEXT_SIZE = SHORT_TIME_SIZE + 8 + 64;

// The text of the last time written, with the kept minute it was split into
// (kept_minute_of; 0 for none): a record's time is most often in the minute of the
// one before, so only its seconds and milliseconds are written again.
struct KeptTime {
	uint64_t minute;
	size_t size;
	char text[TIME_TEXT_SIZE];
};

// The record's time in local time (or UTC), to the millisecond, with its zone: as
// format_short_time writes it, from one broken-down time and by hand, once a record, at o
// (TIME_TEXT_SIZE free); within the minute of the time before, from its text. Returns its end.
static char *
format_time(char *o, const ViewOptions *options, uint64_t timestamp_ms)
{
	struct tm tm;
	int64_t seconds = (int64_t)(timestamp_ms / 1000);
	split_record_time(options, seconds, &tm);
	static KeptTime kept;
	uint64_t minute = kept_minute_of(options, seconds);
	unsigned ms = (unsigned)(timestamp_ms % 1000);
	// After "YYYY-MM-DD HH:MM:", the seconds, a point and the milliseconds.
	enum { SECONDS_AT = 17 };
	if (minute != 0 && kept.minute == minute) {
		if (kept.size <= 32)
			__builtin_memcpy(o, kept.text, 32);
		else
			memcpy(o, kept.text, kept.size);
		put_two_digits(o + SECONDS_AT, tm.tm_sec);
		o[SECONDS_AT + 3] = (char)('0' + ms / 100);
		put_two_digits(o + SECONDS_AT + 4, ms % 100);
		return o + kept.size;
	}
	kept.minute = 0;
	char *start = o;
	long year = tm.tm_year + 1900L;
	if (year < 0 || year > 9999 || tm.tm_zone == NULL) {
		o += format_short_time(o, options, timestamp_ms, true, false);
		o += snprintf(o, 8, ".%03u ", (unsigned)(timestamp_ms % 1000));
		char zone[64];
		size_t n = options->utc ? (size_t)snprintf(zone, sizeof zone, "UTC")
					: strftime(zone, sizeof zone, "%Z", &tm);
		memcpy(o, zone, n);
		return o + n;
	}
	o = put_two_digits(put_two_digits(o, year / 100), year % 100);
	*o++ = '-', o = put_two_digits(o, tm.tm_mon + 1), *o++ = '-', o = put_two_digits(o, tm.tm_mday);
	*o++ = ' ', o = put_two_digits(o, tm.tm_hour), *o++ = ':', o = put_two_digits(o, tm.tm_min);
	*o++ = ':', o = put_two_digits(o, tm.tm_sec);
	*o++ = '.', *o++ = (char)('0' + ms / 100), o = put_two_digits(o, ms % 100), *o++ = ' ';
	const char *zone = options->utc ? "UTC" : tm.tm_zone;
	size_t n = strnlen(zone, 63);
	memcpy(o, zone, n);
	o += n;
	kept.minute = minute;
	kept.size = (size_t)(o - start);
	memcpy(kept.text, start, kept.size);
	return o;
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

// What the step since the record before was, after the time on the first line.
static void
put_step(Output *out, const Change *change)
{
	double seconds = (double)change->elapsed_ms / 1000;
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

// The step as put_step writes it, kept from the record before where its kind and length are
// the same: most steps are as long as the one before.
struct KeptStep {
	bool made;
	TimeStep time;
	int64_t elapsed_ms;
	std::string text;
	char usual[32]; // the text where it fits, copied in one piece of fixed size
};

// The most the kept step is copied with: put_step's longest fixed number is far shorter.
constexpr size_t STEP_TEXT_SIZE = FIXED_SIZE + 64;

// The first line: the time, and what the step since the record before was, at o
// (TIME_TEXT_SIZE + STEP_TEXT_SIZE free). Returns its end.
static char *
format_time_line(char *o, const ViewOptions *options, const Record *now, const Change *change)
{
	static KeptStep kept;
	if (!kept.made || kept.time != change->time || kept.elapsed_ms != change->elapsed_ms) {
		Output text = { -1, 0, std::move(kept.text) };
		text.text.clear();
		put_step(&text, change);
		kept.text = std::move(text.text);
		memcpy(kept.usual, kept.text.data(), std::min(kept.text.size(), sizeof kept.usual));
		kept.made = true;
		kept.time = change->time;
		kept.elapsed_ms = change->elapsed_ms;
	}
	o = format_time(o, options, now->timestamp_ms);
	size_t n = kept.text.size() < STEP_TEXT_SIZE ? kept.text.size() : STEP_TEXT_SIZE;
	if (n <= sizeof kept.usual)
		__builtin_memcpy(o, kept.usual, sizeof kept.usual);
	else
		memcpy(o, kept.text.data(), n);
	return o + n;
}

// "cpu   " and for each counter its name in CPU_NAME_CELLS, a blank and " 100.0%".
enum { CPU_NAME_CELLS = 6, CPU_LINE_CELLS = 6 + CPU_COUNTERS * (CPU_NAME_CELLS + 7) };

// A counter's name, right-aligned in CPU_NAME_CELLS (a longer one whole, up to 8 bytes), and a blank.
struct CpuLabel {
	char text[32];
	size_t size;
};

// The label of one counter, made where the program is built.
static constexpr CpuLabel
make_cpu_label(const char *name)
{
	CpuLabel label = {};
	size_t length = 0;
	while (length < 8 && name[length] != '\0')
		length++;
	size_t blanks = length < CPU_NAME_CELLS ? CPU_NAME_CELLS - length : 0;
	for (size_t k = 0; k < blanks; k++)
		label.text[k] = ' ';
	for (size_t k = 0; k < length; k++)
		label.text[blanks + k] = name[k];
	label.text[blanks + length] = ' ';
	label.size = blanks + length + 1;
	return label;
}

static_assert(CPU_COUNTERS == 4, "one label for each counter");
static constexpr CpuLabel cpu_labels[CPU_COUNTERS] = { make_cpu_label(cpu_counters[0]), make_cpu_label(cpu_counters[1]),
	make_cpu_label(cpu_counters[2]), make_cpu_label(cpu_counters[3]) };

// The CPU shares: one line, or two on a terminal narrower than the line, so that
// idle is never cut, at o (CPU_TEXT_SIZE free). Returns its end; lines counts the lines.
constexpr size_t CPU_TEXT_SIZE = 128 + 64 * CPU_COUNTERS;
static char *
format_cpu_line(char *o, const Change *change, int width, int *lines)
{
	memcpy(o, "cpu   ", 6);
	o += 6;
	*lines = 1;
	const char *plain = NULL;
	switch (change->shares) {
	case SHARES_FIRST:
		plain = "shares from the next record\n";
		break;
	case SHARES_RESET:
		plain = "counters reset (a reboot, or another host): no shares\n";
		break;
	case SHARES_NO_STEP:
		plain = "no shares\n";
		break;
	case SHARES_NO_TICKS:
		plain = "no ticks counted\n";
		break;
	case SHARES_COUNTED:
		break;
	}
	if (plain != NULL) {
		size_t n = strlen(plain);
		memcpy(o, plain, n);
		return o + n;
	}
	bool two_lines = width > 0 && width < CPU_LINE_CELLS;
	double shares[CPU_COUNTERS];
	cpu_shares(change, shares);
	// Unrolled: each counter's label and place of the line break are known where it is built.
#pragma GCC unroll 8
	for (int i = 0; i < CPU_COUNTERS; i++) {
		if (i == (CPU_COUNTERS + 1) / 2 && two_lines) {
			memcpy(o, "\n    ", 5);
			o += 5;
		}
		__builtin_memcpy(o, cpu_labels[i].text, 16);
		o = format_share(o + cpu_labels[i].size, shares[i]);
	}
	*o++ = '\n';
	*lines = two_lines ? 2 : 1;
	return o;
}

// The channels' line.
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

// The channels' line as put_isdn_line writes it, kept from the record before where its
// channels are the same.
static const std::string &
kept_isdn_line(const Record *now)
{
	static bool made;
	static std::vector<Channel> channels;
	static std::string text;
	bool same = made && channels.size() == now->channels.size();
	for (size_t i = 0; same && i < channels.size(); i++)
		same = channels[i].slot == now->channels[i].slot && channels[i].state == now->channels[i].state;
	if (!same) {
		Output line = { -1, 0, std::move(text) };
		line.text.clear();
		put_isdn_line(&line, now);
		text = std::move(line.text);
		channels = now->channels;
		made = true;
	}
	return text;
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
	note->version++;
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

// The heading as put_table_heading writes it, made again only where the layout (same_layout:
// the one of the record before), the unit of bytes or the note (made again) changed.
static const std::string &
kept_heading(KeptHeading *heading, const ViewOptions *options, const Layout *l, bool same_layout, const KeptNote *note)
{
	if (!heading->made || !same_layout || heading->bits != options->bits ||
	    heading->note_version != note->version) {
		Output text = { -1, 0, std::move(heading->text) };
		text.text.clear();
		put_table_heading(&text, options, l, note->text);
		heading->made = true;
		heading->bits = options->bits;
		heading->note_version = note->version;
		heading->text = std::move(text.text);
	}
	return heading->text;
}

// The name in its column, escaped and cut to fit.
static void
put_name(Output *out, std::string_view name, const Layout *l)
{
	int used = put_terminal_name(out, name, l->name);
	if (used < l->name)
		out->text.append((size_t)(l->name - used), ' ');
}

// How each column of the rows is written: the counter it shows and the form of its cells,
// worked out again only where the layout or the units change.
struct ColumnForm {
	Column kind;
	int counter;   // the counter of a rate or a count
	bool transmit; // its direction, for the resets
	bool bits;     // bytes a second shown as bits a second
	int shift;     // of a one-second step's difference: 3 for bits
	// Below this a one-second step's difference takes the whole way unchecked: 0 where the
	// column's cells are not the usual ones.
	uint64_t whole_below;
	int width;
	CellForm cell;
};
struct RowForm {
	bool made;
	Layout layout;
	bool iec, bits;
	bool usual; // the columns are the four rates and the two totals, in their order
	ColumnForm columns[COLUMN_KINDS];
};

// The row form for this layout and these options, made again where they changed (same_layout:
// the layout is the one of the record before); true when it was.
static bool
keep_row_form(RowForm *form, const ViewOptions *options, const Layout *l, bool same_layout)
{
	if (form->made && same_layout && form->iec == options->iec && form->bits == options->bits)
		return false;
	// The column of each counter: rates and counts by kind.
	static const int counter[COLUMN_TX_DROP + 1] = { RX_BYTES, RX_PACKETS, TX_BYTES, TX_PACKETS, RX_ERRS, RX_DROP,
		TX_ERRS, TX_DROP };
	form->made = true;
	form->layout = *l;
	form->iec = options->iec;
	form->bits = options->bits;
	for (int k = 0; k < l->columns; k++) {
		ColumnForm *f = &form->columns[k];
		f->kind = l->kinds[k];
		f->width = column_width(l, f->kind);
		if (f->kind >= COLUMN_RX_TOTAL) {
			f->counter = f->kind == COLUMN_RX_TOTAL ? RX_BYTES : TX_BYTES;
			f->transmit = f->kind == COLUMN_TX_TOTAL;
			f->bits = false;
			make_cell_form(&f->cell, unit_scale(options, QUANTITY_BYTES), QUANTITY_BYTES, f->width, "B", 4);
			continue;
		}
		f->counter = counter[f->kind];
		f->transmit = is_transmit_column(f->counter);
		bool bytes = f->counter == RX_BYTES || f->counter == TX_BYTES;
		f->bits = bytes && options->bits;
		f->shift = f->bits ? 3 : 0;
		Quantity kind = bytes ? QUANTITY_BYTES : QUANTITY_RATE;
		make_cell_form(&f->cell, unit_scale(options, kind), kind, f->width, "", 3);
		f->whole_below = f->cell.usable ? WHOLE_CELL_LIMIT >> f->shift : 0;
	}
	static const Column usual[] = { COLUMN_RX_BYTES, COLUMN_RX_PACKETS, COLUMN_TX_BYTES, COLUMN_TX_PACKETS,
		COLUMN_RX_TOTAL, COLUMN_TX_TOTAL };
	form->usual = l->columns == 6;
	for (int k = 0; k < l->columns && form->usual; k++)
		form->usual = l->kinds[k] == usual[k];
	return true;
}

// The written name of an interface in its column, kept by its place in the record with the
// place of its bytes among the record's names: while the names are those of the record
// before, a row's name is one copy of fixed size.
enum { NAME_SLOT_ROOM = 64 };
struct NameSlot {
	bool made;
	uint32_t at, length; // of the name in the names of the record
	uint32_t size;
	char text[NAME_SLOT_ROOM];
	std::string longer; // a written name past the room
};
struct RowNames {
	int cells; // the column's width
	std::string names;
	std::vector<NameSlot> slots;
	// The places of the names whose slots are all made, one word each (name_place), and the
	// room the largest row of them needs; empty where they are to be looked at again.
	std::vector<uint64_t> places;
	size_t room;
};

// The place of an interface's name among the record's names, as one word.
static inline uint64_t
name_place(const Interface *iface)
{
	return (uint64_t)iface->name_at << 32 | iface->name_length;
}

// The names kept while the record's names and the column stay the same; else begun again.
static void
keep_row_names(RowNames *names, const Record *now, int cells)
{
	if (names->cells != cells || names->names != now->names) {
		for (NameSlot &slot : names->slots)
			slot.made = false;
		names->cells = cells;
		names->names = now->names;
		names->places.clear();
	}
	if (names->slots.size() < now->interfaces.size())
		names->slots.resize(now->interfaces.size());
}

// The written name of the interface at index made in its slot.
__attribute__((noinline)) static const NameSlot *
make_row_name(RowNames *names, const Record *now, uint32_t index)
{
	const Interface *iface = &now->interfaces[index];
	NameSlot *slot = &names->slots[index];
	Layout l = wide_layout;
	l.name = names->cells;
	Output written = { -1, 0, std::move(slot->longer) };
	written.text.clear();
	put_name(&written, interface_name(now, iface), &l);
	slot->made = true;
	slot->at = iface->name_at;
	slot->length = iface->name_length;
	slot->size = (uint32_t)written.text.size();
	if (slot->size <= NAME_SLOT_ROOM)
		memcpy(slot->text, written.text.data(), slot->size);
	slot->longer = std::move(written.text);
	return slot;
}

// The lines of a record's screen laid one after another in one block, and put out in one piece.
struct RowBlock {
	std::vector<char> bytes;
	size_t used;
};

// The most a row's cells take after its name: each at most a quantity's room.
constexpr size_t ROW_SIZE = (size_t)COLUMN_KINDS * QUANTITY_SIZE + 64;

// The block grown to hold need bytes at least.
__attribute__((noinline)) static void
grow_block(RowBlock *block, size_t need)
{
	block->bytes.resize(need > 2 * block->bytes.size() ? need : 2 * block->bytes.size());
}

// Room for size bytes at the block's end; returns where they begin.
static inline char *
make_block_room(RowBlock *block, size_t size)
{
	size_t need = block->used + size;
	if (block->bytes.size() < need)
		grow_block(block, need);
	return block->bytes.data() + block->used;
}

// The room a row whose name takes name_size needs.
static inline size_t
row_room(size_t name_size)
{
	return (name_size > (size_t)NAME_SLOT_ROOM ? name_size : (size_t)NAME_SLOT_ROOM) + ROW_SIZE;
}

// A text at the block's end.
static void
put_block_text(RowBlock *block, const std::string &text)
{
	memcpy(make_block_room(block, text.size()), text.data(), text.size());
	block->used += text.size();
}

// Put the lines of the block out, and begin it again.
static void
put_row_block(Output *out, RowBlock *block)
{
	out->text.append(block->bytes.data(), block->used);
	block->used = 0;
}

// The kept cells of the totals, two per interface, begun again with the row form.
static std::vector<KeptCell> kept_totals;

// What every row of a record's screen reads of its step, taken once a record into a local
// of the row loop: the rows' stores of text may alias anything reached through a pointer,
// which made each row load these again.
struct RowStep {
	bool first;		// the first record: names only
	bool rates;		// the step has rates
	bool one_second;	// and is one second long: rates are the differences
	double seconds;		// the step's length
	KeptCell *kept;		// kept_totals
	const uint64_t *totals; // the totals since the view started, two per interface
};

// The row step of a record's change and totals.
static RowStep
make_row_step(const Change *change, const LiveState *state)
{
	RowStep step;
	step.first = change->time == TIME_FIRST;
	step.rates = has_rates(change);
	step.one_second = is_one_second_step(change);
	step.seconds = change->seconds;
	step.kept = kept_totals.data();
	step.totals = state->totals.data();
	return step;
}

// A rate's cell: the counter's difference over the step's seconds; in a one-second step the
// difference itself, a whole number. one_second is the step's, given by the caller where the
// rows of a one-second step are written by a loop of their own; delta the column's
// difference, and shift its column's, each given where the caller knows them.
static inline __attribute__((always_inline)) char *
put_rate_cell_of(char *o, const ColumnForm *f, uint64_t delta, int shift, const RowStep *step, bool one_second)
{
	if (one_second && delta < f->whole_below) {
		uint64_t value = delta << shift;
		if (value < f->cell.whole_at[0])
			return put_small_cell(o, &f->cell, value);
		// The first prefix, the usual one of bytes a second, with its fields at their places.
		uint32_t number;
		if (value < f->cell.whole_at[1]) {
			if (find_prefixed_tenths(&f->cell, value, 1, &number))
				return put_cell_number(o, &f->cell, 1, number);
		} else {
			int p;
			if (find_whole_number(&f->cell, value, &p, &number))
				return put_cell_number(o, &f->cell, p, number);
		}
	}
	double per_second = (double)delta / step->seconds;
	return format_cell(o, &f->cell, f->bits ? per_second * 8 : per_second);
}

// The same for the column's counter of an interface's change.
static inline __attribute__((always_inline)) char *
put_rate_cell(char *o, const ColumnForm *f, const InterfaceChange *c, const RowStep *step, bool one_second)
{
	return put_rate_cell_of(o, f, c->delta[f->counter], f->shift, step, one_second);
}

// A total's cell, from the kept cell of its interface and direction.
static inline __attribute__((always_inline)) char *
put_total_cell(char *o, const ColumnForm *f, const InterfaceChange *c, const RowStep *step)
{
	size_t at = 2 * c->index + f->transmit;
	return format_kept_cell(o, &f->cell, &step->kept[at], step->totals[at]);
}

// Where the text from start to end ends without its trailing blanks: eight bytes at a time,
// the last blank of a word found from its highest byte.
static inline char *
trim_blanks(const char *start, char *end)
{
	if constexpr (std::endian::native == std::endian::little) {
		while (end - start >= 8) {
			uint64_t word;
			__builtin_memcpy(&word, end - 8, 8);
			uint64_t other = word ^ 0x2020202020202020ull;
			if (other != 0)
				return end - __builtin_clzll(other) / 8;
			end -= 8;
		}
	}
	while (end > start && end[-1] == ' ')
		end--;
	return end;
}

// The last total of a row that begins at row, without the blanks after its text (as end_row
// leaves them out): a kept cell knows where its text ends, so that the row is not searched.
static inline __attribute__((always_inline)) char *
put_last_total_cell(const char *row, char *o, const ColumnForm *f, const InterfaceChange *c, const RowStep *step)
{
	size_t at = 2 * c->index + f->transmit;
	KeptCell *kept = &step->kept[at];
	uint64_t value = step->totals[at];
	if (value >= kept->low && value <= kept->high) {
		__builtin_memcpy(o, kept->text, 16);
		return o + kept->text_size;
	}
	char *end = make_kept_cell(o, &f->cell, kept, value);
	return kept->low <= kept->high ? o + kept->text_size : trim_blanks(row, end);
}

// The cells of the usual row that begins at row, the four rates and the two totals, in a row
// of calls: no column's kind to look up for each cell. Returns the end of the last cell's text,
// the blanks after it left out. one_second: the step is known to be a one-second step with rates.
static inline __attribute__((always_inline)) char *
put_usual_cells(const char *row, char *o, const RowForm *form, const InterfaceChange *c, const RowStep *step,
    bool one_second)
{
	const ColumnForm *f = form->columns;
	bool rates = one_second || step->rates, whole = one_second || step->one_second;
	// The columns' counters are the usual ones, in their order, and a count of packets is never
	// shifted: each difference taken at its place.
	if (!rates || c->rx_reset) {
		o = format_mark(o, c->rx_reset ? "reset" : "-", f[0].width);
		o = format_mark(o, c->rx_reset ? "reset" : "-", f[1].width);
	} else {
		o = put_rate_cell_of(o, &f[0], c->delta[RX_BYTES], f[0].shift, step, whole);
		o = put_rate_cell_of(o, &f[1], c->delta[RX_PACKETS], 0, step, whole);
	}
	if (!rates || c->tx_reset) {
		o = format_mark(o, c->tx_reset ? "reset" : "-", f[2].width);
		o = format_mark(o, c->tx_reset ? "reset" : "-", f[3].width);
	} else {
		o = put_rate_cell_of(o, &f[2], c->delta[TX_BYTES], f[2].shift, step, whole);
		o = put_rate_cell_of(o, &f[3], c->delta[TX_PACKETS], 0, step, whole);
	}
	o = put_total_cell(o, &f[4], c, step);
	return put_last_total_cell(row, o, &f[5], c, step);
}

// The cells of the columns shown, whichever they are, one after another.
__attribute__((noinline)) static char *
put_any_cells(char *o, const RowForm *form, const InterfaceChange *c, const RowStep *step)
{
	bool rates = step->rates;
	for (int k = 0; k < form->layout.columns; k++) {
		const ColumnForm *f = &form->columns[k];
		if (f->kind >= COLUMN_RX_TOTAL) {
			o = put_total_cell(o, f, c, step);
			continue;
		}
		bool reset = f->transmit ? c->tx_reset : c->rx_reset;
		if (f->kind >= COLUMN_RX_ERRS) {
			if (reset)
				o = format_mark_cells(o, "reset", f->width);
			else
				o = format_count(o, c->delta[f->counter], f->width);
		} else if (!rates || reset) {
			o = format_mark(o, reset ? "reset" : "-", f->width);
		} else {
			o = put_rate_cell(o, f, c, step, step->one_second);
		}
	}
	return o;
}

// One interface's row at row (room for its name and ROW_SIZE): its name, then the rates (or
// why there are none), counts and totals of the columns shown; the blanks that padded the
// last column are not kept, nor those of the name where no cell is left (as end_row does).
// Inline in the loop over the rows; returns the row's end. one_second as put_usual_cells takes it.
static inline __attribute__((always_inline)) char *
put_interface_row(char *row, const NameSlot *name, const RowForm *form, const InterfaceChange *c, const RowStep *step,
    bool one_second)
{
	char *o = row;
	// The usual name (a column of 16 cells) in a copy of half the slot.
	if (name->size <= NAME_SLOT_ROOM / 2)
		__builtin_memcpy(o, name->text, NAME_SLOT_ROOM / 2);
	else if (name->size <= NAME_SLOT_ROOM)
		__builtin_memcpy(o, name->text, NAME_SLOT_ROOM);
	else
		memcpy(o, name->longer.data(), name->size);
	o += name->size;
	if (c->is_new && !step->first) {
		memcpy(o, " (new)\n", 7);
		return o + 7;
	}
	if (!step->first && form->usual) {
		o = put_usual_cells(row, o, form, c, step, one_second);
	} else {
		if (!step->first)
			o = put_any_cells(o, form, c, step);
		o = trim_blanks(row, o);
	}
	*o++ = '\n';
	return o;
}

// Every interface's written name in its slot, made where the slot holds none or another's:
// once a record, before its rows, so that a row takes its name without a look; where the names
// lie at the places of the record before, each slot is already made. Returns the room the
// largest row of the record needs.
static size_t
make_row_names(RowNames *names, const Record *now)
{
	const Interface *interfaces = now->interfaces.data();
	size_t count = now->interfaces.size();
	if (names->places.size() == count) {
		const uint64_t *places = names->places.data();
		size_t same = 0;
		while (same < count && places[same] == name_place(&interfaces[same]))
			same++;
		if (same == count)
			return names->room;
	}
	const NameSlot *slots = names->slots.data();
	size_t largest = 0;
	names->places.resize(count);
	for (uint32_t i = 0; i < count; i++) {
		const NameSlot *slot = &slots[i];
		if (!slot->made || slot->at != interfaces[i].name_at || slot->length != interfaces[i].name_length)
			slot = make_row_name(names, now, i);
		largest = slot->size > largest ? slot->size : largest;
		names->places[i] = name_place(&interfaces[i]);
	}
	names->room = row_room(largest);
	return names->room;
}

// The rows at at in the block, each with room bytes free: the changes listed by order (NULL:
// the record's, each in turn), count of them. one_second as put_usual_cells takes it. Returns
// their end.
static inline __attribute__((always_inline)) char *
put_rows_as(RowBlock *block, char *at, size_t room, const NameSlot *slots, const RowForm *form,
    const InterfaceChange *changed, const uint32_t *order, size_t count, const RowStep *step, bool one_second)
{
	// The rows' end and the block's kept in locals, the block grown only where a row might not fit.
	char *limit = block->bytes.data() + block->bytes.size();
	for (size_t k = 0; k < count; k++) {
		const InterfaceChange *c = &changed[order != NULL ? order[k] : k];
		if ((size_t)(limit - at) < room) {
			block->used = (size_t)(at - block->bytes.data());
			at = make_block_room(block, room);
			limit = block->bytes.data() + block->bytes.size();
		}
		at = put_interface_row(at, &slots[c->index], form, c, step, one_second);
	}
	return at;
}

// The rows as put_rows_as writes them, those of a one-second step with rates in the usual
// layout by a loop of their own, which knows it, and those in the record's order by one that
// takes each change in turn.
static char *
put_rows(RowBlock *block, char *at, size_t room, const NameSlot *slots, const RowForm *form,
    const InterfaceChange *changed, const uint32_t *order, size_t count, const RowStep *step)
{
	if (step->one_second && form->usual && !step->first) {
		if (order == NULL)
			return put_rows_as(block, at, room, slots, form, changed, NULL, count, step, true);
		return put_rows_as(block, at, room, slots, form, changed, order, count, step, true);
	}
	if (order == NULL)
		return put_rows_as(block, at, room, slots, form, changed, NULL, count, step, false);
	return put_rows_as(block, at, room, slots, form, changed, order, count, step, false);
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
	Layout l = *make_wide_layout(options);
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
	uint64_t *totals = state->totals.data();
	for (const InterfaceChange &c : change->interfaces) {
		totals[2 * c.index] += carried(change, now, &c, RX_BYTES);
		totals[2 * c.index + 1] += carried(change, now, &c, TX_BYTES);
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

// True where the rows are every interface of the record, in its order: no --sort rate with
// rates to sort by, and every interface shown.
static bool
rows_in_record_order(const ViewOptions *options, const RecordStep *step)
{
	return step->shown == NULL && !(options->sort_by_rate && has_rates(step->change));
}

// The order of the rows: the record's, or with --sort rate the most bytes a
// second first, and those without a rate after them, in the record's order.
static void
order_rows(LiveState *state, const ViewOptions *options, const RecordStep *step)
{
	const Change *change = step->change;
	// Filled through a pointer: the vector's end kept in memory made each row wait on its store.
	state->order.resize(change->interfaces.size());
	uint32_t *order = state->order.data();
	const InterfaceChange *changed = change->interfaces.data();
	const uint8_t *shown = step->shown;
	size_t rows = 0, count = change->interfaces.size();
	for (uint32_t k = 0; k < count; k++)
		if (is_shown(shown, changed[k].index))
			order[rows++] = k;
	state->order.resize(rows);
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
	// On a pipe the widest layout, the same one from record to record while the options are.
	const Layout *wide = terminal->on ? NULL : make_wide_layout(options);
	Layout fitted;
	if (wide == NULL)
		fitted = fit_layout(options, terminal->width, (int)note.text.size());
	const Layout &l = wide != NULL ? *wide : fitted;
	// On a terminal the screen is made apart, then fitted; on a pipe it goes out as it is.
	static Output screen;
	Output *o = terminal->on ? &screen : out;
	screen.text.clear();
	// The screen laid in one block: the time and CPU lines, the channels, the heading, the rows.
	static RowBlock block;
	char *top = make_block_room(&block, TIME_TEXT_SIZE + STEP_TEXT_SIZE + CPU_TEXT_SIZE);
	int cpu_lines;
	char *end = format_time_line(top, options, now, change);
	end = format_cpu_line(end, change, terminal->on ? terminal->width : 0, &cpu_lines);
	block.used += (size_t)(end - top);
	int lines = 1 + cpu_lines;
	if (state.channel_seen) {
		put_block_text(&block, kept_isdn_line(now));
		lines++;
	}
	// The layout of the record before, for the heading and the rows made from it.
	static Layout layout_before;
	static const Layout *wide_before;
	static bool layout_made;
	bool same = layout_made && ((wide != NULL && wide == wide_before) || same_layout(&layout_before, &l));
	if (!same)
		layout_before = l;
	wide_before = wide;
	layout_made = true;
	static KeptHeading heading;
	put_block_text(&block, kept_heading(&heading, options, &l, same, &note));
	lines++;
	if (!options->patterns.empty()) {
		put_row_block(o, &block);
		find_unmatched(&state, options, now);
		lines += put_unmatched(o, &state, options, terminal->on);
	}
	bool in_record_order = rows_in_record_order(options, step);
	if (!in_record_order)
		order_rows(&state, options, step);
	size_t ordered = in_record_order ? change->interfaces.size() : state.order.size();
	size_t gone = 0;
	for (uint32_t k : change->gone)
		gone += is_shown(step->shown_before, k);
	// On a terminal, the rows that do not fit its height (its last line is left
	// free) are counted on a line of their own.
	size_t rows = ordered + gone, shown = rows;
	if (terminal->on && terminal->height > 0) {
		long room = (long)terminal->height - 1 - lines;
		if ((long)rows > room)
			shown = room > 1 ? (size_t)room - 1 : 0;
	}
	static RowForm form;
	static RowNames names;
	if (keep_row_form(&form, options, &l, same))
		kept_totals.clear();
	kept_totals.resize(state.totals.size(), no_kept_cell);
	keep_row_names(&names, now, l.name);
	size_t room = make_row_names(&names, now);
	RowStep row_step = make_row_step(change, &state);
	size_t written = ordered < shown ? ordered : shown;
	char *at = put_rows(&block, block.bytes.data() + block.used, room, names.slots.data(), &form,
	    change->interfaces.data(), in_record_order ? NULL : state.order.data(), written, &row_step);
	block.used = (size_t)(at - block.bytes.data());
	put_row_block(o, &block);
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
