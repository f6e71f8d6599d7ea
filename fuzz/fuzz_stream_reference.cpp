// Fuzz target: the fast reader of the record stream against the simple reference reader, on the same bytes, faults and all.
#include "reference_stream.h"
#include "stream.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

// Read the bytes with fast and with the reference reader side by side; abort at the first difference.
static void
compare_readers(RecordReader *fast, const uint8_t *data, size_t size)
{
	reference::LineReader simple;
	reference::open_text_reader(&simple, (const char *)data, size);
	Record record;
	reference::Record expected;
	for (;;) {
		std::string why, expected_why;
		int got = next_record(fast, &record, &why);
		int want = reference::next_record(&simple, &expected, &expected_why);
		// The same records, the same faults with the same reasons and lines, the same place to go on from.
		if (got != want || why != expected_why || fast->line_number != simple.line_number)
			abort();
		if (got == 0)
			return;
		if (got == -1) {
			if (fast->cut_at_end != simple.cut_at_end)
				abort();
			if (skip_record(fast) == -1)
				abort();
			reference::skip_record(&simple);
			if (fast->line_number != simple.line_number)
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

// True when the bytes begin as a compressed file does, which the descriptor reader would decompress.
static bool
looks_compressed(const uint8_t *data, size_t size)
{
	return (size >= 4 && ((data[0] == 0x28 && data[1] == 0xb5) || (data[1] == 0x2a && data[2] == 0x4d))) ||
	    (size >= 2 && data[0] == 0x1f && data[1] == 0x8b);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The text in memory: nothing may be read past its last byte.
	RecordReader fast;
	open_text_record_reader(&fast, (const char *)data, size);
	compare_readers(&fast, data, size);
	close_record_reader(&fast);

	// The same bytes through a descriptor, into the reader's own buffer: by the code for this CPU, then by the portable code.
	if (looks_compressed(data, size))
		return 0;
	int fd = memfd_create("fuzz-stream", MFD_CLOEXEC);
	if (fd == -1 || write(fd, data, size) != (ssize_t)size)
		abort();
	for (bool plain : { false, true }) {
		if (lseek(fd, 0, SEEK_SET) != 0 || open_record_reader(&fast, fd) == -1)
			abort();
		fast.plain_code = plain;
		compare_readers(&fast, data, size);
		close_record_reader(&fast);
	}
	close(fd);
	return 0;
}
