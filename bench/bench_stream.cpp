// Benchmark of sample-view's reader on synthetic streams: megabytes a second through the strict check.
#include "changes.h"
#include "stream.h"
#include "synthetic_stream.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

namespace {

// The stream of about 16 MB for the given interfaces, read record by record.
void
ReadStream(benchmark::State &state)
{
	int interfaces = (int)state.range(0);
	StreamMaker maker;
	open_stream_maker(&maker, interfaces);
	std::string text;
	make_records(&maker, 16000000 / (60 * interfaces + 60), &text);
	Record record;
	std::string why;
	for (auto _ : state) {
		RecordReader reader;
		open_text_record_reader(&reader, text.data(), text.size());
		int got;
		while ((got = next_record(&reader, &record, &why)) == 1)
			benchmark::DoNotOptimize(record.timestamp_ms);
		if (got != 0)
			abort();
	}
	state.SetBytesProcessed(state.iterations() * (int64_t)text.size());
}
BENCHMARK(ReadStream)->Arg(10)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// The reader and the tracker together, as every output uses them.
void
TrackStream(benchmark::State &state)
{
	int interfaces = (int)state.range(0);
	StreamMaker maker;
	open_stream_maker(&maker, interfaces);
	std::string text;
	make_records(&maker, 16000000 / (60 * interfaces + 60), &text);
	Record records[2];
	Change change;
	Tracker tracker;
	std::string why;
	for (auto _ : state) {
		RecordReader reader;
		open_text_record_reader(&reader, text.data(), text.size());
		init_tracker(&tracker);
		for (size_t n = 0; next_record(&reader, &records[n % 2], &why) == 1; n++)
			track_record(&tracker, n ? &records[(n + 1) % 2] : NULL, &records[n % 2], &change);
	}
	state.SetBytesProcessed(state.iterations() * (int64_t)text.size());
}
BENCHMARK(TrackStream)->Arg(10)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}

BENCHMARK_MAIN();
