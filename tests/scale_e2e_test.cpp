// net-sampler in a network namespace of 5,000 interfaces: its body is that namespace's table, compacted.
#include "e2e_harness.h"

#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace {

// Compares the bodies of two records in turn with one reading of the namespace's table, taken
// through /proc after both, so they match only while no interface counter moves. The links come
// from an ip batch file written first.
TEST(NetSamplerAtScale, FiveThousandInterfaces)
{
	if (geteuid() != 0 || system("ip -V >/dev/null 2>&1") != 0) {
		if (e2e_required())
			FAIL() << "root and ip(8) are required here";
		GTEST_SKIP() << "needs root and ip(8) to make a network namespace";
	}
	char batch[] = "/tmp/scale-XXXXXX";
	int fd = mkstemp(batch);
	FILE *out = fdopen(fd, "w");
	for (int i = 0; i < 5000; i++)
		fprintf(out, "link add ifb%d type ifb\n", i);
	// Flushes the buffered lines, without which the batch could be read cut short.
	fclose(out);

	RunOptions options;
	options.isolate = false;
	options.network_batch = batch;
	ProgramRun run = start_program(NULL, NET_SAMPLER_PATH, { "1" }, options);
	std::string first, second;
	ASSERT_TRUE(read_record(&run, 20000, &first)) << run.errors;
	ASSERT_TRUE(read_record(&run, 3000, &second)) << run.errors;

	// The namespace's own table, as the program's /proc/self/net/dev shows it.
	std::ifstream in("/proc/" + std::to_string(run.pid) + "/net/dev");
	std::stringstream table;
	table << in.rdbuf();
	// Comes after the table is read, since /proc/<pid> goes away with the process.
	stop_program(&run);
	unlink(batch);

	std::vector<std::string> lines = split_lines(table.str());
	ASSERT_EQ(lines.size(), 2u + 5001u) << "the loopback and 5,000 interfaces";
	std::string expected;
	for (size_t i = 2; i < lines.size(); i++) {
		// Leading blanks go first, or the next step would leave one: "  lo:  560   7" becomes "lo:
		// 560 7".
		std::string line = std::regex_replace(lines[i], std::regex("^[ \t\r\v\f]+"), "");
		expected += std::regex_replace(line, std::regex("[ \t\r\v\f]+"), " ") + "\n";
	}
	for (const std::string *record : { &first, &second }) {
		size_t line2 = record->find('\n') + 1;
		// Skips two lines: in "a\nb\nlo:", line2 is 2 and body is 4.
		size_t body = record->find('\n', line2) + 1;
		EXPECT_EQ(record->substr(body), expected + "#\n");
	}
	EXPECT_EQ(run.errors.find("e2e harness"), std::string::npos) << run.errors;
}

}
