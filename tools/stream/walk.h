// The one walk over records that every reader takes: the next record read, or
// the damage in its place, handed to the caller with the record before it; the
// change from that record tracked where the caller asks. The caller decides
// what a damaged record means (skip it, stop, wait for the rest of it).
#ifndef SAMPLE_WALK_H
#define SAMPLE_WALK_H

#include "changes.h"
#include "stream.h"

#include <stdint.h>

#include <string>

// A walk: the record being read, the one kept before it, and the tracker.
struct RecordWalk {
	Tracker tracker;
	Change change;
	Record records[2];
	int slot;	 // records[slot] takes the next record
	bool has_before; // records[1 - slot] is the record before it
};

enum ReadKind {
	READ_END,    // nothing more is written
	READ_RECORD, // a whole record
	READ_DAMAGE, // a damaged record, not yet skipped
};

// One step of a walk.
struct ReadStep {
	ReadKind kind;
	Record *now;	      // READ_RECORD: the record read
	const Record *before; // the record kept before it, or NULL
	uint64_t offset;      // where the record begins in the input's bytes
	size_t first_line;    // the line it begins on
	std::string why;      // READ_DAMAGE: what is wrong with it
};

// Begin a walk: a new tracker, no record before.
void start_walk(RecordWalk *w);
// Read the next step from r: READ_END, READ_RECORD or READ_DAMAGE.
ReadKind next_read_step(RecordWalk *w, RecordReader *r, ReadStep *step);
// The change from the record before to the step's record, tracked.
const Change *track_read_step(RecordWalk *w, const ReadStep *step);
// Keep the step's record: it is the record before the next.
void keep_read_record(RecordWalk *w);
// The next record has none before it (a day left out between them).
void forget_record_before(RecordWalk *w);

// The record the next step reads into.
inline Record *
walk_record(RecordWalk *w)
{
	return &w->records[w->slot];
}

// The record kept before the next, or NULL.
inline Record *
walk_before(RecordWalk *w)
{
	return w->has_before ? &w->records[1 - w->slot] : NULL;
}

#endif
