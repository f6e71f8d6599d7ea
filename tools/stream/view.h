// What sample-view's outputs share: their common settings, the interfaces shown, times, and the two writers sample-ship uses too.
#ifndef SAMPLE_VIEW_H
#define SAMPLE_VIEW_H

#include "changes.h"
#include "output.h"
#include "stream.h"

#include <string>
#include <time.h>
#include <vector>

// The settings every output shares, and those the exports share with sample-ship; each output keeps its own beside them.
struct ViewOptions {
	bool utc = false;		   // times in UTC instead of the local zone
	bool bits = false;		   // bit/s instead of B/s
	bool iec = false;		   // powers of 1024 instead of 1000
	bool errors = false;		   // the error and drop columns too
	bool sort_by_rate = false;	   // --sort rate: the live view's busiest interfaces first
	std::vector<std::string> patterns; // --interface: names or shell patterns; empty for all
	std::vector<std::string> excludes; // --exclude: names or shell patterns left out after those
	// The exports: line protocol and the exposition.
	std::string host;	       // --host: a tag on every exported point
	double ticks_per_second = 100; // CPU ticks per second (Linux's USER_HZ)
	bool sample_times = false;     // the exposition: each sample with its record's time, for an import
	bool help_lines = true;	       // the exposition: each family's HELP and TYPE lines (an import needs none)
	bool host_label = true;	       // the exposition: the host label on each series (an import's URL may carry it)
	// Standard output's terminal at start, 0 on a pipe: the screen forms fit its width.
	int terminal_width = 0;
};

// True when a name matches one of the patterns of --interface.
bool interface_matches(const ViewOptions *options, std::string_view name);
// True when a name matches one of the patterns of --exclude.
bool interface_excluded(const ViewOptions *options, std::string_view name);

// Take a value of --interface or --exclude, as both programs' option rows do:
// NULL (no value is refused).
const char *add_interface_pattern(ViewOptions *options, const char *value);
const char *add_interface_exclude(ViewOptions *options, const char *value);

// True when an interface is to be shown: no --interface given, or one
// matches; and no --exclude matches it. The one rule of what is shown.
inline bool
interface_selected(const ViewOptions *options, std::string_view name)
{
	return (options->patterns.empty() || interface_matches(options, name)) &&
	    (options->excludes.empty() || !interface_excluded(options, name));
}

// The interfaces of a record that the outputs show, one flag each, chosen once
// a record before any output sees it: NULL where every interface is shown.
const uint8_t *choose_shown_interfaces(const ViewOptions *options, const Record *record, std::vector<uint8_t> *shown);

// One record as the outputs take it: the record before, what changed, and which interfaces are shown.
struct RecordStep {
	const Record *before; // NULL at the first record
	const Record *now;
	const Change *change;	     // NULL for an output that needs no changes
	const uint8_t *shown;	     // by interface of now: 1 where shown; NULL where all are
	const uint8_t *shown_before; // the same for the interfaces of before
};

// True when the interface at this place is shown.
inline bool
is_shown(const uint8_t *shown, size_t index)
{
	return shown == NULL || shown[index] != 0;
}

// Which --interface and --exclude patterns have matched an interface of the stream so far.
struct PatternWatch {
	std::vector<bool> matched; // by pattern: those of --interface, then those of --exclude
	size_t left = 0;	   // the patterns that have matched nothing yet
};
void open_pattern_watch(PatternWatch *w, const ViewOptions *options);
// Mark the patterns that an interface of the record matches: nothing to do once each has matched.
void watch_patterns(PatternWatch *w, const ViewOptions *options, const Record *record);
// Say on standard error which patterns matched no interface of the stream: those of
// --exclude, and those of --interface where chosen is set; each line begins with the program's name.
void tell_unmatched_patterns(const PatternWatch *w, const ViewOptions *options, bool chosen, const char *program);

// A whole decimal number from least to most given to an option, or -1 where the text is none.
long parse_whole(const char *text, long least, long most);

// The rate of one column as CSV and JSON write it, at most three decimals
// and no trailing zeros, at o (FIXED_SIZE bytes free): its end, or NULL
// where the step has none.
// Inline: four of them an interface and record, the checks of the step shared.
inline char *
format_column_rate(char *o, const Change *change, const InterfaceChange *c, int column)
{
	if (!has_column_rate(change, c, column))
		return NULL;
	// A step of one second, the usual one: below 10^15 the division is exact
	// and whole, and its digits are the difference's, as format_decimal writes them.
	uint64_t delta = c->delta[column];
	if (is_one_second_step(change) && delta < EXACT_WHOLE_RATE)
		return format_whole(o, delta);
	return o + format_decimal(o, (double)delta / change->seconds, 3);
}

// Why an interface's step has no rates, or some of them ("first record", "gap", "rx reset"):
// "" where it has all. CSV's note and JSON's.
// Inline for the usual step, with all its rates.
const char *rates_note_of_step(const Change *change, const InterfaceChange *c);
inline const char *
rates_note(const Change *change, const InterfaceChange *c)
{
	if (has_rates(change) && !c->is_new && !c->rx_reset && !c->tx_reset)
		return "";
	return rates_note_of_step(change, c);
}

// The widest line of a help, and where an option's meaning begins on its line.
enum { HELP_WIDTH = 79, HELP_INDENT = 23 };
// A text wrapped at its spaces within HELP_WIDTH columns, each line after the first
// begun with indent spaces: the one rule of both programs' help.
void put_wrapped(std::string *text, std::string first, const std::string &words, size_t indent);
// One option of a help: "  --name VALUE" and its meaning, wrapped from column HELP_INDENT on;
// a name too long for its column has its meaning on the next line.
void put_help_option(std::string *text, const std::string &option, const std::string &help);

// The broken-down time of a moment, in local time or UTC; zeroed where it cannot be converted.
void split_time(const ViewOptions *options, int64_t seconds, struct tm *tm);
// The same for the time of a record: the minute of the one before is kept, so
// that a record a second or a few after it costs an addition, not localtime_r.
void split_record_time(const ViewOptions *options, int64_t seconds, struct tm *tm);

// The count of the minute that split_record_time keeps, where the moment lies in it (the same
// zone, no change of the clock within it): a text made in that minute is the moment's but for
// its seconds. 0 where no minute kept holds the moment.
uint64_t kept_minute_of(const ViewOptions *options, int64_t seconds);
// A time as ISO 8601 with its offset from UTC, such as 2026-12-17T08:30:00.250+01:00:
// written into text, its length returned.
enum { ISO_TIME_SIZE = 40 };
size_t format_iso_time(char text[ISO_TIME_SIZE], const ViewOptions *options, uint64_t ms, bool millis);
// The same, worked out in full every time, without the text kept of the minute before.
size_t format_full_iso_time(char text[ISO_TIME_SIZE], const ViewOptions *options, uint64_t ms, bool millis);
void put_iso_time(Output *out, const ViewOptions *options, uint64_t ms, bool millis);

// A time of day with its date for a table, as 12-18 14:03:05; with the year
// first (2026-12-18 14:03:05; +10000-01-01 00:00:00 past 9999) and the zone
// after it (14:03:05 CET) where asked.
enum { SHORT_TIME_SIZE = 64 };
size_t format_short_time(char text[SHORT_TIME_SIZE], const ViewOptions *options, uint64_t ms, bool year, bool zone);
// The offset from UTC of a moment in the zone of the view, in seconds.
long zone_offset(const ViewOptions *options, uint64_t ms);

// What a quantity counts, for its prefixes: bytes or bits (--iec's prefixes,
// whole below 1 k), a count (whole below 1 k), or a rate of packets (tenths).
enum Quantity { QUANTITY_BYTES, QUANTITY_COUNT, QUANTITY_RATE };
// The unit prefixes of a quantity: powers of 1000 (k, M, G, T, P, E), or of
// 1024 (Ki, Mi, ...) for bytes and bits under --iec. The one home of both.
enum { UNIT_PREFIXES = 7 };
struct UnitScale {
	bool binary;		     // each prefix but the first followed by 'i'
	double power[UNIT_PREFIXES]; // 1, the base, its square, ...
	char letter[UNIT_PREFIXES];  // ' ' for none, then k or K, M, G, T, P, E
};
inline constexpr UnitScale si_scale = { false, { 1, 1e3, 1e6, 1e9, 1e12, 1e15, 1e18 },
	{ ' ', 'k', 'M', 'G', 'T', 'P', 'E' } };
inline constexpr UnitScale iec_scale = { true,
	{ 1, 1024.0, 1048576.0, 1073741824.0, 1099511627776.0, 1125899906842624.0, 1152921504606846976.0 },
	{ ' ', 'K', 'M', 'G', 'T', 'P', 'E' } };
inline const UnitScale *
unit_scale(const ViewOptions *options, Quantity kind)
{
	return options->iec && kind == QUANTITY_BYTES ? &iec_scale : &si_scale;
}
// A prefix as text: "", "k", "Ki", ...
std::string unit_prefix(const UnitScale *scale, int p);

// A quantity as a number, a unit prefix and the unit, right-aligned in width
// cells: the number ends tail cells before the column does, and the prefix
// and the unit follow it in those cells, such as "2.5 MB" or "1.2 KiB/s".
// The prefix's cell is kept where the unit is empty: "980  ", "2.5 M".
// format_quantity writes the same at o, where QUANTITY_SIZE bytes are free, and returns its end.
void put_quantity(Output *out, const ViewOptions *options, double value, Quantity kind, int width, const char *unit,
    int tail);
enum { QUANTITY_SIZE = 160 };
char *format_quantity(char *o, const ViewOptions *options, double value, Quantity kind, int width, const char *unit,
    int tail);

// The latest time that InfluxDB can store, in ms: 2^63 - 1 ns after the epoch (2262-04-11).
constexpr uint64_t INFLUX_LATEST_MS = 9223372036854ull;

// Line protocol for one record: CPU running totals, every interface shown, every slot named.
// -1, with nothing written, for a record whose time InfluxDB cannot store.
int print_influx(Output *out, const ViewOptions *options, const RecordStep *step);

// The exposition's metric of an interface column: rx_bytes is sampler_network_receive_bytes_total, as
// node_exporter names its own. Remote write sends the same series.
std::string prometheus_network_metric(int column);

// The exposition of one record for node_exporter's textfile collector, or with
// sample_times for an import, without help_lines the samples alone; a host label on every series
// where host is set and host_label asks for it; records counts the records read.
void print_prometheus(Output *out, const ViewOptions *options, const RecordStep *step, uint64_t records);

#endif
