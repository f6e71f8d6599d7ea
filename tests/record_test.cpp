// Tests of blank compaction, the table body and the sample record writer.
#include "sampler.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace {

TEST(CompactWhitespace, Table)
{
	struct Row {
		const char *name;
		std::string input;
		// A run of blanks becomes one space, but at the start of a line it vanishes. A newline is
		// not a blank, so a run before it still leaves a space: "c\r\n" becomes "c \n", while a
		// line of blanks alone becomes empty.
		std::string expected;
	} rows[] = {
		{ "empty", "", "" },
		{ "only blanks", "   ", "" },
		{ "leading blanks and a run", "  a\t b  \n", "a b \n" },
		{ "blank line stays empty", "x\n   \ny", "x\n\ny" },
		{ "carriage return before newline", "c\r\n", "c \n" },
		{ "form feed and vertical tab", "\f\vd", "d" },
		{ "colon stays joined", "e:12   3", "e:12 3" },
		{ "byte 0xA0 is no blank", "z \xA0 ", "z \xA0 " },
		{ "trailing run stays one space", "a   ", "a " },
		{ "every line", "  lo: 1  2\n  eth0: 3\t4\n", "lo: 1 2\neth0: 3 4\n" },
		// Longer texts, whose blocks of 16 characters are compacted at once.
		{ "kernel table lines",
		    "    lo:     560       7    0    0    0     0          0         0      560       7    0    0    0     0       0          0\n"
		    "  eth0:     840       9    0    0    0     0          0         0      616       8    0    0    0     0       0          0\n",
		    "lo: 560 7 0 0 0 0 0 0 560 7 0 0 0 0 0 0\neth0: 840 9 0 0 0 0 0 0 616 8 0 0 0 0 0 0\n" },
		{ "run across a block edge", "abcdefghijklmn  \t\r  opq", "abcdefghijklmn opq" },
		{ "newline at a block edge", "abcdefghijklmno\n    x  \n\n\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\ty",
		    "abcdefghijklmno\nx \n\ny" },
		{ "no blanks at all", "0123456789abcdefghijklmnopqrstuvwxyz", "0123456789abcdefghijklmnopqrstuvwxyz" },
		{ "high bytes and control codes", "\xa0\xa0\xff\x1f\x0e\x08 \x85\x0b\x0c\x0d\x09\x20\xa0zz",
		    "\xa0\xa0\xff\x1f\x0e\x08 \x85 \xa0zz" },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::string text = row.input;
		compact_whitespace(text.data());
		// The text shrinks in place and the string object keeps its old size, so the result is
		// read up to the new NUL through c_str.
		EXPECT_EQ(std::string(text.c_str()), row.expected);
	}
}

TEST(CompactWhitespace, LeavesTextBeforeTheBodyAlone)
{
	char text[] = "  head  \n  lo:  1\n";
	// The heading "  head  \n" is 9 characters long, so compaction starts at the second line and
	// the heading keeps its blanks.
	compact_whitespace(text + 9);
	EXPECT_STREQ(text, "  head  \nlo: 1\n");
}

TEST(FindTableBody, Table)
{
	struct Row {
		const char *name;
		const char *input;
		// The body starts after the second newline. With fewer than two newlines it is empty.
		const char *expected;
	} rows[] = {
		{ "two headings and lines", "h1\nh2\nlo: 1\n", "lo: 1\n" },
		{ "headings only", "h1\nh2\n", "" },
		{ "one newline", "h1\nh2", "" },
		{ "no newline", "h1", "" },
		{ "empty", "", "" },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::string text = row.input;
		char *body = find_table_body(text.data());
		EXPECT_STREQ(body, row.expected);
		// The result must point into the given text, at its closing NUL at the latest, even when
		// there is no body.
		EXPECT_GE(body, text.data());
		EXPECT_LE(body, text.data() + text.size());
	}
}

// Already in compacted form, so that it can serve both as the input and as part of the expected
// record.
const char worked_body[] = "lo: 560 7 0 0 0 0 0 0 560 7 0 0 0 0 0 0\n"
			   "eth0: 840 9 0 0 0 0 0 0 616 8 0 0 0 0 0 0\n";

std::string
print_to_string(long usec, const ChannelState *states, const char *body)
{
	// A file in memory gives write_record a real descriptor without touching the disk.
	int out = memfd_create("record", 0);
	// Microseconds are cut down to milliseconds: 7250 becomes 7, and the stamp reads 946684800007.
	struct timeval now = { 946684800, usec };
	CpuCounters counters = { { 312, 845, 0, 997 } }; // system, user, nice, idle
	EXPECT_EQ(write_record(out, &now, states, body, &counters), 0);
	std::string text(8192, '\0');
	// Reads from offset 0 whatever position the writer left. A record longer than 8192 bytes would
	// be cut.
	ssize_t n = pread(out, text.data(), text.size(), 0);
	close(out);
	// A failed or empty read gives an empty string, which then fails the comparison.
	text.resize(n > 0 ? (size_t)n : 0);
	return text;
}

TEST(PrintSample, Table)
{
	// All slots zero means none in use, and the record is then the same as with a NULL states
	// pointer: the channel line is there but empty.
	ChannelState none[CHANNEL_SLOTS] = {};
	ChannelState worked[CHANNEL_SLOTS] = {};
	worked[0] = CHANNEL_ONLINE;
	worked[1] = CHANNEL_OFFLINE;
	worked[12] = CHANNEL_TRYING;
	ChannelState odd[CHANNEL_SLOTS] = {};
	// A nonzero value that is no known state still prints the slot's name and colon, but neither a
	// word nor a space, so "ippp4:" runs straight into "ippp5:ONLINE ".
	odd[4] = 7;
	odd[5] = CHANNEL_ONLINE;
	odd[31] = -1;

	struct Row {
		const char *name;
		long usec;
		const ChannelState *states;
		const char *body;
		// The record is the line with stamp and counters, the channel line, the body as it stands,
		// then "#". No newline is added after the body, so "lo: 1" ends as "lo: 1#".
		std::string expected;
	} rows[] = {
		{ "worked example, isdn-sampler", 7250, worked, worked_body,
		    std::string("120 946684800007 312 845 0 997\nippp0:ONLINE ippp1:OFFLINE ippp12:TRYING \n") +
			worked_body + "#\n" },
		{ "worked example, net-sampler", 7250, NULL, worked_body,
		    std::string("120 946684800007 312 845 0 997\n\n") + worked_body + "#\n" },
		{ "no slot in use", 7250, none, worked_body,
		    std::string("120 946684800007 312 845 0 997\n\n") + worked_body + "#\n" },
		{ "empty body", 7250, NULL, "", "120 946684800007 312 845 0 997\n\n#\n" },
		{ "body without final newline", 7250, NULL, "lo: 1", "120 946684800007 312 845 0 997\n\nlo: 1#\n" },
		{ "values outside the states", 7250, odd, "",
		    "120 946684800007 312 845 0 997\nippp4:ippp5:ONLINE ippp31:\n#\n" },
		{ "body is data, not a format", 7250, NULL, "%s%n%d\n",
		    "120 946684800007 312 845 0 997\n\n%s%n%d\n#\n" },
		{ "zero milliseconds", 0, NULL, "", "120 946684800000 312 845 0 997\n\n#\n" },
		{ "last millisecond", 999999, NULL, "", "120 946684800999 312 845 0 997\n\n#\n" },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(print_to_string(row.usec, row.states, row.body), row.expected);
	}
}

TEST(QuoteText, BoundedOneLineNoControls)
{
	std::string long_text(300, 'a');
	struct Row {
		const char *name;
		std::string input;
		// The limit of 256 counts input bytes, not output characters, and "..." appears only when
		// something was cut.
		std::string expected;
	} rows[] = {
		{ "plain", "drmap: 1 2", "drmap: 1 2" },
		{ "empty", "", "" },
		{ "newline, tab, return", "a\nb\tc\rd", "a\\nb\\tc\\rd" },
		{ "escape and DEL", "\x1b[2J\x7f", "\\x1b[2J\\x7f" },
		{ "bytes from 0x80 kept", "\xc3\xa9\xff", "\xc3\xa9\xff" },
		{ "exactly 256 bytes", long_text.substr(0, 256), long_text.substr(0, 256) },
		{ "257 bytes are cut", long_text.substr(0, 257), long_text.substr(0, 256) + "..." },
		{ "256 control bytes fit", std::string(256, '\x01'),
		    [] {
			    // Each control byte turns into four characters, so this row yields 1024 and out
			    // needs room for at least 1025 with the NUL.
			    std::string e;
			    for (int i = 0; i < 256; i++)
				    e += "\\x01";
			    return e;
		    }() },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		char out[QUOTE_SIZE];
		quote_text(out, row.input.c_str());
		EXPECT_EQ(std::string(out), row.expected);
	}
}

TEST(WriteSample, WritesOneFlushedRecordToStandardOutput)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	// Empties what stdout already holds, or that text would go into the pipe ahead of the record.
	fflush(stdout);
	int saved = dup(1);
	dup2(p[1], 1);

	struct timeval before, after;
	// The largest 32-bit value shows that counters are printed unsigned; a signed format would
	// give -1.
	CpuCounters counters = { { 3, 1, 2, 4294967295u } }; // system, user, nice, idle
	gettimeofday(&before, NULL);
	write_sample(NULL, "lo: 1 2\n", &counters);
	gettimeofday(&after, NULL);

	// Standard output is restored before the checks, so that their failure messages reach the
	// terminal and not the pipe.
	dup2(saved, 1);
	close(saved);
	// With descriptor 1 restored this is the last write end. Closing it lets the read below return
	// 0 when nothing was flushed, instead of waiting forever.
	close(p[1]);
	char text[512];
	ssize_t n = read(p[0], text, sizeof text - 1);
	close(p[0]);
	ASSERT_GT(n, 0) << "nothing was flushed";
	text[n] = '\0';

	unsigned long long stamp = 0;
	char rest[256] = "";
	// The scan stops before "#" and takes at most 255 characters, which leaves room for the NUL in
	// rest. The end of the record is therefore checked separately below.
	ASSERT_EQ(sscanf(text, "120 %llu %255[^#]", &stamp, rest), 2) << text;
	EXPECT_STREQ(rest, "3 1 2 4294967295\n\nlo: 1 2\n");
	EXPECT_EQ(std::string(text).substr(std::string(text).size() - 3), "\n#\n");
	// Cuts to whole milliseconds as the stamp does. Rounding up here could put the lower bound
	// above a correct stamp.
	auto ms = [](const struct timeval &t) { return (unsigned long long)t.tv_sec * 1000 + t.tv_usec / 1000; };
	EXPECT_GE(stamp, ms(before));
	EXPECT_LE(stamp, ms(after));
}

}
