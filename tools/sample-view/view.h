// What sample-view makes of the records: the options every output shares, and one entry point per output.
#ifndef SAMPLE_VIEW_H
#define SAMPLE_VIEW_H

#include "changes.h"
#include "output.h"
#include "stream.h"

#include <string>
#include <time.h>
#include <vector>

struct ViewOptions {
	bool utc = false;		// times in UTC instead of the local zone
	bool bits = false;		// bit/s instead of B/s
	bool iec = false;		// powers of 1024 instead of 1000
	bool errors = false;		// the error and drop columns too
	std::vector<std::string> patterns;	// --interface: names or shell patterns; empty for all
	std::vector<std::string> excludes;	// --exclude: names or shell patterns left out after those
	double ticks_per_second = 100;	// CPU ticks per second (Linux's USER_HZ)
	std::string host;		// --host: a tag on every exported point
	std::string prometheus_path;	// --prometheus FILE
	bool sample_times = false;	// the exposition: each sample with its record's time, for an import
	int width = 1200;		// --width of the picture
	bool sort_by_rate = false;	// --sort rate: the live view's busiest interfaces first
	// The live view on a terminal: redrawn in place, fitted to its size (read anew for each record).
	bool terminal = false;
	int terminal_width = 0, terminal_height = 0;
};

// True when a name matches one of the patterns of --interface.
bool interface_matches(const ViewOptions *options, std::string_view name);
// True when a name matches one of the patterns of --exclude.
bool interface_excluded(const ViewOptions *options, std::string_view name);

// True when an interface is to be shown: no --interface given, or one
// matches; and no --exclude matches it.
inline bool
interface_selected(const ViewOptions *options, std::string_view name)
{
	return (options->patterns.empty() || interface_matches(options, name)) &&
	    (options->excludes.empty() || !interface_excluded(options, name));
}

// The broken-down time of a moment, in local time or UTC; zeroed where it cannot be converted.
void split_time(const ViewOptions *options, int64_t seconds, struct tm *tm);
// A time as ISO 8601 with its offset from UTC, such as 2026-12-17T08:30:00.250+01:00:
// written into text, its length returned.
enum { ISO_TIME_SIZE = 40 };
size_t format_iso_time(char text[ISO_TIME_SIZE], const ViewOptions *options, uint64_t ms, bool millis);
void put_iso_time(Output *out, const ViewOptions *options, uint64_t ms, bool millis);

// A time of day with its date for a table, as 12-18 14:03:05; with the year
// first (2026-12-18 14:03:05) and the zone after it (14:03:05 CET) where asked.
enum { SHORT_TIME_SIZE = 64 };
size_t format_short_time(char text[SHORT_TIME_SIZE], const ViewOptions *options, uint64_t ms, bool year, bool zone);
// The offset from UTC of a moment in the zone of the view, in seconds.
long zone_offset(const ViewOptions *options, uint64_t ms);

// What a quantity counts, for its prefixes: bytes or bits (--iec's prefixes,
// whole below 1 k), a count (whole below 1 k), or a rate of packets (tenths).
enum Quantity { QUANTITY_BYTES, QUANTITY_COUNT, QUANTITY_RATE };
// A quantity as a number, a unit prefix and the unit, right-aligned in width
// cells: the number ends tail cells before the column does, and the prefix
// and the unit follow it in those cells, such as "2.5 MB" or "1.2 KiB/s".
// The prefix's cell is kept where the unit is empty: "980  ", "2.5 M".
void put_quantity(Output *out, const ViewOptions *options, double value, Quantity kind, int width, const char *unit,
    int tail);

// One screen for a record: the heading at once for the first, rates after it.
void print_screen(Output *out, const ViewOptions *options, const Record *before, const Record *now,
    const Change *change);

// One JSON object with all of the record (its interfaces those selected), on one line.
void print_json(Output *out, const ViewOptions *options, const Record *record);

// The latest time that InfluxDB can store, in ms: 2^63 - 1 ns after the epoch (2262-04-11).
constexpr uint64_t INFLUX_LATEST_MS = 9223372036854ull;

// Line protocol for one record: CPU running totals, every interface, every slot named.
// -1, with nothing written, for a record whose time InfluxDB cannot store.
int print_influx(Output *out, const ViewOptions *options, const Record *record, const Change *change);

// The exposition's metric of an interface column: rx_bytes is sampler_network_receive_bytes_total, as
// node_exporter names its own. Remote write sends the same series.
std::string prometheus_network_metric(int column);

// The exposition of one record for node_exporter's textfile collector, or with
// sample_times for an import; a host label on every series where host is set.
void print_prometheus(Output *out, const ViewOptions *options, const Record *record, const Change *change,
    uint64_t records);
// Before the first record: refuse a FILE that is not a regular file, and take
// the lock that keeps a second sample-view from it. -1 after saying why.
int prepare_prometheus(const ViewOptions *options);
// CSV rows for one record: one per interface shown, the heading row before them where asked.
void print_csv(Output *out, const ViewOptions *options, const Record *record, const Change *change, bool heading);

// Replace the file of --prometheus with the exposition of one record: 0, or -1 with errno.
int export_prometheus(const ViewOptions *options, const Record *record, const Change *change, uint64_t records);

#endif
