// What the outputs share: which interfaces are shown, times in local time or UTC, and the unit prefixes.
#include "safe_text.h"
#include "view.h"

#include <errno.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// Take a value of --interface: a name or a shell pattern, repeatable.
const char *
add_interface_pattern(ViewOptions *options, const char *value)
{
	options->patterns.push_back(value);
	return NULL;
}

// Take a value of --exclude: a name or a shell pattern, repeatable.
const char *
add_interface_exclude(ViewOptions *options, const char *value)
{
	options->excludes.push_back(value);
	return NULL;
}

// True when a name matches one of the shell patterns.
static bool
matches_any(const std::vector<std::string> *patterns, std::string_view name)
{
	// A name holds no NUL byte (the reader refuses them); fnmatch wants it terminated.
	static std::string text;
	text.assign(name.data(), name.size());
	for (const std::string &pattern : *patterns)
		if (fnmatch(pattern.c_str(), text.c_str(), 0) == 0)
			return true;
	return false;
}

bool
interface_matches(const ViewOptions *options, std::string_view name)
{
	return matches_any(&options->patterns, name);
}

bool
interface_excluded(const ViewOptions *options, std::string_view name)
{
	return matches_any(&options->excludes, name);
}

const uint8_t *
choose_shown_interfaces(const ViewOptions *options, const Record *record, std::vector<uint8_t> *shown)
{
	if (options->patterns.empty() && options->excludes.empty())
		return NULL;
	shown->resize(record->interfaces.size());
	for (size_t i = 0; i < record->interfaces.size(); i++)
		(*shown)[i] = interface_selected(options, interface_name(record, &record->interfaces[i]));
	return shown->data();
}

// The pattern at a place of the watch: those of --interface, then those of --exclude.
static const std::string &
watched_pattern(const ViewOptions *options, size_t p)
{
	size_t chosen = options->patterns.size();
	return p < chosen ? options->patterns[p] : options->excludes[p - chosen];
}

void
open_pattern_watch(PatternWatch *w, const ViewOptions *options)
{
	w->matched.assign(options->patterns.size() + options->excludes.size(), false);
	w->left = w->matched.size();
}

void
watch_patterns(PatternWatch *w, const ViewOptions *options, const Record *record)
{
	if (w->left == 0)
		return;
	static std::string text;
	for (const Interface &iface : record->interfaces) {
		std::string_view name = interface_name(record, &iface);
		text.assign(name.data(), name.size());
		for (size_t p = 0; p < w->matched.size(); p++)
			if (!w->matched[p] && fnmatch(watched_pattern(options, p).c_str(), text.c_str(), 0) == 0) {
				w->matched[p] = true;
				if (--w->left == 0)
					return;
			}
	}
}

void
tell_unmatched_patterns(const PatternWatch *w, const ViewOptions *options, bool chosen, const char *program)
{
	for (size_t p = chosen ? 0 : options->patterns.size(); p < w->matched.size(); p++) {
		if (w->matched[p])
			continue;
		// The pattern as a terminal shows it safely: standard error is often one.
		Output text = { -1, 0, {} };
		put_safe(&text, watched_pattern(options, p), &terminal_rule);
		fprintf(stderr, "%s: %s %s: no interface of the stream matches\n", program,
		    p < options->patterns.size() ? "--interface" : "--exclude", text.text.c_str());
	}
}

// The broken-down time of a moment, local or UTC; zeroed where it cannot be converted.
void
split_time(const ViewOptions *options, int64_t seconds, struct tm *tm)
{
	time_t t = (time_t)seconds;
	*tm = {};
	if (options->utc)
		gmtime_r(&t, tm);
	else
		localtime_r(&t, tm);
}

// The minute split_record_time worked out last: where it begins, and its
// broken-down time at that second, in the zone that was in effect then.
// localtime_r reads TZ only once, and again only after tzset (which sets
// tzname and timezone anew): those name the zone, at the cost of three
// comparisons, where getenv took some 300 instructions a record.
struct KeptMinute {
	bool valid, utc;
	int64_t start;
	struct tm tm;
	const char *names[2];
	long offset;
	uint64_t made; // counts the minutes kept, so that what was made from one knows it
};
static KeptMinute kept_minute;

// True when the zone is the one the kept minute was worked out in.
static bool
same_zone(const KeptMinute *k)
{
	return k->names[0] == tzname[0] && k->names[1] == tzname[1] && k->offset == timezone;
}

// True when a moment lies in the kept minute, worked out for the same zone.
static bool
is_in_kept_minute(const ViewOptions *options, int64_t seconds)
{
	return kept_minute.valid && kept_minute.utc == options->utc && seconds >= kept_minute.start &&
	    seconds - kept_minute.start < 60 && (options->utc || same_zone(&kept_minute));
}

void
split_record_time(const ViewOptions *options, int64_t seconds, struct tm *tm)
{
	if (is_in_kept_minute(options, seconds)) {
		*tm = kept_minute.tm;
		tm->tm_sec += (int)(seconds - kept_minute.start);
		return;
	}
	split_time(options, seconds, tm);
	kept_minute.valid = false;
	if (seconds < INT64_MIN + 60 || seconds > INT64_MAX - 60)
		return;
	// The minute is kept only where its last second is its first advanced by
	// whole seconds, with the same offset and zone: no change of the clock
	// (nor a leap second) falls within it.
	int64_t start = seconds - tm->tm_sec;
	struct tm first, last;
	split_time(options, start, &first);
	split_time(options, start + 59, &last);
	if (first.tm_sec != 0 || last.tm_sec != 59 || first.tm_min != last.tm_min || first.tm_hour != last.tm_hour ||
	    first.tm_mday != last.tm_mday || first.tm_gmtoff != last.tm_gmtoff || first.tm_isdst != last.tm_isdst ||
	    first.tm_zone != last.tm_zone)
		return;
	kept_minute.valid = true;
	kept_minute.utc = options->utc;
	kept_minute.start = start;
	kept_minute.tm = first;
	kept_minute.names[0] = tzname[0];
	kept_minute.names[1] = tzname[1];
	kept_minute.offset = timezone;
	kept_minute.made++;
}

uint64_t
kept_minute_of(const ViewOptions *options, int64_t seconds)
{
	return is_in_kept_minute(options, seconds) ? kept_minute.made : 0;
}

size_t
format_full_iso_time(char text[ISO_TIME_SIZE], const ViewOptions *options, uint64_t ms, bool millis)
{
	int64_t seconds = (int64_t)(ms / 1000);
	struct tm tm;
	split_record_time(options, seconds, &tm);
	long offset = options->utc ? 0 : tm.tm_gmtoff;
	// An offset with seconds (local mean time, a zone such as XYZ-5:34:35) is written in whole
	// minutes, as ISO 8601 has it: the time shown is that of the offset written, the same moment.
	struct tm shown = tm;
	if (offset % 60 != 0) {
		offset -= offset % 60;
		time_t local = (time_t)(seconds + offset);
		if (gmtime_r(&local, &shown) == NULL)
			shown = tm;
	}
	long off = offset < 0 ? -offset : offset;
	char *o = text;
	auto digits = [&o](long value, int n) {
		for (int i = n - 1; i >= 0; i--, value /= 10)
			o[i] = (char)('0' + value % 10);
		o += n;
	};
	// A year past 9999 in ISO 8601's expanded form: a plus sign and as many digits as it has.
	long year = shown.tm_year + 1900L;
	int year_digits = 4;
	if (year > 9999) {
		*o++ = '+';
		for (long y = year; y > 9999; y /= 10)
			year_digits++;
	}
	digits(year, year_digits), *o++ = '-', digits(shown.tm_mon + 1, 2), *o++ = '-', digits(shown.tm_mday, 2);
	*o++ = 'T', digits(shown.tm_hour, 2), *o++ = ':', digits(shown.tm_min, 2), *o++ = ':', digits(shown.tm_sec, 2);
	if (millis)
		*o++ = '.', digits((long)(ms % 1000), 3);
	*o++ = offset < 0 ? '-' : '+', digits(off / 3600 % 100, 2), *o++ = ':', digits(off / 60 % 60, 2);
	return (size_t)(o - text);
}

// The text of the last time written in the kept minute, and where its seconds lie: a record's
// time is most often in the minute of the one before, so only its seconds and milliseconds
// are written again.
static struct {
	uint64_t made; // the kept minute's count when the text was written; 0 for none
	bool millis;
	size_t length, seconds_at;
	char text[ISO_TIME_SIZE];
} kept_iso_time;

size_t
format_iso_time(char text[ISO_TIME_SIZE], const ViewOptions *options, uint64_t ms, bool millis)
{
	int64_t seconds = (int64_t)(ms / 1000);
	if (kept_iso_time.made != 0 && kept_iso_time.made == kept_minute_of(options, seconds) &&
	    kept_iso_time.millis == millis) {
		__builtin_memcpy(text, kept_iso_time.text, ISO_TIME_SIZE);
		char *o = text + kept_iso_time.seconds_at;
		copy_digit_pair(o, (unsigned)(kept_minute.tm.tm_sec + (seconds - kept_minute.start)));
		if (millis) {
			unsigned m = (unsigned)(ms % 1000);
			o[3] = (char)('0' + m / 100);
			copy_digit_pair(o + 4, m % 100);
		}
		return kept_iso_time.length;
	}
	size_t length = format_full_iso_time(text, options, ms, millis);
	// Kept only where the minute is and its offset is in whole minutes, so that the
	// time shown is the one split out, the seconds at a place known from the end.
	if (!is_in_kept_minute(options, seconds) || kept_minute.tm.tm_gmtoff % 60 != 0) {
		kept_iso_time.made = 0;
		return length;
	}
	kept_iso_time.made = kept_minute.made;
	kept_iso_time.millis = millis;
	kept_iso_time.length = length;
	// After the seconds: the milliseconds (".mmm"), then the offset ("+hh:mm").
	kept_iso_time.seconds_at = length - 6 - (millis ? 4 : 0) - 2;
	memcpy(kept_iso_time.text, text, ISO_TIME_SIZE);
	return length;
}

void
put_iso_time(Output *out, const ViewOptions *options, uint64_t ms, bool millis)
{
	char text[ISO_TIME_SIZE];
	out->text.append(text, format_iso_time(text, options, ms, millis));
}

size_t
format_short_time(char text[SHORT_TIME_SIZE], const ViewOptions *options, uint64_t ms, bool year, bool zone)
{
	struct tm tm;
	split_time(options, (int64_t)(ms / 1000), &tm);
	if (options->utc)
		tm.tm_zone = "UTC";
	// A year past 9999 as ISO 8601's expanded form has it: a plus sign, then all its digits.
	long y = tm.tm_year + 1900L;
	size_t n = !year ? 0 : (size_t)snprintf(text, SHORT_TIME_SIZE, y > 9999 ? "+%ld-" : "%04ld-", y);
	n += strftime(text + n, SHORT_TIME_SIZE - n, "%m-%d %H:%M:%S", &tm);
	if (zone && n > 0)
		n += strftime(text + n, SHORT_TIME_SIZE - n, " %Z", &tm);
	text[n] = '\0';
	return n;
}

long
zone_offset(const ViewOptions *options, uint64_t ms)
{
	if (options->utc)
		return 0;
	struct tm tm;
	split_time(options, (int64_t)(ms / 1000), &tm);
	return tm.tm_gmtoff;
}

std::string
unit_prefix(const UnitScale *scale, int p)
{
	if (p == 0)
		return "";
	return scale->binary ? std::string{ scale->letter[p], 'i' } : std::string(1, scale->letter[p]);
}

const char *
rates_note_of_step(const Change *change, const InterfaceChange *c)
{
	switch (change->time) {
	case TIME_FIRST:
		return "first record";
	case TIME_NONE:
		return "no time passed";
	case TIME_BACK:
		return "time went back";
	case TIME_GAP:
		return "gap";
	case TIME_NORMAL:
		break;
	}
	if (c->is_new)
		return "new interface";
	if (c->rx_reset && c->tx_reset)
		return "reset";
	if (c->rx_reset)
		return "rx reset";
	return c->tx_reset ? "tx reset" : "";
}

void
put_wrapped(std::string *text, std::string first, const std::string &words, size_t indent)
{
	std::string line = first;
	bool fresh = true; // no word on the line yet
	size_t at = 0;
	while (at < words.size()) {
		// A bracketed group of a usage line, such as [--state FILE], is kept whole.
		size_t end = at;
		for (int depth = 0; end < words.size() && (words[end] != ' ' || depth > 0); end++)
			depth += words[end] == '[' ? 1 : words[end] == ']' ? -1 : 0;
		std::string word = words.substr(at, end - at);
		at = end + 1;
		if (word.empty())
			continue;
		if (!fresh && line.size() + 1 + word.size() > HELP_WIDTH) {
			*text += line + "\n";
			line = std::string(indent, ' ');
			fresh = true;
		}
		line += (fresh ? "" : " ") + word;
		fresh = false;
	}
	*text += line + "\n";
}

void
put_help_option(std::string *text, const std::string &option, const std::string &help)
{
	std::string left = "  " + option;
	if (left.size() + 1 > HELP_INDENT) {
		*text += left + "\n";
		left.clear();
	}
	left.resize(HELP_INDENT, ' ');
	put_wrapped(text, left, help, HELP_INDENT);
}

long
parse_whole(const char *text, long least, long most)
{
	char *end;
	errno = 0;
	long n = strtol(text, &end, 10);
	return end == text || *end != '\0' || errno != 0 || n < least || n > most ? -1 : n;
}
