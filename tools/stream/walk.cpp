// The walk over records that sample-view, sample-ship and the fuzz target share.
#include "walk.h"

// A new walk.
void
start_walk(RecordWalk *w)
{
	init_tracker(&w->tracker);
	w->slot = 0;
	w->has_before = false;
}

// The next record, or the damage in its place.
ReadKind
next_read_step(RecordWalk *w, RecordReader *r, ReadStep *step)
{
	step->now = walk_record(w);
	step->before = walk_before(w);
	step->offset = record_reader_offset(r);
	step->first_line = r->line_number + 1;
	step->why.clear();
	int got = next_record(r, step->now, &step->why);
	step->kind = got == 0 ? READ_END : got > 0 ? READ_RECORD : READ_DAMAGE;
	return step->kind;
}

// Track the step's record against the one before it.
const Change *
track_read_step(RecordWalk *w, const ReadStep *step)
{
	track_record(&w->tracker, step->before, step->now, &w->change);
	return &w->change;
}

// The record read becomes the one before.
void
keep_read_record(RecordWalk *w)
{
	w->slot = 1 - w->slot;
	w->has_before = true;
}

// No record before the next.
void
forget_record_before(RecordWalk *w)
{
	w->has_before = false;
}
