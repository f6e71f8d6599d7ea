// Fuzz target: arbitrary bytes as a record stream through sample-view's reader, its tracker and every output.
#include "safe_text.h"
#include "svg.h"
#include "view.h"

#include <stdint.h>
#include <stdlib.h>

#include <string>

// True when the text holds a code point that hides or turns around what follows it.
static bool
has_invisible(const std::string &text)
{
	for (size_t i = 0; i + 2 < text.size(); i++) {
		unsigned char a = (unsigned char)text[i], b = (unsigned char)text[i + 1], c = (unsigned char)text[i + 2];
		if ((a == 0xe2 && b == 0x80 && ((c >= 0x8b && c <= 0x8f) || (c >= 0xaa && c <= 0xae))) ||
		    (a == 0xe2 && b == 0x81 && ((c >= 0xa0 && c <= 0xa4) || (c >= 0xa6 && c <= 0xa9))) ||
		    (a == 0xef && b == 0xbb && c == 0xbf))
			return true;
	}
	return false;
}

// The screen never sends a control byte but the newline, nor an invisible or
// bidirectional control; JSON and line protocol are valid UTF-8.
static void
check_output(const Output *screen, const Output *json, const Output *influx)
{
	if (has_invisible(screen->text))
		abort();
	for (unsigned char c : screen->text)
		if ((c < 0x20 && c != '\n') || c == 0x7f)
			abort();
	if (!is_utf8(screen->text) || !is_utf8(json->text) || !is_utf8(influx->text))
		abort();
	for (unsigned char c : json->text)
		if (c < 0x20 && c != '\n')
			abort();
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	RecordReader reader;
	open_text_record_reader(&reader, (const char *)data, size);
	Record records[2];
	Change change;
	Tracker tracker;
	open_tracker(&tracker);
	ViewOptions options;
	options.patterns.push_back("e*");
	options.patterns.push_back("nothing*");
	options.excludes.push_back("e?h9*");
	options.sort_by_rate = true;
	// The live view on a small terminal too: fitted, and the rows beyond its height counted.
	ViewOptions small = options;
	small.terminal = true;
	small.terminal_width = 50;
	small.terminal_height = 8;
	options.width = 400;	// the narrowest picture: more inputs a second
	Picture picture;
	open_picture(&picture, &options);
	Output screen, terminal, json, influx, prometheus, svg;
	open_output(&screen, -1);
	open_output(&terminal, -1);
	open_output(&json, -1);
	open_output(&influx, -1);
	open_output(&prometheus, -1);
	open_output(&svg, -1);
	// Two passes over the same bytes: every output and the picture's scan, then the picture's drawing.
	for (int pass = 1; pass <= 2; pass++) {
		open_text_record_reader(&reader, (const char *)data, size);
		open_tracker(&tracker);
		std::string why;
		for (size_t count = 0;; count++) {
			Record *now = &records[count % 2];
			const Record *before = count > 0 ? &records[(count + 1) % 2] : NULL;
			int got = next_record(&reader, now, &why);
			if (got == 0)
				break;
			// A damaged record costs only itself: the outputs go on after it.
			if (got == -1) {
				if (skip_record(&reader) == -1)
					abort();
				count--;
				continue;
			}
			track_record(&tracker, before, now, &change);
			if (pass == 2) {
				add_to_picture(&picture, now, &change);
				continue;
			}
			print_screen(&screen, &options, before, now, &change);
			terminal.text.clear();
			print_screen(&terminal, &small, before, now, &change);
			if (!is_utf8(terminal.text))
				abort();
			print_json(&json, &options, now);
			(void)print_influx(&influx, &options, now, &change);
			prometheus.text.clear();
			print_prometheus(&prometheus, &options, now, &change, tracker.records);
			scan_for_picture(&picture, now, &change);
		}
		if (pass == 1)
			plan_drawing(&picture);
	}
	finish_picture(&picture);
	draw_picture(&svg, &picture);
	check_output(&screen, &json, &influx);
	if (!is_utf8(prometheus.text) || !is_utf8(svg.text))
		abort();
	// XML 1.0 allows neither U+FFFE nor U+FFFF.
	if (svg.text.find("\xef\xbf\xbe") != std::string::npos || svg.text.find("\xef\xbf\xbf") != std::string::npos)
		abort();
	return 0;
}
