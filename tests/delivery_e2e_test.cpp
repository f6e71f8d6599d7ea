// End to end: records delivered whole or a warning and an exit, and warnings that always arrive.
#include "e2e_harness.h"
#include "isdn_device.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace {

const char write_failure[] = "Unable to write to standard output. (%s).";

std::string
write_warning(const char *reason)
{
	char text[256];
	snprintf(text, sizeof text, write_failure, reason);
	return text;
}

std::string
read_whole(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

// A table of n interfaces, and its body as a record carries it: about 60 bytes a line.
void
make_table(int n, std::string *table, std::string *body)
{
	*table = table_heading;
	body->clear();
	for (int i = 0; i < n; i++) {
		*table += "  veth" + std::to_string(i) + ":  1   2 3 4 5 6 7 8   9 10 11 12 13 14 15 16\n";
		*body += "veth" + std::to_string(i) + ": 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
	}
}

// The body of a whole record, after its two first lines.
std::string
body_of(const std::string &record)
{
	size_t line2 = record.find('\n') + 1;
	size_t body = record.find('\n', line2) + 1;
	return record.substr(body, record.size() - body - 2);
}

class Delivery : public SamplerTest {
      protected:
	Delivery() { program = NET_SAMPLER_PATH; }
};

TEST_F(Delivery, StandardOutputThatCannotTakeARecord)
{
	struct Row {
		const char *name;
		const char *program;
		RunOptions options;
		std::string warning;
	} rows[] = {
		{ "net-sampler into /dev/full", NET_SAMPLER_PATH,
		    [] {
			    RunOptions o;
			    o.stdout_path = "/dev/full";
			    return o;
		    }(),
		    write_warning("No space left on device") },
		{ "net-sampler with stdout closed", NET_SAMPLER_PATH,
		    [] {
			    RunOptions o;
			    o.close_stdout = true;
			    return o;
		    }(),
		    write_warning("Bad file descriptor") },
		{ "isdn-sampler with stdout closed", ISDN_SAMPLER_PATH,
		    [] {
			    RunOptions o;
			    o.close_stdout = true;
			    return o;
		    }(),
		    write_warning("Bad file descriptor") },
	};
	// isdn-sampler finds a device that has nothing to say.
	write_file(f.dev + "/isdninfo", "");
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		program = row.program;
		start({ "1" }, row.options);
		expect_failure_exit(1, row.warning);
	}
}

TEST_F(Delivery, FullFileSystemEndsAfterTheLastWholeRecord)
{
	std::string mount_point = f.root + "/small";
	mkdir(mount_point.c_str(), 0755);
	if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=16k") == -1) {
		if (e2e_required())
			FAIL() << "cannot mount a small tmpfs: " << strerror(errno);
		GTEST_SKIP() << "cannot mount a small tmpfs: " << strerror(errno);
	}
	std::string table, body;
	make_table(100, &table, &body); // a record of about 6 KB: two fit, the third is cut
	write_file(f.proc + "/net/dev", table);
	RunOptions options;
	options.stdout_path = mount_point + "/stream";
	start({ "1" }, options);
	int status = wait_exit(&run, 10000);
	std::string stream = read_whole(options.stdout_path);
	umount2(mount_point.c_str(), MNT_DETACH);

	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
	EXPECT_EQ(only_warning(started), write_warning("No space left on device"));
	// Whole records, each exact, then the start of the one that did not fit.
	size_t at = 0, whole = 0;
	for (size_t end; (end = stream.find("\n#\n", at)) != std::string::npos; at = end + 3, whole++) {
		std::string record = stream.substr(at, end + 3 - at);
		EXPECT_TRUE(std::regex_search(record, std::regex("^120 [0-9]+ 312 845 0 997\n\n")))
		    << record.substr(0, 80);
		EXPECT_EQ(body_of(record), body);
	}
	EXPECT_GE(whole, 1u);
	std::string cut = stream.substr(at);
	ASSERT_FALSE(cut.empty()) << "the last record was cut where the space ended";
	EXPECT_TRUE(std::regex_search(cut, std::regex("^120 [0-9]+ 312 845 0 997\n\n"))) << cut.substr(0, 80);
	EXPECT_EQ(body.compare(0, cut.size() - (cut.find("\n\n") + 2), cut.substr(cut.find("\n\n") + 2)), 0)
	    << "the cut record is a prefix of a whole one";
	run.records = stream.substr(0, at);
}

TEST_F(Delivery, NonBlockingPipeWithAStalledReaderLosesNothing)
{
	std::string table, body;
	make_table(80, &table, &body); // about 5 KB a record, more than the 4 KiB pipe holds
	write_file(f.proc + "/net/dev", table);
	RunOptions options;
	options.nonblocking_stdout = true;
	start({ "1" }, options);
	// The reader stalls for three cycles: the sampler waits for room instead of tearing the record.
	usleep(3500 * 1000);
	long waiting = read_syscall_number(run.pid);
#ifdef SYS_poll
	EXPECT_TRUE(waiting == SYS_poll || waiting == SYS_ppoll) << "waiting in poll, not in " << waiting;
#else
	EXPECT_EQ(waiting, SYS_ppoll) << "waiting in poll";
#endif
	std::vector<std::string> records;
	std::string record;
	while (records.size() < 4 && read_record(&run, 3000, &record))
		records.push_back(record);
	ASSERT_EQ(records.size(), 4u);
	long long last = 0;
	for (const std::string &r : records) {
		EXPECT_EQ(body_of(r), body);
		long long stamp = std::stoll(r.substr(4));
		EXPECT_GT(stamp, last);
		last = stamp;
	}
	EXPECT_TRUE(read_log(&f).empty());
}

TEST_F(Delivery, ReaderGoingAwayEndsItWhateverTheParentLeft)
{
	struct Row {
		const char *name;
		RunOptions options;
	} rows[] = {
		{ "SIGPIPE ignored",
		    [] {
			    RunOptions o;
			    o.ignore_sigpipe = true;
			    return o;
		    }() },
		{ "SIGPIPE blocked",
		    [] {
			    RunOptions o;
			    o.block_sigpipe = true;
			    return o;
		    }() },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		start({ "1" }, row.options);
		std::string record;
		ASSERT_TRUE(read_record(&run, 2000, &record));
		close(run.out);
		run.out = -1;
		int status = wait_exit(&run, 4000);
		EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
		EXPECT_TRUE(read_log(&f).empty());
		stop_program(&run);
	}
}

// The signals that end the program wait for the record being written: the stream ends on a whole record.
TEST_F(Delivery, SignalsActBetweenRecords)
{
	std::string table, body;
	make_table(5000, &table, &body); // some 300 KB a record, far more than a pipe holds
	write_file(f.proc + "/net/dev", table);
	for (int signal : { SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGALRM }) {
		SCOPED_TRACE(strsignal(signal));
		start({ "1" });
		// The reader takes nothing: the sampler is held in the middle of its first record.
		usleep(300 * 1000);
		kill(run.pid, signal);
		// Read until the program is gone and its pipe ends: whatever it still had to write.
		std::string stream;
		struct pollfd p = { run.out, POLLIN, 0 };
		while (poll(&p, 1, 5000) == 1) {
			char chunk[65536];
			ssize_t n = read(run.out, chunk, sizeof chunk);
			if (n > 0)
				stream.append(chunk, (size_t)n);
			else if (n == 0)
				break;
		}
		int status = wait_exit(&run, 5000);
		EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
		ASSERT_GE(stream.size(), 2u);
		EXPECT_EQ(stream.substr(stream.size() - 2), "#\n") << "the stream ends on a whole record";
		EXPECT_EQ(body_of(stream.substr(0, stream.find("#\n") + 2)), body);
		EXPECT_TRUE(read_log(&f).empty());
		run.records = stream; // checked by sample-view --check when the run stops
		stop_program(&run);
	}
}

// A file-size limit is a write error with its warning, as a full disk is, not a death by SIGXFSZ.
TEST_F(Delivery, FileSizeLimitIsAWriteError)
{
	RunOptions options;
	options.stdout_path = f.root + "/limited";
	options.max_file_size = 300;
	start({ "1" }, options);
	expect_failure_exit(1, write_warning("File too large"));
	EXPECT_EQ(read_whole(options.stdout_path).size(), 300u);
}

// Where the log cannot take a warning, it goes to standard error, whatever that is, and never hangs.
TEST_F(Delivery, WarningsThatAlwaysEnd)
{
	struct Row {
		const char *name;
		bool no_log;
	} rows[] = { { "a /dev/log that never reads", false }, { "no /dev/log", true } };
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		if (row.no_log) {
			unlink((f.dev + "/log").c_str());
		} else {
			// Fill the log's queue: a sender now finds no room.
			int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
			struct sockaddr_un addr = {};
			addr.sun_family = AF_UNIX;
			snprintf(addr.sun_path, sizeof addr.sun_path, "%s/log", f.dev.c_str());
			char datagram[512] = {};
			int sent = 0;
			while (
			    sendto(filler, datagram, sizeof datagram, 0, (struct sockaddr *)&addr, sizeof addr) > 0 &&
			    sent < 100000)
				sent++;
			close(filler);
			ASSERT_GT(sent, 0);
		}
		RunOptions options;
		options.stdout_path = "/dev/full";
		start({ "1" }, options);
		long long begun = wall_ms();
		int status = wait_exit(&run, 5000);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
		EXPECT_LT(wall_ms() - begun, 3000) << "the warning waited for the log";
		drain_stdout(&run);
		stop_program(&run);
		EXPECT_EQ(run.errors, "net-sampler: " + write_warning("No space left on device") + "\n");
		run.errors.clear();
		if (!row.no_log) {
			// What was queued before is drained, so that the next row's log is an empty one.
			char drain[2048];
			while (recv(f.log_fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
			}
		}
	}
}

TEST_F(Delivery, WarningsArriveWithFewDescriptors)
{
	struct Row {
		const char *name;
		const char *program;
		int max_files;
		std::string warning;
	} rows[] = {
		{ "net-sampler, four descriptors", NET_SAMPLER_PATH, 4,
		    "Unable to open /proc/net/dev. (Too many open files)." },
		{ "isdn-sampler, four descriptors", ISDN_SAMPLER_PATH, 4,
		    "Unable to open /dev/isdninfo. (Too many open files)." },
		{ "isdn-sampler, five descriptors", ISDN_SAMPLER_PATH, 5,
		    "Unable to open /proc/net/dev. (Too many open files)." },
	};
	write_file(f.dev + "/isdninfo", "");
#ifdef SAMPLER_SANITIZED
	// The leak check at exit needs descriptors of its own; other tests check for leaks.
	std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
	setenv("ASAN_OPTIONS", (asan + ":detect_leaks=0").c_str(), 1);
#endif
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		program = row.program;
		RunOptions options;
		options.max_files = row.max_files;
		start({ "1" }, options);
		expect_failure_exit(1, row.warning);
	}
#ifdef SAMPLER_SANITIZED
	setenv("ASAN_OPTIONS", asan.c_str(), 1);
#endif
}

// A pseudo-terminal in raw mode: what the program writes arrives as it is.
struct Terminal {
	int master = -1;
	int slave = -1;
	Terminal()
	{
		master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		if (master == -1 || grantpt(master) == -1 || unlockpt(master) == -1)
			return;
		slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
		struct termios raw;
		tcgetattr(slave, &raw);
		cfmakeraw(&raw);
		tcsetattr(slave, TCSANOW, &raw);
	}
	~Terminal()
	{
		close(master);
		close(slave);
	}
	std::string take()
	{
		std::string text;
		char chunk[4096];
		fcntl(master, F_SETFL, O_NONBLOCK);
		for (ssize_t n; (n = read(master, chunk, sizeof chunk)) > 0;)
			text.append(chunk, (size_t)n);
		return text;
	}
};

TEST_F(Delivery, WarningsOnATerminalToo)
{
	struct Row {
		const char *name;
		bool system_log;
	} rows[] = {
		{ "with a system log", true },
		{ "without a system log", false },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		Terminal terminal;
		ASSERT_NE(terminal.slave, -1);
		if (!row.system_log)
			unlink((f.dev + "/log").c_str());
		unlink((f.proc + "/stat").c_str());
		RunOptions options;
		options.stderr_fd = terminal.slave;
		start({ "1" }, options);
		int status = wait_exit(&run, 5000);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
		EXPECT_EQ(terminal.take(), "net-sampler: Unable to open /proc/stat. (No such file or directory).\n");
		if (row.system_log) {
			EXPECT_EQ(only_warning(started), "Unable to open /proc/stat. (No such file or directory).");
		}
		stop_program(&run);
	}
}

class IsdnDelivery : public SamplerTest {
      protected:
	IsdnDelivery() { program = ISDN_SAMPLER_PATH; }
};

TEST_F(IsdnDelivery, TextWithoutABlockIsBoundedInMemory)
{
	// A file stands in for the device: every read gives more, never "nothing ready".
	std::string flood(16 << 20, 'x');
	write_file(f.dev + "/isdninfo", flood);
	std::string warning = "Out of sync while reading from isdninfo. (" + as_quoted(flood) + ").";
	// Freed, so that the forked child does not count it before it starts the program.
	std::string().swap(flood);
	start({ "1" });
	long peak_kb = 0;
	int status = wait_exit(&run, 10000, &peak_kb);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
	EXPECT_EQ(drain_stdout(&run), "");
	EXPECT_EQ(only_warning(started), warning);
#ifndef SAMPLER_SANITIZED
	EXPECT_LT(peak_kb, 8 * 1024) << "peak resident memory in kB";
#endif
}

TEST_F(IsdnDelivery, OutOfSyncBlockBeforeMuchTextIsQuotedShort)
{
	std::string block = format_isdn_block(make_isdn_block({ { 0, 0, 0 } }));
	std::string garbled = from_line(block, 2) + block + std::string(300000, 'y') + "\n";
	write_file(f.dev + "/isdninfo", garbled);
	start({ "1" });
	int status = wait_exit(&run, 5000);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
	EXPECT_EQ(only_warning(started),
	    "Out of sync while reading from isdninfo. (" + as_quoted(from_line(garbled, 3)) + ").");
}

TEST_F(IsdnDelivery, BurstOfTwentyThousandBlocks)
{
	std::string burst;
	std::string busy = format_isdn_block(make_isdn_block({ { 0, 0, 1 }, { 1, 1, 0 } }));
	std::string quiet = format_isdn_block(make_isdn_block({ { 0, 3, 0 } }, { { 9, "1" } }));
	for (int i = 0; i < 19999; i++)
		burst += busy;
	burst += quiet;
	write_file(f.dev + "/isdninfo", burst);
	start({ "3600" });
	std::string record;
	// Generous for a sanitizer build; moving the rest after every block took 11.8 s.
	ASSERT_TRUE(read_record(&run, 5000, &record));
	size_t line2 = record.find('\n') + 1;
	EXPECT_EQ(record.substr(line2, record.find('\n', line2) - line2), "ippp3:OFFLINE ippp9:ONLINE ");
	EXPECT_TRUE(read_log(&f).empty());
}

}
