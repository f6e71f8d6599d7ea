// The time range of --from and --until: ISO 8601 times, and whether a record lies inside.
#include "timerange.h"

#include <time.h>

// Exactly n digits at *p; the cursor moves past them.
static bool
take_digits(const char **p, int n, int *value)
{
	// A NUL is no digit, so a text that ends early fails here before anything past its end is
	// read. On failure neither the cursor nor *value has changed.
	int v = 0;
	for (int i = 0; i < n; i++) {
		char c = (*p)[i];
		if (c < '0' || c > '9')
			return false;
		v = v * 10 + (c - '0');
	}
	*p += n;
	*value = v;
	return true;
}

int
parse_time(const char *text, bool utc, uint64_t *ms)
{
	const char *p = text;
	struct tm tm = {};
	int year, month, day, hour = 0, minute = 0, second = 0, millis = 0;
	if (!take_digits(&p, 4, &year) || *p++ != '-' || !take_digits(&p, 2, &month) || *p++ != '-' ||
	    !take_digits(&p, 2, &day))
		return -1;
	if (*p == 'T' || *p == ' ') {
		p++;
		if (!take_digits(&p, 2, &hour) || *p++ != ':' || !take_digits(&p, 2, &minute))
			return -1;
		if (*p == ':') {
			p++;
			if (!take_digits(&p, 2, &second))
				return -1;
			if (*p == '.') {
				p++;
				// The first digit is worth 100 ms, the next 10, then 1. After that scale is 0, so
				// further digits are accepted but add nothing: ".5" gives 500 and ".2507" gives
				// 250.
				int scale = 100;
				if (*p < '0' || *p > '9')
					return -1;
				for (; *p >= '0' && *p <= '9'; p++, scale /= 10)
					millis += scale * (*p - '0');
			}
		}
	}
	bool zone = false;
	long offset = 0;
	if (*p == 'Z') {
		zone = true;
		p++;
	} else if (*p == '+' || *p == '-') {
		int sign = *p++ == '-' ? -1 : 1, zh, zm;
		if (!take_digits(&p, 2, &zh))
			return -1;
		if (*p == ':')
			p++;
		if (!take_digits(&p, 2, &zm))
			return -1;
		zone = true;
		offset = sign * (zh * 3600L + zm * 60L);
	}
	if (*p != '\0' || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
		return -1;
	tm.tm_year = year - 1900;
	tm.tm_mon = month - 1;
	tm.tm_mday = day;
	tm.tm_hour = hour;
	tm.tm_min = minute;
	tm.tm_sec = second;
	// -1 leaves it to mktime to find out whether daylight saving time applies on that date.
	tm.tm_isdst = -1;
	// A named zone wins over utc. Its offset is subtracted to reach UTC: 08:30+01:00 is read as
	// 08:30 UTC, less 3600 s, so 07:30 UTC.
	time_t t = zone || utc ? timegm(&tm) - offset : mktime(&tm);
	// Refuses times before 1970 as well as mktime's -1 for failure, so the cast to unsigned below
	// cannot wrap.
	if (t < 0)
		return -1;
	*ms = (uint64_t)t * 1000 + (uint64_t)millis;
	return 0;
}
