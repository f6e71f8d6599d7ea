// Benchmarks of the sampling cycle against the floor of merely reading the kernel's files.
#include "read_whole_file.h"
#include "sampler.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <string>

namespace {

void
Floor(benchmark::State &state)
{
	for (auto _ : state) {
		read_whole_file("/proc/net/dev");
		read_whole_file("/proc/stat");
	}
}
BENCHMARK(Floor);

void
Cycle(benchmark::State &state)
{
	Sampler s;
	if (create_sampler(&s) == -1)
		abort();
	for (auto _ : state)
		if (sample_statistics(&s, NULL) == -1)
			abort();
	release_sampler(&s);
}
BENCHMARK(Cycle);

// CPU time of this thread, in nanoseconds.
double
thread_cpu_ns()
{
	struct timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

// The floor and the cycle taken in turns, so that both see the same state of
// the machine and of the kernel's tables; their ratio is the cost of the cycle.
void
CycleOverFloor(benchmark::State &state)
{
	Sampler s;
	if (create_sampler(&s) == -1)
		abort();
	double floor = 0, cycle = 0;
	for (auto _ : state) {
		double start = thread_cpu_ns();
		read_whole_file("/proc/net/dev");
		read_whole_file("/proc/stat");
		double middle = thread_cpu_ns();
		if (sample_statistics(&s, NULL) == -1)
			abort();
		double end = thread_cpu_ns();
		floor += middle - start;
		cycle += end - middle;
	}
	release_sampler(&s);
	state.counters["floor_us"] = floor / 1000 / (double)state.iterations();
	state.counters["cycle_us"] = cycle / 1000 / (double)state.iterations();
	state.counters["ratio"] = cycle / floor;
}
BENCHMARK(CycleOverFloor);

// An interface table of the given number of lines, as the kernel writes it.
std::string
synthetic_table(long lines)
{
	std::string table =
	    "Inter-|   Receive                                                |  Transmit\n"
	    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n";
	char line[256];
	for (long i = 0; i < lines; i++) {
		snprintf(line, sizeof line,
		    "%6s%ld: %7ld %7ld    0    0    0     0          0         0 %8ld %7ld    0    0    0     0       0          0\n",
		    "veth", i, 1000 + i * 7, 10 + i, 2000 + i * 3, 20 + i);
		table += line;
	}
	return table;
}

// A descriptor holding the text, rewound before each read.
int
memory_file(const std::string &text)
{
	int fd = memfd_create("table", 0);
	if (write(fd, text.data(), text.size()) != (ssize_t)text.size())
		abort();
	return fd;
}

void
ReaderSteady(benchmark::State &state)
{
	int fd = memory_file(synthetic_table(state.range(0)));
	TextBuffer buf;
	create_text_buffer(&buf);
	for (auto _ : state) {
		buf.text[0] = '\0';
		lseek(fd, 0, SEEK_SET);
		read_stat_file(fd, &buf, STAT_TABLE, NULL);
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
	release_text_buffer(&buf);
	close(fd);
}
BENCHMARK(ReaderSteady)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000);

void
ReaderFirstCycle(benchmark::State &state)
{
	int fd = memory_file(synthetic_table(state.range(0)));
	for (auto _ : state) {
		TextBuffer buf;
		create_text_buffer(&buf);
		lseek(fd, 0, SEEK_SET);
		read_stat_file(fd, &buf, STAT_TABLE, NULL);
		release_text_buffer(&buf);
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
	close(fd);
}
BENCHMARK(ReaderFirstCycle)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(400000);

void
Compaction(benchmark::State &state)
{
	std::string table = synthetic_table(state.range(0));
	std::string work = table;
	for (auto _ : state) {
		memcpy(work.data(), table.c_str(), table.size() + 1);
		compact_whitespace(find_table_body(work.data()));
		benchmark::DoNotOptimize(work.data());
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Compaction)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000);

void
Writer(benchmark::State &state)
{
	std::string table = synthetic_table(state.range(0));
	char *body = find_table_body(table.data());
	compact_whitespace(body);
	int out = open("/dev/null", O_WRONLY);
	CpuCounters counters = { { 3, 1, 2, 4 } }; // system, user, nice, idle
	struct timeval now = { 946684800, 7250 };
	for (auto _ : state)
		write_record(out, &now, NULL, body, &counters);
	state.SetItemsProcessed(state.iterations() * state.range(0));
	close(out);
}
BENCHMARK(Writer)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000);

// The console report, then the cost of a cycle over the floor.
class RatioReporter : public benchmark::ConsoleReporter {
      public:
	std::map<std::string, double> seconds;
	// Keeps each benchmark's time: the median where runs were repeated.
	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const Run &run : runs) {
			std::string name = run.run_name.function_name;
			if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
				seconds[name] = run.GetAdjustedCPUTime(), medians[name] = true;
			else if (run.run_type == Run::RT_Iteration && !medians[name])
				seconds[name] = run.GetAdjustedCPUTime();
		}
	}
	std::map<std::string, bool> medians;
};

}

int
main(int argc, char **argv)
{
	// Records go nowhere, as to a reader that takes them at once.
	if (freopen("/dev/null", "w", stdout) == NULL)
		return 1;
	benchmark::Initialize(&argc, argv);
	RatioReporter reporter;
	reporter.SetOutputStream(&std::cerr);
	reporter.SetErrorStream(&std::cerr);
	benchmark::RunSpecifiedBenchmarks(&reporter);
	if (reporter.seconds.count("Floor") && reporter.seconds.count("Cycle"))
		fprintf(stderr, "cycle/floor (CPU time): %.3f\n",
		    reporter.seconds["Cycle"] / reporter.seconds["Floor"]);
	return 0;
}
