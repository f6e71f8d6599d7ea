// What the outputs share: which interfaces are shown, and times as ISO 8601 with their offset.
#include "view.h"

#include <fnmatch.h>
#include <stdio.h>
#include <time.h>

bool
interface_selected(const ViewOptions *options, std::string_view name)
{
	if (options->patterns.empty())
		return true;
	// A name holds no NUL byte (the reader refuses them); fnmatch wants it terminated.
	static std::string text;
	text.assign(name.data(), name.size());
	for (const std::string &pattern : options->patterns)
		if (fnmatch(pattern.c_str(), text.c_str(), 0) == 0)
			return true;
	return false;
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

void
put_iso_time(Output *out, const ViewOptions *options, uint64_t ms, bool millis)
{
	struct tm tm;
	split_time(options, (int64_t)(ms / 1000), &tm);
	long offset = options->utc ? 0 : tm.tm_gmtoff;
	char text[96];
	long off = offset < 0 ? -offset : offset;
	int n = snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
	    tm.tm_hour, tm.tm_min, tm.tm_sec);
	if (millis)
		n += snprintf(text + n, sizeof text - (size_t)n, ".%03u", (unsigned)(ms % 1000));
	n += snprintf(text + n, sizeof text - (size_t)n, "%c%02ld:%02ld", offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
	put(out, std::string_view(text, (size_t)n));
}
