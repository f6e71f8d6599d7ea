// End-to-end tests of the real net-sampler binary against fixture /proc and /dev.
#include "e2e_harness.h"

#include <signal.h>
#include <string.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace {

// Runs the sampler binary against fixture files standing in for /proc and checks its records, its
// sleep, its messages and its exit status. A test usually writes the files under f.proc, calls
// start with the arguments, and takes one record at a time from run with read_record. A record is
// a header line, an empty line, one line for each interface, and a closing "#". Tests that change
// files while the program runs first wait for its sleep, so that a change falls between two
// cycles. The last test uses the machine's real /proc instead of the fixture.
class NetSampler : public SamplerTest {
      protected:
	NetSampler() { program = NET_SAMPLER_PATH; }
};

TEST_F(NetSampler, WorkedExampleRecordComesBeforeAnySleep)
{
	long long before = wall_ms();
	// With an hour between cycles, a record that arrives within two seconds cannot have waited for
	// a sleep.
	start({ "3600" });
	std::string record;
	ASSERT_TRUE(read_record(&run, 2000, &record)) << run.errors;
	long long after = wall_ms();

	std::vector<std::string> lines = split_lines(record);
	// The header, the empty line, the two body lines and "#" make five.
	ASSERT_EQ(lines.size(), 5u) << record;
	std::smatch m;
	// The second field is the time in milliseconds, the one part that differs from run to run, so
	// it is captured here and held between the two clock readings taken around the start.
	ASSERT_TRUE(std::regex_match(lines[0], m, std::regex("120 ([1-9][0-9]*) 312 845 0 997"))) << lines[0];
	long long stamp = std::stoll(m[1]);
	EXPECT_GE(stamp, before);
	EXPECT_LE(stamp, after);
	EXPECT_EQ(record.substr(record.find('\n') + 1), std::string("\n") + worked_body + "#\n");
	EXPECT_EQ(read_sleep_seconds(run.pid, 2000), 3600) << "the first record came before the first sleep";
	EXPECT_TRUE(read_log(&f).empty());
}

// The argument counts as the number it begins with, so "5s" gives 5 and "abc" gives 0. The result
// is then held between 1 and 2147483647: 0 and -4 become 1, and 99999999999 becomes the upper
// limit.
TEST_F(NetSampler, Interval)
{
	struct Row {
		const char *name;
		std::vector<std::string> args;
		long seconds;
	} rows[] = {
		{ "no argument", {}, 1 },
		{ "empty", { "" }, 1 },
		{ "abc", { "abc" }, 1 },
		{ "zero", { "0" }, 1 },
		{ "negative", { "-4" }, 1 },
		{ "trailing text", { "5s" }, 5 },
		{ "leading blanks", { " 12" }, 12 },
		{ "plus sign", { "+3" }, 3 },
		{ "second argument ignored", { "7", "99" }, 7 },
		{ "above 32 bits", { "99999999999" }, 2147483647 },
		{ "below 32 bits", { "-99999999999" }, 1 },
		{ "a word near --help", { "--helpx" }, 1 },
		{ "an unknown option", { "-x" }, 1 },
		{ "help as a second argument", { "3", "--help" }, 3 },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		start(row.args);
		std::string record;
		EXPECT_TRUE(read_record(&run, 2000, &record));
		EXPECT_EQ(read_sleep_seconds(run.pid, 2000), row.seconds);
		// The rows share run, so each process is ended before the next row starts its own.
		stop_program(&run);
	}
}

TEST_F(NetSampler, HelpAndVersionWords)
{
	struct Row {
		const char *name;
		const char *program;
		std::string word;
		std::string first_line;
	} rows[] = {
		{ "-h", NET_SAMPLER_PATH, "-h", "usage: net-sampler [interval]" },
		{ "--help", NET_SAMPLER_PATH, "--help", "usage: net-sampler [interval]" },
		{ "-V", NET_SAMPLER_PATH, "-V", "net-sampler " SAMPLER_VERSION },
		{ "--version", NET_SAMPLER_PATH, "--version", "net-sampler " SAMPLER_VERSION },
		{ "isdn-sampler -h", ISDN_SAMPLER_PATH, "-h", "usage: isdn-sampler [interval]" },
		{ "isdn-sampler --version", ISDN_SAMPLER_PATH, "--version", "isdn-sampler " SAMPLER_VERSION },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		// start runs whatever program names, which lets one table cover both binaries.
		program = row.program;
		start({ row.word });
		int status = wait_exit(&run, 3000);
		// WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first.
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
		std::string out = drain_stdout(&run);
		EXPECT_EQ(out.substr(0, out.find('\n')), row.first_line);
		EXPECT_EQ(out.back(), '\n');
		EXPECT_TRUE(read_log(&f).empty());
		stop_program(&run);
	}
	// The last rows left the isdn-sampler path here, and the check below is about net-sampler.
	program = NET_SAMPLER_PATH;
	RunOptions full;
	// Linux fails writes to /dev/full with ENOSPC, which is where the text "No space left on
	// device" comes from.
	full.stdout_path = "/dev/full";
	start({ "--help" }, full);
	expect_failure_exit(1, "Unable to write to standard output. (No space left on device).");
}

TEST_F(NetSampler, ShortTablesGiveAnEmptyBody)
{
	struct Row {
		const char *name;
		std::string table;
	} rows[] = {
		{ "headings only", table_heading },
		{ "one line without newline", "Inter-|   Receive" },
		{ "empty file", "" },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		write_file(f.proc + "/net/dev", row.table);
		start({ "3600" });
		std::string record;
		ASSERT_TRUE(read_record(&run, 2000, &record));
		// Comparison starts after the first newline because the header holds a changing time. With
		// no interface lines, the empty line and "#" must still be written.
		EXPECT_EQ(record.substr(record.find('\n') + 1), "\n#\n");
		stop_program(&run);
	}
}

TEST_F(NetSampler, LargeFilesAndLaterCyclesStartFromEmptyBuffers)
{
	// Both files outgrow the first buffer; the second cycle reads new texts.
	std::string stat = worked_stat;
	// These lines for single CPUs make the file large but must not alter the header, which still
	// shows the worked example's four numbers.
	for (int cpu = 1; cpu < 400; cpu++)
		stat += "cpu" + std::to_string(cpu) + " 1 2 3 4 5 6 7 8 9 10\n";
	std::string table = table_heading, body;
	for (int i = 0; i < 300; i++) {
		// The uneven blanks are deliberate: the expected body has a single one between fields and
		// none before the name.
		table += "  veth" + std::to_string(i) + ":  1   2 3 4 5 6 7 8   9 10 11 12 13 14 15 16\n";
		body += "veth" + std::to_string(i) + ": 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
	}
	ASSERT_GT(stat.size(), 4096u);
	write_file(f.proc + "/stat", stat);
	write_file(f.proc + "/net/dev", table);

	start({ "1" });
	std::string first, second;
	ASSERT_TRUE(read_record(&run, 2000, &first));
	EXPECT_EQ(first.substr(first.find('\n') + 1), "\n" + body + "#\n");
	EXPECT_NE(first.find(" 312 845 0 997\n"), std::string::npos) << first.substr(0, 60);

	// The new total line goes before the old one, and the first must win. Its values 1 2 3 4
	// appear in the header as 3 1 2 4: the third field comes first, then the first, second and
	// fourth.
	write_file(f.proc + "/stat", "cpu  1 2 3 4\n" + stat);
	// The table is now much shorter than before, so text left over from the first cycle would show
	// up in the second body.
	write_file(f.proc + "/net/dev", std::string(table_heading) + worked_table_lines);
	ASSERT_TRUE(read_record(&run, 3000, &second));
	EXPECT_EQ(second.substr(second.find('\n') + 1), std::string("\n") + worked_body + "#\n");
	EXPECT_NE(second.find(" 3 1 2 4\n"), std::string::npos) << second.substr(0, 60);
}

TEST_F(NetSampler, FailuresEndTheProgram)
{
	struct Row {
		const char *name;
		const char *path;
		bool directory; // false: the file is missing
		const char *warning;
	} rows[] = {
		{ "table missing", "/net/dev", false, "Unable to open /proc/net/dev. (No such file or directory)." },
		{ "table unreadable", "/net/dev", true, "Unable to read from /proc/net/dev. (Is a directory)." },
		{ "statistics missing", "/stat", false, "Unable to open /proc/stat. (No such file or directory)." },
		{ "statistics unreadable", "/stat", true, "Unable to read from /proc/stat. (Is a directory)." },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::string path = f.proc + row.path;
		// The file has to go first, since mkdir fails on a name that exists. A directory in its
		// place can be opened for reading, but reading from it fails, which reaches the second
		// kind of message.
		unlink(path.c_str());
		if (row.directory)
			mkdir(path.c_str(), 0755);
		start({});
		expect_failure_exit(1, row.warning);
		// Fails without effect when the row made no directory. Otherwise the directory must go
		// before the worked example can be written as a file again.
		rmdir(path.c_str());
		write_worked_example();
	}
}

TEST_F(NetSampler, FilesFailingAfterSomeRecords)
{
	struct Row {
		const char *name;
		const char *path;
		bool directory; // false: the file vanishes
		const char *warning;
	} rows[] = {
		{ "statistics removed", "/stat", false, "Unable to open /proc/stat. (No such file or directory)." },
		{ "statistics become a directory", "/stat", true, "Unable to read from /proc/stat. (Is a directory)." },
		{ "table removed", "/net/dev", false, "Unable to open /proc/net/dev. (No such file or directory)." },
		{ "table becomes a directory", "/net/dev", true,
		    "Unable to read from /proc/net/dev. (Is a directory)." },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::string path = f.proc + row.path;
		start({ "1" });
		std::string record;
		ASSERT_TRUE(read_record(&run, 2000, &record));
		ASSERT_TRUE(read_record(&run, 3000, &record));
		// Seeing the one-second sleep means the second cycle is over, so the change below is met
		// by the next cycle when it opens its files.
		ASSERT_EQ(read_sleep_seconds(run.pid, 2000), 1);
		unlink(path.c_str());
		if (row.directory)
			mkdir(path.c_str(), 0755);
		expect_failure_exit(1, row.warning);
		rmdir(path.c_str());
		write_worked_example();
	}
}

TEST_F(NetSampler, FilesGrowingFrom600BytesTo2MegabytesAndBack)
{
	// Pads to exactly 600 bytes: the text, the blanks, and one newline, which the -1 allows for.
	// worked_stat must be shorter than 600 bytes, or the unsigned subtraction wraps.
	std::string small_stat = worked_stat + std::string(600 - strlen(worked_stat) - 1, ' ') + "\n";
	std::string big_stat = "cpu  7 8 9 10\n", big_table = table_heading, big_body;
	for (int cpu = 0; big_stat.size() < 2000000; cpu++)
		big_stat += "cpu" + std::to_string(cpu) + " 1 2 3 4 5 6 7 8 9 10\n";
	for (int i = 0; big_table.size() < 2000000; i++) {
		big_table += "  if" + std::to_string(i) + ":  1   2 3 4 5 6 7 8   9 10 11 12 13 14 15 16\n";
		big_body += "if" + std::to_string(i) + ": 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
	}
	struct Row {
		const char *name;
		std::string stat, table, header_tail, body;
	} rows[] = {
		{ "600 bytes", small_stat, std::string(table_heading) + worked_table_lines, " 312 845 0 997\n",
		    worked_body },
		{ "2 MB", big_stat, big_table, " 9 7 8 10\n", big_body },
		{ "small again, in the grown buffers", small_stat, std::string(table_heading) + worked_table_lines,
		    " 312 845 0 997\n", worked_body },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		// The files change while the program sleeps between two cycles.
		if (&row != rows) {
			// The first row has no process to wait for; its files are written before the program
			// starts. Later rows must find it asleep, or a cycle could read one old file and one
			// new one.
			ASSERT_EQ(read_sleep_seconds(run.pid, 30000), 1);
		}
		write_file(f.proc + "/stat", row.stat);
		write_file(f.proc + "/net/dev", row.table);
		if (&row == rows)
			start({ "1" });
		// Generous: a sanitizer build copies the growing buffer at every chunk.
		std::string record;
		ASSERT_TRUE(read_record(&run, 30000, &record));
		size_t line1 = record.find('\n');
		// The tail includes the newline, hence the + 1. For "120 1700000000000 9 7 8 10" the
		// newline is at 26 and the tail has 10 characters, so the comparison starts at 26 - 10 + 1
		// = 17, just after the time.
		EXPECT_EQ(record.substr(line1 - row.header_tail.size() + 1, row.header_tail.size()), row.header_tail);
		EXPECT_EQ(record.substr(line1 + 1), "\n" + row.body + "#\n");
	}
}

// Interface names of a /proc/net/dev text, in its order.
std::vector<std::string>
interface_names(const std::vector<std::string> &lines, size_t from)
{
	std::vector<std::string> names;
	// Lines before from are headings to skip; if there are no lines past it, the result is empty.
	for (size_t i = from; i < lines.size(); i++) {
		std::string line = lines[i];
		// The kernel pads short names with blanks on the left, while the program's body has none,
		// so both must be trimmed to compare equal.
		line.erase(0, line.find_first_not_of(" \t"));
		names.push_back(line.substr(0, line.find(':')));
	}
	return names;
}

TEST(NetSamplerOnThisMachine, BodyIsTheKernelTableCompacted)
{
	RunOptions options;
	// Without isolation the program reads the machine's own /proc, so no fixture is passed below.
	options.isolate = false;
	ProgramRun run = start_program(NULL, NET_SAMPLER_PATH, { "1" }, options);
	std::string first, second;
	ASSERT_TRUE(read_record(&run, 3000, &first)) << run.errors;
	ASSERT_TRUE(read_record(&run, 3000, &second)) << run.errors;
	stop_program(&run);
	EXPECT_EQ(run.errors, "");

	std::ifstream in("/proc/net/dev");
	std::stringstream kernel;
	kernel << in.rdbuf();
	// The kernel's table opens with two heading lines. It is read after both records, so the test
	// relies on the interfaces staying the same meanwhile.
	std::vector<std::string> expected = interface_names(split_lines(kernel.str()), 2);
	std::vector<unsigned long long> previous;
	for (const std::string *record : { &first, &second }) {
		std::vector<std::string> lines = split_lines(*record);
		ASSERT_GE(lines.size(), 3u);
		EXPECT_TRUE(std::regex_match(lines[0], std::regex("120 [1-9][0-9]{12} [0-9]+ [0-9]+ [0-9]+ [0-9]+")));
		EXPECT_EQ(lines[1], "");
		EXPECT_EQ(lines.back(), "#");
		// Drops the header and the empty line in front and "#" at the end; the check for at least
		// three lines keeps this range valid.
		std::vector<std::string> body(lines.begin() + 2, lines.end() - 1);
		EXPECT_EQ(interface_names(body, 0), expected);
		for (const std::string &line : body)
			EXPECT_TRUE(std::regex_match(line, std::regex("[^ :]+:( [0-9]+){16}"))) << line;
		std::istringstream header(lines[0]);
		std::vector<unsigned long long> values;
		unsigned long long v;
		while (header >> v)
			values.push_back(v);
		// Starts at 1 to pass over the constant 120, then requires that the time and the four
		// counters do not fall. For the first record previous is empty, so nothing is compared.
		for (size_t i = 1; i < values.size() && i < previous.size(); i++)
			EXPECT_GE(values[i], previous[i]) << "field " << i;
		previous = values;
	}
}

}
