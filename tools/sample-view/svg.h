// The picture drawn: one self-contained SVG report of CPU shares, interface rates and ISDN states.
#ifndef SAMPLE_SVG_H
#define SAMPLE_SVG_H

#include "picture.h"

// Between the passes: lay the picture's axis out across the drawing's plot.
void plan_drawing(Picture *p);
// The report of a picture after its second pass.
void draw_picture(Output *out, const Picture *p);

#endif
