// Summaries' answers: the open days of buckets folded into their periods, a row per interface (totals, peaks, the rates for the 95th percentile and --commit), and each row's answers worked out (the percentile, the estimate of an unfinished period); a new answer is a field of RowAnswers worked out in answer_row, from what fold_day keeps in SummaryRow.
#include "command_line.h"
#include "day_summary.h"
#include "summary.h"

#include <math.h>

#include <algorithm>

void
init_summary(Summary *s, const ViewOptions *options, const SummaryChoices *choices)
{
	*s = Summary();
	s->options = options;
	s->choices = *choices;
}

// The period of a start, made where it is new.
static SummaryPeriodRows *
find_period(Summary *s, int64_t start, int64_t next, const std::string &label)
{
	auto [found, made] = s->periods.try_emplace(start);
	SummaryPeriodRows *p = &found->second;
	if (made) {
		p->start = start;
		p->next_start = next;
		p->label = label;
	}
	return p;
}

// The row of an interface in a period, made where it is new.
static SummaryRow *
find_row(SummaryPeriodRows *p, std::string_view name)
{
	auto found = p->row_by_name.find(name);
	if (found != p->row_by_name.end())
		return &p->rows[found->second];
	p->rows.emplace_back();
	SummaryRow *row = &p->rows.back();
	row->name = std::string(name);
	p->row_by_name.emplace(row->name, p->rows.size() - 1);
	// A period of known length holds at most so many buckets (twice as many, for buckets that a
	// clock set back split): the 95th percentile is among the highest 5 % of them, and one more.
	if (p->next_start != INT64_MAX && p->next_start > p->start) {
		uint64_t most = 2 * ((uint64_t)(p->next_start - p->start) / BUCKET_SECONDS + 2);
		row->kept = (size_t)(most - (most * 95 + 99) / 100 + 1);
	}
	return row;
}

// Count a bucket's rate in a row: for --commit, and among those the percentile may be.
static void
keep_rate(const Summary *s, SummaryRow *row, int d, double rate)
{
	row->rated[d]++;
	row->over_commit[d] += s->choices.has_commit && rate > s->choices.commit;
	std::vector<double> *heap = &row->rates[d];
	if (row->kept == SIZE_MAX) {
		heap->push_back(rate);
	} else if (heap->size() < row->kept) {
		heap->push_back(rate);
		std::push_heap(heap->begin(), heap->end(), std::greater<double>());
	} else if (rate > heap->front()) {
		std::pop_heap(heap->begin(), heap->end(), std::greater<double>());
		heap->back() = rate;
		std::push_heap(heap->begin(), heap->end(), std::greater<double>());
	}
}

// Add the buckets of a day that lie within the range to their periods.
static void
fold_day(Summary *s, const DayBuckets *day, int64_t from_ms, int64_t until_ms)
{
	int64_t day_next;
	std::string day_label;
	int64_t day_period = period_of_day(s->options, s->choices.period, s->choices.cycle_start, day, &day_next,
	    &day_label);
	size_t count = day->common.size();
	// A day summary made in another zone (or with --utc where this is local time): each bucket
	// goes to the period of this zone's day that holds it.
	DayBuckets here;
	here.start = here.end = 0;
	bool other_zone = false;
	if (s->choices.period != PERIOD_ALL && s->choices.period != PERIOD_HOUR) {
		DayBuckets same;
		find_day_bounds(s->options, day->start, &same);
		other_zone = same.start != day->start || same.end != day->end;
	}
	// The records of each bucket go to its period; the period of each bucket is kept for its traffic.
	std::vector<SummaryPeriodRows *> period_of(count, nullptr);
	SummaryPeriodRows *p = nullptr;
	for (size_t b = 0; b < count; b++) {
		const BucketCommon *common = &day->common[b];
		if (common->records == 0)
			continue;
		int64_t at = day->start + (int64_t)b * BUCKET_SECONDS;
		// Of a day summary that the range cuts, the buckets whose records all lie in it.
		if ((__int128)common->first_ms < from_ms || (__int128)common->last_ms > until_ms)
			continue;
		if (s->choices.period == PERIOD_HOUR) {
			if (p == nullptr || at >= p->next_start || at < p->start) {
				int64_t next;
				int64_t start = hour_start(s->options, at, &next);
				p = find_period(s, start, next, hour_label(s->options, start));
			}
		} else if (other_zone) {
			if (p == nullptr || at < here.start || at >= here.end) {
				find_day(s->options, at, &here);
				int64_t next;
				std::string label;
				int64_t start = period_of_day(s->options, s->choices.period, s->choices.cycle_start,
				    &here, &next, &label);
				p = find_period(s, start, next, label);
			}
		} else if (p == nullptr) {
			p = find_period(s, day_period, day_next, day_label);
		}
		period_of[b] = p;
		if (p->records == 0 || common->first_ms < p->first_ms)
			p->first_ms = common->first_ms;
		p->last_ms = std::max(p->last_ms, common->last_ms);
		p->records += common->records;
		p->gaps += common->gaps;
		p->cpu_resets += common->cpu_resets;
		for (int i = 0; i < CPU_COUNTERS; i++)
			p->cpu[i] += common->cpu[i];
	}
	// A day summary holds every interface: only those chosen are counted.
	for (size_t k = 0; k < day->names.size(); k++) {
		if (!interface_selected(s->options, day->names[k]))
			continue;
		SummaryPeriodRows *row_period = nullptr;
		size_t r = 0;
		for (const BucketTraffic &t : day->traffic[k]) {
			if (t.bucket >= count || period_of[t.bucket] == nullptr || t.records == 0)
				continue;
			if (period_of[t.bucket] != row_period) {
				row_period = period_of[t.bucket];
				r = (size_t)(find_row(row_period, day->names[k]) - row_period->rows.data());
			}
			SummaryRow *row = &row_period->rows[r];
			for (int d = 0; d < 2; d++) {
				row->bytes[d] += t.bytes[d];
				row->packets[d] += t.packets[d];
				if (t.ms > 0)
					keep_rate(s, row, d, step_rate(t.bytes[d], t.ms));
				if (t.peak_step_ms[d] > 0) {
					double rate = step_rate(t.peak_bytes[d], t.peak_step_ms[d]);
					if (!row->has_peak[d] || rate > row->peak[d]) {
						row->peak[d] = rate;
						row->peak_ms[d] = t.peak_ms[d];
						row->has_peak[d] = true;
					}
				}
			}
			row->ms += t.ms;
			row->resets += t.resets;
		}
	}
}

// Fold the open days but the latest two, so that memory holds a few days of buckets.
static void
fold_old_days(Summary *s)
{
	while (s->days.size() > 2) {
		auto oldest = s->days.begin();
		if (&oldest->second == s->day)
			oldest++;
		fold_day(s, &oldest->second, INT64_MIN, INT64_MAX);
		s->days.erase(oldest);
	}
}

// The open day of this zone that holds a moment, made where it is new.
static DayBuckets *
open_day_at(Summary *s, int64_t seconds)
{
	DayBuckets day;
	find_day(s->options, seconds, &day);
	auto [found, made] = s->days.try_emplace(day.start);
	if (made)
		found->second = std::move(day);
	// Its places of the record's interfaces were for records before those of another day.
	found->second.slots_valid = false;
	return &found->second;
}

// True where a day can be taken as it is for one of this zone's: its bounds are
// the zone's day's, every bucket lies in range and every interface is chosen.
static bool
day_as_it_is(const Summary *s, const DayBuckets *day, int64_t from_ms, int64_t until_ms)
{
	if ((__int128)day->start * 1000 < from_ms || (__int128)day->end * 1000 - 1 > until_ms ||
	    !s->options->patterns.empty() || !s->options->excludes.empty() || s->days.count(day->start) != 0)
		return false;
	DayBuckets here;
	find_day_bounds(s->options, day->start, &here);
	return here.start == day->start && here.end == day->end;
}

void
add_day_to_summary(Summary *s, DayBuckets *day, int64_t from_ms, int64_t until_ms)
{
	// The usual day of a summary of this zone: taken over whole.
	if (day_as_it_is(s, day, from_ms, until_ms)) {
		for (const BucketCommon &common : day->common)
			if (common.records > 0)
				s->last_ms = std::max(s->last_ms, common.last_ms);
		DayBuckets *taken = &s->days.emplace(day->start, std::move(*day)).first->second;
		taken->slots_valid = false;
		s->day = taken;
		fold_old_days(s);
		s->any = true;
		return;
	}
	size_t count = day->common.size();
	// Each bucket's place among this zone's open days: most often all in one.
	std::vector<DayBuckets *> into(count, nullptr);
	std::vector<uint32_t> place(count, 0);
	DayBuckets *here = nullptr;
	for (size_t b = 0; b < count; b++) {
		const BucketCommon *common = &day->common[b];
		// Of a day summary that the range cuts, the buckets whose records all lie in it.
		if (common->records == 0 || (__int128)common->first_ms < from_ms ||
		    (__int128)common->last_ms > until_ms)
			continue;
		int64_t at = day->start + (int64_t)b * BUCKET_SECONDS;
		if (here == nullptr || at < here->start || at >= here->end)
			here = open_day_at(s, at);
		size_t to = std::min((size_t)((at - here->start) / BUCKET_SECONDS), here->common.size() - 1);
		merge_common(&here->common[to], common);
		into[b] = here;
		place[b] = (uint32_t)to;
		s->last_ms = std::max(s->last_ms, common->last_ms);
	}
	// A day summary holds every interface: only those chosen are counted.
	for (size_t k = 0; k < day->names.size(); k++) {
		if (!interface_selected(s->options, day->names[k]))
			continue;
		DayBuckets *named = nullptr;
		size_t slot = 0;
		for (const BucketTraffic &t : day->traffic[k]) {
			if (t.bucket >= count || into[t.bucket] == nullptr || t.records == 0)
				continue;
			if (into[t.bucket] != named) {
				named = into[t.bucket];
				slot = interface_of_day(named, day->names[k]);
			}
			merge_traffic(traffic_at(&named->traffic[slot], place[t.bucket]), &t);
		}
	}
	if (here != nullptr)
		s->day = here;
	fold_old_days(s);
	s->any = true;
}

int
take_day_summary(Summary *s, const std::string &path, const std::string *next, const TimeRange *range, Tracker *tracker,
    const Record *before, Record *last)
{
	DaySummary *counted;
	int taken = bind_day_summary(s->options, path, next, range, tracker, before, last, &counted);
	if (counted == nullptr)
		return taken;
	int64_t from = range->has_from ? range->from_ms : INT64_MIN,
		until = range->has_until ? range->until_ms : INT64_MAX;
	for (DayBuckets &day : counted->days)
		add_day_to_summary(s, &day, from, until);
	return taken;
}

void
add_to_summary(Output *, Summary *s, const Record *now, const Change *change)
{
	// Most records fall in the day of the one before: only a record outside it looks its day up.
	int64_t at = (int64_t)(now->timestamp_ms / 1000);
	if (s->day == nullptr || at < s->day->start || at >= s->day->end) {
		s->day = open_day_at(s, at);
		fold_old_days(s);
	}
	add_to_day(s->day, now, change, s->options);
	s->last_ms = std::max(s->last_ms, now->timestamp_ms);
	s->any = true;
}

void
answer_row(const Summary *s, const SummaryPeriodRows *p, const SummaryRow *row, RowAnswers *a)
{
	*a = RowAnswers();
	for (int d = 0; d < 2; d++) {
		// Nearest rank: the smallest rate that at least 95 % of the buckets do not exceed, which
		// is the (n - rank + 1)th highest.
		uint64_t n = row->rated[d];
		if (n > 0 && !row->rates[d].empty()) {
			std::vector<double> highest = row->rates[d];
			uint64_t rank = (n * 95 + 99) / 100;
			size_t from_top = (size_t)std::min<uint64_t>(n - rank, highest.size() - 1);
			std::nth_element(highest.begin(), highest.begin() + (long)from_top, highest.end(),
			    std::greater<double>());
			a->p95[d] = highest[from_top];
			a->has_p95[d] = true;
		}
		a->over_commit[d] = row->over_commit[d];
	}
	// The last period, where the input ends before it does: its bytes so far scaled by the
	// period's length over the time passed since it began (the same for every interface, however
	// long each lived). None before a tenth of the period has passed, nor where nothing moved.
	bool last = !s->periods.empty() && p == &s->periods.rbegin()->second;
	if (s->choices.period == PERIOD_ALL || !last || p->next_start == INT64_MAX)
		return;
	long double length_ms = ((long double)p->next_start - (long double)p->start) * 1000;
	long double passed_ms = (long double)s->last_ms - (long double)p->start * 1000;
	if (!(passed_ms < length_ms) || !(passed_ms * 10 >= length_ms) || row->bytes[0] + row->bytes[1] == 0)
		return;
	a->has_estimate = true;
	for (int d = 0; d < 2; d++)
		a->estimate[d] = (uint64_t)llroundl((long double)row->bytes[d] * length_ms / passed_ms);
}

void
fold_open_days(Summary *s)
{
	for (auto &[start, day] : s->days)
		fold_day(s, &day, INT64_MIN, INT64_MAX);
	s->days.clear();
	s->day = nullptr;
}

bool
parse_rate(const char *text, double *bytes_per_second)
{
	return parse_amount(text, AMOUNT_RATE, bytes_per_second);
}
