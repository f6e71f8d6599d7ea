// The time range of --from and --until: ISO 8601 times, and whether a record lies inside.
#include "timerange.h"

#include <time.h>

// Exactly n digits at *p; the cursor moves past them.
static bool
take_digits(const char **p, int n, int *value)
{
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

// The days of a month of the proleptic Gregorian calendar.
static int
days_in_month(int year, int month)
{
	static const int days[12] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
	bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
	return month == 2 && leap ? 29 : days[month - 1];
}

// The moment of a local time: the first of two where the clock went back over
// it, -1 where the clock skipped it. *t is set on success.
static int
local_moment(const struct tm *wanted, time_t *t)
{
	bool found = false;
	for (int dst = 0; dst <= 1; dst++) {
		struct tm tm = *wanted;
		tm.tm_isdst = dst;
		time_t candidate = mktime(&tm);
		struct tm back;
		if (localtime_r(&candidate, &back) == NULL)
			continue;
		// mktime moves a time that does not exist with this offset; keep only exact ones.
		if (back.tm_year != wanted->tm_year || back.tm_mon != wanted->tm_mon ||
		    back.tm_mday != wanted->tm_mday || back.tm_hour != wanted->tm_hour ||
		    back.tm_min != wanted->tm_min || back.tm_sec != wanted->tm_sec)
			continue;
		if (!found || candidate < *t)
			*t = candidate;
		found = true;
	}
	return found ? 0 : -1;
}

int
parse_time(const char *text, bool utc, int64_t *ms, const char **why)
{
	const char *p = text;
	struct tm tm = {};
	int year, month, day, hour = 0, minute = 0, second = 0, millis = 0;
	*why = "not an ISO 8601 date and time (such as 2026-12-17T08:30:00+01:00)";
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
			if (*p == '.' || *p == ',') {
				p++;
				int scale = 100;
				if (*p < '0' || *p > '9')
					return -1;
				for (; *p >= '0' && *p <= '9'; p++, scale /= 10)
					millis += scale * (*p - '0');
			}
		}
	}
	// The zone: Z, or an offset of hours with or without minutes, with or without the colon.
	bool zone = false;
	long offset = 0;
	if (*p == 'Z') {
		zone = true;
		p++;
	} else if (*p == '+' || *p == '-') {
		int sign = *p++ == '-' ? -1 : 1, zh, zm = 0;
		if (!take_digits(&p, 2, &zh))
			return -1;
		if (*p == ':') {
			p++;
			if (!take_digits(&p, 2, &zm))
				return -1;
		} else if (*p >= '0' && *p <= '9' && !take_digits(&p, 2, &zm)) {
			return -1;
		}
		if (zh > 23 || zm > 59) {
			*why = "an offset from UTC of more than 23:59";
			return -1;
		}
		zone = true;
		offset = sign * (zh * 3600L + zm * 60L);
	}
	if (*p != '\0')
		return -1;
	if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
	    second > 60) {
		*why = "no such date or time";
		return -1;
	}
	tm.tm_year = year - 1900;
	tm.tm_mon = month - 1;
	tm.tm_mday = day;
	tm.tm_hour = hour;
	tm.tm_min = minute;
	// A leap second is the last second of its minute and one more.
	tm.tm_sec = second == 60 ? 59 : second;
	time_t t;
	if (zone || utc) {
		t = timegm(&tm) - offset;
	} else if (local_moment(&tm, &t) == -1) {
		*why = "a local time that the clock skipped (the spring change)";
		return -1;
	}
	*ms = ((int64_t)t + (second == 60)) * 1000 + millis;
	return 0;
}
