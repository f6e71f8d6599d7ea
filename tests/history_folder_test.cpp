// The history folder's one rule: the names the writer makes and the readers take, the entries of
// a folder that are read and those passed over, and the lock that one process at a time holds.
#include "history.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(HistoryNames, WhatEachRuleTakes)
{
	struct Row {
		const char *name;
		bool written;	 // a day file the writer makes: real date, plain
		const char *day; // the day a reader takes from it, or "" for none
		int kind;	 // a stream file's kind, SOURCE_UNKNOWN for none
		bool summary;	 // a day summary
		bool scratch;	 // a scratch file a crash may leave, removed by the writer
		bool shaped;	 // named as the writer names a day file, NNNN-NN-NN.stream, real date or not
	} rows[] = {
		{ "2026-12-18.stream", true, "2026-12-18", SOURCE_PLAIN, false, false, true },
		{ "2026-12-17.stream.zst", false, "2026-12-17", SOURCE_ZSTD, false, false, false },
		{ "2026-12-16.stream.gz", false, "2026-12-16", SOURCE_GZIP, false, false, false },
		{ "2024-02-29.stream", true, "2024-02-29", SOURCE_PLAIN, false, false, true },
		{ "2000-02-29.stream", true, "2000-02-29", SOURCE_PLAIN, false, false, true },
		// Impossible dates: never written, told of by the writer (shaped, not written), still read as the day they name.
		{ "2023-02-29.stream", false, "2023-02-29", SOURCE_PLAIN, false, false, true },
		{ "1900-02-29.stream", false, "1900-02-29", SOURCE_PLAIN, false, false, true },
		{ "2026-13-01.stream", false, "2026-13-01", SOURCE_PLAIN, false, false, true },
		{ "2026-12-00.stream", false, "2026-12-00", SOURCE_PLAIN, false, false, true },
		{ "2026-12-32.stream.zst", false, "2026-12-32", SOURCE_ZSTD, false, false, false },
		{ "+10000-01-01.stream", false, "+10000-01-01", SOURCE_PLAIN, false, false, false },
		{ "+1000-01-01.stream", false, "", SOURCE_PLAIN, false, false, false },
		{ "2026-1-18.stream", false, "", SOURCE_PLAIN, false, false, false },
		{ "2026-12-18x.stream", false, "", SOURCE_PLAIN, false, false, false },
		// A stranger: a stream by its name, no day.
		{ "notes.stream", false, "", SOURCE_PLAIN, false, false, false },
		{ "2026-12-18.stream.xz", false, "", SOURCE_UNKNOWN, false, false, false },
		{ "2026-12-18.stream.zst.part", false, "", SOURCE_UNKNOWN, false, false, false },
		{ "README", false, "", SOURCE_UNKNOWN, false, false, false },
		{ "2026-12-18.summary", false, "", SOURCE_UNKNOWN, true, false, false },
		{ "2026-02-30.summary", false, "", SOURCE_UNKNOWN, false, false, false },
		{ "2026-12-18.summary.new", false, "", SOURCE_UNKNOWN, false, false, false },
		// Hidden names: never read, and the writer's own scratch files among them.
		{ ".2026-12-18.stream", false, "", SOURCE_UNKNOWN, false, false, false },
		{ ".2026-12-18.stream.part", false, "", SOURCE_UNKNOWN, false, true, false },
		{ ".2026-12-18.stream.zst.part", false, "", SOURCE_UNKNOWN, false, true, false },
		{ ".2026-12-18.summary.4242.new", false, "", SOURCE_UNKNOWN, false, true, false },
		{ ".2026-12-18.summary.42x.new", false, "", SOURCE_UNKNOWN, false, false, false },
		{ ".2026-02-30.stream.part", false, "", SOURCE_UNKNOWN, false, false, false },
		{ ".notes.stream.part", false, "", SOURCE_UNKNOWN, false, false, false },
		{ ".sample-view.lock", false, "", SOURCE_UNKNOWN, false, false, false },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		long day;
		size_t base_length;
		std::string taken;
		EXPECT_EQ(is_day_file_name(row.name, &day), row.written);
		EXPECT_EQ(day_file_name(row.name, &taken), row.day[0] != '\0');
		if (row.day[0] != '\0') {
			EXPECT_EQ(taken, row.day);
		}
		EXPECT_EQ(stream_name_kind(row.name, &base_length), row.kind);
		EXPECT_EQ(is_day_summary_name(row.name, &day), row.summary);
		EXPECT_EQ(is_scratch_name(row.name), row.scratch);
		EXPECT_EQ(looks_like_day_name(row.name), row.shaped);
	}
}

TEST(HistoryNames, TheWriterMakesWhatItsReadersTake)
{
	struct Row {
		long year;
		unsigned month, mday;
		const char *name;
		long day; // days since 1970-01-01
	} rows[] = {
		{ 1970, 1, 1, "1970-01-01.stream", 0 },
		{ 1969, 12, 31, "1969-12-31.stream", -1 },
		{ 2000, 2, 29, "2000-02-29.stream", 11016 },
		{ 2024, 2, 29, "2024-02-29.stream", 19782 },
		{ 2026, 12, 18, "2026-12-18.stream", 20805 },
		{ 1, 1, 1, "0001-01-01.stream", -719162 },
		{ 9999, 12, 31, "9999-12-31.stream", 2932896 },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		long made_day = 0, read_day = 0, summary_day = 0;
		std::string name = make_day_file_name(row.year, row.month, row.mday, &made_day);
		EXPECT_EQ(name, row.name);
		EXPECT_EQ(made_day, row.day);
		ASSERT_TRUE(is_day_file_name(name, &read_day));
		EXPECT_EQ(read_day, row.day);
		std::string date;
		ASSERT_TRUE(day_file_name(name.c_str(), &date));
		EXPECT_EQ(date, name.substr(0, 10));
		// The day's summary is named after the same date, and read back as the same day.
		std::string summary = day_summary_name(date);
		EXPECT_EQ(summary, date + ".summary");
		EXPECT_TRUE(is_day_summary_name(summary, &summary_day));
		EXPECT_EQ(summary_day, row.day);
		EXPECT_TRUE(is_scratch_name(temporary_name(name)));
		EXPECT_TRUE(is_scratch_name(temporary_name(name + ".zst")));
		EXPECT_TRUE(is_scratch_name(summary_scratch_name(date)));
	}
	// Days and the order a reader takes them in.
	EXPECT_LT(compare_days("2026-12-31", "2027-01-01"), 0);
	EXPECT_LT(compare_days("9999-12-31", "+10000-01-01"), 0);
}

// A reader that finds a day's name gone opens its other form: the writer compressed it, or made it plain again.
TEST(HistoryNames, TheOtherFormOfADay)
{
	struct Row {
		const char *path, *other; // "" for none
	} rows[] = {
		{ "/var/lib/samplers/2026-12-18.stream", "/var/lib/samplers/2026-12-18.stream.zst" },
		{ "/var/lib/samplers/2026-12-18.stream.zst", "/var/lib/samplers/2026-12-18.stream" },
		{ "2026-12-18.stream", "2026-12-18.stream.zst" },
		{ "days.stream/notes.stream.zst", "days.stream/notes.stream" },
		{ "days/2026-12-18.stream.gz", "" },
		{ "days/.2026-12-18.stream", "" },
		{ "days.stream/README", "" },
		{ "days/2026-12-18.summary", "" },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.path);
		std::string other;
		EXPECT_EQ(other_form_name(row.path, &other), row.other[0] != '\0');
		if (row.other[0] != '\0') {
			EXPECT_EQ(other, row.other);
		}
	}
	EXPECT_EQ(compressed_day_name("2026-12-18.stream"), "2026-12-18.stream.zst");
}

// A folder of the test's own, made of entries of every kind, removed with what it holds.
class HistoryFolder : public ::testing::Test {
      protected:
	std::string folder;

	void SetUp() override
	{
		char name[] = "/tmp/history-folder-XXXXXX";
		ASSERT_NE(mkdtemp(name), nullptr);
		folder = name;
	}
	void TearDown() override { EXPECT_EQ(system(("rm -rf '" + folder + "'").c_str()), 0); }
	std::string path(const char *name) const { return folder + "/" + name; }
	void file(const char *name, const char *text = "")
	{
		int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		ASSERT_NE(fd, -1);
		ASSERT_EQ(write(fd, text, strlen(text)), (ssize_t)strlen(text));
		close(fd);
	}
	// The listing's stream files and the entries passed over (with what they are), each in a line.
	void list(std::string *files, std::string *others)
	{
		std::vector<StreamFile> found, passed;
		std::string at_fault;
		int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		ASSERT_EQ(list_stream_files(fd, folder, &found, &passed, &at_fault), 0) << at_fault;
		std::sort(passed.begin(), passed.end(),
		    [](const StreamFile &a, const StreamFile &b) { return a.name < b.name; });
		for (const StreamFile &f : found)
			*files += f.name + "\n";
		for (const StreamFile &f : passed)
			*others += f.name + ": " + entry_kind(f.st.st_mode) + "\n";
	}
};

TEST_F(HistoryFolder, TheDaysEveryReaderTakesAndThoseItPassesOver)
{
	file("2026-12-16.stream", "a day\n");
	file("2026-12-17.stream.zst", "a compressed day\n");
	file("2026-12-17.summary", "its summary\n");
	file("2026-12-14.stream.gz", "a day compressed by hand\n");
	file("2026-02-30.stream", "an impossible date\n");
	file("notes.stream", "a stranger\n");
	file("README", "not a stream\n");
	file(".2026-12-18.stream.part", "a scratch file\n");
	file(".2026-12-18.summary.4242.new", "a summary's scratch file\n");
	ASSERT_EQ(symlink("2026-12-16.stream", path("2026-12-15.stream").c_str()), 0);
	ASSERT_EQ(mkfifo(path("2026-12-19.stream").c_str(), 0644), 0);
	ASSERT_EQ(mkdir(path("2026-12-20.stream").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(path("2026-12-21.stream.zst").c_str(), 0755), 0);
	std::string files, others;
	list(&files, &others);
	// In the order of their names without the compression's suffix; a link counts as what it names.
	EXPECT_EQ(files,
	    "2026-02-30.stream\n"
	    "2026-12-14.stream.gz\n"
	    "2026-12-15.stream\n"
	    "2026-12-16.stream\n"
	    "2026-12-17.stream.zst\n"
	    "notes.stream\n");
	EXPECT_EQ(others,
	    "2026-12-19.stream: a FIFO\n"
	    "2026-12-20.stream: a folder\n"
	    "2026-12-21.stream.zst: a folder\n");
}

TEST_F(HistoryFolder, AnEmptyFolderAndOneOfScratchFilesOnly)
{
	std::string files, others;
	list(&files, &others);
	EXPECT_EQ(files + others, "");
	file(".2026-12-18.stream.zst.part");
	file(".2026-12-18.stream");
	file("2026-12-18.summary");
	list(&files, &others);
	EXPECT_EQ(files + others, "");
}

// A child that takes the lock on name, says so on a pipe and holds it until killed: its process id.
static pid_t
hold_lock(const std::string &folder, const char *name)
{
	int ready[2];
	if (pipe(ready) == -1)
		return -1;
	pid_t child = fork();
	if (child == 0) {
		close(ready[0]);
		pid_t holder;
		int fd = lock_file(AT_FDCWD, (folder + "/" + name).c_str(), 0600, &holder);
		char said = fd == -1 ? 'n' : 'y';
		(void)!write(ready[1], &said, 1);
		pause();
		_exit(0);
	}
	close(ready[1]);
	char said = 'n';
	if (child == -1 || read(ready[0], &said, 1) != 1 || said != 'y') {
		if (child > 0) {
			kill(child, SIGKILL);
			waitpid(child, NULL, 0);
		}
		child = -1;
	}
	close(ready[0]);
	return child;
}

TEST_F(HistoryFolder, OneProcessAtATimeHoldsALock)
{
	pid_t holder = -1;
	int fd = lock_file(AT_FDCWD, path(".state.lock").c_str(), 0600, &holder);
	ASSERT_NE(fd, -1) << strerror(errno);
	struct stat st;
	ASSERT_EQ(fstat(fd, &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	close(fd);

	// Another process holds it: refused at once, with the holder named; free once it ends.
	pid_t child = hold_lock(folder, ".sample-view.lock");
	ASSERT_GT(child, 0);
	int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	errno = 0;
	EXPECT_EQ(lock_file(folder_fd, ".sample-view.lock", 0644, &holder), -1);
	EXPECT_EQ(errno, EWOULDBLOCK);
	EXPECT_EQ(holder, child);
	kill(child, SIGKILL);
	waitpid(child, NULL, 0);
	fd = lock_file(folder_fd, ".sample-view.lock", 0644, &holder);
	EXPECT_NE(fd, -1) << strerror(errno);
	if (fd != -1)
		close(fd);
	close(folder_fd);
}

TEST_F(HistoryFolder, ALockIsTakenOnARegularFileOnly)
{
	file("target");
	ASSERT_EQ(symlink("target", path("link.lock").c_str()), 0);
	ASSERT_EQ(mkfifo(path("fifo.lock").c_str(), 0644), 0);
	ASSERT_EQ(mkdir(path("folder.lock").c_str(), 0755), 0);
	struct Row {
		const char *name;
		int error;
	} rows[] = {
		{ "link.lock", ELOOP },
		{ "fifo.lock", EINVAL },
		{ "folder.lock", EISDIR },
		{ "missing-folder/x.lock", ENOENT },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		pid_t holder = -1;
		errno = 0;
		EXPECT_EQ(lock_file(AT_FDCWD, path(row.name).c_str(), 0600, &holder), -1);
		EXPECT_EQ(errno, row.error);
		EXPECT_EQ(holder, 0);
	}
	// What a link pointed to is left as it was.
	struct stat st;
	ASSERT_EQ(stat(path("target").c_str(), &st), 0);
	EXPECT_EQ(st.st_size, 0);
}

} // namespace
