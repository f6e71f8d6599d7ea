// Fuzz target: arbitrary bytes as a record stream through sample-view's reader and both views.
#include "stream.h"
#include "view.h"

#include <stdint.h>
#include <stdio.h>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static FILE *null = fopen("/dev/null", "w");
	LineReader reader;
	open_text_reader(&reader, (const char *)data, size);
	Record records[2];
	std::string why;
	for (size_t count = 0;; count++) {
		Record *now = &records[count % 2];
		if (next_record(&reader, now, &why) != 1)
			break;
		print_json(null, now);
		if (count > 0)
			print_screen(null, &records[(count + 1) % 2], now);
	}
	return 0;
}
