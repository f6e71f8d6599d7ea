// Benchmark of a burst of queued ISDN status blocks: the cost per block must not grow with the burst.
#include "isdn_device.h"
#include "isdn_status.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// All blocks queued at once in a file that stands in for the device; one
// iteration drains and parses them all.
void
IsdnBurst(benchmark::State &state)
{
	std::string busy = format_isdn_block(make_isdn_block({ { 0, 0, 1 }, { 1, 1, 0 } }, { { 0, "1" } }));
	std::string burst;
	for (int64_t i = 0; i < state.range(0); i++)
		burst += busy;
	int fd = memfd_create("isdninfo", 0);
	if (fd == -1 || write(fd, burst.data(), burst.size()) != (ssize_t)burst.size())
		abort();
	IsdnStatus isdn;
	if (create_isdn_status(&isdn) == -1)
		abort();
	for (auto _ : state) {
		lseek(fd, 0, SEEK_SET);
		isdn.status_text.text[0] = '\0';
		if (parse_isdn_status(fd, &isdn) != 0)
			abort();
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
	state.SetBytesProcessed(state.iterations() * (int64_t)burst.size());
	release_text_buffer(&isdn.status_text);
	close(fd);
}
BENCHMARK(IsdnBurst)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}
