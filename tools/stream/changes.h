// Consecutive records turned into changes: time steps, CPU wraps and resets, interface resets, running totals.
#ifndef SAMPLE_CHANGES_H
#define SAMPLE_CHANGES_H

#include "stream.h"

#include <string>
#include <string_view>
#include <unordered_map>

// How much time passed since the record before.
enum TimeStep {
	TIME_FIRST,  // the first record: nothing before it
	TIME_NORMAL, // a step like the ones before: rates are shown
	TIME_NONE,   // no time passed: no rates
	TIME_BACK,   // the clock went back: no rates, no CPU shares
	TIME_GAP,    // far longer than the steps before: shown as a gap
};

// What the CPU counters did.
enum CpuStep {
	CPU_FIRST,   // the first record
	CPU_COUNTED, // forward, or a 32-bit wrap, at a rate like the steps before
	CPU_RESET,   // far more ticks than the time allows: a reboot, another host's records
};

// Whether a step has CPU shares: decided once, by the tracker, for every output.
enum CpuShares {
	SHARES_COUNTED,	 // a step of the usual time whose ticks were counted
	SHARES_FIRST,	 // the first record: shares from the next
	SHARES_RESET,	 // the counters were reset (a reboot, or another host)
	SHARES_NO_STEP,	 // no time passed, the clock went back, or a gap
	SHARES_NO_TICKS, // a usual step in which no tick was counted
};

// What one interface of the record did since the record before.
struct InterfaceChange {
	uint32_t index;			   // of the interface in the record
	bool is_new;			   // not in the record before
	bool rx_reset;			   // a receive counter went back
	bool tx_reset;			   // a transmit counter went back
	uint64_t delta[INTERFACE_COLUMNS]; // valid where not new and not reset
};

struct Change {
	TimeStep time;
	int64_t elapsed_ms; // since the record before
	double seconds;	    // elapsed_ms in seconds: the divisor of every rate, worked out once a step
	CpuStep cpu;
	uint64_t cpu_delta[CPU_COUNTERS];	 // ticks since the record before, as cpu_counters orders them
	double ticks;				 // those ticks together, as sum_ticks adds them
	double tick_rate;			 // the step's ticks a second, that judged it counted or a reset
	uint64_t cpu_total[CPU_COUNTERS];	 // 64-bit running totals: they never wrap
	CpuShares shares;			 // whether the step has CPU shares; cpu_shares gives them
	bool same_interfaces;			 // the interfaces of the record before, in the same order
	std::vector<InterfaceChange> interfaces; // one per interface of the record, in its order
	std::vector<uint32_t> gone;		 // interfaces of the record before that are no longer there
};

// The tracker: what it must know of the records before.
enum { USUAL_STEPS = 3 };

struct Tracker {
	size_t records;
	int64_t normal_steps[USUAL_STEPS]; // the last steps that were not gaps, or 0
	int64_t last_gap_ms;		   // the step before, where it was a gap
	double highest_tick_rate;	   // CPU ticks a second, the most of a step since the last reset; 0 for none
	uint64_t cpu_total[CPU_COUNTERS];
	// Names of the record before, by index; built only when the names change order.
	std::unordered_map<std::string_view, uint32_t> earlier;
	std::vector<bool> matched;
};

// What the tracker remembers of the records before, apart from its scratch: enough to
// go on after a restart exactly as if it had read them. A field of the tracker that
// must outlive a run is a field here, in remember_tracker and resume_tracker, and a
// word of its text (put_tracker_memory, take_tracker_memory).
struct TrackerMemory {
	uint64_t records;
	int64_t normal_steps[USUAL_STEPS];
	int64_t last_gap_ms;
	double highest_tick_rate;
	uint64_t cpu_total[CPU_COUNTERS];
};

// Plausible CPU ticks per second with no history: 100 a second per CPU, for up to 4,096 CPUs.
constexpr double PLAUSIBLE_TICKS_PER_SECOND = 100.0 * 4096;
// A step with more ticks a second than this many times the most of the steps
// before is a reset. The counters leave out I/O wait, interrupts and
// steal, so a host that was mostly waiting counts fewer ticks: the margin is wide.
constexpr double RESET_RATE_FACTOR = 4;
// A step longer than this many times the usual one is a gap.
constexpr double GAP_FACTOR = 2.5;

// The usual step: the longest of the last few that were not gaps, so that one short step does not make the next a gap.
int64_t usual_step(const Tracker *t);

// Forget every record before: the tracker starts again.
void init_tracker(Tracker *t);

// Keep what the tracker remembers, and give it back to a tracker that starts again from there.
void remember_tracker(const Tracker *t, TrackerMemory *m);
void resume_tracker(const TrackerMemory *m, Tracker *t);

// Append the tracker's memory as text: its words, each after a blank, in the order of its
// fields (the highest tick rate exact, as %a writes it).
void put_tracker_memory(std::string *text, const TrackerMemory *m);

// Read put_tracker_memory's words from the front of *text and move *text past them:
// true where each is whole and in range, false where one is missing or damaged.
bool take_tracker_memory(std::string_view *text, TrackerMemory *m);

// One whole number after a blank from the front of *text (no sign unless is_signed), *text
// moved past it: true where it is one and in range.
bool take_word_number(std::string_view *text, uint64_t *value, bool is_signed);

// The differences of one interface's sixteen columns, was to is, and whether
// each direction was reset (one of its counters went back): the tracker's hot
// loop. The portable way, and one for CPUs with AVX2, to be called only where
// cpu_runs_wide_code(); the tracker picks one at run time.
void count_columns_portable(InterfaceChange *c, const uint64_t *was, const uint64_t *is);
void count_columns_avx2(InterfaceChange *c, const uint64_t *was, const uint64_t *is);

// Each interface's differences from the one at its place in the record before, for a record
// whose names' bytes are those before (change->interfaces as many as now's). The name lengths
// are compared in the same pass: true where all are alike, else the caller matches the names
// one by one. The portable way, and AVX2's, to be called only where cpu_runs_wide_code().
bool count_same_places_portable(Change *change, const Record *before, const Record *now);
bool count_same_places_avx2(Change *change, const Record *before, const Record *now);

// Turn the step from before (NULL for the first record) to now into a change.
void track_record(Tracker *t, const Record *before, const Record *now, Change *change);

// True where rates may be shown for this step.
inline bool
has_rates(const Change *change)
{
	return change->time == TIME_NORMAL;
}

// Below this a difference divided by one second is exact and whole: the rate's
// digits are the difference's, as the division would write them.
constexpr uint64_t EXACT_WHOLE_RATE = 1000000000000000u;

// True where the step is one second of the usual time, the usual step: its
// rates, where it has them, are the differences themselves below EXACT_WHOLE_RATE.
inline bool
is_one_second_step(const Change *change)
{
	return has_rates(change) && change->elapsed_ms == 1000;
}

// The ticks of all the CPU counters together, added in their order.
double sum_ticks(const uint64_t ticks[CPU_COUNTERS]);

// The CPU shares of the step in percent of its ticks (each counter's, as
// cpu_counters orders them), where the tracker decided it has them: true where there are any.
bool cpu_shares(const Change *change, double shares[CPU_COUNTERS]);

// True where one column of an interface has a rate in this step: a step of
// the usual time, the interface not new, its direction not reset.
inline bool
has_column_rate(const Change *change, const InterfaceChange *c, int column)
{
	bool reset = is_transmit_column(column) ? c->tx_reset : c->rx_reset;
	return has_rates(change) && !c->is_new && !reset;
}

// The rate of one column of an interface, per second: true where there is one.
// Inline, as the outputs ask for four of them an interface and record.
inline bool
column_rate(const Change *change, const InterfaceChange *c, int column, double *per_second)
{
	if (!has_column_rate(change, c, column))
		return false;
	*per_second = (double)c->delta[column] / change->seconds;
	return true;
}

// What one column of an interface carried in the step that ends at now: the
// difference; where that counter went back or the interface is new, its new
// value, as the counter started again from zero; nothing at the first record.
inline uint64_t
carried(const Change *change, const Record *now, const InterfaceChange *c, int column)
{
	if (change->time == TIME_FIRST)
		return 0;
	// Each counter on its own: only one that went back (a difference above its
	// new value is a borrow) starts again from zero, so a byte counter's wrap
	// never makes the packets of its direction count their whole value.
	// Where no counter of its direction went back, the difference is what it carried, and the
	// new value need not be looked at.
	if (!c->is_new && !(is_transmit_column(column) ? c->tx_reset : c->rx_reset))
		return c->delta[column];
	uint64_t value = now->interfaces[c->index].columns[column];
	if (c->is_new || c->delta[column] > value)
		return value;
	return c->delta[column];
}

#endif
