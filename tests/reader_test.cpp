// Tests of the statistics file reader on pipes and temporary files.
#include "sampler.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A descriptor that delivers the given text and then end of file.
int
open_text(const std::string &text)
{
	// Must be a writable array, because mkstemp replaces the X characters in place.
	char path[] = "/tmp/reader-test-XXXXXX";
	int fd = mkstemp(path);
	// The file stays readable through the descriptor and disappears when that is closed, so a
	// failing test leaves nothing behind.
	unlink(path);
	EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
	// The write left the offset at the end; without the seek the reader would meet end of file at
	// once.
	lseek(fd, 0, SEEK_SET);
	return fd;
}

// A buffer as the programs create it, holding the given text.
TextBuffer
make_buffer(const std::string &text)
{
	TextBuffer buf;
	EXPECT_EQ(create_text_buffer(&buf), 0);
	// Copies the closing NUL too, and does not grow the buffer, so the text must fit in the fresh
	// capacity of 4096. The longest one used here has 4000 characters. The caller has to release
	// the buffer.
	memcpy(buf.text, text.c_str(), text.size() + 1);
	return buf;
}

// Four different nonzero values, so that a cleared, swapped or partly written set of counters
// shows up.
const CpuCounters untouched = { { 33, 11, 22, 44 } }; // system, user, nice, idle

void
expect_counters(const CpuCounters &got, const CpuCounters &want)
{
	EXPECT_EQ(std::vector<uint32_t>(got.ticks, got.ticks + CPU_COUNTERS),
	    std::vector<uint32_t>(want.ticks, want.ticks + CPU_COUNTERS));
}

TEST(ReadStatFile, OtherModesReadNothing)
{
	for (int mode : { 0, 3, -1 }) {
		SCOPED_TRACE(mode);
		int fd = open_text("cpu  1 2 3 4\n");
		TextBuffer buf = make_buffer("kept");
		CpuCounters counters = untouched;
		EXPECT_EQ(read_stat_file(fd, &buf, (StatFileKind)mode, &counters), 0);
		EXPECT_STREQ(buf.text, "kept");
		EXPECT_EQ(buf.capacity, 4096u);
		expect_counters(counters, untouched);
		// An offset still at 0 shows that the call returned before any read, not merely that it
		// dropped what it had read.
		EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0) << "the descriptor was read";
		close(fd);
		release_text_buffer(&buf);
	}
}

TEST(ReadStatFile, GrowsToExactlyTheNeededSize)
{
	struct Row {
		const char *name;
		std::string before;
		std::string input;
		// The larger of 4096 and the text length plus one for the NUL: 4095 + 1 stays at 4096,
		// while 1 + 4095 + 1 gives 4097.
		uint32_t capacity;
	} rows[] = {
		{ "empty file", "", "", 4096 },
		{ "empty file keeps the text", "abc", "", 4096 },
		{ "4095 bytes fit exactly", "", std::string(4095, 'a'), 4096 },
		{ "one more character needs 4097", "x", std::string(4095, 'a'), 4097 },
		{ "appends after the text", "head\n", "tail\n", 4096 },
		{ "three chunks grow twice", "", std::string(10000, 'b'), 10001 },
		{ "large text", "", std::string(300000, 'c'), 300001 },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		int fd = open_text(row.input);
		TextBuffer buf = make_buffer(row.before);
		char *old = buf.text;
		EXPECT_EQ(read_stat_file(fd, &buf, STAT_TABLE, NULL), 0);
		EXPECT_EQ(std::string(buf.text), row.before + row.input);
		EXPECT_EQ(buf.capacity, row.capacity);
		// The storage is four bytes for each unit of capacity, so capacity must not be taken for
		// the allocated size.
		EXPECT_GE(malloc_usable_size(buf.text), 4 * (size_t)buf.capacity);
		if (row.capacity == 4096) {
			EXPECT_EQ(buf.text, old) << "storage replaced without need";
		}
		close(fd);
		release_text_buffer(&buf);
	}
}

TEST(ReadStatFile, NulEndsTheChunkButCountsTowardTheSize)
{
	// 4000 characters, then a chunk of 100 bytes whose third byte is NUL:
	// only "ab" is appended, yet all 100 bytes made the buffer grow to 4101.
	std::string chunk = "ab" + std::string(1, '\0') + std::string(97, 'z');
	int fd = open_text(chunk);
	TextBuffer buf = make_buffer(std::string(4000, 'x'));
	EXPECT_EQ(read_stat_file(fd, &buf, STAT_TABLE, NULL), 0);
	EXPECT_EQ(std::string(buf.text), std::string(4000, 'x') + "ab");
	EXPECT_EQ(buf.capacity, 4101u);
	close(fd);
	release_text_buffer(&buf);
}

TEST(ReadStatFile, NonBlockingDescriptorEndsWithEagain)
{
	struct Row {
		const char *name;
		std::string ready;
	} rows[] = {
		{ "nothing ready", "" },
		{ "text ready, then nothing", "idmap:\t- \n" },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		int p[2];
		// The write end stays open until after the read. Were it closed earlier, the empty pipe
		// would report end of file instead of EAGAIN.
		ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
		ASSERT_EQ(write(p[1], row.ready.data(), row.ready.size()), (ssize_t)row.ready.size());
		TextBuffer buf = make_buffer("rest ");
		errno = 0;
		EXPECT_EQ(read_stat_file(p[0], &buf, STAT_TABLE, NULL), -1);
		EXPECT_EQ(errno, EAGAIN);
		// Text that arrived before the error stays appended; a return of -1 does not undo it.
		EXPECT_EQ(std::string(buf.text), "rest " + row.ready);
		close(p[0]);
		close(p[1]);
		release_text_buffer(&buf);
	}
}

TEST(ReadStatFile, ReadErrorKeepsErrno)
{
	// A directory can be opened for reading, but read on it fails with EISDIR, which gives a
	// dependable read error.
	int fd = open("/", O_RDONLY | O_DIRECTORY);
	TextBuffer buf = make_buffer("kept");
	CpuCounters counters = untouched;
	errno = 0;
	EXPECT_EQ(read_stat_file(fd, &buf, STAT_CPU, &counters), -1);
	EXPECT_EQ(errno, EISDIR);
	EXPECT_STREQ(buf.text, "kept");
	// In STAT_CPU mode the counters are cleared even when the read fails, so a caller cannot count
	// on the old values surviving.
	expect_counters(counters, { 0, 0, 0, 0 });
	close(fd);
	release_text_buffer(&buf);
}

TEST(ReadStatFile, CpuCounters)
{
	struct Row {
		const char *name;
		// Numbers follow C notation, so 010 is 8 and 0x10 is 16. Only the low 32 bits are kept:
		// 8589934593 is 2 * 4294967296 + 1 and gives 1. A number beyond 64 bits saturates first,
		// which leaves 4294967295. The padded rows place the key or the number around the
		// 4096-byte mark, so parsing must work on the joined text, not on single chunks.
		std::string input;
		// user, nice, system, idle, in the order of /proc/stat
		std::vector<uint32_t> want;
	} rows[] = {
		{ "aggregate line", "cpu  123 45 678 901 5 6\ncpu0 1 2 3 4\n", { 123, 45, 678, 901 } },
		{ "octal and hex", "cpu 010 0x10 7 9\n", { 8, 16, 7, 9 } },
		{ "low 32 bits kept", "cpu 4294967296 4294967297 4294967295 8589934593\n", { 0, 1, 4294967295u, 1 } },
		{ "beyond 64 bits", "cpu 99999999999999999999 1 2 3\n", { 4294967295u, 1, 2, 3 } },
		{ "per-processor line does not match", "cpu0 1 2 3 4\n", { 0, 0, 0, 0 } },
		{ "no cpu line", "intr 5 6 7 8\n", { 0, 0, 0, 0 } },
		{ "not the first line", "intr 5\ncpu 1 2 3 4\n", { 1, 2, 3, 4 } },
		{ "short line runs on, no digits give 0", "cpu 5 6\nintr 7 8\n", { 5, 6, 0, 0 } },
		{ "empty file", "", { 0, 0, 0, 0 } },
		{ "line cut by a chunk boundary", std::string(4088, '\n') + "cpu  123456 7 8 9\n",
		    { 123456, 7, 8, 9 } },
		{ "key cut by a chunk boundary", std::string(4093, '\n') + "cpu  5 6 7 8\n", { 5, 6, 7, 8 } },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		int fd = open_text(row.input);
		TextBuffer buf = make_buffer("");
		CpuCounters counters = untouched;
		EXPECT_EQ(read_stat_file(fd, &buf, STAT_CPU, &counters), 0);
		expect_counters(counters, { { row.want[2], row.want[0], row.want[1], row.want[3] } });
		EXPECT_EQ(std::string(buf.text), row.input);
		close(fd);
		release_text_buffer(&buf);
	}
}

TEST(ReadStatFile, StorageThatCannotBeObtained)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
	GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#endif
#endif
	// In a child with 64 MiB of address space to spare, a 32 MiB text would
	// need 128 MiB of storage: the growth fails and the buffer stays as it was.
	std::string big(32 << 20, 'q');
	int fd = open_text(big);
	// The limit applies to a whole process, so it is set in a child and cannot starve the tests
	// that follow.
	pid_t pid = fork();
	if (pid == 0) {
		TextBuffer buf = make_buffer("");
		struct rlimit limit;
		getrlimit(RLIMIT_AS, &limit);
		long pages = 0;
		FILE *statm = fopen("/proc/self/statm", "r");
		// The child leaves through _exit with a code of its own for each failed step. That tells
		// the parent what went wrong and keeps the child from running the remaining tests or
		// flushing output inherited from the parent.
		if (statm == NULL || fscanf(statm, "%ld", &pages) != 1)
			_exit(10);
		fclose(statm);
		// The first field of statm is the process size in pages, so the limit becomes the present
		// size plus 64 MiB.
		limit.rlim_cur = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (64 << 20);
		setrlimit(RLIMIT_AS, &limit);
		errno = 0;
		if (read_stat_file(fd, &buf, STAT_TABLE, NULL) != -1)
			_exit(11);
		if (errno != ENOMEM)
			_exit(12);
		size_t len = strlen(buf.text);
		// Some chunks must have been stored before growth failed: the text is not empty, is
		// shorter than the input, holds nothing but "q" and still fits its capacity with the NUL.
		if (len + 1 > buf.capacity || len == 0 || len >= big.size() || strspn(buf.text, "q") != len)
			_exit(13);
		_exit(0);
	}
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	// Fails if a signal killed the child, in which case the exit status below would mean nothing.
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	close(fd);
}

}
