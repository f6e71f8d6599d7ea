// sample-ship's delivery of batches: each sent until the server takes it, split where it refuses
// a part, the records it will never take set aside, and the state kept after each.
#include "command_line.h"
#include "safe_text.h"
#include "ship.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

// A moment as ISO 8601 for messages.
std::string
iso_time(const Shipper *s, uint64_t ms)
{
	char text[ISO_TIME_SIZE];
	size_t n = format_iso_time(text, &s->options, ms, true);
	return std::string(text, n);
}

// Write the state where it changed: -1 after saying why.
int
save_state(Shipper *s)
{
	std::string text = format_state(&s->state);
	if (s->have_state && text == s->written)
		return 0;
	if (write_state(s->state_path, &s->state) == -1) {
		warn("%s: the state could not be written: %s\n", s->state_path.c_str(), strerror(errno));
		return -1;
	}
	s->written = text;
	s->have_state = true;
	return 0;
}

// Keep the positions after records [from, to) of the batch, acknowledged (or refused for good),
// each with its day: -1 after saying why.
static int
commit(Shipper *s, size_t from, size_t to)
{
	for (size_t i = from; i < to; i++) {
		if (!s->batch.marks[i].whole)
			continue; // a part of a record: the state moves once all of it is acknowledged
		const Position *p = &s->batch.marks[i].at;
		DayState *d = add_day_state(&s->state.days, p->day);
		const DayState *read = find_day_state(&s->reads, p->day);
		if (read != NULL)
			d->start = read->start;
		d->at = *p;
		d->cursor = p->offset;
		d->cursor_line = p->line;
	}
	return save_state(s);
}

// Records the server will never take: one warning, and their range in the rejects file. -1 after saying why.
static int
reject(Shipper *s, size_t from, size_t to, const Answer *a)
{
	const Position *first = &s->batch.marks[from].at, *last = &s->batch.marks[to - 1].at;
	std::string range = iso_time(s, first->timestamp_ms) + " to " + iso_time(s, last->timestamp_ms);
	std::string answer = "HTTP " + std::to_string(a->status) + ": " + safe_message(a->text);
	char where[160];
	snprintf(where, sizeof where, "%s byte %llu to %s byte %llu", first->day, (unsigned long long)first->record_at,
	    last->day, (unsigned long long)last->offset);
	std::string line = range + " (" + std::to_string(to - from) + (to - from == 1 ? " record, " : " records, ") +
	    where + "): " + answer;
	if (append_line(s->rejects_path, line) == -1) {
		warn("the server refused the records from %s (%s), and %s could not keep their "
		     "range: %s\n",
		    range.c_str(), answer.c_str(), s->rejects_path.c_str(), strerror(errno));
		return -1;
	}
	warn("the server refused the records from %s for good (%s); their range is kept in %s\n", range.c_str(),
	    answer.c_str(), s->rejects_path.c_str());
	s->rejected += to - from;
	s->tally.set_aside += to - from;
	return 0;
}

// Count records [from, to) of the batch as acknowledged, with the days still to read after them.
static void
count_acknowledged(Shipper *s, size_t from, size_t to, size_t bytes)
{
	uint64_t points = 0;
	size_t records = 0;
	for (size_t i = from; i < to; i++) {
		points += s->batch.marks[i].points;
		records += s->batch.marks[i].whole;
	}
	size_t days_left = 0;
	for (const DayFile &d : s->days)
		days_left += compare_days(d.day, s->day.day) > 0;
	count_sent(&s->tally, records, points, bytes, days_left);
}

// The records refused one by one before the server took any: set aside now that it takes
// others. -1 after saying why.
static int
set_aside_refusals(Shipper *s)
{
	for (const Shipper::Refusal &r : s->refusals)
		if (reject(s, r.record, r.record + 1, &r.answer) == -1)
			return -1;
	s->refusals.clear();
	return 0;
}

// How many records refused one by one, before the server took any, show that it refuses
// everything (a wrong path, parameter or format) rather than those records.
enum { REFUSED_ALONE_LIMIT = 3 };

// The server refuses every record sent: nothing is set aside, the state stays, -1 after saying so.
static int
refuse_everything(Shipper *s, const Answer *a)
{
	warn("%s takes none of the records (HTTP %ld: %s): its path, its parameters or the "
	     "format is to be mended; nothing was set aside, nothing sent from %s on\n",
	    s->destination.shown.c_str(), a->status, safe_message(a->text).c_str(),
	    iso_time(s, s->batch.marks[s->refusals.front().record].at.timestamp_ms).c_str());
	return -1;
}

// Where a record's points [begin, end) of the body are best cut in two: the start of the
// point nearest their middle, or begin where they are one point.
static size_t
point_boundary(const Shipper *s, size_t begin, size_t end)
{
	const std::string &body = s->batch.body.text;
	size_t middle = begin + (end - begin) / 2, cut = begin;
	if (wire_formats[s->destination.format].lines) {
		size_t line = body.rfind('\n', middle);
		if (line != std::string::npos && line + 1 > begin && line + 1 < end)
			cut = line + 1;
		return cut;
	}
	// The WriteRequest's TimeSeries entries: a tag, a length, the entry.
	for (size_t at = begin; at < end;) {
		if (at > begin && at >= middle)
			return at;
		cut = at;
		uint64_t length = 0;
		size_t p = at + 1;
		for (int shift = 0; p < end && shift < 64; shift += 7) {
			uint8_t byte = (uint8_t)body[p++];
			length |= (uint64_t)(byte & 0x7f) << shift;
			if (byte < 0x80)
				break;
		}
		at = p + length;
	}
	return cut;
}

static int
deliver_bytes(Shipper *s, size_t from, size_t to, size_t begin, size_t end, bool piece, Answer *answered = NULL);

// Send records [from, to) of the batch until the server takes them or refuses them for good,
// and keep the position after them; where answered is given, it is the answer to their first
// attempt, posted already. 0, or -1 after saying why.
static int
deliver(Shipper *s, size_t from, size_t to, Answer *answered = NULL)
{
	Batch *b = &s->batch;
	return deliver_bytes(s, from, to, records_begin(b, from), b->marks[to - 1].body_end, false, answered);
}

// Send bytes [begin, end) of the batch, the points of records [from, to). Where piece is
// false they are all of those records' points: 0 once taken (the position kept) or refused for
// good (set aside), -1 after saying why. Where piece is true they are a part of one record's,
// cut by points after a 413: 1 taken, 0 refused for good (the answer in s->piece_answer), the
// position left to the caller; -1 after saying why.
static int
deliver_bytes(Shipper *s, size_t from, size_t to, size_t begin, size_t end, bool piece, Answer *answered)
{
	Batch *b = &s->batch;
	if (begin == end) // only records whose points the format cannot carry
		return piece ? 1 : set_aside_refusals(s) == -1 ? -1 : commit(s, from, to);
	if (!piece && answered == NULL && to - from > 1 && end - begin > s->batch_limit) {
		// Cut before a 413 made the limit smaller: in halves, as that answer would have it.
		size_t middle = from + (to - from) / 2;
		if (deliver(s, from, middle) == -1)
			return -1;
		return deliver(s, middle, to);
	}
	for (;;) {
		Answer a;
		if (answered != NULL)
			a = std::move(*answered), answered = NULL;
		else
			post_body(&s->server, b->body.text.data() + begin, end - begin, &a);
		Verdict verdict = judge_answer(&a);
		// Too large: the batches after it are kept smaller too, for the rest of the run.
		if (a.status == 413 && (end - begin) / 2 < s->batch_limit)
			s->batch_limit = (end - begin) / 2 > 1024 ? (end - begin) / 2 : 1024;
		bool one_too_large = verdict == VERDICT_SPLIT && a.status == 413 && to - from == 1;
		size_t cut = one_too_large ? point_boundary(s, begin, end) : begin;
		if (cut > begin) {
			// One record too large for a request: its points in parts of the same time.
			int first = deliver_bytes(s, from, to, begin, cut, true);
			int second = first == -1 ? -1 : deliver_bytes(s, from, to, cut, end, true);
			if (second == -1)
				return -1;
			if (first == 1 && second == 1 && piece)
				return 1;
			if (first == 1 && second == 1) {
				count_acknowledged(s, from, to, end - begin);
				return commit(s, from, to);
			}
			if (piece)
				return 0;
			a = s->piece_answer;
			verdict = VERDICT_REJECTED;
		}
		if (verdict == VERDICT_SPLIT && to - from == 1)
			verdict = VERDICT_REJECTED;
		if (piece && verdict == VERDICT_REJECTED) {
			s->piece_answer = a;
			return 0;
		}
		switch (verdict) {
		case VERDICT_DONE:
			if (s->retries.attempts > 0)
				warn("%s takes the records again, after %d failed %s\n", s->destination.shown.c_str(),
				    s->retries.attempts, s->retries.attempts == 1 ? "attempt" : "attempts");
			s->retries.attempts = 0;
			s->taken = true;
			if (set_aside_refusals(s) == -1)
				return -1;
			if (piece)
				return 1;
			count_acknowledged(s, from, to, end - begin);
			return commit(s, from, to);
		case VERDICT_SPLIT: {
			size_t middle = from + (to - from) / 2;
			if (deliver(s, from, middle) == -1)
				return -1;
			return deliver(s, middle, to);
		}
		case VERDICT_REJECTED:
			if (!s->taken) {
				// Before the server took anything: this record, or every record?
				s->refusals.push_back(Shipper::Refusal{ from, a });
				return s->refusals.size() >= REFUSED_ALONE_LIMIT ? refuse_everything(s, &a) : 0;
			}
			if (reject(s, from, to, &a) == -1)
				return -1;
			return commit(s, from, to);
		case VERDICT_REFUSED:
			// Not the records' fault: they stay to be sent once the URL, the token or the CA is right.
			if (a.untrusted)
				warn("%s: %s; nothing is sent to a server that is not verified\n",
				    s->destination.shown.c_str(), safe_message(a.text).c_str());
			else
				warn("%s refuses every request (HTTP %ld: %s): the URL or the token is "
				     "to be mended; nothing was sent from %s on\n",
				    s->destination.shown.c_str(), a.status, safe_message(a.text).c_str(),
				    iso_time(s, b->marks[from].at.timestamp_ms).c_str());
			return -1;
		case VERDICT_RETRY: {
			double wait = next_retry(&s->retries, a.retry_after, s->command->retry_max_time);
			std::string what = a.status == 0
			    ? safe_message(a.text)
			    : "HTTP " + std::to_string(a.status) + ": " + safe_message(a.text);
			if (wait < 0) {
				warn("%s: %s; given up after retrying for %ld s (--retry-max-time): "
				     "the records from %s on stay to be sent\n",
				    s->destination.shown.c_str(), what.c_str(), s->command->retry_max_time,
				    iso_time(s, b->marks[from].at.timestamp_ms).c_str());
				return -1;
			}
			clear_progress(&s->tally);
			warn("%s: %s; the records from %s are sent again in %.1f s\n", s->destination.shown.c_str(),
			    what.c_str(), iso_time(s, b->marks[from].at.timestamp_ms).c_str(), wait);
			sleep_seconds(wait);
			break;
		}
		}
	}
}

// The oldest batch in flight, once answered: taken and the state moved past it, or, where the
// server did not take it, sent on as any batch is until it is taken or set aside (the batches
// after it given up, to be sent again after it). -1 after saying why.
static int
settle_flight(Shipper *s)
{
	Shipper::Flight *f = &s->flights.front();
	Answer a;
	bool posted = f->request >= 0;
	if (posted)
		finish_post(&s->server, f->request, &a);
	if (posted && judge_answer(&a) != VERDICT_DONE) {
		// The batches after it are sent again, in turn, once it is settled.
		cancel_posts(&s->server);
		for (Shipper::Flight &later : s->flights)
			later.request = -1;
	}
	std::swap(s->batch, f->batch);
	int result = deliver(s, 0, s->batch.marks.size(), posted ? &a : NULL);
	if (result == 0 && !s->refusals.empty()) // each record of the batch refused, none taken
		result = refuse_everything(s, &s->refusals.back().answer);
	std::swap(s->batch, f->batch);
	if (posted && result == -1)
		cancel_posts(&s->server);
	open_batch(&f->batch);
	s->spare_batches.push_back(std::move(f->batch));
	s->flights.pop_front();
	return result;
}

static int settle_flights(Shipper *s);

// The bytes encoded between two turns of the requests in flight while records are read.
enum { DRIVE_EVERY = 64 * 1024 };

// Settle the batches at the front of the window that are answered already, so that the state
// follows the server's answers closely rather than a window behind: -1 after saying why.
static int
settle_answered(Shipper *s)
{
	while (!s->flights.empty() && s->flights.front().request >= 0 &&
	    s->server.requests[s->flights.front().request].done)
		if (settle_flight(s) == -1)
			return -1;
	return 0;
}

int
keep_flights_moving(Shipper *s)
{
	size_t size = s->batch.body.text.size();
	if (s->flights.empty() || (size >= s->driven_at && size - s->driven_at < DRIVE_EVERY))
		return 0;
	s->driven_at = size;
	drive_posts(&s->server);
	if (settle_answered(s) == -1)
		return settle_flights(s), -1;
	return 0;
}

// Wait for the batches in flight, in turn: -1 after saying why.
static int
settle_flights(Shipper *s)
{
	while (!s->flights.empty())
		if (settle_flight(s) == -1) {
			cancel_posts(&s->server);
			s->flights.clear();
			return -1;
		}
	return 0;
}

int
send_batch(Shipper *s, bool all)
{
	Batch *b = &s->batch;
	size_t n = b->marks.size();
	if (n > 0 && !all && b->body.text.size() > s->batch_limit && n > 1)
		n--;
	if (n > 0) {
		// The batch goes into flight whole; a record kept back begins the next one.
		Batch next;
		if (!s->spare_batches.empty()) {
			next = std::move(s->spare_batches.back());
			s->spare_batches.pop_back();
		}
		open_batch(&next);
		if (n < b->marks.size()) {
			size_t cut = records_begin(b, n);
			next.body.text.assign(b->body.text, cut);
			for (size_t i = n; i < b->marks.size(); i++) {
				next.marks.push_back(b->marks[i]);
				next.marks.back().body_end -= cut;
			}
			b->body.text.resize(cut);
			b->marks.resize(n);
		}
		// Those given up after a batch before them was not taken are sent first, in turn; then
		// room in the window, the oldest waited for.
		while (
		    !s->flights.empty() && (s->flights.front().request < 0 || s->flights.size() >= REQUESTS_IN_FLIGHT))
			if (settle_flight(s) == -1)
				return settle_flights(s), -1;
		s->flights.push_back(Shipper::Flight{ std::move(*b), -1 });
		*b = std::move(next);
		Shipper::Flight *f = &s->flights.back();
		// A batch cut before a 413 made the limit smaller is held, to be sent in parts.
		size_t size = f->batch.body.text.size();
		if (size > 0 && (size <= s->batch_limit || f->batch.marks.size() == 1))
			f->request = start_post(&s->server, f->batch.body.text.data(), size);
		s->driven_at = 0;
		if (settle_answered(s) == -1)
			return settle_flights(s), -1;
	}
	return all ? settle_flights(s) : 0;
}
