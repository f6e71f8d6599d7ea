// The picture's model: a first pass over the stream finds its range and its interfaces, a second bins the values into pixel columns.
#include "picture.h"

#include <algorithm>
#include <charconv>
#include <math.h>

// Times past 2^53 ms (some 285,000 years) are drawn at that end, so that no sum of times overflows.
static int64_t
picture_time(const Record *now)
{
	const uint64_t latest = 1ull << 53;
	return (int64_t)(now->timestamp_ms < latest ? now->timestamp_ms : latest);
}

void
init_picture(Picture *p, const ViewOptions *options, int width)
{
	*p = Picture();
	p->options = options;
	p->width = width;
}

// The series of an interface of the record; where the record has the
// interfaces of the one before, the same place; else the same place is tried
// first, as the kernel keeps its order. -1 when it is new and add is false.
static int64_t
find_series(Picture *p, const Record *now, const Change *change, uint32_t index, bool add)
{
	if (change->same_interfaces && index < p->series_at.size() && p->series_at[index] != SIZE_MAX)
		return (int64_t)p->series_at[index];
	std::string_view name = interface_name(now, &now->interfaces[index]);
	if (index < p->series_at.size() && p->series_at[index] != SIZE_MAX &&
	    p->series[p->series_at[index]].name == name)
		return (int64_t)p->series_at[index];
	auto found = p->series_by_name.find(name);
	size_t s;
	if (found != p->series_by_name.end()) {
		s = found->second;
	} else {
		if (!add) {
			if (index < p->series_at.size())
				p->series_at[index] = SIZE_MAX;
			return -1;
		}
		s = p->series.size();
		p->series.emplace_back();
		p->series[s].name = std::string(name);
		p->series_by_name.emplace(p->series[s].name, s);
	}
	if (index >= p->series_at.size())
		p->series_at.resize(index + 1, SIZE_MAX);
	p->series_at[index] = s;
	return (int64_t)s;
}

// Whether a direction of an interface has a rate in this step.
static bool
direction_has_rate(const Change *change, const InterfaceChange *c, bool transmit)
{
	return has_rates(change) && !c->is_new && !(transmit ? c->tx_reset : c->rx_reset);
}

void
scan_for_picture(Picture *p, const Record *now, const Change *change)
{
	int64_t t = picture_time(now);
	if (p->records == 0 || t < p->first_ms)
		p->first_ms = t;
	if (p->records == 0 || t > p->last_ms)
		p->last_ms = t;
	p->records++;
	// A step is drawn no longer than the times are, so that a time plus a step never overflows.
	if (change->time == TIME_NORMAL)
		p->usual_step_ms = change->elapsed_ms < (1ll << 53) ? change->elapsed_ms : (1ll << 53);
	for (const Channel &c : now->channels)
		if (c.state != 0)
			p->slots_used |= 1ull << c.slot;
	for (const InterfaceChange &c : change->interfaces) {
		PictureSeries *series = &p->series[(size_t)find_series(p, now, change, c.index, true)];
		if (direction_has_rate(change, &c, false))
			series->bytes += (double)c.delta[RX_BYTES];
		if (direction_has_rate(change, &c, true))
			series->bytes += (double)c.delta[TX_BYTES];
	}
}

void
plan_picture(Picture *p, double left, int columns)
{
	p->axis.first_ms = p->first_ms;
	p->axis.last_ms = p->last_ms;
	p->axis.left = left;
	p->axis.columns = columns;
	p->chosen = choose_series(p, PICTURE_SERIES, &p->left_out);
	// Those that moved nothing are said by name, not drawn.
	p->idle.clear();
	for (size_t i = 0; i < p->series.size() && p->options->patterns.empty(); i++)
		if (p->series[i].bytes == 0 && interface_selected(p->options, p->series[i].name))
			p->idle.push_back(i);
	p->chosen_of_series.assign(p->series.size(), -1);
	for (size_t i = 0; i < p->chosen.size(); i++)
		p->chosen_of_series[p->chosen[i]] = (int)i;
	for (PictureBins &bins : p->cpu)
		bins.columns.assign((size_t)columns, PictureColumn());
	p->rx.assign(p->chosen.size(), PictureBins());
	p->tx.assign(p->chosen.size(), PictureBins());
	for (size_t i = 0; i < p->chosen.size(); i++) {
		p->rx[i].columns.assign((size_t)columns, PictureColumn());
		p->tx[i].columns.assign((size_t)columns, PictureColumn());
	}
	p->seen.assign(p->chosen.size(), false);
	p->series_at.clear();
}

void
bin_value(PictureBins *bins, const TimeAxis *axis, int64_t ms, float value)
{
	if (ms < axis->first_ms || ms > axis->last_ms)
		return;
	double span = axis->last_ms > axis->first_ms ? (double)(axis->last_ms - axis->first_ms) : 1;
	int column = (int)((double)(ms - axis->first_ms) / span * (axis->columns - 1) + 0.5);
	PictureColumn *c = &bins->columns[(size_t)column];
	if (isnan(value)) {
		bins->pending_break = true;
		return;
	}
	if (c->count == 0)
		c->broken = bins->pending_break;
	bins->pending_break = false;
	if (c->count == 0 || value < c->min)
		c->min = value;
	if (c->count == 0 || value > c->max)
		c->max = value;
	c->sum += value;
	c->count++;
}

void
bin_values(const std::vector<int64_t> &times, const std::vector<float> &values, int64_t first_ms, int64_t last_ms,
    int columns, std::vector<PictureColumn> *out)
{
	TimeAxis axis;
	axis.first_ms = first_ms;
	axis.last_ms = last_ms;
	axis.columns = columns;
	PictureBins bins;
	bins.columns.assign((size_t)columns, PictureColumn());
	for (size_t i = 0; i < values.size() && i < times.size(); i++)
		bin_value(&bins, &axis, times[i], values[i]);
	*out = std::move(bins.columns);
}

// Keep a run of a slot's state; runs narrower than a pixel that begin within
// a pixel of the one before are merged into it, the busier state winning, so
// that a flapping slot costs a few runs a pixel, not one a record.
static void
keep_run(SlotTimeline *slot, double from, double to, int state)
{
	if (!slot->runs.empty()) {
		SlotRun *last = &slot->runs.back();
		if (last->to - last->from < 1 && to - from < 1 && from - last->from < 1) {
			last->to = std::max(last->to, to);
			last->state = std::max(last->state, state);
			return;
		}
	}
	slot->runs.push_back(SlotRun{ from, to, state });
}

// End the open run of a slot at until: no state is drawn across a gap.
static void
close_run(Picture *p, SlotTimeline *slot, int64_t until)
{
	if (slot->open && slot->state != 0) {
		double from = p->axis.x(slot->since_ms);
		double to = std::min(p->axis.x(until), p->axis.left + p->axis.columns);
		keep_run(slot, from, to, slot->state);
	}
	slot->open = false;
}

// Follow the states of the slots in use: a run ends where the state changes or records are missing.
static void
follow_slots(Picture *p, const Record *now, int64_t t, bool after_gap)
{
	int states[RECORD_SLOTS] = {};
	for (const Channel &c : now->channels)
		states[c.slot] = c.state >= CHANNEL_NONE && c.state <= CHANNEL_ONLINE ? c.state : CHANNEL_NONE;
	for (int s = 0; s < RECORD_SLOTS; s++) {
		if ((p->slots_used >> s & 1) == 0)
			continue;
		SlotTimeline *slot = &p->slots[s];
		if (slot->open && (after_gap || states[s] != slot->state))
			close_run(p, slot, after_gap ? slot->last_ms + p->usual_step_ms : t);
		if (!slot->open) {
			slot->open = true;
			slot->state = states[s];
			slot->since_ms = t;
		}
		slot->last_ms = t;
	}
}

void
add_to_picture(Picture *p, const Record *now, const Change *change)
{
	int64_t t = picture_time(now);
	const float none = NAN;

	// CPU shares where the step counted ticks over a normal time.
	double shares[CPU_COUNTERS];
	bool counted = cpu_shares(change, shares);
	for (int i = 0; i < CPU_COUNTERS; i++)
		bin_value(&p->cpu[i], &p->axis, t, counted ? (float)shares[i] : none);

	follow_slots(p, now, t, change->time == TIME_GAP || change->time == TIME_BACK);

	double scale = p->options->bits ? 8 : 1;
	std::fill(p->seen.begin(), p->seen.end(), false);
	for (const InterfaceChange &c : change->interfaces) {
		int64_t s = find_series(p, now, change, c.index, false);
		int drawn = s < 0 ? -1 : p->chosen_of_series[(size_t)s];
		if (drawn < 0)
			continue;
		p->seen[(size_t)drawn] = true;
		double rate;
		float rx = column_rate(change, &c, RX_BYTES, &rate) ? (float)rate : none;
		float tx = column_rate(change, &c, TX_BYTES, &rate) ? (float)rate : none;
		bin_value(&p->rx[(size_t)drawn], &p->axis, t, (float)(rx * scale));
		bin_value(&p->tx[(size_t)drawn], &p->axis, t, (float)(tx * scale));
	}
	// A series missing from a record holds no rate there.
	for (size_t i = 0; i < p->seen.size(); i++)
		if (!p->seen[i]) {
			bin_value(&p->rx[i], &p->axis, t, none);
			bin_value(&p->tx[i], &p->axis, t, none);
		}
}

void
finish_picture(Picture *p)
{
	for (SlotTimeline &slot : p->slots)
		close_run(p, &slot, slot.last_ms + p->usual_step_ms);
}

void
axis_ticks(double max, std::vector<double> *ticks)
{
	ticks->clear();
	if (!(max > 0))
		max = 1;
	// A little room above the greatest value, so that a flat line never lies on the frame.
	max *= 1.05;
	static const double steps[] = { 1, 2, 2.5, 5, 10 };
	double magnitude = pow(10, floor(log10(max / 4)));
	double step = magnitude;
	for (double s : steps)
		if (max / (s * magnitude) <= 5) {
			step = s * magnitude;
			break;
		}
	for (int i = 0;; i++) {
		ticks->push_back(i * step);
		if (i * step >= max)
			break;
	}
}

int
tick_decimals(double step)
{
	for (int decimals = 0; decimals < 12; decimals++) {
		double scaled = step * pow(10, decimals);
		if (fabs(scaled - round(scaled)) < 1e-6 * scaled)
			return decimals;
	}
	return 12;
}

std::string
tick_label(double value, int decimals)
{
	char text[400];
	if (!(value >= 0) || value > 1e18)
		value = 0;
	char *end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals).ptr;
	std::string_view digits(text, (size_t)(end - text));
	std::string_view fraction;
	size_t point = digits.find('.');
	if (point != std::string_view::npos) {
		fraction = digits.substr(point);
		digits = digits.substr(0, point);
		while (!fraction.empty() && (fraction.back() == '0' || fraction.back() == '.'))
			fraction.remove_suffix(1);
	}
	uint64_t whole = 0;
	std::from_chars(digits.data(), digits.data() + digits.size(), whole);
	return with_thousands(whole) + std::string(fraction);
}

std::vector<size_t>
choose_series(const Picture *p, size_t limit, size_t *left_out)
{
	std::vector<size_t> chosen;
	for (size_t i = 0; i < p->series.size(); i++) {
		// Those named by --interface, else those that moved something; never one --exclude names.
		bool selected = interface_selected(p->options, p->series[i].name);
		if (selected && (!p->options->patterns.empty() || p->series[i].bytes > 0))
			chosen.push_back(i);
	}
	if (p->options->patterns.empty())
		std::stable_sort(chosen.begin(), chosen.end(),
		    [p](size_t a, size_t b) { return p->series[a].bytes > p->series[b].bytes; });
	*left_out = chosen.size() > limit ? chosen.size() - limit : 0;
	if (chosen.size() > limit)
		chosen.resize(limit);
	return chosen;
}
