// Fuzz target: arbitrary bytes as an input file, plain or (by its first bytes) zstd or gzip, through the reader's source.
#include "stream.h"

#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

// The input is read from a descriptor as a file is; every record taken is
// whole, and the reader ends whatever the bytes, damaged or cut short.
extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	int fd = memfd_create("input", MFD_CLOEXEC);
	if (fd == -1 || write(fd, data, size) != (ssize_t)size || lseek(fd, 0, SEEK_SET) == -1)
		abort();
	RecordReader reader;
	if (open_record_reader(&reader, fd) == -1)
		abort();
	reader.keep_text = true;
	Record record;
	for (int faults = 0;;) {
		std::string why;
		int got = next_record(&reader, &record, &why);
		if (got == 0)
			break;
		if (got > 0) {
			if (reader.text.size() < 3 || reader.text.compare(reader.text.size() - 2, 2, "#\n") != 0)
				abort();
			continue;
		}
		if (why.empty() || ++faults > 1000000 || skip_record(&reader) == -1)
			abort();
	}
	close_record_reader(&reader);
	close(fd);
	return 0;
}
