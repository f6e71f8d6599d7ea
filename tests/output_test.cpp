// Text made safe for its reader: names on a terminal, JSON strings, UTF-8.
#include "safe_text.h"
#include "screen_cells.h"
#include "test_seed.h"
#include "view.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <set>
#include <string>
#include <vector>

namespace {

std::string
terminal_name(const std::string &name, int cells, int *used)
{
	Output out;
	open_output(&out, -1);
	*used = put_terminal_name(&out, name, cells);
	return out.text;
}

TEST(Output, TerminalNames)
{
	struct Row {
		const char *name;
		std::string input;
		std::string expected;
		int cells;
	} rows[] = {
		{ "plain", "eth0", "eth0", 4 },
		{ "escape sequence", "\x1b[2J\x1b[31m", "\\x1b[2J\\x1b[31m", 15 },
		{ "DEL and a tab", "a\x7f\tb", "a\\x7f\\x09b", 10 },
		{ "invalid UTF-8", "\xff\xfe", "\\xff\\xfe", 8 },
		{ "C1 control, valid UTF-8", "a\xc2\x9b", "a\\xc2\\x9b", 9 },
		{ "backslash doubled", "back\\slash", "back\\\\slash", 11 },
		{ "non-ASCII, one cell each", "caf\xc3\xa9", "caf\xc3\xa9", 4 },
		{ "wide characters, two cells each", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac", 4 },
		// Too long: cut in the middle, the end (which tells names alike apart) keeping the larger half.
		{ "too long: cut in the middle", "a-very-long-interface-name0",
		    "a-very-\xe2\x80\xa6"
		    "ce-name0",
		    16 },
		{ "wide, cut between characters",
		    std::string(9 * 3, 'x')
			.replace(0, 27,
			    "\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5"),
		    "\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe2\x80\xa6\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5",
		    15 },
		{ "escapes are never cut in half", "abcdefghijklm\x1b", "abcdefg\xe2\x80\xa6jklm\\x1b", 16 },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		int used = 0;
		EXPECT_EQ(terminal_name(row.input, 16, &used), row.expected);
		EXPECT_EQ(used, row.cells);
	}
}

TEST(Output, JsonStrings)
{
	struct Row {
		const char *name;
		std::string input;
		std::string expected;
		bool utf8;
	} rows[] = {
		{ "plain", "eth0", "\"eth0\"", true },
		{ "quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", true },
		{ "control characters", "\x1b\x7f", "\"\\u001b\\u007f\"", true },
		{ "invalid bytes", "\xff\xfe", "\"\xef\xbf\xbd\xef\xbf\xbd\"", false },
		{ "overlong slash", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\"", false },
		{ "surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", false },
		{ "cut sequence", "caf\xc3", "\"caf\xef\xbf\xbd\"", false },
		{ "four bytes", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", true },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		Output out;
		open_output(&out, -1);
		put_json_string(&out, row.input);
		EXPECT_EQ(out.text, row.expected);
		EXPECT_EQ(is_utf8(row.input), row.utf8);
	}
}

// Each reader's rule on the names that used to break it or merge with another.
TEST(Output, SafeText)
{
	struct Row {
		const char *name;
		std::string input;
		std::string terminal, tag, label, xml;
	} rows[] = {
		{ "plain", "eth0", "eth0", "eth0", "eth0", "eth0" },
		{ "an invalid byte", "eth\x80", "eth\\x80", "eth\\x80", "eth\\\\x80", "eth\\x80" },
		{ "a real replacement character", "eth\xef\xbf\xbd", "eth\xef\xbf\xbd", "eth\xef\xbf\xbd",
		    "eth\xef\xbf\xbd", "eth\xef\xbf\xbd" },
		{ "a control byte", "a\x01", "a\\x01", "a\\x01", "a\\\\x01", "a\\x01" },
		{ "the text of an escape", "a\\x01", "a\\\\x01", "a\\x5cx01", "a\\\\\\\\x01", "a\\\\x01" },
		{ "a backslash at the end", "tail\\", "tail\\\\", "tail\\x5c", "tail\\\\\\\\", "tail\\\\" },
		{ "two at the end", "tail\\\\", "tail\\\\\\\\", "tail\\x5c\\x5c", "tail\\\\\\\\\\\\\\\\",
		    "tail\\\\\\\\" },
		{ "specials of each", "a,b=c d\"e<f>&", "a,b=c d\"e<f>&", "a\\,b\\=c\\ d\"e<f>&", "a,b=c d\\\"e<f>&",
		    "a,b=c d&quot;e&lt;f&gt;&amp;" },
		{ "a newline", "a\nb", "a\\x0ab", "a\\x0ab", "a\\\\x0ab", "a\\x0ab" },
		{ "zero width space", "e\xe2\x80\x8bth0", "e\\xe2\\x80\\x8bth0", "e\xe2\x80\x8bth0", "e\xe2\x80\x8bth0",
		    "e\xe2\x80\x8bth0" },
		{ "right-to-left override",
		    "\xe2\x80\xae"
		    "eth",
		    "\\xe2\\x80\\xae"
		    "eth",
		    "\xe2\x80\xae"
		    "eth",
		    "\xe2\x80\xae"
		    "eth",
		    "\xe2\x80\xae"
		    "eth" },
		{ "byte order mark", "\xef\xbb\xbfx", "\\xef\\xbb\\xbfx", "\xef\xbb\xbfx", "\xef\xbb\xbfx",
		    "\xef\xbb\xbfx" },
		{ "U+FFFF, which XML does not allow", "a\xef\xbf\xbf", "a\xef\xbf\xbf", "a\xef\xbf\xbf",
		    "a\xef\xbf\xbf", "a\\xef\\xbf\\xbf" },
		{ "a C1 control", "a\xc2\x9b", "a\\xc2\\x9b", "a\xc2\x9b", "a\xc2\x9b", "a\xc2\x9b" },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		Output out;
		open_output(&out, -1);
		put_terminal_name(&out, row.input, 1000);
		EXPECT_EQ(out.text, row.terminal);
		const struct {
			const EscapeRule *rule;
			const std::string *expected;
		} readers[] = { { &tag_rule, &row.tag }, { &label_rule, &row.label }, { &xml_rule, &row.xml } };
		for (const auto &reader : readers) {
			out.text.clear();
			put_safe(&out, row.input, reader.rule);
			EXPECT_EQ(out.text, *reader.expected);
		}
	}
}

// Names that differ stay different in every reader: the mapping is one to one.
TEST(Output, NamesNeverMerge)
{
	const std::vector<std::string> names = { "eth\x80", "eth\x81", "eth\xef\xbf\xbd", "eth\\x80", "a\x01", "a\\x01",
		"a\\\\x01", "tail\\", "tail\\\\", "tail", "tail\\x5c", "x,y", "x\\,y", "x\\\\,y", "e\xe2\x80\x8bth0",
		"eth0", "\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd", "\\xff\\xfe", "a\"b", "a\\\"b", "a\nb", "a\\nb",
		"a\\x0ab" };
	const EscapeRule *rules[] = { &terminal_rule, &tag_rule, &label_rule, &xml_rule };
	for (const EscapeRule *rule : rules) {
		std::set<std::string> seen;
		for (const std::string &name : names) {
			Output out;
			open_output(&out, -1);
			put_safe(&out, name, rule);
			EXPECT_TRUE(seen.insert(out.text).second) << "two names became " << out.text;
		}
	}
}

// The tag value each engine stores from line protocol: influxd takes the
// backslash off before a comma, an equals sign or a space; VictoriaMetrics
// also before a backslash. Any other backslash stays.
static std::string
stored_tag(std::string_view written, bool victoria)
{
	std::string stored;
	for (size_t i = 0; i < written.size(); i++) {
		char next = i + 1 < written.size() ? written[i + 1] : '\0';
		bool taken = next == ',' || next == '=' || next == ' ' || (victoria && next == '\\');
		if (written[i] == '\\' && taken)
			i++;
		stored.push_back(written[i]);
	}
	return stored;
}

// influxd and VictoriaMetrics store every name's tag alike, and two names as two.
TEST(Output, TagsStoredAlike)
{
	const std::vector<std::string> names = { "tail\\", "tail\\x5c", "tail\\\\", "back\\slash", "x\\,y", "x,y",
		"x\\\\,y", "a b", "a\\ b", "e=f", "e\\=f", "a\x01", "a\\x01", "eth\x80", "eth\\x80", "\\" };
	std::set<std::string> seen;
	for (const std::string &name : names) {
		SCOPED_TRACE(name);
		Output out;
		open_output(&out, -1);
		put_safe(&out, name, &tag_rule);
		std::string influxd = stored_tag(out.text, false);
		EXPECT_EQ(influxd, stored_tag(out.text, true));
		EXPECT_TRUE(seen.insert(influxd).second) << "two names stored as " << influxd;
	}
}

// Fixed decimals as printf prints them, halfway cases and all.
TEST(Output, FixedDecimals)
{
	struct Row {
		const char *name;
		double value;
		int decimals;
	} rows[] = {
		{ "zero", 0, 1 },
		{ "below one", 0.04, 1 },
		{ "halfway in binary, even", 0.25, 1 },
		{ "halfway in binary, odd", 0.75, 1 },
		{ "just below halfway", 0.15, 1 },
		{ "just above halfway", 0.35, 1 },
		{ "whole milliseconds", 1.001, 3 },
		{ "a large rate", 123456789.95, 1 },
		{ "negative zero", -0.04, 1 },
		{ "negative", -2.5, 1 },
		{ "no decimals", 2.5, 0 },
		{ "past the fast range", 1e300, 1 },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		char expected[400];
		snprintf(expected, sizeof expected, "%.*f", row.decimals, row.value);
		Output out;
		open_output(&out, -1);
		put_fixed(&out, row.value, row.decimals);
		EXPECT_EQ(out.text, expected);
	}
	// Every hundredth and thousandth from 0 to 100, each rounded to one and two decimals.
	for (int i = 0; i <= 100000; i++) {
		for (int decimals : { 1, 2 }) {
			double value = i / 1000.0;
			char expected[64];
			snprintf(expected, sizeof expected, "%.*f", decimals, value);
			Output out;
			open_output(&out, -1);
			put_fixed(&out, value, decimals);
			ASSERT_EQ(out.text, expected) << value;
		}
	}
}

// printf's digits of a value with the given decimals, without the trailing zeros of its
// fraction nor a point left alone: what format_decimal writes.
static std::string
printf_decimal(double value, int decimals)
{
	char text[400];
	snprintf(text, sizeof text, "%.*f", decimals, value);
	std::string digits = text;
	if (digits.find('.') != std::string::npos) {
		while (digits.back() == '0')
			digits.pop_back();
		if (digits.back() == '.')
			digits.pop_back();
	}
	return digits;
}

// Decimals without trailing zeros as printf rounds them: the two of the CPU shares from their
// table of fractions, inline and in the call, the three of the rates the general way, at halves in binary, at the
// edges of the fast range and outside it.
TEST(Output, DecimalsAsPrintfRoundsThem)
{
	struct Row {
		const char *name;
		double value;
		int decimals;
	} rows[] = {
		{ "zero", 0, 2 },
		{ "a tenth", 0.1, 2 },
		{ "a hundredth", 0.01, 2 },
		{ "rounded to a tenth", 2.499, 2 },
		{ "rounded up to whole", 99.996, 2 },
		{ "halfway in binary, even", 0.125, 2 },
		{ "halfway in binary, odd", 0.375, 2 },
		{ "a whole hundred", 100, 2 },
		{ "the last whole split", 9999999999999, 2 },
		{ "a whole number past the split", 10000000000000, 2 },
		{ "past the fast range", 1e15 + 2, 2 },
		{ "eight digits and a fraction", 12345678.91, 2 },
		{ "nine digits and a fraction", 123456789.07, 2 },
		{ "negative", -2.25, 2 },
		{ "negative, rounded to zero", -0.001, 2 },
		{ "the largest double", 1.7976931348623157e308, 2 },
		{ "infinite", INFINITY, 2 },
		{ "not a number", NAN, 2 },
		{ "three decimals", 1.2345, 3 },
		{ "three decimals, a trailing zero", 1.2501, 3 },
		{ "no decimals", 2.5, 0 },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		char text[FIXED_SIZE];
		std::string expected = printf_decimal(row.value, row.decimals);
		EXPECT_EQ(std::string(text, format_decimal(text, row.value, row.decimals)), expected);
		if (row.decimals == 2) {
			EXPECT_EQ(std::string(text, format_two_decimals(text, row.value)), expected);
		}
	}
	// Every thousandth from 0 to 100, and the shares of a few counts of ticks as the tracker makes them.
	std::vector<double> values;
	for (int i = 0; i <= 100000; i++)
		values.push_back(i / 1000.0);
	for (uint64_t ticks : { 1, 3, 7, 99, 101, 400, 997, 4096 })
		for (uint64_t d = 0; d <= ticks; d++)
			values.push_back(100.0 * (double)d / (double)ticks);
	for (double value : values) {
		char text[FIXED_SIZE];
		std::string expected = printf_decimal(value, 2);
		ASSERT_EQ(std::string(text, format_decimal(text, value, 2)), expected) << value;
		ASSERT_EQ(std::string(text, format_two_decimals(text, value)), expected) << value;
		ASSERT_EQ(std::string(text, format_decimal(text, value, 3)), printf_decimal(value, 3)) << value;
	}
}

// Whole numbers from the digit pairs, at every count of digits and at the ends.
TEST(Output, WholeNumbers)
{
	std::vector<uint64_t> values = { 0, UINT64_MAX, UINT64_MAX - 1 };
	for (uint64_t power = 1; power <= 1000000000000000000u; power *= 10)
		for (uint64_t v : { power - 1, power, power + 1, 2 * power - 1 })
			values.push_back(v);
	for (uint64_t v : values) {
		Output out;
		open_output(&out, -1);
		put_u64(&out, v);
		put_decimal(&out, (double)(v % (1ull << 50)), 3);
		char end[24];
		char *start = format_digits_before(end + sizeof end, v);
		EXPECT_EQ(out.text, std::to_string(v) + std::to_string(v % (1ull << 50))) << v;
		EXPECT_EQ(std::string(start, end + sizeof end), std::to_string(v)) << v;
	}
}

// The wide way of two pairs, in a function made for the CPUs that run it.
__attribute__((target("avx2,bmi,bmi2"))) static char *
format_two_pairs_wide(char *o, char separator, const uint64_t first[2], const uint64_t second[2])
{
	return format_two_pairs_avx2(o, separator, first, second);
}

// Two pairs of values below 10^8, the rates of CSV's usual row, the portable way and the wide
// one (where this CPU runs it) beside the digits of std::to_string: every count of digits at
// each of the four places, zeros inside and at the ends of the halves of four, 0 and the
// largest, and nothing written past the 40 bytes at o.
TEST(Output, TwoPairsOfShortWholes)
{
	struct Row {
		const char *name;
		uint64_t first[2], second[2];
	};
	std::vector<Row> rows = {
		{ "all zero", { 0, 0 }, { 0, 0 } },
		{ "all the largest", { 99999999, 99999999 }, { 99999999, 99999999 } },
		{ "one digit and eight", { 7, 99999999 }, { 10000000, 3 } },
		{ "zeros inside", { 10203040, 90000009 }, { 10000001, 10001000 } },
		{ "at the ends of the halves of four", { 9999, 10000 }, { 10001, 99990000 } },
		{ "usual rates", { 19436, 19 }, { 6478, 6 } },
	};
	// Every count of digits at every place, beside values of other counts.
	std::vector<uint64_t> values = { 0 };
	for (uint64_t power = 1; power < 100000000; power *= 10)
		for (uint64_t v : { power, power + 1, 2 * power - 1, 10 * power - 1 })
			values.push_back(v);
	size_t n = values.size();
	for (size_t i = 0; i < n; i++) {
		for (int place = 0; place < 4; place++) {
			uint64_t four[4] = { values[(i + 1) % n], values[(i + 7) % n], values[(i + 13) % n],
				values[(i + 19) % n] };
			four[place] = values[i];
			rows.push_back({ "a count of digits at a place", { four[0], four[2] }, { four[1], four[3] } });
		}
	}
	// Every pair of counts in each half of the wide way's lanes, the eight digits of 10^7 and
	// above among them.
	for (uint64_t a = 10; a <= 100000000; a *= 10)
		for (uint64_t b = 1; b < 100000000; b *= 10)
			rows.push_back({ "a pair of counts of digits", { a - 1, b }, { b, a - 1 } });
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::string expected = "," + std::to_string(row.first[0]) + "," + std::to_string(row.second[0]) + "," +
		    std::to_string(row.first[1]) + "," + std::to_string(row.second[1]);
		char text[48];
		memset(text, '#', sizeof text);
		EXPECT_EQ(std::string(text, format_two_pairs(text, ',', row.first, row.second)), expected);
		EXPECT_EQ(std::string(text + 40, 8), std::string(8, '#'));
		if (!cpu_runs_wide_code())
			continue;
		memset(text, '#', sizeof text);
		EXPECT_EQ(std::string(text, format_two_pairs_wide(text, ',', row.first, row.second)), expected);
		EXPECT_EQ(std::string(text + 40, 8), std::string(8, '#'));
	}
}

// Whole numbers written in place, eight digits at once: zeros inside and at the
// end of each piece of eight and of four, every value to 10^5 and across 10^8,
// and nothing written past the 20 bytes at o.
// Hundredths written directly are put_shortest's bytes for their value: every value to 3 * 10^5,
// each count of digits with trailing zeros (where the scientific form is shorter), and the edge
// of 10^15, past which put_shortest writes them itself.
TEST(Output, HundredthsAsTheShortestForm)
{
	std::vector<uint64_t> values;
	for (uint64_t v = 0; v <= 300000; v++)
		values.push_back(v);
	for (uint64_t power = 1; power <= 10000000000000000000ull / 10; power *= 10)
		for (uint64_t d : std::initializer_list<uint64_t>{ 1, 2, 9, 10, 11, 12, 99, 100, 101, 123, 4294967 })
			if (d <= UINT64_MAX / power)
				for (int64_t step : { -1, 0, 1 })
					values.push_back(d * power + (uint64_t)step);
	for (uint64_t v : std::initializer_list<uint64_t>{ 999999999999999ull, 1000000000000000ull, 1000000000000001ull,
		 4294967295ull * 100 + 1, 9007199254740993ull, UINT64_MAX })
		values.push_back(v);
	// One pair of outputs for every value: opening one takes its buffer anew.
	Output want, got;
	open_output(&want, -1);
	open_output(&got, -1);
	for (uint64_t v : values) {
		want.text.clear();
		got.text.clear();
		put_shortest(&want, (double)v / 100);
		put_hundredths(&got, v);
		ASSERT_EQ(got.text, want.text) << v;
	}
}

TEST(Output, WholeNumbersInPlace)
{
	std::vector<uint64_t> values = { 100, 101, 110, 1000, 10001, 10010, 100100, 1000000, 10000001, 10203040,
		99999999, 90000009, 100000000, 100000001, 1000000010, 120000000034, 10000000000000000000u,
		18000000000000000009u, UINT64_MAX };
	for (uint64_t v = 0; v < 100000; v++)
		values.push_back(v);
	for (uint64_t v = 99990000; v < 100010000; v += 7)
		values.push_back(v);
	for (uint64_t v : values) {
		char text[20 + 8];
		memset(text, '#', sizeof text);
		char *end = format_whole(text, v);
		ASSERT_EQ(std::string(text, end), std::to_string(v)) << v;
		ASSERT_EQ(std::string(text + 20, 8), std::string(8, '#')) << v;
		// Below 10^8, the short way made in place writes the same digits.
		if (v < 100000000) {
			char short_text[8];
			char *short_end = format_short_whole(short_text, (uint32_t)v);
			ASSERT_EQ(std::string(short_text, short_end), std::to_string(v)) << v;
		}
	}
}

// The digits below 10^8 in lanes and in one word are the same bytes: every value below 10^6,
// and steps through the rest that meet every digit in every place.
TEST(Output, EightDigitsInLanesAndInOneWord)
{
	std::vector<uint32_t> values;
	for (uint32_t v = 0; v < 1000000; v++)
		values.push_back(v);
	for (uint32_t v = 1000000; v < 100000000; v += 997)
		values.push_back(v);
	for (uint32_t v : { 9999999u, 10000000u, 10000001u, 12345678u, 87654321u, 99990000u, 99999999u })
		values.push_back(v);
	for (uint32_t v : values) {
		uint64_t word = eight_digit_bytes_in_word(v);
		char digits[9];
		snprintf(digits, sizeof digits, "%08u", v);
		uint64_t expected = 0;
		for (int i = 7; i >= 0; i--)
			expected = expected << 8 | (uint64_t)(digits[i] - '0');
		ASSERT_EQ(word, expected) << v;
#if defined(__SSE2__)
		ASSERT_EQ(eight_digit_bytes_in_lanes(v), word) << v;
		// Two at once, beside a value of every other length.
		uint32_t other = (uint32_t)(((uint64_t)v * 2654435761u) % 100000000);
		uint64_t first, second;
		two_eight_digit_bytes_in_lanes(v, other, &first, &second);
		ASSERT_EQ(first, word) << v;
		ASSERT_EQ(second, eight_digit_bytes_in_word(other)) << other;
		two_eight_digit_bytes_in_lanes(other, v, &first, &second);
		ASSERT_EQ(second, word) << v;
#endif
	}
}

// The flat way writes format_whole's digits for values of every length, with no more than its
// 16 bytes written below 10^16.
TEST(Output, FlatWholeNumbers)
{
	std::vector<uint64_t> values = { 0, UINT64_MAX, UINT64_MAX - 1, 10000000000000000ull - 1, 10000000000000000ull,
		18446744073709551615ull / 10 };
	for (uint64_t power = 1; power <= 1000000000000000000ull; power *= 10)
		for (uint64_t v : { power - 1, power, power + 1, 2 * power - 1, 9 * power + (power - 1) })
			values.push_back(v);
	values.push_back(10000000000000000000ull);
	for (uint64_t v = 0; v < 20000; v++)
		values.push_back(v);
	for (uint64_t v = 99990000; v < 100010000; v += 3)
		values.push_back(v);
	for (uint64_t v : values) {
		char text[20 + 8];
		memset(text, '#', sizeof text);
		char *end = format_flat_whole(text, v);
		ASSERT_EQ(std::string(text, end), std::to_string(v)) << v;
		size_t room = v < 10000000000000000ull ? 16 : 20;
		ASSERT_EQ(std::string(text + room, sizeof text - room), std::string(sizeof text - room, '#')) << v;
	}
}

// A name written once is copied after only while the same name stays at its place.
TEST(Output, WrittenNamesFollowTheirPlace)
{
	struct Row {
		const char *name;
		size_t index;
		const char *interface;
		const char *expected;
	} rows[] = {
		{ "first at its place", 0, "eth0", "eth0" },
		{ "a place beyond the others", 3, "a,b", "\"a,b\"" },
		{ "the same name again", 0, "eth0", "eth0" },
		{ "another name at the same place", 0, "eth1", "eth1" },
		{ "a shorter name there", 0, "eth", "eth" },
		{ "an empty name", 3, "", "" },
		{ "a name after the empty one", 3, "x", "x" },
		{ "a place between", 1, "lo", "lo" },
	};
	WrittenNames names;
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(written_name(&names, row.index, row.interface, put_csv_field), row.expected);
	}
}

// A record's time from the minute kept before is the one localtime_r gives, second by
// second across a change of the clock, a change within a minute, a leap second, and where
// the zone changes between two records of the same minute.
TEST(Output, RecordTimesAcrossChangesOfTheClock)
{
	struct Row {
		const char *name, *zone;
		int64_t around; // a change of the clock, in seconds since the epoch
	} rows[] = {
		{ "summer time ends", "Europe/Berlin", 1792890000 },
		{ "summer time begins", "Europe/Berlin", 1774746000 },
		{ "a change half a minute in", "AAA-1BBB-2,M3.5.0/2:00:30,M10.5.0/3:00:30", 1792890030 },
		{ "a leap second", "right/Europe/Berlin", 1483228826 },
		{ "an offset with seconds", "XYZ-5:34:35", 1792890000 },
	};
	auto same = [](const struct tm &a, const struct tm &b) {
		return a.tm_sec == b.tm_sec && a.tm_min == b.tm_min && a.tm_hour == b.tm_hour &&
		    a.tm_mday == b.tm_mday && a.tm_mon == b.tm_mon && a.tm_year == b.tm_year &&
		    a.tm_wday == b.tm_wday && a.tm_yday == b.tm_yday && a.tm_isdst == b.tm_isdst &&
		    a.tm_gmtoff == b.tm_gmtoff && std::string(a.tm_zone) == b.tm_zone;
	};
	ViewOptions local, utc;
	utc.utc = true;
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		setenv("TZ", row.zone, 1);
		tzset();
		for (const ViewOptions *options : { &local, &utc }) {
			for (int64_t s = row.around - 130; s < row.around + 130; s++) {
				struct tm kept, fresh;
				split_record_time(options, s, &kept);
				split_time(options, s, &fresh);
				ASSERT_TRUE(same(kept, fresh)) << s << (options->utc ? " UTC" : " local");
			}
		}
	}
	// The same minute in one zone, then in another.
	for (const char *zone : { "Europe/Berlin", "America/New_York", "Europe/Berlin" }) {
		SCOPED_TRACE(zone);
		setenv("TZ", zone, 1);
		tzset();
		struct tm kept, fresh;
		split_record_time(&local, 1792890000, &kept);
		split_time(&local, 1792890000, &fresh);
		EXPECT_TRUE(same(kept, fresh));
	}
	unsetenv("TZ");
	tzset();
}

// A record's time written from the text of the one before is the text worked out in full,
// record after record across the end of a minute, an hour, a day and a year, a change of the
// clock, a leap second, an offset with seconds, a year of five digits, and a change of zone
// within a minute; with and without milliseconds, local and UTC.
TEST(Output, RecordTimesAsWrittenInFull)
{
	struct Row {
		const char *name, *zone;
		int64_t around; // the moment to step across, in seconds since the epoch
		int64_t step_ms;
	} rows[] = {
		{ "the end of a day and a year", "Europe/Berlin", 1798758000, 1000 },
		{ "the end of an hour, by odd steps", "America/New_York", 1792890000, 1250 },
		{ "summer time ends", "Europe/Berlin", 1792890000, 1000 },
		{ "summer time begins", "Europe/Berlin", 1774746000, 999 },
		{ "a change half a minute in", "AAA-1BBB-2,M3.5.0/2:00:30,M10.5.0/3:00:30", 1792890030, 1000 },
		{ "a leap second", "right/Europe/Berlin", 1483228826, 1000 },
		{ "an offset with seconds", "XYZ-5:34:35", 1792890000, 1000 },
		{ "a year of five digits", "UTC", 253402300770, 1000 },
	};
	ViewOptions local, utc;
	utc.utc = true;
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		setenv("TZ", row.zone, 1);
		tzset();
		for (const ViewOptions *options : { &local, &utc }) {
			for (bool millis : { true, false }) {
				uint64_t first = (uint64_t)(row.around - 130) * 1000 + 7;
				for (uint64_t ms = first; ms < first + 260000; ms += (uint64_t)row.step_ms) {
					char kept[ISO_TIME_SIZE], full[ISO_TIME_SIZE];
					size_t n = format_iso_time(kept, options, ms, millis);
					size_t m = format_full_iso_time(full, options, ms, millis);
					ASSERT_EQ(std::string(kept, n), std::string(full, m))
					    << ms << (options->utc ? " UTC" : " local") << (millis ? " ms" : "");
				}
			}
		}
	}
	// The same minute in one zone, then in another, and back.
	for (const char *zone : { "Europe/Berlin", "America/New_York", "Europe/Berlin" }) {
		SCOPED_TRACE(zone);
		setenv("TZ", zone, 1);
		tzset();
		for (uint64_t ms : { 1792890000250ull, 1792890001250ull }) {
			char kept[ISO_TIME_SIZE], full[ISO_TIME_SIZE];
			size_t n = format_iso_time(kept, &local, ms, true);
			size_t m = format_full_iso_time(full, &local, ms, true);
			EXPECT_EQ(std::string(kept, n), std::string(full, m)) << ms;
		}
	}
	unsetenv("TZ");
	tzset();
}

// The sixteen columns after their keys, whatever pattern of zeros they show and in whatever
// order the patterns come, for two sets of keys in turns: the same text as key by key.
TEST(Output, ColumnsWithRunsOfZeros)
{
	struct Row {
		const char *name;
		uint32_t zeros;	  // bit k: column k is 0
		uint64_t nonzero; // the value of each column that is not 0, or 0 for one of its own
	} rows[] = {
		{ "all zero", 0xffff, 0 },
		{ "none zero", 0, 0 },
		{ "the usual: bytes and packets counted", 0xfcfc, 0 },
		{ "only the first", 0xfffe, 0 },
		{ "only the last", 0x7fff, 0 },
		{ "every other", 0x5555, 0 },
		{ "the usual again", 0xfcfc, 0 },
		{ "a pattern kept in the same place as the usual", 0xfcfc ^ 0x0009, 0 },
		{ "the usual after it", 0xfcfc, 0 },
		{ "values with only their high half set", 0x0f0f, 1ull << 32 },
		{ "values with only their low half set", 0xf0f0, 0xffffffffu },
		{ "values with only their top bit set", 0x3333, 1ull << 63 },
	};
	ColumnKeys json, influx;
	make_column_keys(&json, ",\"", ",\"", "\":");
	make_column_keys(&influx, " ", ",", "=");
	struct Keys {
		const ColumnKeys *keys;
		char suffix;
		uint64_t max;
	} sets[] = { { &json, '\0', UINT64_MAX }, { &influx, 'i', (uint64_t)INT64_MAX } };
	// Each set through every pattern, then the other set: the patterns kept for one are not the other's.
	for (const Keys &set : sets) {
		for (const Row &row : rows) {
			SCOPED_TRACE(row.name);
			uint64_t values[16];
			for (int k = 0; k < 16; k++)
				values[k] = row.zeros & (1u << k) ? 0
				    : row.nonzero != 0		  ? row.nonzero
				    : k == 15			  ? UINT64_MAX
								  : (uint64_t)(k + 1) * 1000003;
			std::string expected;
			for (int k = 0; k < 16; k++) {
				expected.append(set.keys->text[k], set.keys->size[k]);
				expected += std::to_string(values[k] < set.max ? values[k] : set.max);
				if (set.suffix != '\0')
					expected += set.suffix;
			}
			Output out;
			open_output(&out, -1);
			put_columns(&out, set.keys, values, set.suffix, set.max);
			EXPECT_EQ(out.text, expected);
		}
	}
}

// The screen's columns, each as make_cell_form takes it.
struct CellColumn {
	const char *name;
	bool iec;
	Quantity kind;
	int width;
	const char *unit;
	int tail;
};
const CellColumn cell_columns[] = {
	{ "bytes a second", false, QUANTITY_BYTES, 12, "", 3 },
	{ "bytes a second, powers of 1024", true, QUANTITY_BYTES, 12, "", 3 },
	{ "packets a second", false, QUANTITY_RATE, 12, "", 3 },
	{ "a total", false, QUANTITY_BYTES, 13, "B", 4 },
	{ "a total, powers of 1024", true, QUANTITY_BYTES, 13, "B", 4 },
	{ "a narrow rate", false, QUANTITY_RATE, 9, "", 3 },
	{ "a narrow total", true, QUANTITY_BYTES, 10, "B", 4 },
	{ "a count, whole below 1 k", false, QUANTITY_COUNT, 10, "", 3 },
	{ "a column too wide for the usual cells", false, QUANTITY_BYTES, 30, "B", 4 },
};

// A cell as the general way writes it.
std::string
general_cell(const CellForm *form, double value)
{
	char cell[QUANTITY_SIZE];
	return std::string(cell,
	    format_any_quantity(cell, form->scale, value, form->kind, form->width, form->unit, form->tail));
}

// Values at each edge of a column's cells: each prefix's first value and the doubles around
// it, the halves of its tenths, the last tenth before six cells, and values that are no
// quantity; then values spread over every power, the same each run.
std::vector<double>
edge_values(const UnitScale *scale)
{
	std::vector<double> values = { 0, 0.04, 0.05, 0.25, 0.35, 0.45, 0.5, 1.5, 2.5, 999.4, 999.5, 999.94, 999.949999,
		999.95, 999.96, 1023.4, 1023.5, 1023.95, 9999.95, -0.0, -5, NAN, INFINITY, 5e21, 5e23, 18250, 18350,
		999950, 1048063, 68719476735, 68719476736, 999950000000 };
	for (int p = 0; p < UNIT_PREFIXES; p++) {
		double power = scale->power[p];
		double base = scale->power[1];
		double at = (base - 0.05) * power;
		for (double v : { at, nextafter(at, 0), nextafter(at, INFINITY), 18.25 * power, 18.35 * power,
			 0.05 * power, 9999.95 * power, 99999.95 * power, 1.05 * power, 512 * power, 1023.94 * power,
			 1023.96 * power, 1024.04 * power })
			values.push_back(v);
	}
	// The whole values exactly halfway between two tenths, at the start and the end of each prefix.
	for (int p = 1; p < 4; p++)
		for (uint64_t n = 0; n < 10240; n = n == 2000 ? 9000 : n + 1) {
			uint64_t power = (uint64_t)scale->power[p];
			if ((2 * n + 1) * power % 20 == 0)
				values.push_back((double)((2 * n + 1) * power / 20));
		}
	// Spread values of a seed that a failure can be run again with.
	uint64_t seed = test_seed("screen cells");
	for (int i = 0; i < 8000; i++) {
		next_chance(&seed);
		double mantissa = (double)(seed >> 11) / (double)(1ull << 53);
		int exponent = (int)(seed % 23);
		values.push_back(mantissa * pow(10, exponent));
		// A counter's difference over a step a few milliseconds off a second, as the rates are.
		values.push_back((double)(seed % 100000000) / (1 + (double)(seed % 7) / 1000));
	}
	return values;
}

// The screen's usual cells, written from a column's form, are those of the general way for
// every value: at the edges of the prefixes, at halves, past six cells and for no quantity.
TEST(Output, ScreenCellsAsTheGeneralWayWritesThem)
{
	for (const CellColumn &column : cell_columns) {
		SCOPED_TRACE(column.name);
		ViewOptions options;
		options.iec = column.iec;
		CellForm form;
		make_cell_form(&form, unit_scale(&options, column.kind), column.kind, column.width, column.unit,
		    column.tail);
		for (double value : edge_values(form.scale)) {
			SCOPED_TRACE(value);
			char cell[QUANTITY_SIZE];
			std::string got(cell, format_cell(cell, &form, value));
			ASSERT_EQ(got, general_cell(&form, value));
			// The whole values about it, as a one-second step's rates and the totals take them.
			if (!(value >= 1 && value < 1e19))
				continue;
			for (uint64_t whole : { (uint64_t)value - 1, (uint64_t)value, (uint64_t)value + 1 }) {
				SCOPED_TRACE(whole);
				std::string whole_got(cell, format_whole_cell(cell, &form, whole));
				ASSERT_EQ(whole_got, general_cell(&form, (double)whole));
			}
		}
		// Each whole value below the first prefix, as a one-second step's small rates take it.
		for (uint64_t whole = 0; form.usable && whole < form.whole_at[0]; whole++) {
			SCOPED_TRACE(whole);
			char cell[QUANTITY_SIZE];
			std::string got(cell, put_small_cell(cell, &form, whole));
			ASSERT_EQ(got, general_cell(&form, (double)whole));
		}
	}
}

// A total copied from its kept cell is what the general way writes for it, as it grows by
// small steps and large over every prefix, and after it falls (a total moved to another
// interface); the kept text, as a row's last cell ends, is that cell without its blanks after.
TEST(Output, KeptTotalsAsTheGeneralWayWritesThem)
{
	struct Walk {
		const char *name;
		uint64_t first, step, last;
	} walks[] = {
		{ "byte by byte past 1 k", 990, 1, 1100 },
		{ "by 37 bytes past 1 M", 900000, 37, 1100000 },
		{ "by 999 bytes to 20 M", 0, 999, 20000000 },
		{ "by halves of a tenth of M", 949950, 50000, 20000000 },
		{ "by about a second of a busy link", 1000, 123456789, 2000000000000 },
		{ "through the last prefixes", 1ull << 50, 1ull << 53, UINT64_MAX - (1ull << 54) },
	};
	for (const CellColumn &column : cell_columns) {
		if (column.kind != QUANTITY_BYTES)
			continue;
		SCOPED_TRACE(column.name);
		ViewOptions options;
		options.iec = column.iec;
		CellForm form;
		make_cell_form(&form, unit_scale(&options, column.kind), column.kind, column.width, column.unit,
		    column.tail);
		for (const Walk &walk : walks) {
			SCOPED_TRACE(walk.name);
			KeptCell kept = no_kept_cell;
			std::vector<uint64_t> values;
			for (uint64_t v = walk.first; v <= walk.last && v >= walk.first; v += walk.step)
				values.push_back(v);
			// Back to the start, as a total moved from another interface.
			values.push_back(walk.first);
			for (uint64_t value : values) {
				SCOPED_TRACE(value);
				char cell[QUANTITY_SIZE];
				std::string got(cell, format_kept_cell(cell, &form, &kept, value));
				std::string general = general_cell(&form, (double)value);
				ASSERT_EQ(got, general);
				// As the last cell of a row: its text without the blanks after it.
				if (value >= kept.low && value <= kept.high) {
					ASSERT_EQ(std::string(kept.text, kept.text_size),
					    general.substr(0, general.find_last_not_of(' ') + 1));
				}
			}
		}
	}
}

// A CPU share as format_tenths writes it in five cells and a percent sign, at the halves and
// the edges of the table.
TEST(Output, SharesAsFormatTenthsWritesThem)
{
	std::vector<double> values = { 0, 0.05, 0.25, 0.35, 2.45, 2.55, 12.25, 99.95, 99.949999, 100, 999.94, 999.95,
		1000, 12345.6, -1, NAN, INFINITY };
	for (int i = 0; i <= 100000; i++)
		values.push_back(100.0 * i / 100000);
	for (double value : values) {
		SCOPED_TRACE(value);
		char cell[48];
		char *end = cell + 40;
		char *start = format_tenths(end, value, 5);
		*end++ = '%';
		char share[32];
		EXPECT_EQ(std::string(share, format_share(share, value)), std::string(start, end));
	}
}

// Quantities in their cells: at the edges of the prefixes, halfway, below zero, in narrow
// columns, past their cells and with no cells at all.
TEST(Output, QuantitiesInTheirCells)
{
	struct Row {
		const char *name;
		double value;
		Quantity kind;
		bool iec;
		int width;
		const char *unit;
		int tail;
		const char *expected;
	} rows[] = {
		{ "just below a thousand", 999.94, QUANTITY_RATE, false, 12, "", 3, "    999.9   " },
		{ "rounds up to the next prefix", 999.95, QUANTITY_RATE, false, 12, "", 3, "      1.0 k " },
		{ "bytes a second", 1e6, QUANTITY_BYTES, false, 12, "", 3, "      1.0 M " },
		{ "whole bytes below 1 k", 512, QUANTITY_BYTES, false, 13, "B", 4, "      512 B  " },
		{ "a total in T", 1.5e12, QUANTITY_BYTES, false, 13, "B", 4, "      1.5 TB " },
		{ "powers of 1024", 1536, QUANTITY_BYTES, true, 13, "B", 4, "      1.5 KiB" },
		{ "halfway, as printf rounds", 0.25, QUANTITY_RATE, false, 12, "", 3, "      0.2   " },
		{ "below zero", -5, QUANTITY_RATE, false, 12, "", 3, "      0.0   " },
		{ "a narrow column", 2.5e6, QUANTITY_BYTES, false, 9, "", 3, "   2.5 M " },
		{ "the last prefix, six cells", 5e21, QUANTITY_BYTES, false, 12, "", 3, "   5000.0 E " },
		{ "past six cells", 5e23, QUANTITY_BYTES, false, 12, "", 3, " 500000.0 E " },
		{ "no cells", 2.5e6, QUANTITY_BYTES, false, 0, "B", 0, "2.5 MB" },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		ViewOptions options;
		options.iec = row.iec;
		Output out;
		open_output(&out, -1);
		put_quantity(&out, &options, row.value, row.kind, row.width, row.unit, row.tail);
		EXPECT_EQ(out.text, row.expected);
	}
}

}
