// Fuzz target: arbitrary bytes as a record stream through sample-view's reader, its tracker and every output of the table.
#include "outputs.h"
#include "safe_text.h"
#include "walk.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

// True when the text holds a code point that hides or turns around what follows it.
static bool
has_invisible(const std::string &text)
{
	for (size_t i = 0; i + 2 < text.size(); i++) {
		unsigned char a = (unsigned char)text[i], b = (unsigned char)text[i + 1],
			      c = (unsigned char)text[i + 2];
		if ((a == 0xe2 && b == 0x80 && ((c >= 0x8b && c <= 0x8f) || (c >= 0xaa && c <= 0xae))) ||
		    (a == 0xe2 && b == 0x81 && ((c >= 0xa0 && c <= 0xa4) || (c >= 0xa6 && c <= 0xa9))) ||
		    (a == 0xef && b == 0xbb && c == 0xbf))
			return true;
	}
	return false;
}

// Every output is valid UTF-8; the screen never sends a control byte but the
// newline, nor an invisible or bidirectional control; JSON holds no raw
// control byte; the picture holds no code point that XML 1.0 forbids.
static void
check_text(const OutputRow *row, const std::string &text)
{
	if (!is_utf8(text))
		abort();
	if (row == &screen_output) {
		if (has_invisible(text))
			abort();
		for (unsigned char c : text)
			if ((c < 0x20 && c != '\n') || c == 0x7f)
				abort();
	}
	if (row == &json_output)
		for (unsigned char c : text)
			if (c < 0x20 && c != '\n')
				abort();
	if (row == &svg_output &&
	    (text.find("\xef\xbf\xbe") != std::string::npos || text.find("\xef\xbf\xbf") != std::string::npos))
		abort();
}

// Set an output's own option as the command line would.
static void
set_option(const OutputRow *row, ViewOptions *options, const char *name, const char *value)
{
	for (const OptionRow *o = row->options; o != NULL && o->name != NULL; o++)
		if (strcmp(o->name, name) == 0 && o->set(options, value) != NULL)
			abort();
}

static char exposition_folder[] = "/tmp/fuzz-sample-stream-XXXXXX";
static std::string exposition_file;

// The exposition's folder removed when the fuzzer ends.
static void
remove_exposition_folder(void)
{
	unlink(exposition_file.c_str());
	unlink((std::string(exposition_folder) + "/.sampler.prom.lock").c_str());
	rmdir(exposition_folder);
}

// The file of --prometheus, in a folder of its own made once.
static const std::string &
exposition_path(ViewOptions *options)
{
	std::string &path = exposition_file;
	if (path.empty()) {
		if (mkdtemp(exposition_folder) == NULL)
			abort();
		atexit(remove_exposition_folder);
		path = std::string(exposition_folder) + "/sampler.prom";
		set_option(&prometheus_output, options, "--prometheus", path.c_str());
		set_option(&svg_output, options, "--width", "400"); // the narrowest picture: more inputs a second
	}
	return path;
}

// The file's text, or abort.
static std::string
read_back(const std::string &path)
{
	std::string text;
	FILE *f = fopen(path.c_str(), "r");
	if (f == NULL)
		abort();
	for (int c; (c = fgetc(f)) != EOF;)
		text.push_back((char)c);
	fclose(f);
	return text;
}

enum { OUTPUTS = 16 };

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	ViewOptions options;
	TimeRange range;
	options.patterns.push_back("e*");
	options.patterns.push_back("nothing*");
	options.excludes.push_back("e?h9*");
	options.excludes.push_back("*1");
	options.sort_by_rate = true;
	// The live view on a small terminal too: fitted, and the rows beyond its height counted.
	Output terminal;
	open_output(&terminal, -1);
	const std::string &prom = exposition_path(&options);
	unlink(prom.c_str());
	// Every output at once, each with its own buffer; a saved stream, so that the exposition is written once.
	Output outs[OUTPUTS];
	OutputRun runs[OUTPUTS];
	size_t n = 0;
	for (const OutputRow *const *row = output_table; *row != NULL; row++, n++) {
		if (n == OUTPUTS)
			abort();
		open_output(&outs[n], -1);
		runs[n] = { .output = *row,
			.out = &outs[n],
			.options = &options,
			.range = &range,
			.pass = 1,
			.live = false,
			.records = 0 };
	}
	RecordReader reader;
	RecordWalk walk;
	std::vector<uint8_t> shown[2];
	RecordStep step = {};
	bool any = false;
	// The first pass for every output; the second for those that read the stream twice.
	for (int pass = 1; pass <= 2; pass++) {
		for (size_t i = 0; i < n; i++) {
			const OutputRow *row = output_table[i];
			runs[i].pass = pass;
			if ((pass == 1 || (row->needs & NEEDS_TWO_PASSES)) && row->start != NULL &&
			    row->start(&runs[i]) != 0)
				abort();
		}
		open_text_record_reader(&reader, (const char *)data, size);
		start_walk(&walk);
		ReadStep read;
		for (size_t count = 0;;) {
			ReadKind got = next_read_step(&walk, &reader, &read);
			if (got == READ_END)
				break;
			// A damaged record costs only itself: the outputs go on after it.
			if (got == READ_DAMAGE) {
				if (skip_record(&reader) == -1)
					abort();
				continue;
			}
			step.before = read.before;
			step.now = read.now;
			step.shown_before = read.before != NULL ? step.shown : NULL;
			step.shown = choose_shown_interfaces(&options, read.now, &shown[count % 2]);
			step.change = track_read_step(&walk, &read);
			keep_read_record(&walk);
			count++;
			any = true;
			if (pass == 1) {
				terminal.text.clear();
				print_live_screen(&terminal, &options, 50, 8, &step);
				if (!is_utf8(terminal.text))
					abort();
			}
			for (size_t i = 0; i < n; i++) {
				const OutputRow *row = output_table[i];
				if (row->record == NULL || (pass == 2 && !(row->needs & NEEDS_TWO_PASSES)))
					continue;
				runs[i].records = count;
				if (row->record(&runs[i], &step) != 0)
					abort();
			}
		}
	}
	for (size_t i = 0; i < n; i++) {
		const OutputRow *row = output_table[i];
		if (row->finish != NULL && row->finish(&runs[i], any ? &step : NULL) != 0 && row != &influx_output)
			abort();
		check_text(row, outs[i].text);
	}
	if (any && !is_utf8(read_back(prom)))
		abort();
	return 0;
}
