// The picture of a stream: one self-contained SVG report of CPU shares, interface rates and ISDN states.
#include "svg.h"

#include <algorithm>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

// The layout, in pixels: one column of short panels.
constexpr int LEFT = 96;		// room for the value axis
constexpr int RIGHT = 24;
constexpr int TITLE_HEIGHT = 64;
constexpr int PANEL_HEIGHT = 160;	// a panel: its heading, its plot and its time axis
constexpr int PLOT_TOP = 26;		// the plot within a panel
constexpr int PLOT_HEIGHT = 110;
constexpr int SLOT_ROW = 16;		// a row of the ISDN timeline
constexpr size_t MAX_SERIES = 16;

// The x of pixel column i.
static double
column_x(size_t i)
{
	return (double)LEFT + (double)i;
}

// Colours that stay apart for colour-blind readers (Okabe and Ito).
static const char *const receive_colour = "#0072B2";	// blue
static const char *const transmit_colour = "#E69F00";	// orange
static const char *const cpu_colours[4] = { "#D55E00", "#0072B2", "#009E73", "#56B4E9" };	// system user nice idle
static const char *const state_colours[4] = { "", "#999999", "#E69F00", "#009E73" };	// OFFLINE TRYING ONLINE

void
open_picture(Picture *p, const ViewOptions *options)
{
	*p = Picture();
	p->options = options;
}

void
add_to_picture(Picture *p, const Record *now, const Change *change)
{
	size_t index = p->times.size();
	// Times past 2^53 ms (some 285,000 years) are drawn at that end, so that no sum of times overflows.
	const uint64_t latest = 1ull << 53;
	p->times.push_back((int64_t)(now->timestamp_ms < latest ? now->timestamp_ms : latest));
	p->after_gap.push_back(change->time == TIME_GAP || change->time == TIME_BACK);
	const float none = NAN;
	bool rates = has_rates(change);

	// CPU shares where the step counted ticks over a normal time.
	const uint64_t *d = change->cpu_delta;
	double ticks = (double)d[0] + (double)d[1] + (double)d[2] + (double)d[3];
	bool shares = rates && change->cpu == CPU_COUNTED && ticks > 0;
	for (int i = 0; i < 4; i++)
		p->cpu[i].push_back(shares ? (float)(100.0 * (double)d[i] / ticks) : none);

	uint64_t states = 0;
	for (const Channel &c : now->channels) {
		states |= (uint64_t)(c.state & 3) << (2 * c.slot);
		if (c.state != 0)
			p->slots_used |= 1ull << c.slot;
	}
	p->slots.push_back(states);

	double seconds = (double)change->elapsed_ms / 1000;
	for (const InterfaceChange &c : change->interfaces) {
		std::string_view name = interface_name(now, &now->interfaces[c.index]);
		auto found = p->series_by_name.find(name);
		size_t s;
		if (found == p->series_by_name.end()) {
			s = p->series.size();
			p->series.emplace_back();
			p->series[s].name = std::string(name);
			p->series_by_name.emplace(p->series[s].name, s);
		} else {
			s = found->second;
		}
		PictureSeries *series = &p->series[s];
		// A series that was missing for a while holds no rate there.
		series->rx.resize(index, none);
		series->tx.resize(index, none);
		bool rx = rates && !c.is_new && !c.rx_reset, tx = rates && !c.is_new && !c.tx_reset;
		series->rx.push_back(rx ? (float)((double)c.delta[0] / seconds) : none);
		series->tx.push_back(tx ? (float)((double)c.delta[8] / seconds) : none);
		series->bytes += (rx ? (double)c.delta[0] : 0) + (tx ? (double)c.delta[8] : 0);
	}
	if (change->time == TIME_NORMAL)
		p->usual_step_ms = change->elapsed_ms;
}

void
bin_values(const std::vector<int64_t> &times, const std::vector<float> &values, int64_t first_ms, int64_t last_ms,
    int columns, std::vector<PictureColumn> *out)
{
	out->assign((size_t)columns, PictureColumn());
	double span = last_ms > first_ms ? (double)(last_ms - first_ms) : 1;
	// A value without a rate breaks the line before the next value, however
	// many columns lie between them; empty columns alone break nothing.
	bool pending_break = true;
	for (size_t i = 0; i < values.size() && i < times.size(); i++) {
		if (times[i] < first_ms || times[i] > last_ms)
			continue;
		int column = (int)((double)(times[i] - first_ms) / span * (columns - 1) + 0.5);
		PictureColumn *c = &(*out)[(size_t)column];
		float v = values[i];
		if (isnan(v)) {
			pending_break = true;
			continue;
		}
		if (c->count == 0)
			c->broken = pending_break;
		pending_break = false;
		if (c->count == 0 || v < c->min)
			c->min = v;
		if (c->count == 0 || v > c->max)
			c->max = v;
		c->sum += v;
		c->count++;
	}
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
	for (int i = 0; ; i++) {
		ticks->push_back(i * step);
		if (i * step >= max)
			break;
	}
}

std::vector<size_t>
choose_series(const Picture *p, size_t limit, size_t *left_out)
{
	std::vector<size_t> chosen;
	for (size_t i = 0; i < p->series.size(); i++) {
		bool named = !p->options->patterns.empty() && interface_selected(p->options, p->series[i].name);
		if (named || (p->options->patterns.empty() && p->series[i].bytes > 0))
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

std::string
with_thousands(uint64_t value)
{
	std::string digits = std::to_string(value), out;
	for (size_t i = 0; i < digits.size(); i++) {
		if (i > 0 && (digits.size() - i) % 3 == 0)
			out += ',';
		out += digits[i];
	}
	return out;
}

// Text for an SVG element: valid UTF-8, the XML specials as entities, and
// control bytes (which XML does not allow) as \xHH.
static void
put_xml_text(Output *out, std::string_view text)
{
	Output clean;
	clean.text.clear();
	put_utf8(&clean, text);
	static const char hex[] = "0123456789abcdef";
	for (unsigned char c : clean.text) {
		if (c == '&')
			put(out, "&amp;");
		else if (c == '<')
			put(out, "&lt;");
		else if (c == '>')
			put(out, "&gt;");
		else if (c == '"')
			put(out, "&quot;");
		else if (c < 0x20 || c == 0x7f) {
			put(out, "\\x");
			put_char(out, hex[c >> 4]);
			put_char(out, hex[c & 15]);
		} else
			put_char(out, (char)c);
	}
}

// A coordinate with one decimal.
static void
put_coordinate(Output *out, double v)
{
	char text[32];
	int n = snprintf(text, sizeof text, "%.1f", v);
	put(out, std::string_view(text, (size_t)n));
}

static void
put_text(Output *out, double x, double y, const char *anchor, const char *attributes, std::string_view text)
{
	put(out, "<text x=\"");
	put_coordinate(out, x);
	put(out, "\" y=\"");
	put_coordinate(out, y);
	put(out, "\" text-anchor=\"");
	put(out, anchor);
	put(out, "\"");
	put(out, attributes);
	put(out, ">");
	put_xml_text(out, text);
	put(out, "</text>\n");
}

// A time as the report shows it, in local time or UTC.
static std::string
format_time(const ViewOptions *options, int64_t ms, const char *format)
{
	time_t seconds = (time_t)(ms / 1000);
	struct tm tm = {};	// left as it is where the time cannot be converted
	if (options->utc)
		gmtime_r(&seconds, &tm);
	else
		localtime_r(&seconds, &tm);
	char text[96];
	// The formats are the fixed ones of this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
	size_t n = strftime(text, sizeof text, format, &tm);
#pragma GCC diagnostic pop
	std::string s(text, n);
	if (options->utc && strstr(format, "%Z") != NULL && s.size() >= 3 && s.compare(s.size() - 3, 3, "GMT") == 0)
		s.replace(s.size() - 3, 3, "UTC");
	return s;
}

// Where a time lies across the plot.
struct TimeAxis {
	int64_t first_ms, last_ms;
	int columns;	// pixels across
	double x(int64_t ms) const
	{
		double span = last_ms > first_ms ? (double)(last_ms - first_ms) : 1;
		return LEFT + (double)(ms - first_ms) / span * (columns - 1);
	}
};

// Round time ticks in local time, at most one per 100 pixels.
static void
put_time_axis(Output *out, const ViewOptions *options, const TimeAxis *axis, double top, double bottom)
{
	static const int64_t steps[] = { 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800,
		21600, 43200, 86400, 172800, 604800 };
	double span_s = (double)(axis->last_ms - axis->first_ms) / 1000;
	double most = axis->columns / 100.0;
	int64_t step = steps[sizeof steps / sizeof *steps - 1];
	for (int64_t s : steps)
		if (span_s / (double)s <= most) {
			step = s;
			break;
		}
	// Beyond weeks, whole weeks: still no more ticks than the width has room for.
	if (span_s / (double)step > most)
		step *= (int64_t)ceil(span_s / (double)step / most);
	// The zone's offset at the start, so that ticks fall on round local times.
	time_t start = (time_t)(axis->first_ms / 1000);
	struct tm tm = {};	// left as it is where the time cannot be converted
	if (options->utc)
		gmtime_r(&start, &tm);
	else
		localtime_r(&start, &tm);
	int64_t offset = options->utc ? 0 : tm.tm_gmtoff;
	int64_t first = ((axis->first_ms / 1000 + offset + step - 1) / step) * step - offset;
	const char *format = step >= 86400 ? "%m-%d" : step < 60 ? "%H:%M:%S" : "%H:%M";
	for (int64_t t = first; t * 1000 <= axis->last_ms; t += step) {
		double x = axis->x(t * 1000);
		put(out, "<line class=\"grid\" x1=\"");
		put_coordinate(out, x);
		put(out, "\" x2=\"");
		put_coordinate(out, x);
		put(out, "\" y1=\"");
		put_coordinate(out, top);
		put(out, "\" y2=\"");
		put_coordinate(out, bottom);
		put(out, "\"/>\n");
		put_text(out, x, bottom + 14, "middle", "", format_time(options, t * 1000, format));
	}
}

// A rate for an axis label, scaled by the unit's divisor, with thousands separators.
static std::string
format_axis_value(double value, double divisor)
{
	double scaled = value / divisor;
	char text[64];
	if (scaled == floor(scaled))
		return with_thousands((uint64_t)scaled);
	snprintf(text, sizeof text, "%.1f", scaled);
	std::string whole = with_thousands((uint64_t)floor(scaled));
	return whole + strchr(text, '.');
}

// The unit of a rate axis whose top is max: its name and its divisor.
static std::string
rate_unit(const ViewOptions *options, double max, double *divisor)
{
	static const char *const si[] = { "", "k", "M", "G", "T", "P" };
	static const char *const iec[] = { "", "Ki", "Mi", "Gi", "Ti", "Pi" };
	double base = options->iec ? 1024 : 1000;
	int p = 0;
	*divisor = 1;
	while (max / *divisor >= base && p < 5) {
		*divisor *= base;
		p++;
	}
	return std::string(options->iec ? iec[p] : si[p]) + (options->bits ? "bit/s" : "B/s");
}

// The next run of columns that the line joins, from start on: columns with
// values, with no break between them. Returns where the search goes on (0 at the end).
static size_t
next_run(const std::vector<PictureColumn> &columns, size_t start, std::vector<size_t> *run)
{
	run->clear();
	size_t n = columns.size();
	while (start < n && columns[start].count == 0)
		start++;
	for (size_t i = start; i < n; i++) {
		if (columns[i].count == 0)
			continue;
		if (!run->empty() && columns[i].broken)
			return i;
		run->push_back(i);
	}
	return 0;
}

// The band of least to greatest and the line of the means, over each run of
// columns that the line may join.
static void
put_series(Output *out, const std::vector<PictureColumn> &columns, const char *colour, double top, double height,
    double max)
{
	auto y = [&](double v) { return top + height - v / max * height; };
	std::vector<size_t> run;
	for (size_t start = 0; (start = next_run(columns, start, &run)) != 0 || !run.empty();) {
		bool single = run.size() == 1;
		// The band: along the maxima, back along the minima.
		put(out, "<polygon fill=\"");
		put(out, colour);
		put(out, "\" fill-opacity=\"0.25\" points=\"");
		for (size_t i : run) {
			put_u64(out, LEFT + i);
			put_char(out, ',');
			put_coordinate(out, y(columns[i].max));
			put_char(out, ' ');
		}
		for (size_t k = run.size(); k-- > 0;) {
			put_u64(out, LEFT + run[k]);
			put_char(out, ',');
			put_coordinate(out, y(columns[run[k]].min));
			put_char(out, ' ');
		}
		put(out, "\"/>\n<polyline fill=\"none\" stroke=\"");
		put(out, colour);
		put(out, "\" stroke-width=\"1.2\" points=\"");
		for (size_t i : run) {
			double mean = columns[i].sum / columns[i].count;
			put_coordinate(out, single ? column_x(i) - 1.5 : column_x(i));
			put_char(out, ',');
			put_coordinate(out, y(mean));
			put_char(out, ' ');
			if (single) {
				put_coordinate(out, column_x(i) + 1.5);
				put_char(out, ',');
				put_coordinate(out, y(mean));
			}
		}
		put(out, "\"/>\n");
		if (start == 0)
			break;
	}
}

// The frame of a panel: its heading, legend, value axis and grid.
static void
put_panel_frame(Output *out, double top, int plot_width, int plot_height, const std::string &heading,
    const char *const *legend_names, const char *const *legend_colours, int legend_count)
{
	put_text(out, LEFT, top + 16, "start", " class=\"heading\"", heading);
	double x = LEFT + plot_width;
	for (int i = legend_count - 1; i >= 0; i--) {
		double width = 16 + 7.5 * (double)strlen(legend_names[i]);
		x -= width;
		put(out, "<rect x=\"");
		put_coordinate(out, x);
		put(out, "\" y=\"");
		put_coordinate(out, top + 7);
		put(out, "\" width=\"10\" height=\"10\" fill=\"");
		put(out, legend_colours[i]);
		put(out, "\"/>\n");
		put_text(out, x + 13, top + 16, "start", "", legend_names[i]);
	}
	put(out, "<rect class=\"plot\" x=\"");
	put_u64(out, LEFT);
	put(out, "\" y=\"");
	put_coordinate(out, top + PLOT_TOP);
	put(out, "\" width=\"");
	put_u64(out, (uint64_t)plot_width);
	put(out, "\" height=\"");
	put_u64(out, (uint64_t)plot_height);
	put(out, "\"/>\n");
}

// Value ticks along the left of a plot.
static void
put_value_axis(Output *out, const std::vector<double> &ticks, double divisor, const char *suffix, double top,
    int plot_width)
{
	double max = ticks.back();
	for (double t : ticks) {
		double y = top + PLOT_TOP + PLOT_HEIGHT - t / max * PLOT_HEIGHT;
		put(out, "<line class=\"grid\" x1=\"");
		put_u64(out, LEFT);
		put(out, "\" x2=\"");
		put_u64(out, LEFT + (uint64_t)plot_width);
		put(out, "\" y1=\"");
		put_coordinate(out, y);
		put(out, "\" y2=\"");
		put_coordinate(out, y);
		put(out, "\"/>\n");
		put_text(out, LEFT - 6, y + 4, "end", "", format_axis_value(t, divisor) + suffix);
	}
}

static void
put_cpu_panel(Output *out, const Picture *p, const TimeAxis *axis, double top)
{
	static const char *const names[4] = { "system", "user", "nice", "idle" };
	put_panel_frame(out, top, axis->columns, PLOT_HEIGHT, "CPU time, shares of the ticks counted", names, cpu_colours, 4);
	std::vector<double> ticks = { 0, 25, 50, 75, 100 };
	put_value_axis(out, ticks, 1, " %", top, axis->columns);
	std::vector<PictureColumn> columns[4];
	for (int k = 0; k < 4; k++)
		bin_values(p->times, p->cpu[k], axis->first_ms, axis->last_ms, axis->columns, &columns[k]);
	double plot_top = top + PLOT_TOP;
	auto y = [&](double v) { return plot_top + PLOT_HEIGHT - v / 100 * PLOT_HEIGHT; };
	// Stacked means: each layer between the sum of those below it and that sum plus its own.
	std::vector<size_t> run;
	for (size_t start = 0; (start = next_run(columns[0], start, &run)) != 0 || !run.empty();) {
		bool single = run.size() == 1;
		std::vector<double> below(run.size(), 0.0);
		for (int k = 0; k < 4; k++) {
			put(out, "<polygon fill=\"");
			put(out, cpu_colours[k]);
			put(out, k == 3 ? "\" fill-opacity=\"0.35\" points=\"" : "\" points=\"");
			for (size_t j = 0; j < run.size(); j++) {
				size_t i = run[j];
				double level = below[j] + columns[k][i].sum / columns[k][i].count;
				put_coordinate(out, single ? column_x(i) - 1.5 : column_x(i));
				put_char(out, ',');
				put_coordinate(out, y(level));
				put_char(out, ' ');
				if (single) {
					put_coordinate(out, column_x(i) + 1.5);
					put_char(out, ',');
					put_coordinate(out, y(level));
					put_char(out, ' ');
				}
			}
			for (size_t j = run.size(); j-- > 0;) {
				size_t i = run[j];
				if (single) {
					put_coordinate(out, column_x(i) + 1.5);
					put_char(out, ',');
					put_coordinate(out, y(below[j]));
					put_char(out, ' ');
				}
				put_coordinate(out, single ? column_x(i) - 1.5 : column_x(i));
				put_char(out, ',');
				put_coordinate(out, y(below[j]));
				put_char(out, ' ');
			}
			put(out, "\"/>\n");
			for (size_t j = 0; j < run.size(); j++)
				below[j] += columns[k][run[j]].sum / columns[k][run[j]].count;
		}
		if (start == 0)
			break;
	}
	put_time_axis(out, p->options, axis, plot_top, plot_top + PLOT_HEIGHT);
}

static void
put_interface_panel(Output *out, const Picture *p, const PictureSeries *s, const TimeAxis *axis, double top)
{
	const char *const names[2] = { "receive", "transmit" };
	const char *const colours[2] = { receive_colour, transmit_colour };
	put_panel_frame(out, top, axis->columns, PLOT_HEIGHT, s->name, names, colours, 2);
	double scale = p->options->bits ? 8 : 1;
	std::vector<float> rx(s->rx), tx(s->tx);
	rx.resize(p->times.size(), NAN);
	tx.resize(p->times.size(), NAN);
	for (size_t i = 0; i < rx.size(); i++)
		rx[i] = (float)(rx[i] * scale), tx[i] = (float)(tx[i] * scale);
	std::vector<PictureColumn> rx_columns, tx_columns;
	bin_values(p->times, rx, axis->first_ms, axis->last_ms, axis->columns, &rx_columns);
	bin_values(p->times, tx, axis->first_ms, axis->last_ms, axis->columns, &tx_columns);
	double max = 0;
	for (size_t i = 0; i < rx_columns.size(); i++) {
		if (rx_columns[i].count > 0)
			max = std::max(max, (double)rx_columns[i].max);
		if (tx_columns[i].count > 0)
			max = std::max(max, (double)tx_columns[i].max);
	}
	double divisor;
	std::string unit = rate_unit(p->options, max, &divisor);
	std::vector<double> ticks;
	axis_ticks(max / divisor, &ticks);
	for (double &t : ticks)
		t *= divisor;
	put_value_axis(out, ticks, divisor, "", top, axis->columns);
	put_text(out, LEFT - 6, top + 16, "end", " class=\"unit\"", unit);
	double plot_top = top + PLOT_TOP;
	put_series(out, rx_columns, receive_colour, plot_top, PLOT_HEIGHT, ticks.back());
	put_series(out, tx_columns, transmit_colour, plot_top, PLOT_HEIGHT, ticks.back());
	put_time_axis(out, p->options, axis, plot_top, plot_top + PLOT_HEIGHT);
}

// The slots in use over time, one row each, coloured by state.
static double
put_isdn_panel(Output *out, const Picture *p, const TimeAxis *axis, double top)
{
	const char *const names[3] = { "OFFLINE", "TRYING", "ONLINE" };
	int rows = __builtin_popcountll(p->slots_used);
	int height = rows * SLOT_ROW + 8;
	put_panel_frame(out, top, axis->columns, height, "ISDN channel slots", names, state_colours + 1, 3);
	double plot_top = top + PLOT_TOP;
	int row = 0;
	for (int slot = 0; slot < SLOTS; slot++) {
		if ((p->slots_used >> slot & 1) == 0)
			continue;
		double y = plot_top + 4 + row * SLOT_ROW;
		put_text(out, LEFT - 6, y + 11, "end", "", "ippp" + std::to_string(slot));
		for (size_t i = 0; i < p->times.size();) {
			int state = (int)(p->slots[i] >> (2 * slot) & 3);
			// A run of one state, cut where records are missing: no state is drawn across a gap.
			size_t end = i + 1;
			while (end < p->times.size() && (int)(p->slots[end] >> (2 * slot) & 3) == state && !p->after_gap[end])
				end++;
			if (state != 0) {
				bool gap = end == p->times.size() || p->after_gap[end];
				int64_t until = gap ? p->times[end - 1] + p->usual_step_ms : p->times[end];
				double x0 = axis->x(p->times[i]), x1 = std::min(axis->x(until), (double)(LEFT + axis->columns));
				put(out, "<rect x=\"");
				put_coordinate(out, x0);
				put(out, "\" y=\"");
				put_coordinate(out, y);
				put(out, "\" width=\"");
				put_coordinate(out, std::max(x1 - x0, 1.0));
				put(out, "\" height=\"12\" fill=\"");
				put(out, state_colours[state]);
				put(out, "\"/>\n");
			}
			i = end;
		}
		row++;
	}
	put_time_axis(out, p->options, axis, plot_top, plot_top + height);
	return height;
}

void
draw_picture(Output *out, const Picture *p)
{
	const ViewOptions *options = p->options;
	int width = options->width;
	// The axis runs from the earliest time to the latest, whatever order the clock gave them.
	int64_t first = p->times.empty() ? 0 : *std::min_element(p->times.begin(), p->times.end());
	int64_t last = p->times.empty() ? 0 : *std::max_element(p->times.begin(), p->times.end());
	TimeAxis axis = { first, last, width - LEFT - RIGHT };
	size_t left_out = 0;
	std::vector<size_t> chosen = choose_series(p, MAX_SERIES, &left_out);
	bool isdn = p->slots_used != 0;
	int isdn_rows = __builtin_popcountll(p->slots_used);
	double isdn_height = isdn ? PLOT_TOP + isdn_rows * SLOT_ROW + 8 + 24 : 0;
	double height = TITLE_HEIGHT + PANEL_HEIGHT * (1 + (double)chosen.size()) + isdn_height + 8;

	put(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"");
	put_u64(out, (uint64_t)width);
	put(out, "\" height=\"");
	put_u64(out, (uint64_t)height);
	put(out, "\" viewBox=\"0 0 ");
	put_u64(out, (uint64_t)width);
	put_char(out, ' ');
	put_u64(out, (uint64_t)height);
	put(out, "\" font-family=\"sans-serif\" font-size=\"12\">\n"
		 "<style>.heading{font-size:13px;font-weight:bold}.title{font-size:16px;font-weight:bold}"
		 ".note{font-size:12px;fill:#444}.unit{font-size:11px;fill:#444}"
		 ".grid{stroke:#dddddd;stroke-width:1}.plot{fill:none;stroke:#888888;stroke-width:1}</style>\n"
		 "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n");

	std::string title = "Samples";
	if (!p->times.empty()) {
		const char *format = "%Y-%m-%d %H:%M:%S %Z";
		title += " from " + format_time(options, axis.first_ms, format) + " to " + format_time(options, axis.last_ms, format);
	}
	title += ": " + with_thousands(p->times.size()) + (p->times.size() == 1 ? " record" : " records");
	if (p->usual_step_ms > 0) {
		char interval[64];
		snprintf(interval, sizeof interval, ", one every %g s", (double)p->usual_step_ms / 1000);
		title += interval;
	}
	put_text(out, LEFT, 24, "start", " class=\"title\"", title);
	std::string note = "Rates are the mean of each pixel column, the band its least and greatest; "
			   "gaps are missing records or counters that were reset.";
	if (left_out > 0)
		note += " " + with_thousands(left_out) + " more interfaces left out: name them with --interface.";
	put_text(out, LEFT, 44, "start", " class=\"note\"", note);

	double top = TITLE_HEIGHT;
	if (!p->times.empty()) {
		put_cpu_panel(out, p, &axis, top);
		top += PANEL_HEIGHT;
		for (size_t s : chosen) {
			put_interface_panel(out, p, &p->series[s], &axis, top);
			top += PANEL_HEIGHT;
		}
		if (isdn)
			put_isdn_panel(out, p, &axis, top);
	}
	put(out, "</svg>\n");
}
