// The live view: a screen of CPU shares, channel states and interface rates for each record.
#include "safe_text.h"
#include "view.h"

#include <charconv>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

// The table's columns: their widths in cells, and how many of the eight
// (four rates, four counts of errors and drops) are shown. On a pipe always
// the widest; on a terminal what fits its width.
struct Layout {
	int name;		// the interface column
	int rate;		// a rate: the number, a space and a prefix of up to two letters
	int count;		// a count of errors or drops
	int columns;		// 4, or 8 with --errors; fewer where they do not fit
	bool note;		// the units note after the heading
};

static const Layout wide_layout = { 16, 12, 10, 8, true };

// The record's time in local time (or UTC), to the millisecond, with its zone.
static void
put_time(Output *out, const ViewOptions *options, uint64_t timestamp_ms)
{
	time_t seconds = (time_t)(timestamp_ms / 1000);
	struct tm tm = {};	// zeroed where the time cannot be converted
	char text[96];
	if (options->utc)
		gmtime_r(&seconds, &tm);
	else
		localtime_r(&seconds, &tm);
	size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
	put(out, std::string_view(text, n));
	n = (size_t)snprintf(text, sizeof text, ".%03u ", (unsigned)(timestamp_ms % 1000));
	put(out, std::string_view(text, n));
	n = options->utc ? (size_t)snprintf(text, sizeof text, "UTC") : strftime(text, sizeof text, "%Z", &tm);
	put(out, std::string_view(text, n));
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
		static const char pairs[] =
		    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
		    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
		    "8081828384858687888990919293949596979899";
		tenths += fraction > 0.5;
		*--p = (char)('0' + tenths % 10);
		*--p = '.';
		uint64_t whole = tenths / 10;
		for (; whole >= 100; whole /= 100) {
			p -= 2;
			p[0] = pairs[2 * (whole % 100)], p[1] = pairs[2 * (whole % 100) + 1];
		}
		if (whole >= 10) {
			p -= 2;
			p[0] = pairs[2 * whole], p[1] = pairs[2 * whole + 1];
		} else {
			*--p = (char)('0' + whole);
		}
	}
	while (end - p < width)
		*--p = ' ';
	return p;
}

// A rate as a number and a unit prefix, e.g. "2.5 M", right-aligned in its
// column: the number ends three cells before the column does. Bytes and bits
// take --iec's prefixes and show no tenths below 1 k; packets keep SI.
static void
put_rate(Output *out, const ViewOptions *options, double rate, bool bytes, int width)
{
	static const char si[] = " kMGTPE";
	static const char iec[] = " KMGTPE";
	// Powers of the base, so that the prefix is found without dividing in a loop.
	static const double powers[2][7] = { { 1, 1e3, 1e6, 1e9, 1e12, 1e15, 1e18 },
		{ 1, 1024.0, 1048576.0, 1073741824.0, 1099511627776.0, 1125899906842624.0, 1152921504606846976.0 } };
	bool binary = options->iec && bytes;
	const double *power = powers[binary ? 1 : 0];
	int p = 0;
	while (p < 6 && rate >= (power[1] - 0.05) * power[p])
		p++;
	char cell[48];
	char *end = cell + 40;
	char *start;
	if (bytes && p == 0) {
		// Whole bytes: a tenth of a byte means nothing. Below 1 k they are at most four digits.
		uint64_t whole = rate >= 0 ? (uint64_t)(rate + 0.5) : 0;
		start = end;
		do {
			*--start = (char)('0' + whole % 10);
			whole /= 10;
		} while (whole > 0);
		while (end - start < width - 3)
			*--start = ' ';
	} else {
		start = format_tenths(end, rate / power[p], width - 3);
	}
	*end++ = ' ';
	*end++ = binary ? iec[p] : si[p];
	*end++ = binary && p > 0 ? 'i' : ' ';
	out->text.append(start, (size_t)(end - start));
}

// A column without a value, such as "-" or "reset".
static void
put_mark(Output *out, const char *mark, int width)
{
	put_right(out, mark, width - 3);
	put(out, "   ");
}

static void
put_count(Output *out, uint64_t count, int width)
{
	char text[24];
	char *end = std::to_chars(text, text + sizeof text, count).ptr;
	put_right(out, std::string_view(text, (size_t)(end - text)), width);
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

static void
put_cpu_line(Output *out, const Change *change)
{
	put(out, "cpu   ");
	if (change->time == TIME_FIRST) {
		put(out, "shares from the next record\n");
		return;
	}
	if (change->cpu == CPU_RESET) {
		put(out, "counters reset (a reboot, or another host): no shares\n");
		return;
	}
	if (change->time == TIME_BACK || change->time == TIME_GAP) {
		put(out, "no shares\n");
		return;
	}
	const uint64_t *d = change->cpu_delta;
	double ticks = (double)d[0] + (double)d[1] + (double)d[2] + (double)d[3];
	if (ticks <= 0) {
		put(out, "no ticks counted\n");
		return;
	}
	static const char *const names[4] = { "system ", "  user ", "  nice ", "  idle " };
	for (int i = 0; i < 4; i++) {
		put(out, names[i]);
		put_share(out, 100.0 * (double)d[i] / ticks);
	}
	put_char(out, '\n');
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
		put(out, c.state != 0 ? channel_words[c.state] : "(unknown)");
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

// The heading of the table, with the units stated once.
static void
put_table_heading(Output *out, const ViewOptions *options, const Layout *l)
{
	const char *bytes = options->bits ? "bit/s" : "B/s";
	std::string rx = std::string("rx ") + bytes, tx = std::string("tx ") + bytes;
	const char *rates[4] = { rx.c_str(), "rx pkt/s", tx.c_str(), "tx pkt/s" };
	static const char *const counts[4] = { "rx errs", "rx drop", "tx errs", "tx drop" };
	put(out, "interface");
	for (int i = 9; i < l->name; i++)
		put_char(out, ' ');
	// In narrow columns the headings take the prefix's cells too, all alike.
	bool narrow = l->rate - 3 < 8;
	for (int k = 0; k < l->columns; k++)
		if (k < 4 && !narrow)
			put_mark(out, rates[k], l->rate);
		else
			put_right(out, k < 4 ? rates[k] : counts[k - 4], k < 4 ? l->rate : l->count);
	if (l->note) {
		put(out, options->iec ? "   (Ki = 1024; packets: k = 1000" : "   (k = 1000");
		put(out, options->errors ? "; errors and drops since the record before)" : ")");
	}
	end_row(out);
}

// The name in its column, escaped and cut to fit.
static void
put_name(Output *out, std::string_view name, const Layout *l)
{
	int used = put_terminal_name(out, name, l->name);
	if (used < l->name)
		out->text.append((size_t)(l->name - used), ' ');
}

// One direction's byte and packet rates, or why there are none; only the columns shown.
static void
put_direction(Output *out, const ViewOptions *options, const InterfaceChange *c, bool reset, int first,
    double seconds, bool rates, const Layout *l, int shown)
{
	for (int k = 0; k < 2 && k < shown; k++) {
		if (!rates || reset) {
			put_mark(out, reset ? "reset" : "-", l->rate);
			continue;
		}
		double per_second = (double)c->delta[first + k] / seconds;
		if (k == 0)
			put_rate(out, options, options->bits ? per_second * 8 : per_second, true, l->rate);
		else
			put_rate(out, options, per_second, false, l->rate);
	}
}

static void
put_interface_row(Output *out, const ViewOptions *options, const Record *now, const InterfaceChange *c,
    const Change *change, const Layout *l)
{
	put_name(out, interface_name(now, &now->interfaces[c->index]), l);
	if (change->time == TIME_FIRST) {
		end_row(out);
		return;
	}
	if (c->is_new) {
		put(out, " (new)\n");
		return;
	}
	double seconds = (double)change->elapsed_ms / 1000;
	bool rates = has_rates(change);
	put_direction(out, options, c, c->rx_reset, 0, seconds, rates, l, l->columns);
	put_direction(out, options, c, c->tx_reset, 8, seconds, rates, l, l->columns - 2);
	static const int count_columns[4] = { 2, 3, 10, 11 };
	for (int k = 4; k < l->columns; k++) {
		int column = count_columns[k - 4];
		bool reset = column < 8 ? c->rx_reset : c->tx_reset;
		if (reset)
			put_right(out, "reset", l->count);
		else
			put_count(out, c->delta[column], l->count);
	}
	end_row(out);
}

// The cells a layout takes.
static int
layout_cells(const Layout *l)
{
	int rates = l->columns < 4 ? l->columns : 4;
	int counts = l->columns > 4 ? l->columns - 4 : 0;
	return l->name + rates * l->rate + counts * l->count;
}

// The widest layout that fits the width: the units note goes first, then
// the rates and counts narrow, then the name column, then the last columns
// are left out.
static Layout
fit_layout(const ViewOptions *options, int width)
{
	Layout l = wide_layout;
	l.columns = options->errors ? 8 : 4;
	int note = options->errors ? 58 : options->iec ? 35 : 13;
	if (width <= 0 || layout_cells(&l) + note <= width)
		return l;
	l.note = false;
	if (layout_cells(&l) <= width)
		return l;
	// 80 cells hold all eight: a name of 12, rates of 9 ("9999.9 Mi"), counts of 8.
	l.rate = 9, l.count = 8;
	while (layout_cells(&l) > width && l.name > 8)
		l.name--;
	while (layout_cells(&l) > width && l.columns > 1)
		l.columns--;
	return l;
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
			put(out, "\xe2\x80\xa6");	// U+2026 HORIZONTAL ELLIPSIS
		} else {
			put(out, line);
		}
		put(out, "\x1b[K\n");
		start = end + 1;
	}
	put(out, "\x1b[J");
}

void
print_screen(Output *out, const ViewOptions *options, const Record *before, const Record *now, const Change *change)
{
	Layout l = options->terminal ? fit_layout(options, options->terminal_width) : wide_layout;
	if (!options->terminal)
		l.columns = options->errors ? 8 : 4;
	// On a terminal the screen is made apart, then fitted; on a pipe it goes out as it is.
	static Output screen;
	Output *o = options->terminal ? &screen : out;
	screen.text.clear();
	put_time_line(o, options, now, change);
	put_cpu_line(o, change);
	put_isdn_line(o, now);
	put_table_heading(o, options, &l);
	for (const InterfaceChange &c : change->interfaces)
		if (interface_selected(options, interface_name(now, &now->interfaces[c.index])))
			put_interface_row(o, options, now, &c, change, &l);
	for (uint32_t gone : change->gone) {
		std::string_view name = interface_name(before, &before->interfaces[gone]);
		if (!interface_selected(options, name))
			continue;
		put_name(o, name, &l);
		put(o, " (gone)\n");
	}
	if (options->terminal)
		put_on_terminal(out, screen.text, options->terminal_width, options->terminal_height);
	else
		put_char(out, '\n');
}
