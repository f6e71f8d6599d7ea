// sample-view: reads the samplers' record stream and shows rates, JSON, or checks the stream.
#include "stream.h"
#include "view.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

enum Mode { MODE_SCREEN, MODE_JSON, MODE_CHECK };

static int
usage()
{
	fprintf(stderr, "usage: sample-view [--json | --check] < records\n"
	    "  (no option)  a screen of rates for each record after the first\n"
	    "  --json       each record as one JSON object on a line\n"
	    "  --check      check that the stream is exactly in the record format\n");
	return 2;
}

int
main(int argc, char **argv)
{
	Mode mode = MODE_SCREEN;
	if (argc > 2)
		return usage();
	if (argc == 2) {
		if (strcmp(argv[1], "--json") == 0)
			mode = MODE_JSON;
		else if (strcmp(argv[1], "--check") == 0)
			mode = MODE_CHECK;
		else
			return usage();
	}

	LineReader reader;
	open_line_reader(&reader, 0);
	Record records[2];
	size_t count = 0;
	for (;;) {
		Record *now = &records[count % 2];
		std::string why;
		size_t first_line = reader.line_number + 1;
		int got = next_record(&reader, now, &why);
		if (got == 0)
			break;
		if (got < 0) {
			fflush(stdout);
			fprintf(stderr, "sample-view: record %zu (from line %zu), line %zu: %s\n", count + 1, first_line,
			    reader.line_number, why.c_str());
			return 1;
		}
		if (mode == MODE_JSON)
			print_json(stdout, now);
		else if (mode == MODE_SCREEN && count > 0)
			print_screen(stdout, &records[(count + 1) % 2], now);
		fflush(stdout);
		count++;
	}
	if (mode == MODE_CHECK)
		printf("%zu record%s\n", count, count == 1 ? "" : "s");
	return 0;
}
