// What both readers' command lines share: the parser of the option rows, their help, and one rule
// of prefixes and units for every amount.
#include "command_line.h"
#include "view.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// What the rows of the parser's tests set.
struct Taken {
	// Two rows of test_rows point here, --quiet and --help, so the row for "-h" shows up as quiet
	// being true.
	bool quiet;
	std::string level; // --level's value, "(none)" where it was given without one
	std::vector<std::string> names;
};
// Shared by the rows and the test: test_rows holds the address of quiet, and the two setters write
// the other fields. It has to stay one object that is reset by assignment, not replaced by a local
// one.
Taken taken;

// A setter returns NULL when it takes the value, or the text of its complaint. Here value is NULL
// when --level came without "=", which is kept apart from an empty value by the word "(none)".
const char *
set_level(ViewOptions *, const char *value)
{
	taken.level = value != NULL ? value : "(none)";
	return NULL;
}

const char *
add_name(ViewOptions *, const char *value)
{
	// The value is used without a NULL check: the row is VALUE_NEEDED, and a missing value has to
	// end in "needs a value" before any setter runs. The text returned here comes out behind the
	// option's name, as "prog: --name: not a name".
	if (strcmp(value, "bad") == 0)
		return "not a name";
	taken.names.push_back(value);
	return NULL;
}

// The rows cover three ways to store an option: a bool by its address (on), a member of
// ViewOptions (flag), and a function (set). The empty row at the end has a NULL name, which is
// what stops find_test_row; new rows go before it.
const OptionRow test_rows[] = {
	{ .name = "--quiet", .on = &taken.quiet, .help = "say less" },
	{ .name = "--utc", .flag = &ViewOptions::utc, .help = "times in UTC" },
	{ .name = "--level", .value = VALUE_OPTIONAL, .value_name = "[=N]", .set = set_level, .help = "how much" },
	{ .name = "--name", .value = VALUE_NEEDED, .value_name = "NAME", .set = add_name, .help = "a name" },
	{ .name = "--help", .on = &taken.quiet, .help = "this help" },
	{},
};

const OptionRow *
find_test_row(std::string_view name)
{
	// Compares whole names, so "--nam" and "--quieter" find nothing. For the same reason
	// "--name=x" is found only when the caller looks up the part before the "=".
	for (const OptionRow *o = test_rows; o->name != NULL; o++)
		if (name == o->name)
			return o;
	return NULL;
}

// Every way of giving options and operands, and the one-line error where it is wrong.
TEST(CommandLine, ReadOptions)
{
	struct Row {
		const char *name;
		std::vector<const char *> args;
		// Where this is false only error is compared; the expectations in between are not looked
		// at.
		bool ok;
		const char *operands; // joined by spaces
		const char *names;    // --name's values, joined by spaces
		const char *level;
		bool quiet, utc;
		const char *error; // the first line of stderr
	} rows[] = {
		{ "operands alone", { "a", "b" }, true, "a b", "", "", false, false, "" },
		{ "a value after =", { "--name=x", "a" }, true, "a", "x", "", false, false, "" },
		{ "a value as the next argument", { "--name", "x", "a" }, true, "a", "x", "", false, false, "" },
		{ "an empty value after =", { "--name=" }, true, "", "", "", false, false, "" },
		{ "= inside the value", { "--name=a=b" }, true, "", "a=b", "", false, false, "" },
		{ "a value that begins with a dash", { "--name", "-x" }, true, "", "-x", "", false, false, "" },
		{ "repeated", { "--name", "x", "--name=y" }, true, "", "x y", "", false, false, "" },
		{ "an optional value left out", { "--level", "a" }, true, "a", "", "(none)", false, false, "" },
		{ "an optional value given", { "--level=3", "a" }, true, "a", "", "3", false, false, "" },
		{ "a flag of the settings", { "--utc" }, true, "", "", "", false, true, "" },
		{ "the program's own flag", { "--quiet" }, true, "", "", "", true, false, "" },
		{ "-h stands for --help", { "-h" }, true, "", "", "", true, false, "" },
		{ "- is an operand", { "-", "--quiet" }, true, "-", "", "", true, false, "" },
		{ "all after -- are operands", { "--", "--quiet", "-h" }, true, "--quiet -h", "", "", false, false,
		    "" },
		{ "unknown", { "--colour" }, false, "", "", "", false, false, "prog: unknown option --colour" },
		{ "a prefix is no name", { "--nam=x" }, false, "", "", "", false, false,
		    "prog: unknown option --nam=x" },
		{ "a longer name is no name", { "--quieter" }, false, "", "", "", false, false,
		    "prog: unknown option --quieter" },
		{ "a value for a flag", { "--quiet=1" }, false, "", "", "", false, false,
		    "prog: unknown option --quiet=1" },
		{ "a value missing at the end", { "a", "--name" }, false, "", "", "", false, false,
		    "prog: --name needs a value" },
		{ "a value refused", { "--name", "bad" }, false, "", "", "", false, false, "prog: --name: not a name" },
		{ "a single dash option", { "-x" }, false, "", "", "", false, false, "prog: unknown option -x" },
	};
	set_program_name("prog");
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		// Without the reset, values would pile up from row to row: the "x y" of the repeated
		// --name would still be there in the rows after it.
		taken = Taken{};
		ViewOptions options;
		// Writable copies of the words, as a program's own arguments are.
		std::vector<std::string> words = { "prog" };
		for (const char *a : row.args)
			words.push_back(a);
		// The pointers are taken only once words is complete, since a later push_back could move
		// the strings and leave them dangling. The array has no closing NULL; its length alone
		// bounds it.
		std::vector<char *> argv;
		for (std::string &w : words)
			argv.push_back(w.data());
		std::vector<const OptionRow *> given;
		std::vector<const char *> operands;
		// The capture ends right after the call and before any check, so error holds what
		// read_options wrote and nothing else.
		testing::internal::CaptureStderr();
		bool ok = read_options((int)argv.size(), argv.data(), find_test_row, &options, &given, &operands);
		std::string error = testing::internal::GetCapturedStderr();
		EXPECT_EQ(ok, row.ok);
		if (!row.ok) {
			// One line, then where the help is.
			EXPECT_EQ(error, std::string(row.error) + "\nTry 'prog --help'.\n");
			continue;
		}
		EXPECT_EQ(error, "");
		std::string joined, names;
		// The std::string around the separator is needed because o is a plain pointer, and two
		// pointers cannot be added. In the loop below n is already a string.
		for (const char *o : operands)
			joined += std::string(joined.empty() ? "" : " ") + o;
		for (const std::string &n : taken.names)
			names += (names.empty() ? "" : " ") + n;
		EXPECT_EQ(joined, row.operands);
		EXPECT_EQ(names, row.names);
		EXPECT_EQ(taken.level, row.level);
		EXPECT_EQ(taken.quiet, row.quiet);
		EXPECT_EQ(options.utc, row.utc);
	}
	// The name outlasts this test, so it is set again for whatever runs later in the same process.
	set_program_name("sample-view");
}

// The help of a row: within 80 columns, its text beside the option or under it where the
// option is too wide.
TEST(CommandLine, OptionHelpWrapped)
{
	OptionRow wide = { .name = "--a-rather-long-option-name",
		.value = VALUE_NEEDED,
		.value_name = "VALUE",
		.help = "words enough to go past the end of one line of eighty columns, and on to a "
			"second line that is indented like the first" };
	std::string text;
	put_option_help(&text, &wide, "prefix: ");
	std::istringstream lines(text);
	std::vector<std::string> seen;
	for (std::string line; std::getline(lines, line);) {
		EXPECT_LE(line.size(), 80u) << line;
		seen.push_back(line);
	}
	// An assertion, not an expectation, because the lines below index seen[0] to seen[2].
	ASSERT_GE(seen.size(), 3u);
	EXPECT_EQ(seen[0], "  --a-rather-long-option-name VALUE");
	EXPECT_EQ(seen[1].find_first_not_of(' '), seen[2].find_first_not_of(' '));
	// "prefix: words " is 14 characters: the prefix stands directly before the help's first word,
	// behind the indent.
	EXPECT_EQ(seen[1].substr(seen[1].find_first_not_of(' '), 14), "prefix: words ");
	// An optional value's name follows the option without a space.
	OptionRow optional = { .name = "--top", .value = VALUE_OPTIONAL, .value_name = "[=N]", .help = "the first" };
	// Emptied so that the check sees this option alone. Its 11 characters are two blanks, "--top"
	// (5) and "[=N]" (4).
	text.clear();
	put_option_help(&text, &optional, "");
	EXPECT_EQ(text.substr(0, 11), "  --top[=N]");
}

TEST(CommandLine, Sizes)
{
	struct Row {
		const char *name, *text;
		bool ok;
		uint64_t bytes;
	} rows[] = {
		{ "bytes", "4096", true, 4096 },
		{ "k is 1000", "64k", true, 64000 },
		{ "K is k", "64K", true, 64000 },
		{ "Ki is 1024", "64Ki", true, 65536 },
		{ "M with B", "4MB", true, 4000000 },
		{ "Mi with B", "4MiB", true, 4194304 },
		{ "Mi without B", "4Mi", true, 4194304 },
		{ "a fraction that is whole bytes", "1.5k", true, 1500 },
		{ "G at the top", "1Gi", true, 1u << 30 },
		{ "past the top", "2G", false, 0 },
		{ "below the least", "1000", false, 0 },
		{ "not whole bytes", "1.0001Ki", false, 0 },
		{ "a rate is no size", "4MB/s", false, 0 },
		{ "bits are no size", "4Mbit", false, 0 },
		{ "an unknown prefix", "4X", false, 0 },
		{ "negative", "-4k", false, 0 },
		{ "no number", "MiB", false, 0 },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		uint64_t bytes = 0;
		// Both limits come from here, 1024 and 2^30. "1Gi" is exactly 2^30 and passes, so the top
		// is included; "1000" is a sound number but too small. "1.5k" gives 1500, while "1.0001Ki"
		// would be 1024.1024 bytes and is refused.
		EXPECT_EQ(parse_size(row.text, 1024, 1u << 30, &bytes), row.ok);
		if (row.ok) {
			EXPECT_EQ(bytes, row.bytes);
		}
	}
}

TEST(CommandLine, RatesAndSizesAlike)
{
	// The prefixes mean the same in a rate as in a size.
	for (const char *text : { "12.5M", "12.5MB", "3Ki", "3KiB", "7G" }) {
		SCOPED_TRACE(text);
		double size = 0, rate = 0;
		// Assertions, so that a text that fails to parse is not compared as 0 with 0. "12.5M" is
		// 12500000 and "3Ki" is 3072 under either kind, and a rate needs no "/s".
		ASSERT_TRUE(parse_amount(text, AMOUNT_BYTES, &size));
		ASSERT_TRUE(parse_amount(text, AMOUNT_RATE, &rate));
		EXPECT_DOUBLE_EQ(size, rate);
	}
}

// Every duration option of both programs reads its value by one rule: these rows are its edges.
TEST(CommandLine, Durations)
{
	// 400 digits are past the largest double, about 1.8e308. The string is named because its row
	// keeps only the pointer from c_str().
	const std::string nines(400, '9');
	struct Row {
		const char *name, *text;
		// Both limits are included: "1" passes with a least of 1, and "1h" with a most of 3600.
		// The row "-5" has a least of -10, so it is the sign that is refused there, not the range.
		long least, most;
		bool ok;
		// Whole seconds after the unit is applied: "0.5m" is 30, but "0.01m" would be 0.6 and is
		// refused. "0.07h" multiplied out in doubles lands just above 252 and must still count as
		// 252.
		long seconds;
	} rows[] = {
		{ "seconds alone", "30", 1, 3600, true, 30 },
		{ "seconds with s", "30s", 1, 3600, true, 30 },
		{ "minutes", "2m", 1, 3600, true, 120 },
		{ "minutes as min", "2min", 1, 3600, true, 120 },
		{ "a fraction of an hour", "1.5h", 1, 86400, true, 5400 },
		{ "a day", "1d", 1, 86400, true, 86400 },
		{ "a fraction that is whole seconds", "0.5m", 1, 3600, true, 30 },
		{ "a fraction a hair beside whole seconds", "0.07h", 1, 3600, true, 252 },
		{ "a point with no fraction", "30.", 1, 3600, true, 30 },
		{ "the least", "1", 1, 3600, true, 1 },
		{ "the most", "1h", 1, 3600, true, 3600 },
		{ "zero where it may be", "0", 0, 3600, true, 0 },
		{ "zero with a unit", "0m", 0, 3600, true, 0 },
		{ "below the least", "0", 1, 3600, false, 0 },
		{ "a second past the most", "3601", 1, 3600, false, 0 },
		{ "past the most by its unit", "2h", 1, 3600, false, 0 },
		{ "not whole seconds", "1.5", 1, 3600, false, 0 },
		{ "not whole seconds by its unit", "0.01m", 0, 3600, false, 0 },
		{ "an unknown unit", "5x", 1, 3600, false, 0 },
		{ "milliseconds are no unit", "500ms", 0, 3600, false, 0 },
		{ "a unit in capitals", "5M", 1, 3600, false, 0 },
		{ "two units", "1h30m", 1, 86400, false, 0 },
		{ "a blank before the unit", "5 m", 1, 3600, false, 0 },
		{ "a unit alone", "m", 0, 3600, false, 0 },
		{ "empty", "", 0, 3600, false, 0 },
		{ "negative", "-5", -10, 3600, false, 0 },
		{ "a plus sign", "+5", 0, 3600, false, 0 },
		{ "a blank before", " 5", 0, 3600, false, 0 },
		{ "an exponent", "1e3", 0, 3600, false, 0 },
		{ "hexadecimal", "0x10", 0, 3600, false, 0 },
		{ "infinity", "inf", 0, 3600, false, 0 },
		{ "two points", "1.2.3", 0, 3600, false, 0 },
		{ "a point alone", ".", 0, 3600, false, 0 },
		{ "huge", "99999999999999999999999d", 0, 100L * 365 * 86400, false, 0 },
		{ "past what a double holds", nines.c_str(), 0, 3600, false, 0 },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		// No row expects -7, so finding it afterwards shows that a refused text wrote nothing. A
		// start of 0 would look the same as a parsed "0".
		long seconds = -7;
		EXPECT_EQ(parse_duration(row.text, row.least, row.most, &seconds), row.ok);
		EXPECT_EQ(seconds, row.ok ? row.seconds : -7); // untouched where refused
	}
}

} // namespace
