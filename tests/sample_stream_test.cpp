// Tests of the record stream grammar that sample-view reads and checks.
#include "stream.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string header = "120 946684800007 312 845 0 997\n";
const std::string lo = "lo: 560 7 0 0 0 0 0 0 560 7 0 0 0 0 0 0\n";

// The count of whole records before the first fault, and the fault ("" for none) with its line.
struct Checked {
	int records;
	std::string why;
	size_t line;
};

Checked
check_text(const std::string &text)
{
	RecordReader reader;
	open_text_record_reader(&reader, text.data(), text.size());
	Checked checked = { 0, "", 0 };
	Record record;
	for (;;) {
		int got = next_record(&reader, &record, &checked.why);
		if (got == 0)
			return checked;
		if (got < 0) {
			checked.line = reader.line_number;
			return checked;
		}
		checked.records++;
	}
}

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
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		Checked checked = check_text(row.stream);
		EXPECT_EQ(checked.records, row.records);
		if (row.why[0] == '\0') {
			EXPECT_EQ(checked.why, "");
		} else {
			EXPECT_NE(checked.why.find(row.why), std::string::npos) << checked.why;
			EXPECT_EQ(checked.line, row.line);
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

}
