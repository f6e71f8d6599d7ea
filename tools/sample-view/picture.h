// The picture's model: a first pass over the stream finds its range and its interfaces, a second bins the values into pixel columns.
#ifndef SAMPLE_PICTURE_H
#define SAMPLE_PICTURE_H

#include "view.h"

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

// One pixel column of a panel: the least, the greatest and the mean of the
// values of its records, and whether the line must not come into it from the left.
struct PictureColumn {
	float min = 0, max = 0;
	double sum = 0;
	uint32_t count = 0;
	bool broken = false;
};

// Where a time lies across the plot: columns pixels from left on.
struct TimeAxis {
	int64_t first_ms = 0, last_ms = 0;
	double left = 0;
	int columns = 1;
	// The x of a time.
	double x(int64_t ms) const
	{
		double span = last_ms > first_ms ? (double)(last_ms - first_ms) : 1;
		return left + (double)(ms - first_ms) / span * (columns - 1);
	}
};

// Values put into the pixel columns of an axis as they come: a value without
// a rate (NaN) breaks the line before the next value, however many columns
// lie between them; empty columns alone break nothing.
struct PictureBins {
	std::vector<PictureColumn> columns;
	bool pending_break = true;
};

// One interface over the stream, as the first pass finds it: its name and the bytes it carried.
struct PictureSeries {
	std::string name;
	double bytes = 0;
};

// A run of one ISDN state of a slot, from x to x.
struct SlotRun {
	double from, to;
	int state;
};

// The runs of one slot, and the run still open.
struct SlotTimeline {
	std::vector<SlotRun> runs;
	bool open = false;
	int state = 0;
	int64_t since_ms = 0, last_ms = 0;
};

struct Picture {
	const ViewOptions *options;
	int width = 1200; // of the drawing, in pixels (--width)
	// The first pass: the range, the step, the slots and the interfaces.
	uint64_t records = 0;
	int64_t first_ms = 0, last_ms = 0;
	int64_t usual_step_ms =
	    0;			 // the last step of the usual time, at most 2^53: how far a slot's last state is drawn
	uint64_t slots_used = 0; // slots that ever held a state, one bit each
	std::vector<PictureSeries> series;
	NameIndex series_by_name;
	// The series of each interface of the record before, by its place there.
	std::vector<size_t> series_at;
	// The second pass: the axis and the series drawn, binned.
	TimeAxis axis;
	std::vector<size_t> chosen;
	size_t left_out = 0;
	std::vector<size_t> idle;	   // series left out for moving nothing (no --interface given)
	std::vector<int> chosen_of_series; // by series: its place in chosen, or -1
	PictureBins cpu[CPU_COUNTERS];	   // each counter's share in percent, as cpu_counters orders them
	std::vector<PictureBins> rx, tx;   // by place in chosen, bytes (or bits) a second
	std::vector<bool> seen;		   // by place in chosen: in the record being binned
	SlotTimeline slots[RECORD_SLOTS];
};

// The most series drawn when --interface names none.
constexpr size_t PICTURE_SERIES = 16;

void init_picture(Picture *p, const ViewOptions *options, int width);
// The first pass: one record and its change.
void scan_for_picture(Picture *p, const Record *now, const Change *change);
// Between the passes: the axis across columns pixels from left, and the series to draw.
void plan_picture(Picture *p, double left, int columns);
// The second pass: one record and its change, the same as in the first.
void add_to_picture(Picture *p, const Record *now, const Change *change);
// After the second pass, before the drawing: the runs still open are closed.
void finish_picture(Picture *p);

// Put one value at a time into the columns of the axis.
void bin_value(PictureBins *bins, const TimeAxis *axis, int64_t ms, float value);
// Put the values at the given times into columns spread evenly from first_ms to last_ms.
void bin_values(const std::vector<int64_t> &times, const std::vector<float> &values, int64_t first_ms, int64_t last_ms,
    int columns, std::vector<PictureColumn> *out);

// Round ticks from 0 to a little above max: 1, 2, 2.5 or 5 times a power of ten.
void axis_ticks(double max, std::vector<double> *ticks);
// The decimals that the labels of ticks this far apart need (0.25 needs 2).
int tick_decimals(double step);
// A tick's label: the value with at most the given decimals (no trailing zeros) and thousands separators.
std::string tick_label(double value, int decimals);

// The series to draw: those that --interface names, or else those that carried
// traffic, the busiest first, at most limit; *left_out counts the others.
std::vector<size_t> choose_series(const Picture *p, size_t limit, size_t *left_out);

#endif
