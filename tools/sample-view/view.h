// What sample-view shows of the records: rates on a screen, or JSON.
#ifndef SAMPLE_VIEW_H
#define SAMPLE_VIEW_H

#include "stream.h"

#include <stdio.h>

// One screen: the time, CPU shares, channel states and interface rates since the record before.
void print_screen(FILE *out, const Record *before, const Record *now);

// One JSON object with all of the record, on one line.
void print_json(FILE *out, const Record *record);

#endif
