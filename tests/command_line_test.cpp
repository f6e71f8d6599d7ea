// The amounts both readers take: one rule of prefixes and units for every option.
#include "command_line.h"

#include <gtest/gtest.h>

namespace {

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
		ASSERT_TRUE(parse_amount(text, AMOUNT_BYTES, &size));
		ASSERT_TRUE(parse_amount(text, AMOUNT_RATE, &rate));
		EXPECT_DOUBLE_EQ(size, rate);
	}
}

} // namespace
