// Tests of the ISDN status parser on a non-blocking pipe that stands in for the device.
#include "capture_warnings.h"
#include "isdn_device.h"
#include "isdn_status.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The channel state table as line 2 of a record shows it.
std::string
states_line(const ChannelState *states)
{
	// Indexed by the state's number, so 1 gives OFFLINE, 2 TRYING and 3 ONLINE. Each word ends in
	// a space, which the expected strings must carry too.
	static const char *const words[] = { "", "OFFLINE ", "TRYING ", "ONLINE " };
	std::string line;
	// A value outside 0 to 3 still prints its "ippp" name but no word, so a bad state fails the
	// comparison instead of indexing past the table.
	for (int slot = 0; slot < CHANNEL_SLOTS; slot++)
		if (states[slot] != CHANNEL_NONE)
			line += "ippp" + std::to_string(slot) + ":" +
			    (states[slot] >= 0 && states[slot] <= 3 ? words[states[slot]] : "");
	return line;
}

// The device stand-in: a pipe whose read end is non-blocking, as the program sets it.
struct Device {
	int fd[2];
	Device()
	{
		// The flag applies to both ends: a read of the drained pipe returns at once, and a write
		// that does not fit comes back short or fails, which deliver() reports, instead of hanging
		// the test.
		EXPECT_EQ(pipe2(fd, O_NONBLOCK), 0);
		fcntl(fd[1], F_SETPIPE_SZ, 1 << 20); // room for a flood in one delivery
	}
	~Device() { close(fd[0]), close(fd[1]); }
	void deliver(const std::string &text)
	{
		// Empty text writes nothing and passes, so the parser then meets an empty pipe.
		EXPECT_EQ(write(fd[1], text.data(), text.size()), (ssize_t)text.size());
	}
};

// A table left by an earlier block: shows whether a call replaced it.
const char earlier[] = "ippp30:OFFLINE ";

struct Parsed {
	int result;
	std::string states;
	std::string rest;
	std::vector<std::string> warnings;
	uint32_t capacity;
};

// Feeds the deliveries to a single IsdnStatus with a parse after each, so text left over from one
// call is still there for the next. It stops at the first failure; the result is that of the last
// call made.
Parsed
parse_deliveries(const std::vector<std::string> &deliveries)
{
	Device device;
	IsdnStatus isdn;
	EXPECT_EQ(create_isdn_status(&isdn), 0);
	// No block in these tests uses slot 30, so "ippp30:OFFLINE" in the outcome means the table was
	// left alone, and its absence that it was cleared.
	isdn.states[30] = CHANNEL_OFFLINE;
	// The list is shared between runs, so warnings of an earlier one must go first.
	captured_warnings.clear();
	Parsed parsed = { 0, "", "", {}, 0 };
	for (const std::string &text : deliveries) {
		device.deliver(text);
		parsed.result = parse_isdn_status(device.fd[0], &isdn);
		if (parsed.result != 0)
			break;
		// A successful call must use up every complete block and leave at most a partial one.
		EXPECT_FALSE(has_complete_block(isdn.status_text.text));
	}
	parsed.states = states_line(isdn.states);
	// Copied before release_text_buffer() gives the memory back. Read as a C string, it ends at
	// the first NUL.
	parsed.rest = isdn.status_text.text;
	parsed.warnings = captured_warnings;
	parsed.capacity = isdn.status_text.capacity;
	release_text_buffer(&isdn.status_text);
	return parsed;
}

const std::string idle_block = format_isdn_block(IsdnBlock());
// Channel 0 is in use on device 0 (TRYING); channel 1 is idle on device 1 (OFFLINE).
const std::string two_lines = format_isdn_block(make_isdn_block({ { 0, 0, 1 }, { 1, 1, 0 } }));
// Both channels share device 0, one idle and one in use: the one in use decides, and a flags entry
// of "0" does not raise it to ONLINE.
const std::string dialling = format_isdn_block(make_isdn_block({ { 0, 0, 0 }, { 1, 0, 1 } }, { { 0, "0" } }));
// The same channels, but a flags entry of "1" outranks the usage and gives ONLINE.
const std::string connected = format_isdn_block(make_isdn_block({ { 0, 0, 0 }, { 1, 0, 1 } }, { { 0, "1" } }));

// A block with its line n replaced.
std::string
with_line(const std::string &block, int n, const std::string &line)
{
	std::string before, after = block;
	// Moves the n - 1 lines ahead of the replaced one, newlines included, to before. For
	// "a\nb\nc\n" and n = 2, before is "a\n" and after "b\nc\n".
	for (int i = 1; i < n; i++) {
		size_t end = after.find('\n') + 1;
		before += after.substr(0, end);
		after.erase(0, end);
	}
	// The old line's newline stays, so the new line is passed without one and the block still
	// counts six.
	after.erase(0, after.find('\n'));
	return before + line + after;
}

TEST(HasCompleteBlock, CountsSixNewlines)
{
	struct Row {
		const char *name;
		const char *text;
		bool expected;
	} rows[] = {
		{ "empty", "", false },
		{ "five newlines", "a\nb\nc\nd\ne\n", false },
		{ "six newlines", "\n\n\n\n\n\n", true },
		{ "anywhere, any text", "x\n\ny\n\n\nz\n tail", true },
	};
	// Only the count matters: in the last row the sixth newline follows "z", blank lines count and
	// the tail does not.
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(has_complete_block(row.text), row.expected);
	}
}

TEST(ParseIsdnStatus, Blocks)
{
	std::string partial = "idmap:\t- - \nchmap:\t-1 ";
	std::string garbled = "\x01\xff garbage %s%n\n\t\t\n" + from_line(two_lines, 3);

	IsdnBlock online_by_flags = make_isdn_block({}, { { 7, "1" } });
	// Channel 3 is in use but has no device, so there is no slot to mark.
	IsdnBlock negative_device = make_isdn_block({ { 3, -1, 1 } });
	// Device 40 has no slot and must not stop the parse: device 31, listed after it, still shows
	// up.
	IsdnBlock high_device = make_isdn_block({ { 0, 40, 1 }, { 1, 31, 0 } }, { { 31, "?" } });
	// "+2" reads as device 2, a usage of -1 does not count as in use, and flags of -3 do not count
	// as online, so both devices stay OFFLINE.
	IsdnBlock signed_values = make_isdn_block({ { 0, 2, 0 }, { 1, 3, 0 } });
	signed_values.drmap[0] = "+2";
	signed_values.usage[1] = "-1";
	signed_values.flags[2] = "-3";

	struct Row {
		const char *name;
		std::vector<std::string> deliveries;
		std::string states;
		std::string rest;
	} rows[] = {
		{ "five newlines only", { "idmap:\n\n\n\n\n" }, earlier, "idmap:\n\n\n\n\n" },
		{ "nothing new", { "" }, earlier, "" },
		{ "one block", { two_lines }, "ippp0:TRYING ippp1:OFFLINE ", "" },
		{ "two blocks and a partial third", { connected + two_lines + partial }, "ippp0:TRYING ippp1:OFFLINE ",
		    partial },
		{ "a block in two deliveries", { two_lines.substr(0, 700), two_lines.substr(700) },
		    "ippp0:TRYING ippp1:OFFLINE ", "" },
		{ "garbled lines 1 and 2", { garbled }, "ippp0:TRYING ippp1:OFFLINE ", "" },
		{ "no device, no flags", { idle_block }, "", "" },
		{ "trying", { dialling }, "ippp0:TRYING ", "" },
		{ "online", { connected }, "ippp0:ONLINE ", "" },
		{ "online by flags alone", { format_isdn_block(online_by_flags) }, "ippp7:ONLINE ", "" },
		{ "usage on a negative device", { format_isdn_block(negative_device) }, "", "" },
		{ "device above 31 passed over", { format_isdn_block(high_device) }, "ippp31:OFFLINE ", "" },
		{ "signs", { format_isdn_block(signed_values) }, "ippp2:OFFLINE ippp3:OFFLINE ", "" },
		{ "text after the flags is dropped", { two_lines + "noise\n" }, "ippp0:TRYING ippp1:OFFLINE ", "" },
		{ "a NUL byte is text: the blocks after it are read",
		    { std::string("\0", 1) + idle_block.substr(1) + dialling + connected }, "ippp0:ONLINE ", "" },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		Parsed parsed = parse_deliveries(row.deliveries);
		EXPECT_EQ(parsed.result, 0);
		EXPECT_EQ(parsed.states, row.states);
		EXPECT_EQ(parsed.rest, row.rest);
		// The message is evaluated only when the check fails, so warnings[0] is not touched on an
		// empty list.
		EXPECT_TRUE(parsed.warnings.empty()) << parsed.warnings[0];
	}
}

TEST(ParseIsdnStatus, FailedBlocks)
{
	IsdnBlock big_device = make_isdn_block({ { 0, 1, 0 } });
	// One more than the largest 32-bit signed value. Channel 0 was read before it, so device 1 is
	// already marked OFFLINE when the parse fails.
	big_device.drmap[5] = "2147483648";
	IsdnBlock big_usage = make_isdn_block({ { 0, 1, 1 } });
	big_usage.usage[2] = "99999999999";
	IsdnBlock big_flags = make_isdn_block({ { 0, 1, 1 } });
	big_flags.flags[3] = "-2147483649";

	// Kept as text so that the rows can find the bad value and skip its 11 characters: the warning
	// quotes what follows the value.
	std::string big_usage_text = format_isdn_block(big_usage);
	std::string big_flags_text = format_isdn_block(big_flags);
	std::string out_of_sync = from_line(two_lines, 2) + two_lines;
	std::string no_usage = with_line(two_lines, 4, "usige:\t1 2 3");
	std::string no_flags = with_line(two_lines, 5, "flogs:\t? ?");
	// Four good lines and two bare newlines make six, so the block ends just before "flags:". That
	// word belongs to the next block and must be neither accepted nor quoted; the row cuts its 6
	// characters off the quote.
	std::string cut_after_flags = from_line(two_lines, 1).substr(0, two_lines.find("flags:")) + "\n\nflags:";

	// The states show how far the parse got: devices mark OFFLINE, usage raises to TRYING, flags
	// to ONLINE. With "? 0 ? 0 1" the fifth entry puts device 4 ONLINE before the list runs out.
	struct Row {
		const char *name;
		std::string delivery;
		std::string states; // as far as the failed block had marked
		std::string warning;
	} rows[] = {
		{ "out of sync", out_of_sync, "",
		    "Out of sync while reading from isdninfo. (" + as_quoted(from_line(out_of_sync, 3)) + ")." },
		{ "device number beyond 32 bits", format_isdn_block(big_device), "ippp1:OFFLINE ",
		    "Error while parsing devices (" + as_quoted(" " + join_values(big_device.drmap, 6, 64)) + ")." },
		{ "usage value beyond 32 bits", big_usage_text, "ippp1:TRYING ",
		    "Error while parsing usage information (" +
			as_quoted(big_usage_text.substr(big_usage_text.find("99999999999") + 11)) + ")." },
		{ "flags entry beyond 32 bits", big_flags_text, "ippp1:TRYING ",
		    "Error while parsing flags information (" +
			as_quoted(big_flags_text.substr(big_flags_text.find("-2147483649") + 11)) + ")." },
		{ "devices run out", with_line(two_lines, 3, "drmap:\t0 1 -1 -1 -1 -1 -1 -1 -1 -1 "),
		    "ippp0:OFFLINE ippp1:OFFLINE ", "Devices underflow. (64) expected (10) read." },
		{ "empty device list", with_line(two_lines, 3, "drmap:"), "",
		    "Devices underflow. (64) expected (0) read." },
		{ "usage runs out", with_line(two_lines, 4, "usage:\t0 0 0 "), "ippp0:OFFLINE ippp1:OFFLINE ",
		    "Usage info underflow. (64) expected (3) read." },
		{ "flags run out", with_line(two_lines, 5, "flags:\t? 0 ? 0 1 "),
		    "ippp0:TRYING ippp1:OFFLINE ippp4:ONLINE ", "Flags info underflow. (32) expected (5) read." },
		{ "usage missing", no_usage, "ippp0:OFFLINE ippp1:OFFLINE ",
		    "Missing usage information in isdninfo block. (" + as_quoted(from_line(no_usage, 4)) + ")." },
		{ "flags missing", no_flags, "ippp0:TRYING ippp1:OFFLINE ",
		    "Missing flags information in isdninfo block. (" + as_quoted(from_line(no_flags, 4)) + ")." },
		{ "flags only after the block's end", cut_after_flags, "ippp0:TRYING ippp1:OFFLINE ",
		    "Missing flags information in isdninfo block. (" +
			as_quoted(from_line(cut_after_flags, 4).substr(0, from_line(cut_after_flags, 4).size() - 6)) +
			")." },
		{ "no flags line, then a good block: nothing of the next is taken", no_flags + connected,
		    "ippp0:TRYING ippp1:OFFLINE ",
		    "Missing flags information in isdninfo block. (" + as_quoted(from_line(no_flags, 4)) + ")." },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		Parsed parsed = parse_deliveries({ row.delivery });
		EXPECT_EQ(parsed.result, -1);
		EXPECT_EQ(parsed.states, row.states);
		// Must stop here on a mismatch, since the next line indexes the list.
		ASSERT_EQ(parsed.warnings.size(), 1u);
		EXPECT_EQ(parsed.warnings[0], row.warning);
	}
}

TEST(ParseIsdnStatus, UnparsedTextIsBounded)
{
	std::string flood(ISDN_TEXT_LIMIT + 1, 'x');
	// Two newlines do not help: text past the limit without a sixth one fails just like a single
	// endless line.
	std::string lines_but_no_block = "idmap:\t- \nchmap:\t" + std::string(ISDN_TEXT_LIMIT, '1');
	struct Row {
		const char *name;
		std::vector<std::string> deliveries;
		int result;
		std::string warning;
	} rows[] = {
		{ "at the bound", { std::string(ISDN_TEXT_LIMIT, 'x') }, 0, "" },
		{ "one byte past it", { flood }, -1,
		    "Out of sync while reading from isdninfo. (" + as_quoted(flood) + ")." },
		{ "past it over two calls", { flood.substr(0, 1000), flood.substr(1000) }, -1,
		    "Out of sync while reading from isdninfo. (" + as_quoted(flood) + ")." },
		{ "after a good block", { two_lines + "idmap:" + flood }, -1,
		    "Out of sync while reading from isdninfo. (" + as_quoted("idmap:" + flood) + ")." },
		{ "lines, but never six", { lines_but_no_block }, -1,
		    "Out of sync while reading from isdninfo. (" + as_quoted(lines_but_no_block) + ")." },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		Parsed parsed = parse_deliveries(row.deliveries);
		EXPECT_EQ(parsed.result, row.result);
		// Capacity, not length, is checked, so a buffer that grew too far is caught even if little
		// text is left in it.
		EXPECT_LE(parsed.capacity, (uint32_t)ISDN_TEXT_LIMIT + 4096)
		    << "the text grew past the bound and a piece";
		if (row.warning.empty())
			EXPECT_TRUE(parsed.warnings.empty());
		else
			EXPECT_EQ(parsed.warnings, std::vector<std::string>{ row.warning });
	}
}

TEST(ParseIsdnStatus, BurstOfBlocksEndsOnTheLast)
{
	// 600 blocks at once (about 800 KB): all parsed in one call, the table is the last one's.
	std::string burst;
	// These blocks turn device 0 between TRYING and ONLINE and never mention device 1, so ippp1 in
	// the final table can only come from the last block.
	for (int i = 0; i < 599; i++)
		burst += i % 2 ? connected : dialling;
	burst += two_lines + "idmap:\t- ";
	Parsed parsed = parse_deliveries({ burst });
	EXPECT_EQ(parsed.result, 0);
	EXPECT_EQ(parsed.states, "ippp0:TRYING ippp1:OFFLINE ");
	EXPECT_EQ(parsed.rest, "idmap:\t- ");
	EXPECT_LE(parsed.capacity, (uint32_t)ISDN_TEXT_LIMIT + 4096);
}

TEST(ParseIsdnStatus, FailedDrainKeepsTheTable)
{
	// Reading a directory fails with EISDIR, which gives a read error without a real device.
	int fd = open("/", O_RDONLY | O_DIRECTORY);
	IsdnStatus isdn;
	ASSERT_EQ(create_isdn_status(&isdn), 0);
	isdn.states[30] = CHANNEL_OFFLINE;
	captured_warnings.clear();
	EXPECT_EQ(parse_isdn_status(fd, &isdn), -1);
	EXPECT_EQ(errno, EISDIR);
	// Unlike a block that fails to parse, a failed read leaves the earlier states in place.
	EXPECT_EQ(states_line(isdn.states), earlier);
	ASSERT_EQ(captured_warnings.size(), 1u);
	EXPECT_EQ(captured_warnings[0], "Unable to read from /dev/isdninfo. (Is a directory).");
	close(fd);
	release_text_buffer(&isdn.status_text);
}

}
