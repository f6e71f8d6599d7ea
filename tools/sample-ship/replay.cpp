// Records sent again: the whole history walked and tracked as shipping does, the records of
// chosen ranges encoded as they were sent, and the rejects file's ranges taken up again.
#include "command_line.h"
#include "ship.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

// Walk one day file from its start: 0, or -1 after saying why.
static int
walk_day(const DayFile *day, RecordWalk *w, WalkVisit visit, void *context)
{
	int fd = open(day->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
	if (fd == -1 && errno == ENOENT)
		return 0; // removed (--keep) since the folder was listed
	RecordReader r;
	if (fd == -1 || open_record_reader(&r, fd) == -1) {
		warn("%s: %s\n", day->path.c_str(), strerror(errno));
		if (fd != -1)
			close(fd);
		return -1;
	}
	int result = 0;
	ReadStep read;
	for (;;) {
		ReadKind got = next_read_step(w, &r, &read);
		if (got == READ_END)
			break;
		if (got == READ_DAMAGE) {
			// Damaged records were skipped, and said, when they were shipped.
			if (r.cut_at_end || skip_record(&r) == -1)
				break;
			continue;
		}
		const Change *change = track_read_step(w, &read);
		WalkStep step = { day, read.offset, record_reader_offset(&r), read.now, change, w->tracker.records };
		if (visit(context, &step) == -1) {
			result = -1;
			break;
		}
		keep_read_record(w);
	}
	close_record_reader(&r);
	close(fd);
	return result;
}

int
walk_history(const std::string &folder, WalkVisit visit, void *context)
{
	std::vector<DayFile> days;
	if (list_days(folder, &days) == -1) {
		warn("%s: %s\n", folder.c_str(), strerror(errno));
		return -1;
	}
	static RecordWalk w;
	start_walk(&w);
	for (const DayFile &d : days)
		if (walk_day(&d, &w, visit, context) == -1)
			return -1;
	return 0;
}

// True where a record at (day, at) lies in a range.
static bool
in_range(const RecordRange *g, const std::string &day, uint64_t at)
{
	int from = compare_days(day, g->from_day), to = compare_days(day, g->to_day);
	return (from > 0 || (from == 0 && at >= g->from_at)) && (to < 0 || (to == 0 && at < g->to_end));
}

// A resend under way: the ranges, the batch of the range being read, and how it went.
struct Resend {
	Resender *r;
	std::vector<RecordRange> *ranges;
	size_t current; // the range the batch belongs to, or SIZE_MAX
	bool refused;	// the range being read had a batch refused for good
	Batch batch;
	Retries retries;
};

// Send records [from, to) of the batch until the server answers for good: 1 acknowledged,
// 0 refused for good (said), -1 where no request will do (said).
static int
post_records(Resend *e, size_t from, size_t to)
{
	Batch *b = &e->batch;
	size_t begin = records_begin(b, from), end = b->marks[to - 1].body_end;
	if (begin == end)
		return 1;
	const char *shown = e->r->destination->shown.c_str();
	for (;;) {
		Answer a;
		post_body(e->r->server, b->body.text.data() + begin, end - begin, &a);
		Verdict verdict = judge_answer(&a);
		if (verdict == VERDICT_SPLIT && to - from == 1)
			verdict = VERDICT_REJECTED;
		switch (verdict) {
		case VERDICT_DONE: {
			e->retries.attempts = 0;
			uint64_t points = 0;
			for (size_t i = from; i < to; i++)
				points += b->marks[i].points;
			count_sent(e->r->tally, to - from, points, end - begin, 0);
			return 1;
		}
		case VERDICT_SPLIT: {
			size_t middle = from + (to - from) / 2;
			int first = post_records(e, from, middle);
			if (first == -1)
				return -1;
			int second = post_records(e, middle, to);
			return second == -1 ? -1 : first && second;
		}
		case VERDICT_REJECTED:
			clear_progress(e->r->tally);
			warn("%s refused %zu records again (HTTP %ld: %s)\n", shown, to - from, a.status,
			    safe_message(a.text).c_str());
			return 0;
		case VERDICT_REFUSED:
			clear_progress(e->r->tally);
			warn("%s refuses every request (HTTP %ld: %s)\n", shown, a.status,
			    safe_message(a.text).c_str());
			return -1;
		case VERDICT_RETRY: {
			double wait = next_retry(&e->retries, a.retry_after, e->r->retry_max_time);
			clear_progress(e->r->tally);
			if (wait < 0) {
				warn("%s: %s; given up after retrying for %ld s (--retry-max-time)\n", shown,
				    safe_message(a.text).c_str(), e->r->retry_max_time);
				return -1;
			}
			warn("%s: HTTP %ld %s; sent again in %.1f s\n", shown, a.status, safe_message(a.text).c_str(),
			    wait);
			sleep_seconds(wait);
			break;
		}
		}
	}
}

// Send the batch of the current range: -1 where no request will do.
static int
flush_resend(Resend *e)
{
	Batch *b = &e->batch;
	if (b->marks.empty())
		return 0;
	int got = post_records(e, 0, b->marks.size());
	drop_records(b, b->marks.size());
	if (got == -1)
		return -1;
	if (got == 0)
		e->refused = true;
	return 0;
}

// The current range is read: acknowledged where every batch of it was.
static int
end_range(Resend *e)
{
	if (e->current == SIZE_MAX)
		return 0;
	if (flush_resend(e) == -1)
		return -1;
	(*e->ranges)[e->current].acknowledged = !e->refused;
	e->current = SIZE_MAX;
	e->refused = false;
	return 0;
}

// One record of the walk: encoded where it lies in a range.
static int
resend_record(void *context, const WalkStep *step)
{
	Resend *e = (Resend *)context;
	size_t found = SIZE_MAX;
	for (size_t i = 0; i < e->ranges->size() && found == SIZE_MAX; i++)
		if (!(*e->ranges)[i].acknowledged && in_range(&(*e->ranges)[i], step->day->day, step->at))
			found = i;
	if (found != e->current && end_range(e) == -1)
		return -1;
	if (found == SIZE_MAX)
		return 0;
	e->current = found;
	Batch *b = &e->batch;
	encode_record(b, e->r->destination->format, e->r->options, step->record, step->change, step->records);
	Mark m = {};
	m.body_end = b->body.text.size();
	m.points = count_points(e->r->destination->format, e->r->options, step->record);
	m.at.timestamp_ms = step->record->timestamp_ms;
	b->marks.push_back(m);
	if (b->body.text.size() >= e->r->batch_bytes)
		return flush_resend(e);
	return 0;
}

int
resend_ranges(Resender *r, std::vector<RecordRange> *ranges)
{
	static Resend e;
	e.r = r;
	e.ranges = ranges;
	e.current = SIZE_MAX;
	e.refused = false;
	e.retries = Retries{};
	open_batch(&e.batch);
	for (RecordRange &g : *ranges)
		g.acknowledged = false;
	if (walk_history(r->folder, resend_record, &e) == -1)
		return -1;
	return end_range(&e);
}

// A line of the rejects file as shipping writes it:
//   FROM to TO (N records, DAY byte AT to DAY byte END): HTTP STATUS: ANSWER
// 0 with *g filled, or -1 where the line is not one.
static int
parse_reject(const std::string &line, RecordRange *g)
{
	size_t open = line.find(" (");
	if (open == std::string::npos)
		return -1;
	char from[DAY_NAME_SIZE], to[DAY_NAME_SIZE];
	unsigned long long at, end;
	int used = 0;
	if (sscanf(line.c_str() + open, " (%*u record%*[s,] %23s byte %llu to %23s byte %llu):%n", from, &at, to, &end,
		&used) != 4 ||
	    used == 0)
		return -1;
	*g = RecordRange{ from, at, to, end, false };
	return 0;
}

// Read the lines of a file: 1, 0 where it is not there, -1 with errno.
static int
read_lines(const std::string &path, std::vector<std::string> *lines)
{
	FILE *f = fopen(path.c_str(), "re");
	if (f == NULL)
		return errno == ENOENT ? 0 : -1;
	char *line = NULL;
	size_t size = 0;
	ssize_t n;
	while ((n = getline(&line, &size, f)) != -1)
		lines->push_back(std::string(line, n > 0 && line[n - 1] == '\n' ? (size_t)n - 1 : (size_t)n));
	bool failed = ferror(f) != 0;
	free(line);
	fclose(f);
	return failed ? -1 : 1;
}

// Replace the rejects file with the lines left, or remove it where none is: 0, or -1 with errno.
static int
write_rejects(const std::string &path, const std::vector<std::string> &lines)
{
	if (lines.empty())
		return unlink(path.c_str()) == -1 && errno != ENOENT ? -1 : 0;
	std::string scratch = path + ".new", text;
	unlink(scratch.c_str());
	for (const std::string &line : lines)
		text += line + "\n";
	return replace_file(path, scratch, text, 0600, true);
}

int
resend_rejected(Resender *r, const std::string &rejects_path)
{
	std::vector<std::string> lines;
	int got = read_lines(rejects_path, &lines);
	if (got == -1) {
		warn("%s: %s\n", rejects_path.c_str(), strerror(errno));
		return EXIT_FAILED;
	}
	std::vector<RecordRange> ranges;
	std::vector<size_t> line_of;
	for (size_t i = 0; i < lines.size(); i++) {
		RecordRange g;
		if (parse_reject(lines[i], &g) == -1) {
			warn("%s: line %zu is not a range of records; it stays\n", rejects_path.c_str(), i + 1);
			continue;
		}
		ranges.push_back(g);
		line_of.push_back(i);
	}
	if (ranges.empty())
		return lines.empty() ? EXIT_DONE : EXIT_FAILED;
	int result = resend_ranges(r, &ranges);
	// Whatever was acknowledged leaves the file, even where a later range could not be sent.
	std::vector<bool> done(lines.size(), false);
	size_t left = 0;
	for (size_t k = 0; k < ranges.size(); k++)
		done[line_of[k]] = ranges[k].acknowledged;
	std::vector<std::string> kept;
	for (size_t i = 0; i < lines.size(); i++)
		if (!done[i])
			kept.push_back(lines[i]);
	left = kept.size();
	if (write_rejects(rejects_path, kept) == -1) {
		warn("%s could not be rewritten: %s\n", rejects_path.c_str(), strerror(errno));
		return EXIT_FAILED;
	}
	r->tally->set_aside = left;
	if (left > 0)
		warn("%zu of %zu ranges stay in %s\n", left, lines.size(), rejects_path.c_str());
	return result == -1 || left > 0 ? EXIT_FAILED : EXIT_DONE;
}
