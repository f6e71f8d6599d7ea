// What sample-view shows of the records: rates on a screen, or JSON.
#include "view.h"

#include <inttypes.h>
#include <string.h>
#include <time.h>

#include <map>

// The record's time as UTC, to the millisecond.
static void
print_time(FILE *out, uint64_t timestamp_ms)
{
	time_t seconds = (time_t)(timestamp_ms / 1000);
	struct tm tm;
	char text[64];
	gmtime_r(&seconds, &tm);
	strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
	fprintf(out, "%s.%03u UTC", text, (unsigned)(timestamp_ms % 1000));
}

// A rate with a decimal unit prefix, e.g. "12.3 kB/s", in a column of the given width.
static void
print_rate(FILE *out, double rate, const char *unit, int width)
{
	static const char *const prefixes[] = { "", "k", "M", "G", "T", "P", "E" };
	int p = 0;
	while (rate >= 999.95 && p < 6) {
		rate /= 1000;
		p++;
	}
	char text[64];
	snprintf(text, sizeof text, "%.1f %s%s", rate, prefixes[p], unit);
	fprintf(out, "%*s", width, text);
}

void
print_screen(FILE *out, const Record *before, const Record *now)
{
	print_time(out, now->timestamp_ms);
	double seconds = ((double)now->timestamp_ms - (double)before->timestamp_ms) / 1000;
	if (now->timestamp_ms > before->timestamp_ms)
		fprintf(out, "  (%.3f s)\n", seconds);
	else
		fprintf(out, "  (the clock went back: no rates)\n");

	// Counters are 32-bit and wrap: differences modulo 2^32 stay right.
	uint32_t system = now->system - before->system, user = now->user - before->user;
	uint32_t nice = now->nice - before->nice, idle = now->idle - before->idle;
	double ticks = (double)system + user + nice + idle;
	if (ticks > 0)
		fprintf(out, "cpu   system %5.1f%%  user %5.1f%%  nice %5.1f%%  idle %5.1f%%\n",
		    100.0 * system / ticks, 100.0 * user / ticks, 100.0 * nice / ticks, 100.0 * idle / ticks);
	else
		fprintf(out, "cpu   no ticks counted\n");

	fprintf(out, "isdn ");
	if (now->channels.empty())
		fprintf(out, " no channel in use");
	for (const Channel &c : now->channels)
		fprintf(out, " ippp%d %s", c.slot, c.state != 0 ? channel_words[c.state] : "(unknown)");
	fprintf(out, "\n");

	std::map<std::string, const Interface *> earlier;
	for (const Interface &iface : before->interfaces)
		earlier[iface.name] = &iface;
	fprintf(out, "%-16s %15s %13s %15s %13s\n", "interface", "rx bytes", "rx packets", "tx bytes", "tx packets");
	for (const Interface &iface : now->interfaces) {
		fprintf(out, "%-16s", iface.name.c_str());
		auto found = earlier.find(iface.name);
		if (found == earlier.end()) {
			fprintf(out, " (new)\n");
			continue;
		}
		const Interface *old = found->second;
		earlier.erase(found);
		bool reset = false;
		for (int i = 0; i < INTERFACE_COLUMNS; i++)
			reset = reset || iface.columns[i] < old->columns[i];
		if (reset || seconds <= 0) {
			fprintf(out, " %s\n", reset ? "(counters reset)" : "-");
			continue;
		}
		// Receive and transmit, bytes and packets: columns 0, 1, 8 and 9.
		for (int column : { 0, 1, 8, 9 }) {
			bool bytes = column % 8 == 0;
			print_rate(out, (double)(iface.columns[column] - old->columns[column]) / seconds,
			    bytes ? "B/s" : "p/s", bytes ? 15 : 13);
		}
		fprintf(out, "\n");
	}
	for (const Interface &iface : before->interfaces)
		if (earlier.count(iface.name) != 0)
			fprintf(out, "%-16s (gone)\n", iface.name.c_str());
	fprintf(out, "\n");
}

// A JSON string: quotes, backslashes and control characters escaped.
static void
print_json_string(FILE *out, const std::string &text)
{
	fputc('"', out);
	for (unsigned char c : text) {
		if (c == '"' || c == '\\')
			fprintf(out, "\\%c", c);
		else if (c < 0x20)
			fprintf(out, "\\u%04x", c);
		else
			fputc(c, out);
	}
	fputc('"', out);
}

void
print_json(FILE *out, const Record *record)
{
	fprintf(out, "{\"timestamp_ms\":%" PRIu64 ",\"cpu\":{\"system\":%" PRIu32 ",\"user\":%" PRIu32
	    ",\"nice\":%" PRIu32 ",\"idle\":%" PRIu32 "},\"channels\":[",
	    record->timestamp_ms, record->system, record->user, record->nice, record->idle);
	for (size_t i = 0; i < record->channels.size(); i++) {
		const Channel &c = record->channels[i];
		fprintf(out, "%s{\"slot\":%d,\"state\":", i ? "," : "", c.slot);
		if (c.state != 0)
			fprintf(out, "\"%s\"}", channel_words[c.state]);
		else
			fprintf(out, "null}");
	}
	fprintf(out, "],\"interfaces\":[");
	for (size_t i = 0; i < record->interfaces.size(); i++) {
		const Interface &iface = record->interfaces[i];
		fprintf(out, "%s{\"name\":", i ? "," : "");
		print_json_string(out, iface.name);
		for (int k = 0; k < INTERFACE_COLUMNS; k++)
			fprintf(out, ",\"%s\":%" PRIu64, interface_columns[k], iface.columns[k]);
		fprintf(out, "}");
	}
	fprintf(out, "]}\n");
}
