// The picture of a stream: one self-contained SVG report of CPU shares, interface rates and ISDN states.
#ifndef SAMPLE_SVG_H
#define SAMPLE_SVG_H

#include "view.h"

struct Picture {
	const ViewOptions *options;
	size_t records;
};

void open_picture(Picture *p, const ViewOptions *options);
void add_to_picture(Picture *p, const Record *now, const Change *change);
void draw_picture(Output *out, const Picture *p);

#endif
