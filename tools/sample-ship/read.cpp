// sample-ship's reading of the folder's days: each day from where its reading stopped, its records
// into batches, the days removed before they were shipped named, pass after pass.
#include "command_line.h"
#include "day_summary.h"
#include "ship.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

// A damaged record: the note of sample-view, the first few told and the rest counted.
static void
note_damage(Shipper *s, const char *path, size_t line, const std::string &why)
{
	s->damaged++;
	if (s->damaged <= DAMAGE_TOLD)
		warn("%s: line %zu: %s; record skipped\n", path, line, why.c_str());
}

// Track, encode and mark one whole record; ship the batch once it is full. -1 after saying why.
static int
take_record(Shipper *s, const RecordReader *r, const ReadStep *step)
{
	Record *now = step->now;
	uint64_t record_at = step->offset;
	const Change *change = track_read_step(&s->walk, step);
	watch_patterns(&s->watch_names, &s->options, now);
	// A record of many interfaces goes in parts of the same time, each within a batch.
	size_t count = now->interfaces.size(), first = 0;
	bool late = false; // a time that the format cannot carry: no part is written
	for (;;) {
		size_t part = s->batch_limit / wire_formats[s->destination.format].part_bytes_per_interface;
		if (part < 1)
			part = 1;
		if (count - first <= part)
			break;
		if (encode_record_part(&s->batch, s->destination.format, &s->options, now, change,
			s->walk.tracker.records, first, first + part) == -1) {
			late = true;
			break;
		}
		first += part;
		Mark piece = {}; // its time and day for messages; the state moves with the record's last part
		piece.body_end = s->batch.body.text.size();
		piece.at.timestamp_ms = now->timestamp_ms;
		snprintf(piece.at.day, sizeof piece.at.day, "%s", s->day.day.c_str());
		piece.at.record_at = record_at;
		s->batch.marks.push_back(piece);
		if (s->batch.body.text.size() >= s->batch_limit && send_batch(s, false) == -1)
			return -1;
	}
	size_t before = s->batch.body.text.size();
	if (!late &&
	    encode_record_part(&s->batch, s->destination.format, &s->options, now, change, s->walk.tracker.records,
		first, SIZE_MAX) == -1)
		late = true;
	if (!late && first == 0 && before > 0 && s->batch.body.text.size() > s->batch_limit) {
		// A whole record that takes the batch past its limit begins the next batch, made again
		// there as a batch's first (whose remote-write entries pay for their series' labels).
		s->batch.body.text.resize(before);
		if (send_batch(s, false) == -1)
			return -1;
		if (encode_record_part(&s->batch, s->destination.format, &s->options, now, change,
			s->walk.tracker.records, 0, SIZE_MAX) == -1)
			late = true;
	}
	if (late)
		s->omitted++;
	Mark m;
	m.whole = true;
	Position *p = &m.at;
	memset(p, 0, sizeof *p);
	snprintf(p->day, sizeof p->day, "%s", s->day.day.c_str());
	p->record_at = record_at;
	p->offset = record_reader_offset(r);
	p->line = r->line_number;
	p->timestamp_ms = now->timestamp_ms;
	for (int i = 0; i < CPU_COUNTERS; i++)
		p->cpu[i] = now->cpu[i];
	save_tracker(&s->walk.tracker, p);
	m.body_end = s->batch.body.text.size();
	m.points = count_points(s->destination.format, &s->options, now);
	s->batch.marks.push_back(m);
	keep_read_record(&s->walk);
	s->cursor = p->offset;
	s->cursor_line = p->line;
	DayState *read = find_day_state(&s->reads, s->day.day);
	read->at = *p;
	read->cursor = p->offset;
	read->cursor_line = p->line;
	if (s->batch.body.text.size() >= s->batch_limit)
		return send_batch(s, false);
	return keep_flights_moving(s);
}

// Go on to the next record that begins at or after the cursor, from the start of a compressed day.
// 0, or -1 after saying why.
static int
skip_to_cursor(Shipper *s, RecordReader *r)
{
	Record *scratch = walk_record(&s->walk);
	while (record_reader_offset(r) < s->cursor) {
		std::string why;
		int got = next_record(r, scratch, &why);
		if (got == 0)
			break;
		if (got < 0 && skip_record(r) == -1) {
			warn("%s: %s\n", s->day.path.c_str(), strerror(errno));
			return -1;
		}
	}
	r->line_number = s->cursor_line;
	return 0;
}

// List the folder's days anew, each entry left out named once: -1 after saying why.
static int
relist(Shipper *s)
{
	std::vector<LeftOut> left_out;
	std::string at_fault;
	if (list_days(s->command->folder, &s->days, &left_out, &at_fault) == -1) {
		warn("%s%s%s: %s\n", s->command->folder, at_fault.empty() ? "" : "/", at_fault.c_str(),
		    strerror(errno));
		return -1;
	}
	for (const LeftOut &l : left_out) {
		if (std::find(s->told.begin(), s->told.end(), l.name) != s->told.end())
			continue;
		warn("%s/%s: %s; left out\n", s->command->folder, l.name.c_str(), l.why.c_str());
		s->told.push_back(l.name);
		s->left_out++;
	}
	return 0;
}

// The file of the day after it was renamed (compressed) or removed: 1 where it is still
// there, 0 where it is gone (for the caller to name), -1 after saying why.
static int
find_day_again(Shipper *s)
{
	if (relist(s) == -1)
		return -1;
	for (const DayFile &d : s->days)
		if (d.day == s->day.day && d.path != s->day.path) {
			s->day = d;
			return 1;
		}
	return 0;
}

// Open the day file at the cursor, offsets counted from the file's start: the descriptor,
// -2 where the day is gone, or -1 after saying why.
static int
open_day(Shipper *s, RecordReader *r)
{
	int fd;
	// Never waiting: an entry that became a FIFO since the listing opens at once, and is told.
	while ((fd = open(s->day.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)) == -1) {
		int found = errno == ENOENT ? find_day_again(s) : -1;
		if (found == 1)
			continue;
		if (found == 0)
			return -2;
		warn("%s: %s\n", s->day.path.c_str(), strerror(errno));
		return -1;
	}
	struct stat st;
	if (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode)) {
		warn("%s: no longer a regular file\n", s->day.path.c_str());
		close(fd);
		return -1;
	}
	bool seek = !s->day.compressed;
	if ((seek && lseek(fd, (off_t)s->cursor, SEEK_SET) == -1) || open_record_reader(r, fd) == -1) {
		warn("%s: %s\n", s->day.path.c_str(), strerror(errno));
		close(fd);
		return -1;
	}
	if (seek) {
		r->dropped = s->cursor;
		r->line_number = s->cursor_line;
	} else if (skip_to_cursor(s, r) == -1) {
		close_record_reader(r);
		close(fd);
		return -1;
	}
	return fd;
}

// Read the day from the cursor to the end of what is written, shipping each batch that fills.
// newest: no later day is there, so a record cut at the end may still be being written.
// 0, or -1 after saying why.
static int
read_day(Shipper *s, bool newest, bool final)
{
	RecordReader r;
	int fd = open_day(s, &r);
	if (fd == -2) {
		s->gone = true;
		return 0;
	}
	if (fd == -1)
		return -1;
	int result = 0;
	ReadStep read;
	for (;;) {
		ReadKind got = next_read_step(&s->walk, &r, &read);
		uint64_t record_at = read.offset;
		uint64_t first_line = read.first_line - 1;
		const std::string &why = read.why;
		if (got == READ_END)
			break;
		if (got == READ_RECORD) {
			if (take_record(s, &r, &read) == -1) {
				result = -1;
				break;
			}
			continue;
		}
		if (r.cut_at_end && newest) {
			// Still being written, most likely: taken once it is whole.
			if (final)
				warn("%s: line %zu: %s; the last record is incomplete (still being "
				     "written?), left out\n",
				    s->day.path.c_str(), r.line_number, why.c_str());
			s->cursor = record_at;
			s->cursor_line = first_line;
			break;
		}
		note_damage(s, s->day.path.c_str(), r.line_number, why);
		if (skip_record(&r) == -1) {
			warn("%s: %s\n", s->day.path.c_str(), strerror(errno));
			result = -1;
			break;
		}
		s->cursor = record_reader_offset(&r);
		s->cursor_line = r.line_number;
	}
	close_record_reader(&r);
	close(fd);
	return result;
}

// Wait for the folder to change, or a second at most.
static void
wait_for_records(Shipper *s)
{
	if (s->watch == -1) {
		sleep_seconds(1);
		return;
	}
	struct pollfd p = { s->watch, POLLIN, 0 };
	if (poll(&p, 1, 1000) > 0) {
		char events[4096];
		while (read(s->watch, events, sizeof events) > 0)
			;
	}
}

// True where the day has nothing that was not read: a plain day of the size read to, a
// compressed one as it was when it was read to its end.
static bool
day_unchanged(const Shipper *s, const DayFile *d)
{
	const DayState *r = NULL;
	for (const DayState &e : s->reads)
		if (e.day == d->day)
			r = &e;
	if (r == NULL)
		return false;
	if (!d->compressed)
		return d->size == r->cursor;
	return d->size == r->seen_size && d->mtime_ns == r->seen_mtime_ns;
}

// The record before the day's first, and the tracker then: known only by its time and CPU
// counters, its interfaces counted as new.
static void
restore_day_start(Shipper *s, const DayState *r)
{
	restore_tracker(&r->start, &s->walk.tracker);
	Record *before = &s->walk.records[1 - s->walk.slot];
	const Position *p = &r->start;
	before->timestamp_ms = p->timestamp_ms;
	for (int i = 0; i < CPU_COUNTERS; i++)
		before->cpu[i] = (uint32_t)p->cpu[i];
	before->channels.clear();
	before->interfaces.clear();
	before->names.clear();
	s->walk.has_before = p->timestamp_ms != 0 || p->tracker.records != 0;
}

// True where a record's CPU counters are those a position kept.
static bool
same_cpu(const Record *r, const Position *p)
{
	for (int i = 0; i < CPU_COUNTERS; i++)
		if (r->cpu[i] != p->cpu[i])
			return false;
	return true;
}

// Make ready to read a day from where its reading stopped: the tracker and the record before
// as they were there. 1 to read it, 2 where it has nothing to read, 0 where it is gone, -1
// after saying why.
static int
begin_day(Shipper *s, const DayFile *d)
{
	DayState *r = find_day_state(&s->reads, d->day);
	s->day = *d;
	if (r == NULL) {
		r = add_day_state(&s->reads, d->day);
		if (!s->state.shipped_before.empty() && compare_days(d->day, s->state.shipped_before) < 0) {
			// Shipped whole by an earlier version, which kept no more than the day it had reached.
			r->cursor = d->compressed ? UINT64_MAX : d->size;
			r->seen_size = d->size;
			r->seen_mtime_ns = d->mtime_ns;
			return 2;
		}
		// A day not read before begins where the day before it ended.
		if (r != &s->reads.front()) {
			r->start = (r - 1)->at;
			r->start.record_at = r->start.offset = r->start.line = 0;
			snprintf(r->start.day, sizeof r->start.day, "%s", d->day.c_str());
		}
		r->at = r->start;
	}
	if (s->current == d->day) {
		// The tracker and the record before are where this day's reading stopped.
		s->cursor = r->cursor;
		s->cursor_line = r->cursor_line;
		return 1;
	}
	s->current.clear();
	if (r->at.offset == 0) {
		restore_day_start(s, r);
		s->cursor = r->cursor;
		s->cursor_line = r->cursor_line;
		s->current = d->day;
		return 1;
	}
	// The record before: the one that was taken last, read again where it still is as it was.
	const Position *p = &r->at;
	restore_tracker(p, &s->walk.tracker);
	s->cursor = p->record_at;
	s->cursor_line = 0;
	RecordReader reader;
	int fd = open_day(s, &reader);
	if (fd == -1)
		return -1;
	if (fd == -2)
		return 0;
	Record *before = &s->walk.records[1 - s->walk.slot];
	std::string why;
	bool same = next_record(&reader, before, &why) == 1 && record_reader_offset(&reader) == p->offset &&
	    before->timestamp_ms == p->timestamp_ms && same_cpu(before, p);
	close_record_reader(&reader);
	close(fd);
	s->current = d->day;
	if (same) {
		s->walk.has_before = true;
		s->cursor = r->cursor;
		s->cursor_line = r->cursor_line;
		return 1;
	}
	warn("%s is not the file that was shipped up to byte %llu (replaced?): it is "
	     "shipped again from its start\n",
	    s->day.path.c_str(), (unsigned long long)p->offset);
	r->at = r->start;
	r->cursor = r->cursor_line = 0;
	restore_day_start(s, r);
	s->cursor = s->cursor_line = 0;
	return 1;
}

// The records of a day's summary, and the bytes its file had: false where it has none.
static bool
summary_counts(const Shipper *s, const std::string &day, uint64_t *records, uint64_t *size)
{
	std::string path = std::string(s->command->folder) + "/" + day_summary_name(day), why;
	DaySummary summary;
	if (read_day_summary(path.c_str(), &summary, &why) == -1)
		return false;
	*records = day_summary_records(&summary);
	*size = summary.file_size;
	return true;
}

// A day that was removed before all of it was shipped: named with what was lost. Where it has
// no summary, its size when it was last seen tells, or, for the last day read (the writer may
// have added to it since), the next day there.
static void
name_lost_day(Shipper *s, const std::string &day, uint64_t shipped_bytes, uint64_t shipped_records, uint64_t seen_size,
    const char *next)
{
	uint64_t records, size;
	bool summed = summary_counts(s, day, &records, &size);
	if (summed ? size <= shipped_bytes : seen_size <= shipped_bytes && next == NULL)
		return;
	s->lost_days++;
	s->state.lost.push_back(day);
	if (summed) {
		uint64_t lost = records > shipped_records ? records - shipped_records : 0;
		s->lost_records += lost;
		warn("%s/%s was removed (--keep?) before it was shipped: %llu of its %llu records "
		     "are lost\n",
		    s->command->folder, day.c_str(), (unsigned long long)lost, (unsigned long long)records);
	} else if (next == NULL) {
		warn("%s/%s was removed (--keep?) before it was shipped: its records after byte "
		     "%llu are lost\n",
		    s->command->folder, day.c_str(), (unsigned long long)shipped_bytes);
	} else {
		warn("%s/%s was removed (--keep?) with its summary: the records it had after byte "
		     "%llu, and those of any day up to %s, are lost\n",
		    s->command->folder, day.c_str(), (unsigned long long)shipped_bytes, next);
	}
}

// Days that were read, or that their summaries show, and are no longer in the folder: each
// named once where records of it were not shipped, and forgotten.
static void
name_removed_days(Shipper *s)
{
	std::vector<DayState> kept;
	std::string first = s->reads.empty() ? std::string() : s->reads.front().day;
	for (size_t i = 0; i < s->reads.size(); i++) {
		const DayState &r = s->reads[i];
		bool listed = false;
		for (const DayFile &d : s->days)
			listed = listed || d.day == r.day;
		if (listed) {
			kept.push_back(r);
			continue;
		}
		uint64_t shipped = r.at.offset == 0 ? 0 : r.at.tracker.records - r.start.tracker.records;
		const char *next = NULL;
		if (i + 1 == s->reads.size() && r.cursor != UINT64_MAX)
			for (const DayFile &d : s->days)
				if (next == NULL && compare_days(d.day, r.day) > 0)
					next = d.day.c_str();
		name_lost_day(s, r.day, r.cursor == UINT64_MAX ? 0 : r.cursor, shipped,
		    r.cursor == UINT64_MAX ? 0 : r.seen_size, next);
	}
	s->reads = kept;
	// Summaries of days never read, after the first day read: their days came and went unseen.
	if (first.empty())
		return;
	DIR *dir = opendir(s->command->folder);
	if (dir == NULL)
		return;
	std::vector<std::string> summaries;
	for (struct dirent *e; (e = readdir(dir)) != NULL;) {
		long day;
		if (is_day_summary_name(e->d_name, &day))
			summaries.push_back(std::string(e->d_name, 10));
	}
	closedir(dir);
	std::vector<std::string> lost;
	for (const std::string &day : summaries) {
		bool known = find_day_state(&s->reads, day) != NULL ||
		    std::find(s->state.lost.begin(), s->state.lost.end(), day) != s->state.lost.end();
		for (const DayFile &d : s->days)
			known = known || d.day == day;
		if (!known && compare_days(day, first) > 0)
			name_lost_day(s, day, 0, 0, 0, NULL);
	}
	// The days named stay named only while their summaries are there.
	for (const std::string &day : s->state.lost)
		if (std::find(summaries.begin(), summaries.end(), day) != summaries.end())
			lost.push_back(day);
	s->state.lost = lost;
}

// The plain day written last: the one whose last record may be still being written.
static std::string
day_being_written(const Shipper *s)
{
	const DayFile *latest = NULL;
	for (const DayFile &d : s->days)
		if (!d.compressed && (latest == NULL || d.mtime_ns >= latest->mtime_ns))
			latest = &d;
	return latest != NULL ? latest->day : std::string();
}

// One pass over the folder: every day that has records not read yet, in day order, read and
// shipped; the state then holds what each day's reading reached. -1 after saying why.
static int
ship_pass(Shipper *s)
{
	if (relist(s) == -1)
		return -1;
	name_removed_days(s);
	std::vector<DayFile> days = s->days; // opening a day may list the folder anew
	std::string written = day_being_written(s);
	for (const DayFile &d : days) {
		// The first pass looks again at the last record sent of each plain day, to see one replaced.
		if (day_unchanged(s, &d) && (d.compressed || s->passes > 0))
			continue;
		int got = begin_day(s, &d);
		if (got == -1)
			return -1;
		if (got == 2)
			continue;
		s->gone = false;
		if (got == 1 && read_day(s, d.day == written, !s->command->follow) == -1)
			return -1;
		DayState *r = find_day_state(&s->reads, d.day);
		if (got == 0 || s->gone) {
			// Removed while it had records to read: named, forgotten, and named no more.
			uint64_t shipped = r->at.offset == 0 ? 0 : r->at.tracker.records - r->start.tracker.records;
			name_lost_day(s, d.day, s->gone ? s->cursor : r->cursor, shipped, UINT64_MAX, NULL);
			s->reads.erase(s->reads.begin() + (r - s->reads.data()));
			s->current.clear();
			continue;
		}
		r->cursor = s->cursor;
		r->cursor_line = s->cursor_line;
		r->seen_size = s->day.size;
		r->seen_mtime_ns = s->day.mtime_ns;
	}
	if (send_batch(s, true) == -1)
		return -1;
	s->passes++;
	// Everything read is acknowledged: the state takes what was read of each day.
	s->state.days = s->reads;
	s->state.shipped_before.clear();
	return save_state(s);
}

// Ship from the start to the end of the folder, or, following, without end: 0 when everything
// was acknowledged, or the status to end with after saying why.
int
ship(Shipper *s)
{
	s->reads = s->state.days;
	if (relist(s) == -1)
		return EXIT_FAILED;
	if (s->days.empty()) {
		// A folder copied as one file, its parent, an empty one: nothing would ever be sent.
		warn("%s holds no day files (YYYY-MM-DD.stream, as sample-view --save writes them)\n",
		    s->command->folder);
		return s->command->follow ? EXIT_FAILED : EXIT_USAGE;
	}
	if (!s->state.shipped_before.empty()) {
		// A state of the earlier layout: its day is where the days before it were shipped to,
		// but only where that day is there.
		bool there = false;
		for (const DayFile &d : s->days)
			there = there || d.day == s->state.shipped_before;
		if (!there) {
			warn("%s: its day %s is not in %s: every day there is shipped from its "
			     "start\n",
			    s->state_path.c_str(), s->state.shipped_before.c_str(), s->command->folder);
			s->state.shipped_before.clear();
		}
	}
	for (;;) {
		if (ship_pass(s) == -1)
			return EXIT_FAILED;
		if (!s->command->follow)
			break;
		wait_for_records(s);
	}
	// As sample-view says it: a pattern that matched no interface of the records read is likely a slip.
	if (s->tally.records > 0)
		tell_unmatched_patterns(&s->watch_names, &s->options, true, "sample-ship");
	if (s->damaged > DAMAGE_TOLD)
		warn("%zu damaged records skipped in all\n", s->damaged);
	if (s->omitted > 0)
		warn("%zu %s a time that InfluxDB cannot store (after 2262-04-11): "
		     "%s points were left out\n",
		    s->omitted, s->omitted == 1 ? "record had" : "records had", s->omitted == 1 ? "its" : "their");
	if (s->lost_days > 1)
		warn("%zu days were removed before they were all shipped, %llu records lost as "
		     "their summaries count them\n",
		    s->lost_days, (unsigned long long)s->lost_records);
	if (s->rejected > 0)
		warn("%zu %s refused by the server; the ranges are in %s\n", s->rejected,
		    s->rejected == 1 ? "record was" : "records were", s->rejects_path.c_str());
	bool faults = s->damaged > 0 || s->omitted > 0 || s->rejected > 0 || s->lost_days > 0 || s->left_out > 0;
	return faults ? EXIT_FAILED : EXIT_DONE;
}
