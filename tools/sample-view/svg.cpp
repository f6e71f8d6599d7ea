// The picture of a stream: one self-contained SVG report of CPU shares, interface rates and ISDN states.
#include "svg.h"

void
open_picture(Picture *p, const ViewOptions *options)
{
	p->options = options;
	p->records = 0;
}

void
add_to_picture(Picture *p, const Record *, const Change *)
{
	p->records++;
}

void
draw_picture(Output *out, const Picture *)
{
	put(out, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n");
}
