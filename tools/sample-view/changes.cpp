// Consecutive records turned into changes: time steps, CPU wraps and resets, interface resets, running totals.
#include "changes.h"

#include <string.h>

void
open_tracker(Tracker *t)
{
	t->records = 0;
	t->usual_step_ms = 0;
	t->last_gap_ms = 0;
	memset(t->cpu_total, 0, sizeof t->cpu_total);
	t->earlier.clear();
	t->matched.clear();
}

// Classify the time between two records.
static TimeStep
classify_time(const Tracker *t, int64_t elapsed_ms)
{
	if (elapsed_ms == 0)
		return TIME_NONE;
	if (elapsed_ms < 0)
		return TIME_BACK;
	if (t->usual_step_ms > 0 && (double)elapsed_ms > GAP_FACTOR * (double)t->usual_step_ms)
		return TIME_GAP;
	return TIME_NORMAL;
}

// The ticks of the four counters since before: forward steps as they are, a
// step back as a 32-bit wrap where that many ticks fit the time that passed.
// After a reset nothing was counted: every difference is 0.
static CpuStep
count_cpu_ticks(const Record *before, const Record *now, int64_t elapsed_ms, uint64_t delta[4])
{
	const uint32_t old_values[4] = { before->system, before->user, before->nice, before->idle };
	const uint32_t new_values[4] = { now->system, now->user, now->nice, now->idle };
	double plausible = elapsed_ms > 0 ? (double)elapsed_ms / 1000 * PLAUSIBLE_TICKS_PER_SECOND : 0;
	for (int i = 0; i < 4; i++) {
		delta[i] = (uint32_t)(new_values[i] - old_values[i]);
		if (new_values[i] < old_values[i] && (double)delta[i] > plausible) {
			for (int k = 0; k < 4; k++)
				delta[k] = 0;
			return CPU_RESET;
		}
	}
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

// Each interface's differences, judged per direction; and the ones gone.
static void
track_interfaces(Tracker *t, const Record *before, const Record *now, Change *change)
{
	size_t count = now->interfaces.size();
	change->interfaces.resize(count);
	change->gone.clear();
	t->matched.assign(before != NULL ? before->interfaces.size() : 0, false);
	bool map_built = false;
	size_t matched = 0;
	for (uint32_t i = 0; i < count; i++) {
		InterfaceChange *c = &change->interfaces[i];
		c->index = i;
		c->rx_reset = c->tx_reset = false;
		int64_t old = before != NULL ? find_earlier(t, before, now, i, &map_built) : -1;
		c->is_new = old < 0 || t->matched[(size_t)old];	// a name twice: the second is new
		if (c->is_new)
			continue;
		t->matched[(size_t)old] = true;
		matched++;
		const uint64_t *was = before->interfaces[(size_t)old].columns;
		const uint64_t *is = now->interfaces[i].columns;
		for (int k = 0; k < INTERFACE_COLUMNS; k++) {
			c->delta[k] = is[k] - was[k];
			if (is[k] < was[k])
				*(k < 8 ? &c->rx_reset : &c->tx_reset) = true;
		}
	}
	if (before != NULL && matched < before->interfaces.size())
		for (uint32_t i = 0; i < before->interfaces.size(); i++)
			if (!t->matched[i])
				change->gone.push_back(i);
}

void
track_record(Tracker *t, const Record *before, const Record *now, Change *change)
{
	const uint32_t values[4] = { now->system, now->user, now->nice, now->idle };
	t->records++;
	if (before == NULL) {
		change->time = TIME_FIRST;
		change->elapsed_ms = 0;
		change->cpu = CPU_FIRST;
		for (int i = 0; i < 4; i++) {
			change->cpu_delta[i] = 0;
			t->cpu_total[i] = values[i];
		}
	} else {
		change->elapsed_ms = (int64_t)(now->timestamp_ms - before->timestamp_ms);
		change->time = classify_time(t, change->elapsed_ms);
		// Two long steps alike in a row: the interval changed, and the new one is usual.
		if (change->time == TIME_GAP && t->last_gap_ms > 0 && change->elapsed_ms < t->last_gap_ms * 3 / 2 &&
		    change->elapsed_ms * 3 / 2 > t->last_gap_ms)
			change->time = TIME_NORMAL;
		t->last_gap_ms = change->time == TIME_GAP ? change->elapsed_ms : 0;
		if (change->time == TIME_NORMAL)
			t->usual_step_ms = change->elapsed_ms;
		change->cpu = count_cpu_ticks(before, now, change->elapsed_ms, change->cpu_delta);
		// After a reset the totals start again from the new values.
		for (int i = 0; i < 4; i++)
			t->cpu_total[i] = change->cpu == CPU_RESET ? values[i] : t->cpu_total[i] + change->cpu_delta[i];
	}
	memcpy(change->cpu_total, t->cpu_total, sizeof t->cpu_total);
	track_interfaces(t, before, now, change);
}
