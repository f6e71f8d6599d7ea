// Fuzz target: the fast reader of the record stream against the simple reference reader, on the same bytes, faults and all.
#include "reference_stream.h"
#include "stream.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	RecordReader fast;
	open_text_record_reader(&fast, (const char *)data, size);
	reference::LineReader simple;
	reference::open_text_reader(&simple, (const char *)data, size);
	Record record;
	reference::Record expected;
	for (;;) {
		std::string why, expected_why;
		int got = next_record(&fast, &record, &why);
		int want = reference::next_record(&simple, &expected, &expected_why);
		// The same records, the same faults with the same reasons and lines, the same place to go on from.
		if (got != want || why != expected_why || fast.line_number != simple.line_number)
			abort();
		if (got == 0)
			return 0;
		if (got == -1) {
			if (fast.cut_at_end != simple.cut_at_end)
				abort();
			if (skip_record(&fast) == -1)
				abort();
			reference::skip_record(&simple);
			if (fast.line_number != simple.line_number)
				abort();
			continue;
		}
		if (record.timestamp_ms != expected.timestamp_ms || record.cpu[0] != expected.system ||
		    record.cpu[1] != expected.user || record.cpu[2] != expected.nice ||
		    record.cpu[3] != expected.idle || record.channels.size() != expected.channels.size() ||
		    record.interfaces.size() != expected.interfaces.size())
			abort();
		for (size_t i = 0; i < record.channels.size(); i++)
			if (record.channels[i].slot != expected.channels[i].slot ||
			    record.channels[i].state != expected.channels[i].state)
				abort();
		for (size_t i = 0; i < record.interfaces.size(); i++)
			if (interface_name(&record, &record.interfaces[i]) != expected.interfaces[i].name ||
			    memcmp(record.interfaces[i].columns, expected.interfaces[i].columns,
				sizeof expected.interfaces[i].columns) != 0)
				abort();
	}
}
