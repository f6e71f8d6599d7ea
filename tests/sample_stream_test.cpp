// Tests of the record stream grammar that sample-view reads and checks.
#include "stream.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string header = "120 946684800007 312 845 0 997\n";
const std::string lo = "lo: 560 7 0 0 0 0 0 0 560 7 0 0 0 0 0 0\n";
const std::string max64 = "18446744073709551615";

// The count of whole records before the first fault, and the fault ("" for none) with its line.
struct Checked {
	int records;
	std::string why;
	size_t line;
};

// A descriptor that reads back the bytes of text, as a file does; -1 where none can be made.
int
descriptor_of(const std::string &text)
{
	int fd = memfd_create("sample-stream-test", MFD_CLOEXEC);
	if (fd == -1)
		return -1;
	if (write(fd, text.data(), text.size()) != (ssize_t)text.size() || lseek(fd, 0, SEEK_SET) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

Checked
check_reader(RecordReader *reader)
{
	Checked checked = { 0, "", 0 };
	Record record;
	for (;;) {
		int got = next_record(reader, &record, &checked.why);
		if (got == 0)
			return checked;
		if (got < 0) {
			checked.line = reader->line_number;
			return checked;
		}
		checked.records++;
	}
}

// The text read from memory, where no byte after its end may be read and the
// lines near the end are taken one by one.
Checked
check_text(const std::string &text)
{
	RecordReader reader;
	open_text_record_reader(&reader, text.data(), text.size());
	return check_reader(&reader);
}

// The same text read from a descriptor into the reader's own buffer, where every line is first tried in one pass
// (by the code for this CPU, or by the portable code where plain is set).
Checked
check_descriptor(const std::string &text, bool plain)
{
	int fd = descriptor_of(text);
	EXPECT_NE(fd, -1);
	RecordReader reader;
	EXPECT_EQ(open_record_reader(&reader, fd), 0);
	reader.plain_code = plain;
	Checked checked = check_reader(&reader);
	close_record_reader(&reader);
	close(fd);
	return checked;
}

// The ways a text is read: from memory, and from a descriptor by the code for this CPU and by the portable code.
struct Way {
	const char *name;
	bool from_memory;
	bool plain;
} const ways[] = {
	{ "from memory", true, false },
	{ "from a descriptor", false, false },
	{ "from a descriptor, portable code", false, true },
};

TEST(SampleStream, Grammar)
{
	struct Row {
		const char *name;
		std::string stream;
		int records;
		const char *why; // a part of the reason, or "" when the stream is sound
		size_t line;
	} rows[] = {
		{ "empty stream", "", 0, "", 0 },
		{ "worked example", header + "ippp0:ONLINE ippp1:OFFLINE ippp12:TRYING \n" + lo + "#\n", 1, "", 0 },
		{ "empty channel line and body", header + "\n#\n" + header + "\n#\n", 2, "", 0 },
		{ "entries without a word", header + "ippp4:ippp5:ONLINE ippp31:\n#\n", 1, "", 0 },
		{ "colon joined to a large count", header + "\neth0:123456789 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n#\n",
		    1, "", 0 },
		{ "zero seconds", "120 0007 0 0 0 0\n\n#\n", 1, "", 0 },
		{ "wrong tag", "121 946684800007 1 2 3 4\n\n#\n", 0, "tag 120", 1 },
		{ "short timestamp", "120 007 1 2 3 4\n\n#\n", 0, "timestamp", 1 },
		{ "padded seconds", "120 0946684800007 1 2 3 4\n\n#\n", 0, "timestamp", 1 },
		{ "counter with leading zero", "120 946684800007 01 2 3 4\n\n#\n", 0, "counter", 1 },
		{ "counter beyond 32 bits", "120 946684800007 4294967296 2 3 4\n\n#\n", 0, "counter", 1 },
		{ "five counters", "120 946684800007 1 2 3 4 5\n\n#\n", 0, "after the fourth", 1 },
		{ "trailing space in header", "120 946684800007 1 2 3 4 \n\n#\n", 0, "after the fourth", 1 },
		{ "slot 32", header + "ippp32:ONLINE \n#\n", 0, "slot from 0 to 31", 2 },
		{ "slots out of order", header + "ippp3:ONLINE ippp1:ONLINE \n#\n", 0, "out of order", 2 },
		{ "word without space", header + "ippp3:ONLINE\n#\n", 0, "without its space", 2 },
		{ "unknown word", header + "ippp3:BUSY \n#\n", 0, "slot from 0 to 31", 2 },
		{ "word of one byte", header + "ippp3:O\n#\n", 0, "slot from 0 to 31", 2 },
		{ "word cut short", header + "ippp3:OFFLIN\n#\n", 0, "slot from 0 to 31", 2 },
		{ "words mixed, first two bytes of one", header + "ippp3:OFLINE \n#\n", 0, "slot from 0 to 31", 2 },
		{ "words mixed, first two bytes of the other", header + "ippp3:ONFLINE \n#\n", 0, "slot from 0 to 31",
		    2 },
		{ "a word's first byte alone", header + "ippp3:TONLINE \n#\n", 0, "slot from 0 to 31", 2 },
		{ "lower case word", header + "ippp3:online \n#\n", 0, "slot from 0 to 31", 2 },
		{ "leading blank kept", header + "\n " + lo + "#\n", 0, "not compacted", 3 },
		{ "double space", header + "\nlo: 560  7 0 0 0 0 0 0 560 7 0 0 0 0 0 0\n#\n", 0, "not compacted", 3 },
		{ "tab kept", header + "\nlo:\t560 7 0 0 0 0 0 0 560 7 0 0 0 0 0 0\n#\n", 0, "not compacted", 3 },
		{ "empty body line", header + "\n\n#\n", 0, "empty", 3 },
		{ "no colon", header + "\nlo 560 7 0 0 0 0 0 0 560 7 0 0 0 0 0 0\n#\n", 0, "name and a colon", 3 },
		{ "letter for a number", header + "\nlo: 560 x 0 0 0 0 0 0 560 7 0 0 0 0 0 0\n#\n", 0, "16 numbers",
		    3 },
		{ "fifteen numbers", header + "\nlo: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n#\n", 0, "16 numbers", 3 },
		{ "trailing space", header + "\n" + lo.substr(0, lo.size() - 1) + " \n#\n", 0, "not compacted", 3 },
		{ "seventeen numbers", header + "\n" + lo.substr(0, lo.size() - 1) + " 9\n#\n", 0,
		    "after the sixteenth", 3 },
		{ "truncated record", header + "\n" + lo, 0, "without its # line", 3 },
		{ "after its header", header, 0, "after its header", 1 },
		{ "no final newline", header + "\n#", 0, "no newline", 3 },
		{ "binary data", header + "\n" + std::string("lo\0: 1", 6) + "\n#\n", 0, "NUL", 3 },
		{ "line over 64 KiB", header + std::string(70000, 'x') + "\n#\n", 0, "64 KiB", 2 },
		{ "second record bad", header + "\n#\n" + "garbage\n", 1, "tag 120", 4 },
		{ "counters at 2^64 - 1",
		    header + "\nlo: " + max64 + " " + max64 + " 0 0 0 0 0 0 0 0 0 0 0 0 0 " + max64 + "\n#\n", 1, "",
		    0 },
		{ "counter at 2^64", header + "\nlo: 1 18446744073709551616 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n#\n", 0,
		    "16 numbers", 3 },
		{ "counter of 21 digits", header + "\nlo: 1 100000000000000000000 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n#\n", 0,
		    "16 numbers", 3 },
		{ "counter of 20 digits past 2^64",
		    header + "\nlo: 1 99999999999999999999 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n#\n", 0, "16 numbers", 3 },
		{ "eight and sixteen digits",
		    header + "\nlo: 12345678 1234567890123456 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n#\n", 1, "", 0 },
		{ "CPU counter at 2^32 - 1", "120 946684800007 4294967295 2 3 4\n\n#\n", 1, "", 0 },
		{ "timestamp of 19 digits", "120 1000000000000000000 1 2 3 4\n\n#\n", 1, "", 0 },
		{ "timestamp of 20 digits", "120 10000000000000000000 1 2 3 4\n\n#\n", 0, "timestamp", 1 },
		{ "all counters 0", header + "\nlo: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n#\n", 1, "", 0 },
		{ "leading zero after zeros", header + "\nlo: 0 0 0 0 01 0 0 0 0 0 0 0 0 0 0 0\n#\n", 0, "16 numbers",
		    3 },
		{ "zeros then a seventeenth", header + "\nlo: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n#\n", 0,
		    "after the sixteenth", 3 },
		{ "zeros one short", header + "\nlo: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n#\n", 0, "16 numbers", 3 },
		{ "letter after four zeros", header + "\nlo: 0 0 0 0 x 0 0 0 0 0 0 0 0 0 0 0\n#\n", 0, "16 numbers",
		    3 },
		{ "line of 64 KiB",
		    header + "\n" + std::string(65536 - 33, 'n') + ": 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n#\n", 1, "", 0 },
		{ "line a byte over 64 KiB",
		    header + "\n" + std::string(65536 - 32, 'n') + ": 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n#\n", 0,
		    "64 KiB", 3 },
		{ "NUL in a known name",
		    header + "\n" + lo + "#\n" + header + "\n" + std::string("l\0: 1", 6) + "\n#\n", 1, "NUL", 7 },
		{ "name known, then longer",
		    header + "\n" + lo + "#\n" + header + "\nlo0: 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n#\n", 2, "", 0 },
		{ "numbers past 64 bytes after the colon",
		    header + "\nlo: " + max64 + " " + max64 + " " + max64 + " 1 0 0 0 0 0 0 0 0 0 0 0 0\n#\n", 1, "",
		    0 },
		{ "leading zero past 64 bytes",
		    header + "\nlo: " + max64 + " " + max64 + " " + max64 + " 0 01 0 0 0 0 0 0 0 0 0 0 0\n#\n", 0,
		    "16 numbers", 3 },
		{ "double space past 64 bytes",
		    header + "\nlo: " + max64 + " " + max64 + " " + max64 + " 0  1 0 0 0 0 0 0 0 0 0 0 0\n#\n", 0,
		    "not compacted", 3 },
		{ "numbers past 128 bytes after the colon",
		    header + "\nlo: " + max64 + " " + max64 + " " + max64 + " " + max64 + " " + max64 + " " + max64 +
			" " + max64 + " 0 0 0 0 0 0 0 0 1\n#\n",
		    1, "", 0 },
		{ "two spaces after the colon", header + "\nlo:  1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n#\n", 0,
		    "not compacted", 3 },
		{ "known name without its colon",
		    header + "\n" + lo + "#\n" + header + "\nlo 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n#\n", 1,
		    "name and a colon", 7 },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		for (const Way &way : ways) {
			SCOPED_TRACE(way.name);
			Checked checked = way.from_memory ? check_text(row.stream)
							  : check_descriptor(row.stream, way.plain);
			EXPECT_EQ(checked.records, row.records);
			if (row.why[0] == '\0') {
				EXPECT_EQ(checked.why, "");
			} else {
				EXPECT_NE(checked.why.find(row.why), std::string::npos) << checked.why;
				EXPECT_EQ(checked.line, row.line);
			}
		}
	}
}

// The header and channel lines of a record after a whole one, taken in one pass over the bytes
// held where the first is read line by line: the same grammar.
TEST(SampleStream, HeadOfASecondRecord)
{
	struct Row {
		const char *name;
		std::string line;     // the second record's header line
		std::string channels; // and its channel line
		const char *why;      // a part of the reason, or "" when the stream is sound
		size_t line_number;   // of the fault
	} rows[] = {
		{ "sound", "120 946684800008 1 2 3 4", "", "", 0 },
		{ "zero seconds", "120 0007 0 0 0 0", "", "", 0 },
		{ "timestamp of 19 digits", "120 1000000000000000000 1 2 3 4", "", "", 0 },
		{ "CPU counters at 2^32 - 1", "120 946684800008 4294967295 4294967295 4294967295 4294967295", "", "",
		    0 },
		{ "wrong tag", "121 946684800008 1 2 3 4", "", "tag 120", 5 },
		{ "short timestamp", "120 008 1 2 3 4", "", "timestamp", 5 },
		{ "padded seconds", "120 0946684800008 1 2 3 4", "", "timestamp", 5 },
		{ "timestamp of 20 digits", "120 10000000000000000000 1 2 3 4", "", "timestamp", 5 },
		{ "counter with leading zero", "120 946684800008 01 2 3 4", "", "counter", 5 },
		{ "counter beyond 32 bits", "120 946684800008 1 2 3 4294967296", "", "counter", 5 },
		{ "three counters", "120 946684800008 1 2 3", "", "counter", 5 },
		{ "two spaces", "120 946684800008 1  2 3 4", "", "counter", 5 },
		{ "five counters", "120 946684800008 1 2 3 4 5", "", "after the fourth", 5 },
		{ "trailing space", "120 946684800008 1 2 3 4 ", "", "after the fourth", 5 },
		{ "a letter after the last", "120 946684800008 1 2 3 4x", "", "after the fourth", 5 },
		{ "NUL after the last", std::string("120 946684800008 1 2 3 4\0", 25), "", "NUL", 5 },
		{ "a channel line", "120 946684800008 1 2 3 4", "ippp0:ONLINE ippp1:OFFLINE ", "", 0 },
		{ "a channel line past 32 bytes", "120 946684800008 1 2 3 4",
		    "ippp0:ONLINE ippp1:OFFLINE ippp2:TRYING ", "", 0 },
		{ "a channel line of 31 bytes", "120 946684800008 1 2 3 4", "ippp0:ONLINE ippp1:OFFLINE ippp",
		    "slot from 0 to 31", 6 },
		{ "slot 32", "120 946684800008 1 2 3 4", "ippp32:ONLINE ", "slot from 0 to 31", 6 },
		{ "slots out of order", "120 946684800008 1 2 3 4", "ippp3:ONLINE ippp1:ONLINE ", "out of order", 6 },
		{ "NUL in the channel line", "120 946684800008 1 2 3 4", std::string("ippp0:\0", 7), "NUL", 6 },
		{ "a byte past 0x80 in the channel line", "120 946684800008 1 2 3 4", "ippp0:\xff ", "expected ippp",
		    6 },
		{ "a header for the channel line", "120 946684800008 1 2 3 4", "120 946684800009 1 2 3 4",
		    "after its header", 5 },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::string stream = header + "\n" + lo + "#\n" + row.line + "\n" + row.channels + "\n#\n";
		for (const Way &way : ways) {
			SCOPED_TRACE(way.name);
			Checked checked = way.from_memory ? check_text(stream) : check_descriptor(stream, way.plain);
			EXPECT_EQ(checked.records, row.why[0] == '\0' ? 2 : 1);
			if (row.why[0] == '\0') {
				EXPECT_EQ(checked.why, "");
			} else {
				EXPECT_NE(checked.why.find(row.why), std::string::npos) << checked.why;
				EXPECT_EQ(checked.line, row.line_number);
			}
		}
	}
}

TEST(SampleStream, ValuesOfARecord)
{
	std::string text = header + "ippp0:ONLINE ippp4:ippp12:TRYING \n" + lo + "#\n";
	RecordReader reader;
	open_text_record_reader(&reader, text.data(), text.size());
	Record record;
	std::string why;
	ASSERT_EQ(next_record(&reader, &record, &why), 1) << why;
	EXPECT_EQ(record.timestamp_ms, 946684800007u);
	EXPECT_EQ(record.cpu[0], 312u); // system
	EXPECT_EQ(record.cpu[1], 845u); // user
	EXPECT_EQ(record.cpu[2], 0u);	// nice
	EXPECT_EQ(record.cpu[3], 997u); // idle
	ASSERT_EQ(record.channels.size(), 3u);
	EXPECT_EQ(record.channels[1].slot, 4);
	EXPECT_EQ(record.channels[1].state, 0);
	EXPECT_EQ(record.channels[2].state, 2);
	ASSERT_EQ(record.interfaces.size(), 1u);
	EXPECT_EQ(interface_name(&record, &record.interfaces[0]), "lo");
	EXPECT_EQ(record.interfaces[0].columns[8], 560u);
	EXPECT_EQ(record.interfaces[0].columns[9], 7u);
}

// An interface line of the given name and first and ninth counters.
std::string
interface_line(const std::string &name, uint64_t received, uint64_t sent)
{
	return name + ": " + std::to_string(received) + " 1 0 0 0 0 0 0 " + std::to_string(sent) + " 2 0 0 0 0 0 0\n";
}

// What the records of a stream hold: each record's names and first counters, or its fault.
std::vector<std::string>
contents_of(RecordReader *reader)
{
	std::vector<std::string> seen;
	Record record;
	for (;;) {
		std::string why;
		int got = next_record(reader, &record, &why);
		if (got == 0)
			return seen;
		if (got < 0) {
			seen.push_back("fault at line " + std::to_string(reader->line_number) + ": " + why);
			if (skip_record(reader) == -1)
				return seen;
			seen.push_back("on from line " + std::to_string(reader->line_number));
			continue;
		}
		std::string text;
		for (const Interface &iface : record.interfaces)
			text += std::string(interface_name(&record, &iface)) + "=" + std::to_string(iface.columns[0]) +
			    "/" + std::to_string(iface.columns[8]) + " ";
		seen.push_back(text);
	}
}

std::vector<std::string>
contents_from_memory(const std::string &text)
{
	RecordReader reader;
	open_text_record_reader(&reader, text.data(), text.size());
	return contents_of(&reader);
}

std::vector<std::string>
contents_from_descriptor(const std::string &text)
{
	int fd = descriptor_of(text);
	EXPECT_NE(fd, -1);
	RecordReader reader;
	EXPECT_EQ(open_record_reader(&reader, fd), 0);
	std::vector<std::string> seen = contents_of(&reader);
	close_record_reader(&reader);
	close(fd);
	return seen;
}

// A line's name is first looked for at its place in the record before: a name
// that is only like it there (a prefix, longer, another at that place) must
// still be read as itself, and a name twice still found.
TEST(SampleStream, NamesAgainstTheRecordBefore)
{
	const std::string first = header + "\n" + interface_line("lo", 1, 2) + interface_line("eth0", 3, 4) +
	    interface_line("a-name-longer-than-eight", 5, 6) + "#\n";
	struct Row {
		const char *name;
		std::string next; // the interface lines of the record after first
		std::string expected;
	} rows[] = {
		{ "the same names",
		    interface_line("lo", 7, 8) + interface_line("eth0", 9, 10) +
			interface_line("a-name-longer-than-eight", 11, 12),
		    "lo=7/8 eth0=9/10 a-name-longer-than-eight=11/12 " },
		{ "a longer name", interface_line("lo", 7, 8) + interface_line("eth01", 9, 10), "lo=7/8 eth01=9/10 " },
		{ "a shorter name", interface_line("lo", 7, 8) + interface_line("eth", 9, 10), "lo=7/8 eth=9/10 " },
		{ "a long name changed in its last byte",
		    interface_line("lo", 7, 8) + interface_line("eth0", 9, 10) +
			interface_line("a-name-longer-than-eighT", 11, 12),
		    "lo=7/8 eth0=9/10 a-name-longer-than-eighT=11/12 " },
		{ "short names changed in their last byte", interface_line("lx", 7, 8) + interface_line("eth1", 9, 10),
		    "lx=7/8 eth1=9/10 " },
		{ "names in another order", interface_line("eth0", 9, 10) + interface_line("lo", 7, 8),
		    "eth0=9/10 lo=7/8 " },
		{ "one more",
		    interface_line("lo", 7, 8) + interface_line("eth0", 9, 10) +
			interface_line("a-name-longer-than-eight", 11, 12) + interface_line("eth1", 13, 14),
		    "lo=7/8 eth0=9/10 a-name-longer-than-eight=11/12 eth1=13/14 " },
		{ "one fewer", interface_line("lo", 7, 8), "lo=7/8 " },
		{ "a new name first", interface_line("wlan0", 7, 8) + interface_line("eth0", 9, 10),
		    "wlan0=7/8 eth0=9/10 " },
		{ "a known name twice", interface_line("lo", 7, 8) + interface_line("lo", 9, 10),
		    "fault at line 11: record names an interface twice" },
		{ "a name of the record at another place, twice",
		    interface_line("lo", 7, 8) + interface_line("eth0", 9, 10) + interface_line("eth0", 11, 12),
		    "fault at line 12: record names an interface twice" },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		// The record after the one that names the same interfaces again, so that each is taken against its place.
		std::string text = first + header + "\n" + row.next + "#\n" + first;
		for (bool from_memory : { true, false }) {
			SCOPED_TRACE(from_memory ? "from memory" : "from a descriptor");
			std::vector<std::string> seen = from_memory ? contents_from_memory(text)
								    : contents_from_descriptor(text);
			ASSERT_GE(seen.size(), 3u);
			EXPECT_EQ(seen[0], "lo=1/2 eth0=3/4 a-name-longer-than-eight=5/6 ");
			EXPECT_EQ(seen[1], row.expected);
			EXPECT_EQ(seen.back(), "lo=1/2 eth0=3/4 a-name-longer-than-eight=5/6 ");
		}
	}
}

// A text held in memory ends where it ends: a line near its end that begins
// with a name of the record before is read no further than the text, and as
// from a descriptor (the sanitizers see a byte read past the end).
TEST(SampleStream, NamesAgainstTheRecordBeforeAtTheEndOfMemory)
{
	const std::string first = header + "\n" + interface_line("lo", 1, 2) +
	    interface_line("a-name-longer-than-eight", 3, 4) + "#\n";
	for (const char *last :
	    { "lo:\n", "lo: 7\n", "lo:", "a-name-longer-than-eight:\n", "a-name-longer-than-eight:" }) {
		SCOPED_TRACE(last);
		std::string text = first + header + "\n" + last;
		// Exactly the text's bytes: a string may keep room after them.
		std::vector<char> held(text.begin(), text.end());
		RecordReader reader;
		open_text_record_reader(&reader, held.data(), held.size());
		std::vector<std::string> seen = contents_of(&reader);
		EXPECT_EQ(seen, contents_from_descriptor(text));
		ASSERT_FALSE(seen.empty());
		EXPECT_EQ(seen[0], "lo=1/2 a-name-longer-than-eight=3/4 ");
	}
}

// The reader's buffer takes the input a block at a time: a line cut at the
// block's end, at any of its bytes, is read whole, as from memory.
TEST(SampleStream, LinesCutAtTheEndOfABlock)
{
	// Records enough to pass the first block; ten interfaces each, counters of every length.
	std::string body;
	for (int i = 0; body.size() < (1u << 20) + 4096; i++) {
		body += "120 " + std::to_string(1700000000 + i) + "000 1 2 3 4\nippp0:ONLINE \n";
		for (int k = 0; k < 10; k++)
			body += interface_line("veth" + std::to_string(k), (uint64_t)i * 1000003 + k,
			    (uint64_t)1 << (i % 64));
		body += "#\n";
	}
	const std::string one = interface_line("veth0", 1, 2);
	// A first record whose name grows a byte at a time moves the block's end over every byte of a line.
	for (size_t shift = 0; shift <= one.size() + 1; shift++) {
		SCOPED_TRACE("shift " + std::to_string(shift));
		std::string text = header + "\n" + interface_line("x" + std::string(shift, 'y'), 5, 6) + "#\n" + body;
		std::vector<std::string> from_descriptor = contents_from_descriptor(text);
		EXPECT_EQ(from_descriptor, contents_from_memory(text));
		EXPECT_GT(from_descriptor.size(), 1000u);
	}
}

// Where a fault is skipped, the lines passed over are counted, the last one too where it has no newline.
TEST(SampleStream, LinesCountedThroughSkips)
{
	struct Row {
		const char *name;
		std::string stream;
		std::vector<std::string> expected;
	} rows[] = {
		{ "a line without its newline at the end", "121 1 2 3 4\njunk\nmore junk",
		    { "fault at line 1: header line does not begin with the tag 120", "on from line 3" } },
		{ "lines up to the next record", "121 1 2 3 4\njunk\n" + header + "\n" + lo + "#\n",
		    { "fault at line 1: header line does not begin with the tag 120", "on from line 2",
			"lo=560/560 " } },
		{ "a bad line within a record", header + "\n" + "lo: 1\n" + lo + "#\n" + header + "\n" + lo + "#\n",
		    { "fault at line 3: interface line: expected 16 numbers", "on from line 5", "lo=560/560 " } },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(contents_from_memory(row.stream), row.expected);
		EXPECT_EQ(contents_from_descriptor(row.stream), row.expected);
	}
}

// Every counter of every record of a text read from a descriptor, or its fault
// and line, by the code for this CPU or by the portable code.
std::vector<std::string>
counters_from_descriptor(const std::string &text, bool plain)
{
	int fd = descriptor_of(text);
	EXPECT_NE(fd, -1);
	RecordReader reader;
	EXPECT_EQ(open_record_reader(&reader, fd), 0);
	reader.plain_code = plain;
	std::vector<std::string> seen;
	Record record;
	for (;;) {
		std::string why;
		int got = next_record(&reader, &record, &why);
		if (got == 0)
			break;
		if (got < 0) {
			seen.push_back("fault at line " + std::to_string(reader.line_number) + ": " + why);
			if (skip_record(&reader) == -1)
				break;
			continue;
		}
		for (const Interface &iface : record.interfaces) {
			std::string counters(interface_name(&record, &iface));
			for (uint64_t column : iface.columns)
				counters += " " + std::to_string(column);
			seen.push_back(counters);
		}
	}
	close_record_reader(&reader);
	close(fd);
	return seen;
}

// The code for this CPU and the portable code read the same counters and find
// the same faults: a number, sound or damaged, placed at each byte from the
// colon on, over the ends of the blocks the wide code takes at once, and lines
// that end at each byte.
TEST(SampleStream, WideAndPortableCodeAgree)
{
	struct Row {
		const char *name;
		std::string number; // with the blank before it, after numbers that fill the line up to a place
		std::string end;    // after the numbers, or after one number fewer where it begins with '-'
	} rows[] = {
		{ "sound", " 7", "\n" },
		{ "zero", " 0", "\n" },
		{ "a leading zero", " 07", "\n" },
		{ "two zeros", " 00", "\n" },
		{ "two spaces", "  7", "\n" },
		{ "a tab for a space", "\t7", "\n" },
		{ "a letter", " 7x", "\n" },
		{ "a NUL", std::string(" 7\0", 3), "\n" },
		{ "sixteen digits", " 1234567890123456", "\n" },
		{ "seventeen digits", " 12345678901234567", "\n" },
		{ "2^64 - 1", " " + max64, "\n" },
		{ "2^64", " 18446744073709551616", "\n" },
		{ "21 digits", " 100000000000000000000", "\n" },
		{ "a space before the newline", " 7", " \n" },
		{ "a seventeenth number", " 7", " 1\n" },
		{ "a letter after the last number", " 7", "x\n" },
		{ "fifteen numbers", " 7", "-\n" },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::string text;
		for (size_t place = 2; place < 150; place++) {
			// Numbers of 1 to 20 digits, each after its space, that take the bytes up to place.
			size_t fillers = (place + 20) / 21, digits = place - fillers;
			std::string line = "n" + std::to_string(place) + ":";
			for (size_t i = 0; i < fillers; i++) {
				size_t n = digits / (fillers - i);
				line += " 1" + std::string(n - 1, '2');
				digits -= n;
			}
			line += row.number;
			size_t count = fillers + 2 + (row.end[0] == '-' ? 1 : 0);
			for (size_t i = count; i <= INTERFACE_COLUMNS; i++)
				line += i % 3 == 0 ? " 12" : " 0";
			line += row.end[0] == '-' ? row.end.substr(1) : row.end;
			text += header + "\n" + line + "#\n";
		}
		std::vector<std::string> wide = counters_from_descriptor(text, false);
		EXPECT_EQ(wide, counters_from_descriptor(text, true));
		EXPECT_GT(wide.size(), 100u);
	}
}

}
