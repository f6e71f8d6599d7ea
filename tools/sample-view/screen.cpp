// The live view: a screen of CPU shares, channel states and interface rates for each record.
#include "view.h"

#include <fnmatch.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

enum {
	NAME_CELLS = 16,	// the interface column, in display cells
	RATE_WIDTH = 12,	// a rate: the number, a space and a prefix of up to two letters
	COUNT_WIDTH = 10,	// a count of errors or drops
};

bool
interface_selected(const ViewOptions *options, std::string_view name)
{
	if (options->patterns.empty())
		return true;
	char text[MAX_LINE + 1];
	memcpy(text, name.data(), name.size());
	text[name.size()] = '\0';
	for (const std::string &pattern : options->patterns)
		if (fnmatch(pattern.c_str(), text, 0) == 0)
			return true;
	return false;
}

void
put_time(Output *out, const ViewOptions *options, uint64_t timestamp_ms)
{
	time_t seconds = (time_t)(timestamp_ms / 1000);
	struct tm tm = {};	// left as it is where the time cannot be converted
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
	rate /= power[p];
	if (!(rate >= 0) || rate > 1e17)
		rate = 0;
	uint64_t tenths = (uint64_t)(rate * 10 + 0.5);
	char cell[40];
	char *end = cell + 24;
	end[-1] = (char)('0' + tenths % 10);
	end[-2] = '.';
	size_t n = 2 + format_u64(end - 2, tenths / 10);
	char *start = end - n;
	if (n < RATE_WIDTH - 3) {
		start = end - (RATE_WIDTH - 3);
		memset(start, ' ', RATE_WIDTH - 3 - n);
	}
	*end++ = ' ';
	*end++ = options->iec ? iec[p] : si[p];
	*end++ = options->iec && p > 0 ? 'i' : ' ';
	if (p == 0 && options->iec)
		end[-2] = ' ';
	put(out, std::string_view(start, (size_t)(end - start)));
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
	char text[32];
	snprintf(text, sizeof text, "%llu", (unsigned long long)count);
	put_right(out, text, COUNT_WIDTH);
}

// The first line: the time, and what the step since the record before was.
static void
put_time_line(Output *out, const ViewOptions *options, const Record *now, const Change *change)
{
	char text[128];
	double seconds = (double)change->elapsed_ms / 1000;
	put_time(out, options, now->timestamp_ms);
	switch (change->time) {
	case TIME_FIRST:
		put(out, "  (first record: rates from the next one)\n");
		return;
	case TIME_NORMAL:
		// Whole milliseconds, as "%.3f" would print them.
		put(out, "  (");
		put_u64(out, (uint64_t)change->elapsed_ms / 1000);
		text[0] = '.';
		text[1] = (char)('0' + change->elapsed_ms / 100 % 10);
		text[2] = (char)('0' + change->elapsed_ms / 10 % 10);
		text[3] = (char)('0' + change->elapsed_ms % 10);
		put(out, std::string_view(text, 4));
		put(out, " s)\n");
		return;
	case TIME_NONE:
		snprintf(text, sizeof text, "  (no time passed: no rates)\n");
		break;
	case TIME_BACK:
		snprintf(text, sizeof text, "  (the clock went back %.3f s: no rates)\n", -seconds);
		break;
	case TIME_GAP:
		snprintf(text, sizeof text, "  (a gap of %.3f s: no rates)\n", seconds);
		break;
	}
	put(out, text);
}

// A share as "%5.1f%%" would print it, without the cost of printf.
static void
put_share(Output *out, double percent)
{
	uint64_t tenths = (uint64_t)(percent * 10 + 0.5);
	char cell[16];
	char *end = cell + 12;
	end[0] = '%';
	end[-1] = (char)('0' + tenths % 10);
	end[-2] = '.';
	char *start = end - 2 - format_u64(end - 2, tenths / 10);
	while (end - start < 5)
		*--start = ' ';
	put(out, std::string_view(start, (size_t)(end + 1 - start)));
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
