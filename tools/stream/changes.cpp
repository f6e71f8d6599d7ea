// Consecutive records turned into changes: time steps, CPU wraps and resets, interface resets, running totals.
#include "changes.h"

#include <errno.h>
#include <immintrin.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void
init_tracker(Tracker *t)
{
	t->records = 0;
	for (int64_t &step : t->normal_steps)
		step = 0;
	t->last_gap_ms = 0;
	t->highest_tick_rate = 0;
	memset(t->cpu_total, 0, sizeof t->cpu_total);
	t->earlier.clear();
	t->matched.clear();
}

int64_t
usual_step(const Tracker *t)
{
	int64_t usual = 0;
	for (int64_t step : t->normal_steps)
		usual = step > usual ? step : usual;
	return usual;
}

// Keep a step that was not a gap among the last few.
static void
note_normal_step(Tracker *t, int64_t elapsed_ms)
{
	for (int i = USUAL_STEPS - 1; i > 0; i--)
		t->normal_steps[i] = t->normal_steps[i - 1];
	t->normal_steps[0] = elapsed_ms;
}

// The time from one stamp to another in ms, without overflow: within the range of int64_t.
static int64_t
step_between(uint64_t before, uint64_t now)
{
	if (now >= before)
		return now - before > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)(now - before);
	return before - now > (uint64_t)INT64_MAX ? -INT64_MAX : -(int64_t)(before - now);
}

// Classify the time between two records.
static TimeStep
classify_time(const Tracker *t, int64_t elapsed_ms)
{
	if (elapsed_ms == 0)
		return TIME_NONE;
	if (elapsed_ms < 0)
		return TIME_BACK;
	int64_t usual = usual_step(t);
	if (usual > 0 && (double)elapsed_ms > GAP_FACTOR * (double)usual)
		return TIME_GAP;
	return TIME_NORMAL;
}

// True when two long steps are alike (neither half as long again as the other): the interval changed.
static bool
steps_alike(int64_t a, int64_t b)
{
	return (__int128)a * 2 < (__int128)b * 3 && (__int128)b * 2 < (__int128)a * 3;
}

// The ticks of the counters since before, each with a 32-bit wrap where
// it went back. A step whose tick rate is far above what the stream has shown
// is a reset, forward or back: nothing was counted, every difference is 0.
// Without time passing, a counter that went back is a reset. *counted is
// the ticks together, as sum_ticks adds them: 0 after a reset.
static CpuStep
count_cpu_ticks(Tracker *t, const Record *before, const Record *now, int64_t elapsed_ms, uint64_t delta[CPU_COUNTERS],
    double *tick_rate, double *counted)
{
	const uint32_t *old_values = before->cpu;
	const uint32_t *new_values = now->cpu;
	double ticks = 0;
	bool back = false;
	for (int i = 0; i < CPU_COUNTERS; i++) {
		delta[i] = (uint32_t)(new_values[i] - old_values[i]);
		ticks += (double)delta[i];
		back = back || new_values[i] < old_values[i];
	}
	double rate = elapsed_ms > 0 ? ticks / ((double)elapsed_ms / 1000) : 0;
	*tick_rate = rate;
	*counted = 0;
	double bound = t->highest_tick_rate > 0 ? RESET_RATE_FACTOR * t->highest_tick_rate : PLAUSIBLE_TICKS_PER_SECOND;
	if (elapsed_ms > 0 ? rate > bound : back) {
		for (int k = 0; k < CPU_COUNTERS; k++)
			delta[k] = 0;
		t->highest_tick_rate = 0; // another host, or the same rebooted: its rate is learnt anew
		return CPU_RESET;
	}
	if (rate > t->highest_tick_rate)
		t->highest_tick_rate = rate;
	*counted = ticks;
	return CPU_COUNTED;
}

// The interface of before with this name, or -1; the same place is tried first,
// as the kernel keeps its order.
static int64_t
find_earlier(Tracker *t, const Record *before, const Record *now, uint32_t index, bool *map_built)
{
	std::string_view name = interface_name(now, &now->interfaces[index]);
	if (index < before->interfaces.size() && interface_name(before, &before->interfaces[index]) == name)
		return index;
	if (!*map_built) {
		t->earlier.clear();
		for (uint32_t i = 0; i < before->interfaces.size(); i++)
			t->earlier.emplace(interface_name(before, &before->interfaces[i]), i);
		*map_built = true;
	}
	auto found = t->earlier.find(name);
	return found == t->earlier.end() ? -1 : (int64_t)found->second;
}

// The differences of one interface's columns, judged per direction: a
// direction was reset where any of its counters went back. The hot loop of the
// tracker: nothing aliases, and a difference above the new value is a borrow.
static inline void
count_columns_in(InterfaceChange *__restrict c, const uint64_t *__restrict was, const uint64_t *__restrict is)
{
	uint64_t rx = 0, tx = 0;
#pragma GCC unroll 8
	for (int k = RX_FIRST; k < TX_FIRST; k++) {
		uint64_t d = is[k] - was[k];
		c->delta[k] = d;
		rx |= d > is[k];
	}
#pragma GCC unroll 8
	for (int k = TX_FIRST; k < INTERFACE_COLUMNS; k++) {
		uint64_t d = is[k] - was[k];
		c->delta[k] = d;
		tx |= d > is[k];
	}
	c->rx_reset = rx != 0;
	c->tx_reset = tx != 0;
}

void
count_columns_portable(InterfaceChange *c, const uint64_t *was, const uint64_t *is)
{
	count_columns_in(c, was, is);
}

static_assert(DIRECTION_COLUMNS == 8, "a direction is two pieces of four columns");

// The same four columns at a time: a counter went back where its old value
// is above its new one (the difference is then a borrow), compared as signed
// numbers with their top bits flipped, as AVX2 compares only those.
__attribute__((target("avx2"))) static inline void
count_columns_wide(InterfaceChange *__restrict c, const uint64_t *__restrict was, const uint64_t *__restrict is)
{
	const __m256i flip = _mm256_set1_epi64x(INT64_MIN);
	__m256i back[2];
	for (int half = 0; half < 2; half++) {
		int k = half * DIRECTION_COLUMNS;
		__m256i was_low = _mm256_loadu_si256((const __m256i *)(was + k));
		__m256i was_high = _mm256_loadu_si256((const __m256i *)(was + k + 4));
		__m256i is_low = _mm256_loadu_si256((const __m256i *)(is + k));
		__m256i is_high = _mm256_loadu_si256((const __m256i *)(is + k + 4));
		_mm256_storeu_si256((__m256i *)(c->delta + k), _mm256_sub_epi64(is_low, was_low));
		_mm256_storeu_si256((__m256i *)(c->delta + k + 4), _mm256_sub_epi64(is_high, was_high));
		__m256i low = _mm256_cmpgt_epi64(_mm256_xor_si256(was_low, flip), _mm256_xor_si256(is_low, flip));
		__m256i high = _mm256_cmpgt_epi64(_mm256_xor_si256(was_high, flip), _mm256_xor_si256(is_high, flip));
		back[half] = _mm256_or_si256(low, high);
	}
	c->rx_reset = !_mm256_testz_si256(back[0], back[0]);
	c->tx_reset = !_mm256_testz_si256(back[1], back[1]);
}

__attribute__((target("avx2"))) void
count_columns_avx2(InterfaceChange *c, const uint64_t *was, const uint64_t *is)
{
	count_columns_wide(c, was, is);
}

bool
count_same_places_portable(Change *change, const Record *before, const Record *now)
{
	InterfaceChange *changes = change->interfaces.data();
	const Interface *was = before->interfaces.data(), *is = now->interfaces.data();
	uint32_t count = (uint32_t)change->interfaces.size();
	uint32_t differ = 0;
	for (uint32_t i = 0; i < count; i++) {
		differ |= was[i].name_length ^ is[i].name_length;
		changes[i].index = i;
		changes[i].is_new = false;
		count_columns_in(&changes[i], was[i].columns, is[i].columns);
	}
	return differ == 0;
}

static_assert(sizeof(Interface) == sizeof(InterfaceChange), "one step walks an interface and its change");

// Four columns at a time: one offset walks the three arrays, as an interface and its change
// are of one size.
__attribute__((target("avx2"))) bool
count_same_places_avx2(Change *change, const Record *before, const Record *now)
{
	char *changes = (char *)change->interfaces.data();
	const char *was = (const char *)before->interfaces.data(), *is = (const char *)now->interfaces.data();
	size_t end = change->interfaces.size() * sizeof(Interface);
	uint32_t differ = 0, index = 0;
	for (size_t at = 0; at < end; at += sizeof(Interface), index++) {
		InterfaceChange *c = (InterfaceChange *)(changes + at);
		const Interface *w = (const Interface *)(was + at), *i = (const Interface *)(is + at);
		differ |= w->name_length ^ i->name_length;
		c->index = index;
		c->is_new = false;
		count_columns_wide(c, w->columns, i->columns);
	}
	return differ == 0;
}

// True when a record may list the interfaces of the one before in the same order: as many,
// and the same names' bytes. Their lengths are compared as the differences are counted.
static bool
same_names_text(const Record *before, const Record *now)
{
	return before->interfaces.size() == now->interfaces.size() && before->names == now->names;
}

// Each interface's differences, judged per direction; and the ones gone.
static void
track_interfaces(Tracker *t, const Record *before, const Record *now, Change *change)
{
	size_t count = now->interfaces.size();
	change->interfaces.resize(count);
	change->gone.clear();
	bool avx2 = cpu_runs_wide_code();
	change->same_interfaces = before != NULL && same_names_text(before, now) &&
	    (avx2 ? count_same_places_avx2 : count_same_places_portable)(change, before, now);
	if (change->same_interfaces)
		return;
	t->matched.assign(before != NULL ? before->interfaces.size() : 0, false);
	bool map_built = false;
	size_t matched = 0;
	for (uint32_t i = 0; i < count; i++) {
		InterfaceChange *c = &change->interfaces[i];
		c->index = i;
		c->rx_reset = c->tx_reset = false;
		int64_t old = before != NULL ? find_earlier(t, before, now, i, &map_built) : -1;
		c->is_new = old < 0 || t->matched[(size_t)old]; // a name twice: the second is new
		if (c->is_new)
			continue;
		t->matched[(size_t)old] = true;
		matched++;
		(avx2 ? count_columns_avx2 : count_columns_portable)(c, before->interfaces[(size_t)old].columns,
		    now->interfaces[i].columns);
	}
	if (before != NULL && matched < before->interfaces.size())
		for (uint32_t i = 0; i < before->interfaces.size(); i++)
			if (!t->matched[i])
				change->gone.push_back(i);
}

// Whether the step has CPU shares: the one rule for every output. Shares
// need a step of the usual time, like rates: where no time passed, ticks that
// moved are as doubtful as the bytes. The step's ticks are counted already.
static void
decide_shares(Change *change)
{
	double ticks = change->ticks;
	if (change->time == TIME_FIRST)
		change->shares = SHARES_FIRST;
	else if (change->cpu == CPU_RESET)
		change->shares = SHARES_RESET;
	else if (change->time != TIME_NORMAL)
		change->shares = SHARES_NO_STEP;
	else if (!(ticks > 0))
		change->shares = SHARES_NO_TICKS;
	else
		change->shares = SHARES_COUNTED;
}

void
track_record(Tracker *t, const Record *before, const Record *now, Change *change)
{
	const uint32_t *values = now->cpu;
	t->records++;
	if (before == NULL) {
		change->time = TIME_FIRST;
		change->elapsed_ms = 0;
		change->seconds = 0;
		change->cpu = CPU_FIRST;
		change->tick_rate = 0;
		change->ticks = 0;
		for (int i = 0; i < CPU_COUNTERS; i++) {
			change->cpu_delta[i] = 0;
			t->cpu_total[i] = values[i];
		}
	} else {
		change->elapsed_ms = step_between(before->timestamp_ms, now->timestamp_ms);
		change->seconds = (double)change->elapsed_ms / 1000;
		change->time = classify_time(t, change->elapsed_ms);
		// Two long steps alike in a row: the interval changed, and the new one is usual.
		if (change->time == TIME_GAP && t->last_gap_ms > 0 && steps_alike(change->elapsed_ms, t->last_gap_ms))
			change->time = TIME_NORMAL;
		t->last_gap_ms = change->time == TIME_GAP ? change->elapsed_ms : 0;
		if (change->time == TIME_NORMAL)
			note_normal_step(t, change->elapsed_ms);
		change->cpu = count_cpu_ticks(t, before, now, change->elapsed_ms, change->cpu_delta, &change->tick_rate,
		    &change->ticks);
		// After a reset the totals start again from the new values.
		for (int i = 0; i < CPU_COUNTERS; i++)
			t->cpu_total[i] = change->cpu == CPU_RESET ? values[i] : t->cpu_total[i] + change->cpu_delta[i];
	}
	memcpy(change->cpu_total, t->cpu_total, sizeof t->cpu_total);
	decide_shares(change);
	track_interfaces(t, before, now, change);
}

double
sum_ticks(const uint64_t ticks[CPU_COUNTERS])
{
	double sum = 0;
	for (int i = 0; i < CPU_COUNTERS; i++)
		sum += (double)ticks[i];
	return sum;
}

bool
cpu_shares(const Change *change, double shares[CPU_COUNTERS])
{
	if (change->shares != SHARES_COUNTED)
		return false;
	for (int i = 0; i < CPU_COUNTERS; i++)
		shares[i] = 100.0 * (double)change->cpu_delta[i] / change->ticks;
	return true;
}

void
remember_tracker(const Tracker *t, TrackerMemory *m)
{
	m->records = t->records;
	memcpy(m->normal_steps, t->normal_steps, sizeof m->normal_steps);
	m->last_gap_ms = t->last_gap_ms;
	m->highest_tick_rate = t->highest_tick_rate;
	memcpy(m->cpu_total, t->cpu_total, sizeof m->cpu_total);
}

void
resume_tracker(const TrackerMemory *m, Tracker *t)
{
	init_tracker(t);
	t->records = m->records;
	memcpy(t->normal_steps, m->normal_steps, sizeof t->normal_steps);
	t->last_gap_ms = m->last_gap_ms;
	t->highest_tick_rate = m->highest_tick_rate;
	memcpy(t->cpu_total, m->cpu_total, sizeof t->cpu_total);
}

void
put_tracker_memory(std::string *text, const TrackerMemory *m)
{
	char words[64];
	snprintf(words, sizeof words, " %llu", (unsigned long long)m->records);
	text->append(words);
	for (int64_t step : m->normal_steps) {
		snprintf(words, sizeof words, " %lld", (long long)step);
		text->append(words);
	}
	snprintf(words, sizeof words, " %lld %a", (long long)m->last_gap_ms, m->highest_tick_rate);
	text->append(words);
	for (uint64_t total : m->cpu_total) {
		snprintf(words, sizeof words, " %llu", (unsigned long long)total);
		text->append(words);
	}
}

// The next word of *text after its blank, *text moved past it: false where there is none.
static bool
take_word(std::string_view *text, std::string *word)
{
	if (text->empty() || (*text)[0] != ' ')
		return false;
	size_t end = text->find(' ', 1);
	if (end == std::string_view::npos)
		end = text->size();
	*word = text->substr(1, end - 1);
	text->remove_prefix(end);
	return !word->empty();
}

bool
take_word_number(std::string_view *text, uint64_t *value, bool is_signed)
{
	std::string word;
	if (!take_word(text, &word) || (!is_signed && word[0] == '-'))
		return false;
	char *end;
	errno = 0;
	*value = is_signed ? (uint64_t)strtoll(word.c_str(), &end, 10) : strtoull(word.c_str(), &end, 10);
	return *end == '\0' && errno == 0;
}

bool
take_tracker_memory(std::string_view *text, TrackerMemory *m)
{
	uint64_t v;
	if (!take_word_number(text, &m->records, false))
		return false;
	for (int64_t &step : m->normal_steps) {
		if (!take_word_number(text, &v, true))
			return false;
		step = (int64_t)v;
	}
	if (!take_word_number(text, &v, true))
		return false;
	m->last_gap_ms = (int64_t)v;
	std::string rate;
	if (!take_word(text, &rate))
		return false;
	char *end;
	m->highest_tick_rate = strtod(rate.c_str(), &end);
	if (*end != '\0' || !(m->highest_tick_rate >= 0))
		return false;
	for (uint64_t &total : m->cpu_total)
		if (!take_word_number(text, &total, false))
			return false;
	return true;
}
