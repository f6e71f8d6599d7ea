// Tests of compressed inputs: zstd and gzip read as the plain stream, damage and cuts told, the one file of each stream in a folder.
#include "history.h"
#include "source.h"
#include "stream.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// n records of two interfaces, a second apart.
std::string
records(int n)
{
	// Each record is a time line, whose "000" turns seconds into milliseconds, an ippp0 line, the
	// counters and a closing "#". The text depends only on i, so records(10) is an exact prefix of
	// records(20), which the tests of joined frames use.
	std::string text;
	for (int i = 0; i < n; i++) {
		std::string k = std::to_string(1000 + i * 37);
		text += "120 " + std::to_string(1700000000 + i) + "000 1 2 3 4\nippp0:ONLINE \n";
		text += "lo: " + k + " 7 0 0 0 0 0 0 " + k + " 7 0 0 0 0 0 0\n";
		// The digits 1 and 2 are appended as text, not added: for i = 2, k is 1074, so lo has 1074
		// twice and eth0 has 10741 and 10742.
		text += "eth0: " + k + "1 9 0 0 0 0 0 0 " + k + "2 9 0 0 0 0 0 0\n#\n";
	}
	return text;
}

std::string
zstd_of(const std::string &text, int level = 3)
{
	std::string out(ZSTD_compressBound(text.size()), '\0');
	ZSTD_CCtx *c = ZSTD_createCCtx();
	ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
	// With a checksum in the frame, a changed byte can be noticed even where the damaged blocks
	// still decode.
	ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
	size_t n = ZSTD_compress2(c, out.data(), out.size(), text.data(), text.size());
	ZSTD_freeCCtx(c);
	out.resize(n);
	return out;
}

std::string
gzip_of(const std::string &text)
{
	z_stream z = {};
	// Adding 16 to the window bits of 15 asks zlib for a gzip header and trailer instead of its
	// own wrapper.
	deflateInit2(&z, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
	// A single deflate call with Z_FINISH ends the stream only if all the output fits, hence the
	// size from deflateBound.
	std::string out(deflateBound(&z, text.size()) + 32, '\0');
	std::string in = text;
	z.next_in = (Bytef *)in.data();
	z.avail_in = (uInt)text.size();
	z.next_out = (Bytef *)out.data();
	z.avail_out = (uInt)out.size();
	deflate(&z, Z_FINISH);
	out.resize(z.total_out);
	deflateEnd(&z);
	return out;
}

// A scratch folder, removed with what it holds.
struct Scratch {
	std::string path;
	Scratch()
	{
		// mkdtemp writes the chosen name over the X's, so it needs a writable array and not a
		// string literal.
		char name[] = "/tmp/source-test-XXXXXX";
		path = mkdtemp(name);
	}
	~Scratch()
	{
		std::string command = "rm -rf '" + path + "'";
		EXPECT_EQ(system(command.c_str()), 0);
	}
	std::string put(const std::string &name, const std::string &bytes) const
	{
		std::string file = path + "/" + name;
		int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		EXPECT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
		close(fd);
		return file;
	}
};

// What a reader takes from a descriptor: the bytes of its whole records, and its faults, one a line.
struct Read {
	std::string text;
	int records;
	std::string why;
};

Read
read_all(int fd)
{
	RecordReader reader;
	EXPECT_EQ(open_record_reader(&reader, fd), 0);
	reader.keep_text = true;
	Read read = { "", 0, "" };
	Record record;
	// Runs until next_record gives 0. A negative result adds one line to why, and reading goes on
	// after skip_record, so whole records found after a fault are collected too. The callers close
	// fd after this returns.
	for (;;) {
		std::string why;
		int got = next_record(&reader, &record, &why);
		if (got == 0)
			break;
		if (got < 0) {
			read.why += why + "\n";
			EXPECT_EQ(skip_record(&reader), 0);
			continue;
		}
		read.text += reader.text;
		read.records++;
	}
	close_record_reader(&reader);
	return read;
}

TEST(CompressedInput, ReadAsPlain)
{
	const std::string plain = records(3000); // some 400 kB: several blocks of compressed input and of output
	// second holds records 10 to 19 of the same series, so the two parts, compressed apart and
	// joined, must read as records(20).
	const std::string first = records(10), second = records(20).substr(first.size());
	const std::string zstd = zstd_of(plain), gzip = gzip_of(plain);
	std::string flipped = zstd;
	// 0x55 flips four bits of the middle byte, so the byte surely changes while the length stays
	// the same: damage, not a cut.
	flipped[flipped.size() / 2] ^= 0x55;
	std::string gzip_flipped = gzip;
	gzip_flipped[gzip_flipped.size() / 2] ^= 0x55;
	struct Row {
		const char *name;
		std::string bytes;
		std::string expected; // the whole records read
		const char *why;      // a part of the fault, or "" for none
		bool prefix = false;  // damage in the middle: what is read is whole records of the start of expected
	} rows[] = {
		{ "plain", plain, plain, "" },
		{ "zstd", zstd, plain, "" },
		{ "zstd at level 19", zstd_of(plain, 19), plain, "" },
		{ "gzip", gzip, plain, "" },
		{ "zstd frames one after another", zstd_of(first) + zstd_of(second), first + second, "" },
		{ "gzip members one after another", gzip_of(first) + gzip_of(second), first + second, "" },
		{ "zstd of nothing", zstd_of(""), "", "" },
		{ "gzip of nothing", gzip_of(""), "", "" },
		{ "zstd cut within a frame", zstd_of(first) + zstd_of(second).substr(0, 40), first, "ends early" },
		{ "gzip cut within a member", gzip_of(first) + gzip_of(second).substr(0, 40), first, "ends early" },
		{ "zstd cut in its header", zstd.substr(0, 5), "", "ends early" },
		{ "gzip cut in its trailer", gzip.substr(0, gzip.size() - 3), plain, "ends early" },
		{ "zstd damaged", flipped, plain, "damaged zstd data", true },
		{ "gzip damaged", gzip_flipped, plain, "damaged gzip data", true },
		{ "zstd then bytes that are no frame", zstd_of(first) + "garbage!", first, "damaged zstd data" },
		{ "gzip then bytes that are no member", gzip_of(first) + "garbage!", first, "damaged gzip data" },
	};
	Scratch scratch;
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		int fd = open(scratch.put("input", row.bytes).c_str(), O_RDONLY);
		Read read = read_all(fd);
		close(fd);
		// How much is read before the damage shows is left open. The expected text is cut to the
		// length read, so a shorter run of right bytes passes, even an empty one, while a wrong
		// byte or a longer text fails.
		if (row.prefix)
			EXPECT_EQ(read.text, row.expected.substr(0, read.text.size()));
		else
			EXPECT_EQ(read.text, row.expected);
		// For a row without a fault this finds "" at 0 and passes whatever why holds, so the next
		// check asks for an empty why.
		EXPECT_NE(read.why.find(row.why), std::string::npos) << read.why;
		if (row.why[0] == '\0') {
			EXPECT_EQ(read.why, "");
		} else if (!row.prefix) {
			// Each fault ends in a newline, so a first newline that is also the last character
			// means exactly one fault. An empty why would pass too, as size() - 1 wraps to npos,
			// but the check above has then failed already.
			EXPECT_EQ(read.why.find('\n'), read.why.size() - 1) << "one fault";
		}
	}
}

// A pipe gives its bytes in pieces of any size: the kind is still told from the first ones.
TEST(CompressedInput, FromAPipeByteByByte)
{
	const std::string plain = records(50);
	for (const std::string &bytes : { zstd_of(plain), gzip_of(plain), plain }) {
		int p[2];
		ASSERT_EQ(pipe(p), 0);
		// The writer needs its own thread: read_all does not return before the pipe ends, and a
		// full pipe blocks its writer until someone reads.
		std::thread writer([&] {
			for (char c : bytes)
				if (write(p[1], &c, 1) != 1)
					break;
			// Closing the write end gives the reader its end of file; without it read_all would
			// wait forever.
			close(p[1]);
		});
		Read read = read_all(p[0]);
		// The join comes before p[0] is closed, since a write to a pipe without a reader raises
		// SIGPIPE, and before the loop moves on, since the thread holds bytes by reference.
		writer.join();
		close(p[0]);
		EXPECT_EQ(read.text, plain);
		EXPECT_EQ(read.why, "");
	}
}

TEST(CompressedInput, NamesOfStreamFiles)
{
	struct Row {
		const char *name;
		int kind;
		// The length up to and including ".stream", without the compression suffix: 4 + 7 = 11 for
		// "web1.stream.zst".
		size_t base_length;
	} rows[] = {
		{ "2026-01-01.stream", SOURCE_PLAIN, 17 },
		{ "2026-01-01.stream.zst", SOURCE_ZSTD, 17 },
		{ "2026-01-01.stream.gz", SOURCE_GZIP, 17 },
		{ "web1.stream.zst", SOURCE_ZSTD, 11 },
		{ ".2026-01-01.stream.zst", SOURCE_UNKNOWN, 0 },
		{ ".stream", SOURCE_UNKNOWN, 0 },
		{ "x.stream.zst.part", SOURCE_UNKNOWN, 0 },
		{ "x.stream.bz2", SOURCE_UNKNOWN, 0 },
		{ "x.zst", SOURCE_UNKNOWN, 0 },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		size_t base_length = 0;
		EXPECT_EQ(stream_name_kind(row.name, &base_length), row.kind);
		if (row.kind != SOURCE_UNKNOWN) {
			EXPECT_EQ(base_length, row.base_length);
		}
	}
}

// One file for each stream of a folder; a compressed one stands for a plain one only when it is whole.
TEST(CompressedInput, OneFileForEachStream)
{
	const std::string day = records(40);
	const std::string zstd = zstd_of(day), gzip = gzip_of(day);
	struct File {
		const char *name;
		std::string bytes;
	};
	struct Row {
		const char *name;
		std::vector<File> files;
		// Compared in order as well. Beside a plain day a compressed copy must also hold the same
		// records: 41 against 40 leaves the plain file chosen. Of two whole copies, zstd goes
		// before gzip.
		std::vector<std::string> chosen;
	} rows[] = {
		{ "plain days", { { "2026-01-02.stream", day }, { "2026-01-01.stream", day } },
		    { "2026-01-01.stream", "2026-01-02.stream" } },
		{ "days in every form, in the order of their days",
		    { { "2026-01-03.stream", day }, { "2026-01-02.stream.gz", gzip },
			{ "2026-01-01.stream.zst", zstd } },
		    { "2026-01-01.stream.zst", "2026-01-02.stream.gz", "2026-01-03.stream" } },
		{ "a whole zstd copy beside its plain day", { { "d.stream", day }, { "d.stream.zst", zstd } },
		    { "d.stream.zst" } },
		{ "a whole gzip copy beside its plain day", { { "d.stream", day }, { "d.stream.gz", gzip } },
		    { "d.stream.gz" } },
		{ "a zstd copy cut short", { { "d.stream", day }, { "d.stream.zst", zstd.substr(0, zstd.size() / 2) } },
		    { "d.stream" } },
		{ "a gzip copy cut short", { { "d.stream", day }, { "d.stream.gz", gzip.substr(0, gzip.size() - 1) } },
		    { "d.stream" } },
		{ "a zstd file of other records", { { "d.stream", day }, { "d.stream.zst", zstd_of(records(41)) } },
		    { "d.stream" } },
		{ "an empty zstd file", { { "d.stream", day }, { "d.stream.zst", "" } }, { "d.stream" } },
		{ "zstd and gzip without the plain day", { { "d.stream.gz", gzip }, { "d.stream.zst", zstd } },
		    { "d.stream.zst" } },
		{ "zstd preferred to gzip", { { "d.stream", day }, { "d.stream.gz", gzip }, { "d.stream.zst", zstd } },
		    { "d.stream.zst" } },
		{ "a plain name that is a folder", { { "d.stream/", "" }, { "d.stream.zst", zstd } },
		    { "d.stream.zst" } },
		{ "a cut zstd leaves a whole gzip",
		    { { "d.stream", day }, { "d.stream.gz", gzip }, { "d.stream.zst", zstd.substr(0, 9) } },
		    { "d.stream.gz" } },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		// A new folder for each row, or a d.stream.zst left by one row would still lie there in
		// the next.
		Scratch scratch;
		std::vector<std::string> names;
		for (const File &file : row.files) {
			std::string name = file.name;
			if (name.back() == '/') {
				// The slash only marks a folder in the table; the name is passed on without it,
				// like a file's.
				name.pop_back();
				ASSERT_EQ(mkdir((scratch.path + "/" + name).c_str(), 0755), 0);
			} else {
				scratch.put(name, file.bytes);
			}
			names.push_back(name);
		}
		// names goes in as everything put in the folder and comes out as the choice.
		choose_stream_files(scratch.path, &names);
		EXPECT_EQ(names, row.chosen);
	}
}

}
