// The picture drawn: one self-contained SVG report of CPU shares, interface rates and ISDN states.
#include "outputs.h"
#include "svg.h"
#include "safe_text.h"

#include <algorithm>
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// The layout, in pixels: one column of short panels.
constexpr int LEFT = 96; // room for the value axis
constexpr int RIGHT = 24;
constexpr int PANEL_HEIGHT = 160; // a panel: its heading, its plot and its time axis
constexpr int PLOT_TOP = 26;	  // the plot within a panel
constexpr int PLOT_HEIGHT = 110;
constexpr int SLOT_ROW = 16;   // a row of the ISDN timeline
constexpr double MARK = 1.5;   // half the width of the mark of a lone value
constexpr int LEGEND_ROW = 18; // a legend that does not fit beside its heading goes below it
constexpr int TITLE_LINE = 20, NOTE_LINE = 16;
// The widest a character of each kind of text is on average in a sans-serif
// font, in pixels, so that the layout leaves room for it at any width.
constexpr double TITLE_CHAR = 9.5, HEADING_CHAR = 8, TEXT_CHAR = 7, LEGEND_CHAR = 7.5;

// Colours that stay apart for colour-blind readers (Okabe and Ito).
static const char *const receive_colour = "#0072B2";				     // blue
static const char *const transmit_colour = "#E69F00";				     // orange
static const char *const state_colours[4] = { "", "#999999", "#E69F00", "#009E73" }; // OFFLINE TRYING ONLINE

void
plan_drawing(Picture *p)
{
	plan_picture(p, LEFT, p->width - LEFT - RIGHT);
}

// The x of pixel column i.
static double
column_x(size_t i)
{
	return (double)LEFT + (double)i;
}

// A coordinate with one decimal.
static void
put_coordinate(Output *out, double v)
{
	put_fixed(out, v, 1);
}

// An attribute with a coordinate: ` name="12.5"`.
static void
put_at(Output *out, const char *name, double v)
{
	put_char(out, ' ');
	put(out, name);
	put(out, "=\"");
	put_coordinate(out, v);
	put_char(out, '"');
}

// An attribute with a whole number of pixels: ` name="96"`.
static void
put_pixels(Output *out, const char *name, uint64_t v)
{
	put_char(out, ' ');
	put(out, name);
	put(out, "=\"");
	put_u64(out, v);
	put_char(out, '"');
}

// A point of a polygon or polyline: "x,y ".
static void
put_point(Output *out, double x, double y)
{
	put_coordinate(out, x);
	put_char(out, ',');
	put_coordinate(out, y);
	put_char(out, ' ');
}

// The x of a column on a line: a lone value is a short mark from left to right of it.
static double
mark_x(size_t i, bool single, bool right)
{
	return single ? column_x(i) + (right ? MARK : -MARK) : column_x(i);
}

static void
put_text(Output *out, double x, double y, const char *anchor, const char *attributes, std::string_view text)
{
	put(out, "<text");
	put_at(out, "x", x);
	put_at(out, "y", y);
	put(out, " text-anchor=\"");
	put(out, anchor);
	put(out, "\"");
	put(out, attributes);
	put(out, ">");
	put_safe(out, text, &xml_rule);
	put(out, "</text>\n");
}

// The characters of a text, as a font shows them: UTF-8's lead bytes.
static size_t
text_chars(std::string_view text)
{
	size_t n = 0;
	for (unsigned char c : text)
		n += (c & 0xc0) != 0x80;
	return n;
}

// The text in at most most characters: cut in the middle with an ellipsis, the end kept.
static std::string
shorten_text(const std::string &text, size_t most)
{
	if (text_chars(text) <= most || most < 3)
		return text;
	size_t tail = (most - 1 + 1) / 2, head = most - 1 - tail;
	// The byte where the nth character begins, counted from the start.
	auto at = [&text](size_t nth) {
		size_t i = 0, n = 0;
		for (; i < text.size(); i++)
			if (((unsigned char)text[i] & 0xc0) != 0x80 && n++ == nth)
				break;
		return i;
	};
	size_t total = text_chars(text);
	return text.substr(0, at(head)) + "\xe2\x80\xa6" + text.substr(at(total - tail));
}

// A text in lines of at most most characters, broken at its blanks.
static std::vector<std::string>
wrap_text(const std::string &text, size_t most)
{
	std::vector<std::string> lines(1);
	size_t at = 0;
	while (at < text.size()) {
		size_t end = text.find(' ', at);
		if (end == std::string::npos)
			end = text.size();
		std::string word = text.substr(at, end - at);
		at = end + 1;
		if (!lines.back().empty() && text_chars(lines.back()) + 1 + text_chars(word) > most)
			lines.emplace_back();
		lines.back() += (lines.back().empty() ? "" : " ") + word;
	}
	return lines;
}

// A time as the report shows it, in local time or UTC.
static std::string
format_time(const ViewOptions *options, int64_t ms, const char *format)
{
	struct tm tm;
	split_time(options, ms / 1000, &tm);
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

// A grid line from (x1, y1) to (x2, y2).
static void
put_grid_line(Output *out, double x1, double x2, double y1, double y2)
{
	put(out, "<line class=\"grid\"");
	put_at(out, "x1", x1);
	put_at(out, "x2", x2);
	put_at(out, "y1", y1);
	put_at(out, "y2", y2);
	put(out, "/>\n");
}

// Round time ticks in local time, at most one per 100 pixels; a label that would reach past
// the plot's left end (into the value axis' labels) or the drawing's right edge begins or ends
// at its tick.
static void
put_time_axis(Output *out, const ViewOptions *options, const TimeAxis *axis, double top, double bottom, int width)
{
	static const int64_t steps[] = { 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600,
		43200, 86400, 172800, 604800 };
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
	struct tm tm;
	split_time(options, axis->first_ms / 1000, &tm);
	int64_t offset = options->utc ? 0 : tm.tm_gmtoff;
	// The first round time at or after the first record (its milliseconds too), never before the plot.
	int64_t first_s = (axis->first_ms + 999) / 1000;
	int64_t first = ((first_s + offset + step - 1) / step) * step - offset;
	const char *format = step >= 86400 ? "%m-%d" : step < 60 ? "%H:%M:%S" : "%H:%M";
	for (int64_t t = first; t * 1000 <= axis->last_ms; t += step) {
		double x = axis->x(t * 1000);
		put_grid_line(out, x, x, top, bottom);
		std::string label = format_time(options, t * 1000, format);
		double half = (double)text_chars(label) * TEXT_CHAR / 2;
		// Near an end, the label begins (or ends) at its tick instead of centred on it.
		const char *anchor = x - half < LEFT ? "start" : x + half > width - 2 ? "end" : "middle";
		put_text(out, x, bottom + 14, anchor, "", label);
	}
}

// The unit of a rate axis whose top is max: its name and its divisor.
static std::string
rate_unit(const ViewOptions *options, double max, double *divisor)
{
	const UnitScale *scale = unit_scale(options, QUANTITY_BYTES);
	int p = 0;
	while (p < 5 && max >= scale->power[p + 1])
		p++;
	*divisor = scale->power[p];
	return unit_prefix(scale, p) + (options->bits ? "bit/s" : "B/s");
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
			put_coordinate(out, mark_x(i, single, false));
			put_char(out, ',');
			put_coordinate(out, y(mean));
			put_char(out, ' ');
			if (single) {
				put_coordinate(out, mark_x(i, single, true));
				put_char(out, ',');
				put_coordinate(out, y(mean));
			}
		}
		put(out, "\"/>\n");
		if (start == 0)
			break;
	}
}

// A panel's heading and legend: the heading cut to the plot's width, the legend on its right, or
// on a row of its own below it where the two do not fit side by side.
struct PanelHeading {
	std::string text;
	double legend_width = 0;
	bool legend_below = false;
	double plot_top = PLOT_TOP; // the plot within the panel
};

static PanelHeading
plan_heading(const std::string &heading, int plot_width, const char *const *legend_names, int legend_count)
{
	PanelHeading h;
	h.text = shorten_text(heading, (size_t)(plot_width / HEADING_CHAR));
	for (int i = 0; i < legend_count; i++)
		h.legend_width += 16 + LEGEND_CHAR * (double)strlen(legend_names[i]);
	h.legend_below = (double)text_chars(h.text) * HEADING_CHAR + 12 + h.legend_width > plot_width;
	h.plot_top = PLOT_TOP + (h.legend_below ? LEGEND_ROW : 0);
	return h;
}

// The frame of a panel: its heading, legend, value axis and grid.
static void
put_panel_frame(Output *out, double top, int plot_width, int plot_height, const PanelHeading *h,
    const char *const *legend_names, const char *const *legend_colours, int legend_count)
{
	put_text(out, LEFT, top + 16, "start", " class=\"heading\"", h->text);
	double x = LEFT + plot_width;
	double row = h->legend_below ? LEGEND_ROW : 0;
	for (int i = legend_count - 1; i >= 0; i--) {
		double width = 16 + LEGEND_CHAR * (double)strlen(legend_names[i]);
		x -= width;
		put(out, "<rect");
		put_at(out, "x", x);
		put_at(out, "y", top + 7 + row);
		put(out, " width=\"10\" height=\"10\" fill=\"");
		put(out, legend_colours[i]);
		put(out, "\"/>\n");
		put_text(out, x + 13, top + 16 + row, "start", "", legend_names[i]);
	}
	put(out, "<rect class=\"plot\"");
	put_pixels(out, "x", LEFT);
	put_at(out, "y", top + h->plot_top);
	put_pixels(out, "width", (uint64_t)plot_width);
	put_pixels(out, "height", (uint64_t)plot_height);
	put(out, "/>\n");
}

// Value ticks along the left of a plot whose top is plot_top, each labelled with the decimals its step needs.
static void
put_value_axis(Output *out, const std::vector<double> &ticks, double divisor, const char *suffix, double plot_top,
    int plot_width)
{
	double max = ticks.back();
	int decimals = ticks.size() > 1 ? tick_decimals((ticks[1] - ticks[0]) / divisor) : 0;
	for (double t : ticks) {
		double y = plot_top + PLOT_HEIGHT - t / max * PLOT_HEIGHT;
		put(out, "<line class=\"grid\"");
		put_pixels(out, "x1", LEFT);
		put_pixels(out, "x2", LEFT + (uint64_t)plot_width);
		put_at(out, "y1", y);
		put_at(out, "y2", y);
		put(out, "/>\n");
		put_text(out, LEFT - 6, y + 4, "end", "", tick_label(t / divisor, decimals) + suffix);
	}
}

// The CPU panel's heading: in full where the plot is wide enough.
static PanelHeading
cpu_heading(const Picture *p)
{
	std::string text = "CPU time, shares of the ticks counted";
	if ((double)text.size() * HEADING_CHAR > p->axis.columns)
		text = "CPU time, shares";
	return plan_heading(text, p->axis.columns, cpu_counters, CPU_COUNTERS);
}

static PanelHeading
interface_heading(const Picture *p, size_t drawn)
{
	static const char *const names[2] = { "receive", "transmit" };
	return plan_heading(p->series[p->chosen[drawn]].name, p->axis.columns, names, 2);
}

static PanelHeading
isdn_heading(const Picture *p)
{
	return plan_heading("ISDN channel slots", p->axis.columns, channel_words + CHANNEL_OFFLINE,
	    (int)RECORD_STATES - (int)CHANNEL_OFFLINE);
}

static void
put_cpu_panel(Output *out, const Picture *p, double top)
{
	const TimeAxis *axis = &p->axis;
	PanelHeading h = cpu_heading(p);
	put_panel_frame(out, top, axis->columns, PLOT_HEIGHT, &h, cpu_counters, cpu_colours, CPU_COUNTERS);
	double plot_top = top + h.plot_top;
	std::vector<double> ticks = { 0, 25, 50, 75, 100 };
	put_value_axis(out, ticks, 1, " %", plot_top, axis->columns);
	const std::vector<PictureColumn> *columns[CPU_COUNTERS];
	for (int k = 0; k < CPU_COUNTERS; k++)
		columns[k] = &p->cpu[k].columns;
	auto y = [&](double v) { return plot_top + PLOT_HEIGHT - v / 100 * PLOT_HEIGHT; };
	// Stacked means: each layer between the sum of those below it and that sum plus its own.
	std::vector<size_t> run;
	for (size_t start = 0; (start = next_run(*columns[0], start, &run)) != 0 || !run.empty();) {
		bool single = run.size() == 1;
		std::vector<double> below(run.size(), 0.0);
		for (int k = 0; k < CPU_COUNTERS; k++) {
			const std::vector<PictureColumn> &layer = *columns[k];
			put(out, "<polygon fill=\"");
			put(out, cpu_colours[k]);
			put(out, k == 3 ? "\" fill-opacity=\"0.35\" points=\"" : "\" points=\"");
			for (size_t j = 0; j < run.size(); j++) {
				size_t i = run[j];
				double level = below[j] + layer[i].sum / layer[i].count;
				put_point(out, mark_x(i, single, false), y(level));
				if (single)
					put_point(out, mark_x(i, single, true), y(level));
			}
			for (size_t j = run.size(); j-- > 0;) {
				size_t i = run[j];
				if (single)
					put_point(out, mark_x(i, single, true), y(below[j]));
				put_point(out, mark_x(i, single, false), y(below[j]));
			}
			put(out, "\"/>\n");
			for (size_t j = 0; j < run.size(); j++)
				below[j] += layer[run[j]].sum / layer[run[j]].count;
		}
		if (start == 0)
			break;
	}
	put_time_axis(out, p->options, axis, plot_top, plot_top + PLOT_HEIGHT, p->width);
}

static void
put_interface_panel(Output *out, const Picture *p, size_t drawn, double top)
{
	const TimeAxis *axis = &p->axis;
	const char *const names[2] = { "receive", "transmit" };
	const char *const colours[2] = { receive_colour, transmit_colour };
	PanelHeading h = interface_heading(p, drawn);
	put_panel_frame(out, top, axis->columns, PLOT_HEIGHT, &h, names, colours, 2);
	double plot_top = top + h.plot_top;
	const std::vector<PictureColumn> &rx_columns = p->rx[drawn].columns, &tx_columns = p->tx[drawn].columns;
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
	put_value_axis(out, ticks, divisor, "", plot_top, axis->columns);
	put_text(out, LEFT - 6, top + 16, "end", " class=\"unit\"", unit);
	put_series(out, rx_columns, receive_colour, plot_top, PLOT_HEIGHT, ticks.back());
	put_series(out, tx_columns, transmit_colour, plot_top, PLOT_HEIGHT, ticks.back());
	put_time_axis(out, p->options, axis, plot_top, plot_top + PLOT_HEIGHT, p->width);
}

// The height of the ISDN panel's plot: a row for each slot in use.
static int
isdn_plot_height(const Picture *p)
{
	return __builtin_popcountll(p->slots_used) * SLOT_ROW + 8;
}

// The slots in use over time, one row each, coloured by state.
static void
put_isdn_panel(Output *out, const Picture *p, double top)
{
	const TimeAxis *axis = &p->axis;
	int height = isdn_plot_height(p);
	PanelHeading h = isdn_heading(p);
	put_panel_frame(out, top, axis->columns, height, &h, channel_words + CHANNEL_OFFLINE,
	    state_colours + CHANNEL_OFFLINE, (int)RECORD_STATES - (int)CHANNEL_OFFLINE);
	double plot_top = top + h.plot_top;
	int row = 0;
	for (int slot = 0; slot < RECORD_SLOTS; slot++) {
		if ((p->slots_used >> slot & 1) == 0)
			continue;
		double y = plot_top + 4 + row * SLOT_ROW;
		put_text(out, LEFT - 6, y + 11, "end", "", CHANNEL_PREFIX + std::to_string(slot));
		for (const SlotRun &run : p->slots[slot].runs) {
			put(out, "<rect");
			put_at(out, "x", run.from);
			put_at(out, "y", y);
			put_at(out, "width", std::max(run.to - run.from, 1.0));
			put(out, " height=\"12\" fill=\"");
			put(out, state_colours[run.state]);
			put(out, "\"/>\n");
		}
		row++;
	}
	put_time_axis(out, p->options, axis, plot_top, plot_top + height, p->width);
}

// Where the title and the notes begin: over the plots, or on a narrow drawing at its margin.
static double
title_left(const Picture *p)
{
	return p->width >= 800 ? LEFT : RIGHT;
}

// The title and the notes under it, each wrapped to the drawing's width.
static void
plan_title(const Picture *p, std::vector<std::string> *title, std::vector<std::string> *notes)
{
	const ViewOptions *options = p->options;
	std::string text = "Samples";
	if (p->records > 0) {
		const char *format = "%Y-%m-%d %H:%M:%S %Z";
		text += " from " + format_time(options, p->axis.first_ms, format) + " to " +
		    format_time(options, p->axis.last_ms, format);
	}
	text += ": " + with_thousands(p->records) + (p->records == 1 ? " record" : " records");
	if (p->usual_step_ms > 0) {
		Output interval;
		interval.text = ", one every ";
		put_shortest(&interval, (double)p->usual_step_ms / 1000);
		text += interval.text + " s";
	}
	double room = p->width - title_left(p) - RIGHT;
	*title = wrap_text(text, (size_t)(room / TITLE_CHAR));
	std::string note = "Rates are the mean of each pixel column, the band its least and greatest; "
			   "gaps are missing records or counters that were reset.";
	if (p->left_out > 0)
		note += " " + with_thousands(p->left_out) + " more interfaces left out: name them with --interface.";
	*notes = wrap_text(note, (size_t)(room / TEXT_CHAR));
	if (!p->idle.empty()) {
		// The idle ones by name, as many as two lines hold.
		std::string idle = with_thousands(p->idle.size()) +
		    (p->idle.size() == 1 ? " interface left out as idle, without traffic:"
					 : " interfaces left out as idle, without traffic:");
		size_t most = (size_t)(room / TEXT_CHAR) * 2;
		for (size_t k = 0; k < p->idle.size(); k++) {
			std::string name = shorten_text(p->series[p->idle[k]].name, 32);
			std::string more = " and " + with_thousands(p->idle.size() - k) + " more.";
			if (text_chars(idle) + text_chars(name) + 2 + (k + 1 < p->idle.size() ? more.size() : 0) >
			    most) {
				idle += more;
				break;
			}
			idle += (k == 0 ? " " : ", ") + name + (k + 1 == p->idle.size() ? "." : "");
		}
		for (const std::string &line : wrap_text(idle, (size_t)(room / TEXT_CHAR)))
			notes->push_back(line);
	}
}

void
draw_picture(Output *out, const Picture *p)
{
	int width = p->width;
	bool isdn = p->slots_used != 0;
	std::vector<std::string> title, notes;
	plan_title(p, &title, &notes);
	// The title's first line at 24, each line under the one before, room under the last.
	double title_height = 28 + TITLE_LINE * (double)title.size() + NOTE_LINE * (double)notes.size();
	// Each panel a little taller where its legend goes below its heading.
	double height = title_height + 8;
	if (p->records > 0) {
		height += PANEL_HEIGHT + cpu_heading(p).plot_top - PLOT_TOP;
		for (size_t drawn = 0; drawn < p->chosen.size(); drawn++)
			height += PANEL_HEIGHT + interface_heading(p, drawn).plot_top - PLOT_TOP;
		if (isdn)
			height += isdn_heading(p).plot_top + isdn_plot_height(p) + 24;
	}

	put(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"");
	put_pixels(out, "width", (uint64_t)width);
	put_pixels(out, "height", (uint64_t)height);
	put(out, " viewBox=\"0 0 ");
	put_u64(out, (uint64_t)width);
	put_char(out, ' ');
	put_u64(out, (uint64_t)height);
	put(out,
	    "\" font-family=\"sans-serif\" font-size=\"12\">\n"
	    "<style>.heading{font-size:13px;font-weight:bold}.title{font-size:16px;font-weight:bold}"
	    ".note{font-size:12px;fill:#444}.unit{font-size:11px;fill:#444}"
	    ".grid{stroke:#dddddd;stroke-width:1}.plot{fill:none;stroke:#888888;stroke-width:1}</style>\n"
	    "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n");
	double y = 24;
	for (const std::string &line : title) {
		put_text(out, title_left(p), y, "start", " class=\"title\"", line);
		y += TITLE_LINE;
	}
	for (const std::string &line : notes) {
		put_text(out, title_left(p), y, "start", " class=\"note\"", line);
		y += NOTE_LINE;
	}

	double top = title_height;
	if (p->records > 0) {
		put_cpu_panel(out, p, top);
		top += PANEL_HEIGHT + cpu_heading(p).plot_top - PLOT_TOP;
		for (size_t drawn = 0; drawn < p->chosen.size(); drawn++) {
			put_interface_panel(out, p, drawn, top);
			top += PANEL_HEIGHT + interface_heading(p, drawn).plot_top - PLOT_TOP;
		}
		if (isdn)
			put_isdn_panel(out, p, top);
	}
	put(out, "</svg>\n");
}

// The output's own: the width of --width, and the picture.
static struct {
	int width = 1200;
	Picture picture;
} svg;

static const char *
set_width(ViewOptions *, const char *value)
{
	long width = parse_whole(value, 400, 20000);
	if (width == -1)
		return "a number of pixels from 400 to 20000";
	svg.width = (int)width;
	return NULL;
}

// The first pass finds the range and the interfaces, the second draws them.
static int
start_svg(OutputRun *run)
{
	if (run->pass == 1)
		init_picture(&svg.picture, run->options, svg.width);
	else
		plan_drawing(&svg.picture);
	return 0;
}

static int
record_svg(OutputRun *run, const RecordStep *step)
{
	if (run->pass == 1)
		scan_for_picture(&svg.picture, step->now, step->change);
	else
		add_to_picture(&svg.picture, step->now, step->change);
	return 0;
}

static int
finish_svg(OutputRun *run, const RecordStep *)
{
	finish_picture(&svg.picture);
	draw_picture(run->out, &svg.picture);
	return 0;
}

static const OptionRow svg_options[] = {
	{ .name = "--svg", .help = "one self-contained SVG report of the whole stream" },
	{ .name = "--width",
	    .value = VALUE_NEEDED,
	    .value_name = "PIXELS",
	    .set = set_width,
	    .help = "the width of the report (default 1200)" },
	{},
};

const OutputRow svg_output = {
	.name = "--svg",
	.chosen_by = { "--svg" },
	.needs = NEEDS_CHANGES | NEEDS_TWO_PASSES,
	.start = start_svg,
	.record = record_svg,
	.finish = finish_svg,
	.options = svg_options,
};
