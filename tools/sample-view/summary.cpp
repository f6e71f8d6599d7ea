// Summaries: totals, mean and peak rates of each interface and the mean CPU shares, for the whole range or each hour, day or month.
#include "safe_text.h"
#include "summary.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

void
open_summary(Summary *s, const ViewOptions *options, SummaryPeriod period, SummaryFormat format)
{
	*s = Summary();
	s->options = options;
	s->period = period;
	s->format = format;
}

// The offset from UTC of a moment, in seconds: 0 with --utc.
static long
offset_at(const ViewOptions *options, int64_t seconds)
{
	if (options->utc)
		return 0;
	struct tm tm;
	split_time(options, seconds, &tm);
	return tm.tm_gmtoff;
}

// The first moment in (after, before] whose offset is that of before: where
// the clock changed between the two.
static int64_t
change_between(const ViewOptions *options, int64_t after, int64_t before)
{
	long offset = offset_at(options, before);
	while (before - after > 1) {
		int64_t middle = after + (before - after) / 2;
		if (offset_at(options, middle) == offset)
			before = middle;
		else
			after = middle;
	}
	return before;
}

// The local hour that holds a moment: from where the clock last showed a
// whole hour, or last changed, whichever came later, to the next of either.
// A change of half an hour (Australia/Lord_Howe) so makes a short hour with
// its own offset, never one that overlaps the hour before.
static int64_t
hour_start(const ViewOptions *options, int64_t seconds, int64_t *next)
{
	struct tm tm;
	split_time(options, seconds, &tm);
	int64_t start = seconds - tm.tm_min * 60 - tm.tm_sec;
	if (offset_at(options, start) != tm.tm_gmtoff && !options->utc)
		start = change_between(options, start, seconds);
	split_time(options, start, &tm);
	*next = start + 3600 - tm.tm_min * 60 - tm.tm_sec;
	if (offset_at(options, *next - 1) != offset_at(options, start))
		*next = change_between(options, start, *next - 1);
	return start;
}

// The start of the period that holds a moment, in seconds since the epoch,
// its local (or UTC) hour, day or month, and the start of the next; for the
// whole range, 0 and the end of time.
static int64_t
period_start(const Summary *s, int64_t seconds, int64_t *next)
{
	*next = INT64_MAX;
	if (s->period == PERIOD_ALL)
		return 0;
	if (s->period == PERIOD_HOUR)
		return hour_start(s->options, seconds, next);
	struct tm tm;
	split_time(s->options, seconds, &tm);
	tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
	if (s->period == PERIOD_MONTH)
		tm.tm_mday = 1;
	struct tm after = tm;
	tm.tm_isdst = after.tm_isdst = -1;
	if (s->period == PERIOD_MONTH)
		after.tm_mon++;
	else
		after.tm_mday++;
	time_t start = s->options->utc ? timegm(&tm) : mktime(&tm);
	*next = (int64_t)(s->options->utc ? timegm(&after) : mktime(&after));
	return (int64_t)start;
}

// The row of an interface in a period, made where it is new.
static SummaryRow *
find_row(SummaryPeriodRows *p, std::string_view name)
{
	auto found = p->row_by_name.find(name);
	if (found != p->row_by_name.end())
		return &p->rows[found->second];
	p->rows.emplace_back();
	SummaryRow *row = &p->rows.back();
	row->name = std::string(name);
	p->row_by_name.emplace(row->name, p->rows.size() - 1);
	return row;
}

// A quantity with a unit prefix, as "2.5 MB" or "980 B/s"; bits where --bits says, IEC prefixes where --iec does.
static std::string
with_unit(const ViewOptions *options, double value, const char *unit, bool scaled_by_bits)
{
	static const char *const si[] = { "", "k", "M", "G", "T", "P", "E" };
	static const char *const iec[] = { "", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei" };
	double base = options->iec && scaled_by_bits ? 1024 : 1000;
	if (scaled_by_bits && options->bits)
		value *= 8;
	int p = 0;
	while (p < 6 && value >= base * 0.9995) {
		value /= base;
		p++;
	}
	char text[64];
	if (p == 0)
		snprintf(text, sizeof text, "%.0f %s", value, unit);
	else
		snprintf(text, sizeof text, "%.1f %s%s", value, options->iec && scaled_by_bits ? iec[p] : si[p], unit);
	return text;
}

// The local (or UTC) time of a moment for the table, as "12-17 14:03:05".
static std::string
short_time(const ViewOptions *options, uint64_t ms)
{
	struct tm tm;
	split_time(options, (int64_t)(ms / 1000), &tm);
	char text[64];
	snprintf(text, sizeof text, "%02d-%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
	    tm.tm_sec);
	return text;
}

// The mean CPU shares of the period in percent: false where no ticks were counted.
static bool
mean_shares(const SummaryPeriodRows *s, double shares[4])
{
	double ticks = (double)s->cpu[0] + (double)s->cpu[1] + (double)s->cpu[2] + (double)s->cpu[3];
	if (!(ticks > 0))
		return false;
	for (int i = 0; i < 4; i++)
		shares[i] = 100.0 * (double)s->cpu[i] / ticks;
	return true;
}

// The period's heading and CPU line, then an aligned table of its interfaces.
static void
put_screen_period(Output *out, const Summary *s, const SummaryPeriodRows *p)
{
	static const char *const names[] = { "", "hour", "day", "month" };
	const ViewOptions *o = s->options;
	if (s->period == PERIOD_ALL) {
		put(out, "from ");
		put_iso_time(out, o, p->first_ms, true);
	} else {
		put(out, names[s->period]);
		put(out, " from ");
		put_iso_time(out, o, (uint64_t)p->start * 1000, false);
		put(out, ", records from ");
		put_iso_time(out, o, p->first_ms, true);
	}
	put(out, " to ");
	put_iso_time(out, o, p->last_ms, true);
	put(out, ": ");
	put(out, with_thousands(p->records));
	put(out, p->records == 1 ? " record\ncpu  " : " records\ncpu  ");
	double shares[4];
	if (mean_shares(p, shares)) {
		for (int i = 0; i < 4; i++) {
			char text[48];
			snprintf(text, sizeof text, "  %s %5.1f%%", cpu_counters[i], shares[i]);
			put(out, text);
		}
	} else {
		put(out, "  no ticks counted");
	}
	put(out, "\n");
	const char *bytes = o->bits ? "bit" : "B";
	std::string rate = std::string(bytes) + "/s";
	char line[512];
	snprintf(line, sizeof line, "%-16s %11s %11s %10s %10s %12s %12s %12s %-14s %12s %s\n", "interface", "received",
	    "sent", "rx packets", "tx packets", "rx mean", "tx mean", "rx peak", " at", "tx peak", " at");
	put(out, line);
	for (const SummaryRow &row : p->rows) {
		int used = put_terminal_name(out, row.name, 16);
		if (used < 16)
			out->text.append((size_t)(16 - used), ' ');
		std::string rx_mean = row.seconds > 0 ? with_unit(o, (double)row.bytes[0] / row.seconds, rate.c_str(), true) : "-";
		std::string tx_mean = row.seconds > 0 ? with_unit(o, (double)row.bytes[1] / row.seconds, rate.c_str(), true) : "-";
		std::string rx_peak = row.has_peak[0] ? with_unit(o, row.peak[0], rate.c_str(), true) : "-";
		std::string tx_peak = row.has_peak[1] ? with_unit(o, row.peak[1], rate.c_str(), true) : "-";
		std::string rx_at = row.has_peak[0] ? " " + short_time(o, row.peak_ms[0]) : "";
		std::string tx_at = row.has_peak[1] ? " " + short_time(o, row.peak_ms[1]) : "";
		snprintf(line, sizeof line, " %11s %11s %10s %10s %12s %12s %12s %-14s %12s %s", with_unit(o, (double)row.bytes[0], bytes, true).c_str(),
		    with_unit(o, (double)row.bytes[1], bytes, true).c_str(), with_unit(o, (double)row.packets[0], "", false).c_str(),
		    with_unit(o, (double)row.packets[1], "", false).c_str(), rx_mean.c_str(), tx_mean.c_str(), rx_peak.c_str(),
		    rx_at.c_str(), tx_peak.c_str(), tx_at.c_str());
		put(out, line);
		while (!out->text.empty() && out->text.back() == ' ')
			out->text.pop_back();
		put_char(out, '\n');
	}
	put_char(out, '\n');
}

// A rate for CSV and JSON: a number, or nothing (CSV) or null (JSON) where there is none.
static void
put_optional(Output *out, bool has, double value, bool json)
{
	if (has)
		put_decimal(out, value, 3);
	else if (json)
		put(out, "null");
}

// The peak's time: ISO 8601 with its offset, quoted in JSON; nothing or null where there is no peak.
static void
put_optional_time(Output *out, const ViewOptions *options, bool has, uint64_t ms, bool json)
{
	if (!has) {
		if (json)
			put(out, "null");
		return;
	}
	if (json)
		put_char(out, '"');
	put_iso_time(out, options, ms, true);
	if (json)
		put_char(out, '"');
}

static const char summary_heading[] = "period,interface,rx_bytes,tx_bytes,rx_packets,tx_packets,rx_bytes_per_s,"
				      "tx_bytes_per_s,rx_peak_bytes_per_s,rx_peak_time,tx_peak_bytes_per_s,tx_peak_time,"
				      "seconds,cpu_system,cpu_user,cpu_nice,cpu_idle\r\n";

// The rows of the period, as CSV or as JSON objects, one a line.
static void
put_rows(Output *out, Summary *s, const SummaryPeriodRows *p, bool json)
{
	const ViewOptions *o = s->options;
	uint64_t start_ms = s->period == PERIOD_ALL ? p->first_ms : (uint64_t)p->start * 1000;
	double shares[4];
	bool counted = mean_shares(p, shares);
	if (!json && !s->heading_done)
		put(out, summary_heading);
	s->heading_done = true;
	static const char *const keys[] = { "rx_bytes", "tx_bytes", "rx_packets", "tx_packets", "rx_bytes_per_s",
		"tx_bytes_per_s", "rx_peak_bytes_per_s", "rx_peak_time", "tx_peak_bytes_per_s", "tx_peak_time", "seconds" };
	for (const SummaryRow &row : p->rows) {
		if (json) {
			put(out, "{\"period\":\"");
			put_iso_time(out, o, start_ms, false);
			put(out, "\",\"interface\":");
			put_json_string(out, row.name);
			if (!is_utf8(row.name)) {
				put(out, ",\"name_bytes\":\"");
				put_hex(out, row.name);
				put_char(out, '"');
			}
		} else {
			put_iso_time(out, o, start_ms, false);
			put_char(out, ',');
			put_csv_field(out, row.name);
		}
		const uint64_t counts[4] = { row.bytes[0], row.bytes[1], row.packets[0], row.packets[1] };
		for (int i = 0; i < 11; i++) {
			if (json) {
				put(out, ",\"");
				put(out, keys[i]);
				put(out, "\":");
			} else {
				put_char(out, ',');
			}
			if (i < 4)
				put_u64(out, counts[i]);
			else if (i == 4 || i == 5)
				put_optional(out, row.seconds > 0, row.seconds > 0 ? (double)row.bytes[i - 4] / row.seconds : 0, json);
			else if (i == 6 || i == 8)
				put_optional(out, row.has_peak[(i - 6) / 2], row.peak[(i - 6) / 2], json);
			else if (i == 7 || i == 9)
				put_optional_time(out, o, row.has_peak[(i - 7) / 2], row.peak_ms[(i - 7) / 2], json);
			else
				put_decimal(out, row.seconds, 3);
		}
		for (int i = 0; i < 4; i++) {
			if (json) {
				put(out, ",\"cpu_");
				put(out, cpu_counters[i]);
				put(out, "\":");
			} else {
				put_char(out, ',');
			}
			put_optional(out, counted, counted ? shares[i] : 0, json);
		}
		put(out, json ? "}\n" : "\r\n");
	}
}

void
add_to_summary(Output *, Summary *s, const Record *now, const Change *change)
{
	// Most records fall in the period of the one before: only a record outside it looks its period up.
	int64_t at = (int64_t)(now->timestamp_ms / 1000);
	SummaryPeriodRows *p = s->open;
	if (p == nullptr || at < p->start || at >= p->next_start) {
		int64_t next;
		int64_t start = period_start(s, at, &next);
		auto [found, made] = s->periods.try_emplace(start);
		p = &found->second;
		if (made) {
			p->start = start;
			p->next_start = next;
			p->first_ms = now->timestamp_ms;
		}
		s->open = p;
	}
	p->first_ms = now->timestamp_ms < p->first_ms ? now->timestamp_ms : p->first_ms;
	p->last_ms = now->timestamp_ms > p->last_ms ? now->timestamp_ms : p->last_ms;
	p->records++;
	// A step's ticks and bytes count in the period of the record that ends it.
	if (change->cpu == CPU_COUNTED && (change->time == TIME_NORMAL || change->time == TIME_GAP))
		for (int i = 0; i < 4; i++)
			p->cpu[i] += change->cpu_delta[i];
	double seconds = change->elapsed_ms > 0 && change->time != TIME_FIRST ? (double)change->elapsed_ms / 1000 : 0;
	for (const InterfaceChange &c : change->interfaces) {
		std::string_view name = interface_name(now, &now->interfaces[c.index]);
		if (!interface_selected(s->options, name))
			continue;
		SummaryRow *row = find_row(p, name);
		for (int d = 0; d < 2; d++) {
			row->bytes[d] += carried(change, now, &c, 8 * d);
			row->packets[d] += carried(change, now, &c, 8 * d + 1);
			// A peak is the rate of one step of the usual time; a gap or a reset is none.
			double rate;
			if (column_rate(change, &c, 8 * d, &rate) && (!row->has_peak[d] || rate > row->peak[d])) {
				row->peak[d] = rate;
				row->peak_ms[d] = now->timestamp_ms;
				row->has_peak[d] = true;
			}
		}
		row->seconds += seconds;
	}
}

void
finish_summary(Output *out, Summary *s)
{
	for (const auto &[start, p] : s->periods) {
		if (s->format == SUMMARY_SCREEN)
			put_screen_period(out, s, &p);
		else
			put_rows(out, s, &p, s->format == SUMMARY_JSON);
		if (flush_output(out, false) == -1)
			return;
	}
	if (s->format == SUMMARY_CSV && !s->heading_done)
		put(out, summary_heading);
}
