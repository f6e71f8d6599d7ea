// What a run sent: its result line at the end and, on a terminal, its progress while a backlog drains.
#include "ship.h"

#include <errno.h>
#include <stdio.h>

// Adds up what was sent in one Tally and reports it. open_tally comes first, as it zeroes the
// totals and sets the start that rates and elapsed time count from. count_sent adds and redraws a
// status line on stderr; print_result erases that line before writing the totals.
void
open_tally(Tally *t, bool terminal)
{
	*t = Tally{};
	t->started = monotonic_seconds();
	t->terminal = terminal;
}

// A number of bytes for people: B, kB, MB or GB, powers of 1000.
static void
format_bytes(char *text, size_t size, uint64_t bytes)
{
	const char *units[] = { "B", "kB", "MB", "GB", "TB" };
	double v = (double)bytes;
	int u = 0;
	// 1,500,000 is divided twice and gives 1.5 MB; the bound on u keeps it within units.
	while (v >= 1000 && u < 4)
		v /= 1000, u++;
	if (u == 0)
		snprintf(text, size, "%llu B", (unsigned long long)bytes);
	else
		snprintf(text, size, "%.1f %s", v, units[u]);
}

void
count_sent(Tally *t, uint64_t records, uint64_t points, uint64_t bytes, size_t days_left)
{
	t->records += records;
	t->points += points;
	t->bytes += bytes;
	if (!t->terminal)
		return;
	double now = monotonic_seconds();
	// The totals are already added, so a redraw skipped within half a second loses no count.
	if (t->shown && now - t->shown_at < 0.5)
		return;
	double seconds = now - t->started;
	double rate = seconds > 0 ? (double)t->records / seconds : 0;
	// The erase after the text removes what a longer earlier line left.
	fprintf(stderr, "\r%llu %s sent, %zu %s left, %.0f records/s\033[K", (unsigned long long)t->records,
	    t->records == 1 ? "record" : "records", days_left, days_left == 1 ? "day" : "days", rate);
	fflush(stderr);
	t->shown = true;
	t->shown_at = now;
}

void
clear_progress(Tally *t)
{
	if (!t->shown)
		return;
	fputs("\r\033[K", stderr);
	t->shown = false;
}

int
print_result(Tally *t, FILE *to, const std::string &rejects_path)
{
	clear_progress(t);
	char bytes[32];
	format_bytes(bytes, sizeof bytes, t->bytes);
	double seconds = monotonic_seconds() - t->started;
	fprintf(to, "sample-ship: %llu %s, %llu points sent (%s) in %.1f s; ", (unsigned long long)t->records,
	    t->records == 1 ? "record" : "records", (unsigned long long)t->points, bytes, seconds);
	if (t->set_aside == 0)
		fputs("none set aside\n", to);
	else
		fprintf(to, "%zu set aside in %s\n", t->set_aside, rejects_path.c_str());
	// Buffered output may fail only at the flush; ferror also catches an earlier failed write.
	return fflush(to) == EOF || ferror(to) ? -1 : 0;
}
