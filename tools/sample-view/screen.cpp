// The live view: a screen of CPU shares, channel states and interface rates for each record.
#include "safe_text.h"
#include "view.h"

#include <charconv>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

enum {
	NAME_CELLS = 16,	// the interface column, in display cells
	RATE_WIDTH = 12,	// a rate: the number, a space and a prefix of up to two letters
	COUNT_WIDTH = 10,	// a count of errors or drops
};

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

// A number with one decimal, right-aligned in width cells that end at end;
// returns where it begins (at most FIXED_SIZE before end). The hot path of the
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
		char text[FIXED_SIZE];
		size_t n = format_fixed(text, value, 1);
		p -= n;
		memcpy(p, text, n);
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
			memcpy(p, pairs + 2 * (whole % 100), 2);
		}
		if (whole >= 10) {
			p -= 2;
			memcpy(p, pairs + 2 * whole, 2);
		} else {
			*--p = (char)('0' + whole);
		}
	}
	if (end - p < width) {
		memset(end - width, ' ', (size_t)(width - (end - p)));
		p = end - width;
	}
	return p;
}

// A rate as a number and a unit prefix, e.g. "2.5 M", right-aligned in its
// column: the number ends three cells before the column does.
static void
put_rate(Output *out, const ViewOptions *options, double rate)
{
	static const char si[] = " kMGTPE";
	static const char iec[] = " KMGTPE";
	// Powers of the base, so that the prefix is found without dividing in a loop.
	static const double powers[2][7] = { { 1, 1e3, 1e6, 1e9, 1e12, 1e15, 1e18 },
		{ 1, 1024.0, 1048576.0, 1073741824.0, 1099511627776.0, 1125899906842624.0, 1152921504606846976.0 } };
	const double *power = powers[options->iec ? 1 : 0];
	int p = 0;
	while (p < 6 && rate >= (power[1] - 0.05) * power[p])
		p++;
	char cell[FIXED_SIZE + 8];
	char *end = cell + FIXED_SIZE;
	char *start = format_tenths(end, rate / power[p], RATE_WIDTH - 3);
	*end++ = ' ';
	*end++ = options->iec ? iec[p] : si[p];
	*end++ = options->iec && p > 0 ? 'i' : ' ';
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
put_count(Output *out, uint64_t count)
{
	char text[24];
	char *end = std::to_chars(text, text + sizeof text, count).ptr;
	put_right(out, std::string_view(text, (size_t)(end - text)), COUNT_WIDTH);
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
	char cell[FIXED_SIZE + 8];
	char *end = cell + FIXED_SIZE;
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

// The heading of the table, with the units stated once.
static void
put_table_heading(Output *out, const ViewOptions *options)
{
	const char *bytes = options->bits ? "bit/s" : "B/s";
	std::string rx = std::string("rx ") + bytes, tx = std::string("tx ") + bytes;
	put(out, "interface");
	for (int i = 9; i < NAME_CELLS; i++)
		put_char(out, ' ');
	put_mark(out, rx.c_str(), RATE_WIDTH);
	put_mark(out, "rx pkt/s", RATE_WIDTH);
	put_mark(out, tx.c_str(), RATE_WIDTH);
	put_mark(out, "tx pkt/s", RATE_WIDTH);
	if (options->errors) {
		put_right(out, "rx errs", COUNT_WIDTH);
		put_right(out, "rx drop", COUNT_WIDTH);
		put_right(out, "tx errs", COUNT_WIDTH);
		put_right(out, "tx drop", COUNT_WIDTH);
	}
	put(out, options->iec ? "   (Ki = 1024" : "   (k = 1000");
	put(out, options->errors ? "; errors and drops since the record before)\n" : ")\n");
}

// The name in its column, escaped and cut to fit.
static void
put_name(Output *out, std::string_view name)
{
	int used = put_terminal_name(out, name, NAME_CELLS);
	if (used < NAME_CELLS)
		out->text.append((size_t)(NAME_CELLS - used), ' ');
}

// One direction's byte and packet rates, or why there are none.
static void
put_direction(Output *out, const ViewOptions *options, const InterfaceChange *c, bool reset, int first,
    double seconds, bool rates)
{
	if (!rates || reset) {
		put_mark(out, reset ? "reset" : "-", RATE_WIDTH);
		put_mark(out, reset ? "reset" : "-", RATE_WIDTH);
		return;
	}
	double bytes = (double)c->delta[first] / seconds;
	put_rate(out, options, options->bits ? bytes * 8 : bytes);
	put_rate(out, options, (double)c->delta[first + 1] / seconds);
}

// End a row of the table; the blanks that padded its last column are not kept.
static void
end_row(Output *out)
{
	while (!out->text.empty() && out->text.back() == ' ')
		out->text.pop_back();
	put_char(out, '\n');
}

static void
put_interface_row(Output *out, const ViewOptions *options, const Record *now, const InterfaceChange *c,
    const Change *change)
{
	put_name(out, interface_name(now, &now->interfaces[c->index]));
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
	put_direction(out, options, c, c->rx_reset, 0, seconds, rates);
	put_direction(out, options, c, c->tx_reset, 8, seconds, rates);
	if (options->errors) {
		for (int column : { 2, 3, 10, 11 }) {
			bool reset = column < 8 ? c->rx_reset : c->tx_reset;
			if (reset)
				put_right(out, "reset", COUNT_WIDTH);
			else
				put_count(out, c->delta[column]);
		}
	}
	end_row(out);
}

void
print_screen(Output *out, const ViewOptions *options, const Record *before, const Record *now, const Change *change)
{
	put_time_line(out, options, now, change);
	put_cpu_line(out, change);
	put_isdn_line(out, now);
	put_table_heading(out, options);
	for (const InterfaceChange &c : change->interfaces)
		if (interface_selected(options, interface_name(now, &now->interfaces[c.index])))
			put_interface_row(out, options, now, &c, change);
	for (uint32_t gone : change->gone) {
		std::string_view name = interface_name(before, &before->interfaces[gone]);
		if (!interface_selected(options, name))
			continue;
		put_name(out, name);
		put(out, " (gone)\n");
	}
	put_char(out, '\n');
}
