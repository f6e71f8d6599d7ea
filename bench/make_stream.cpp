// make-stream: writes a synthetic record stream (records, interfaces, "churn") to standard output, for the benchmarks.
#include "synthetic_stream.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>

int
main(int argc, char **argv)
{
	long records = argc > 1 ? atol(argv[1]) : 86400;
	int interfaces = argc > 2 ? atoi(argv[2]) : 10;
	bool churn = argc > 3 && std::string(argv[3]) == "churn";
	long step = argc > 4 ? atol(argv[4]) : 1; // seconds from one record to the next
	StreamMaker maker;
	open_stream_maker(&maker, interfaces, churn);
	maker.step_ms = step > 0 ? (uint64_t)step * 1000 : 1000;
	// A day of 10 interfaces is about 60 MB: made and written an hour at a time.
	for (long done = 0; done < records; done += 3600) {
		std::string text;
		make_records(&maker, records - done < 3600 ? records - done : 3600, &text);
		if (write(1, text.data(), text.size()) != (ssize_t)text.size())
			return 1;
	}
	return 0;
}
