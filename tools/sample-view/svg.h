// The picture of a stream: one self-contained SVG report of CPU shares, interface rates and ISDN states.
#ifndef SAMPLE_SVG_H
#define SAMPLE_SVG_H

#include "view.h"

#include <map>

// One interface over the stream: its receive and transmit rates in bytes a
// second at each record (NaN where there is no rate: new, reset, gap), and
// the bytes it carried.
struct PictureSeries {
	std::string name;
	std::vector<float> rx, tx;	// one per record of the picture
	double bytes = 0;
};

struct Picture {
	const ViewOptions *options;
	std::vector<int64_t> times;	// each record's time, ms
	std::vector<bool> after_gap;	// the record came after a gap, or the clock went back
	std::vector<float> cpu[4];	// system, user, nice, idle shares in percent, or NaN
	std::vector<uint64_t> slots;	// each record's channel states, two bits a slot
	uint64_t slots_used = 0;	// slots that ever held a state, one bit each
	std::vector<PictureSeries> series;
	std::map<std::string, size_t, std::less<>> series_by_name;
	int64_t usual_step_ms = 0;
};

// One pixel column of a panel: the least, the greatest and the mean of the
// values of its records, and whether the line must not come into it from the left.
struct PictureColumn {
	float min = 0, max = 0;
	double sum = 0;
	uint32_t count = 0;
	bool broken = false;
};

void open_picture(Picture *p, const ViewOptions *options);
void add_to_picture(Picture *p, const Record *now, const Change *change);
void draw_picture(Output *out, const Picture *p);

// Put the values at the given times into columns spread evenly from first_ms to
// last_ms; a NaN value breaks the line at its column.
void bin_values(const std::vector<int64_t> &times, const std::vector<float> &values, int64_t first_ms, int64_t last_ms,
    int columns, std::vector<PictureColumn> *out);

// Round ticks from 0 to a little above max: 1, 2, 2.5 or 5 times a power of ten.
void axis_ticks(double max, std::vector<double> *ticks);

// The series to draw: those that --interface names, or else those that carried
// traffic, the busiest first, at most limit; *left_out counts the others.
std::vector<size_t> choose_series(const Picture *p, size_t limit, size_t *left_out);

// A whole number with thousands separators, such as 86,400.
std::string with_thousands(uint64_t value);

#endif
