// The picture's parts on literal inputs: pixel columns, axis ticks and the choice of interfaces.
#include "svg.h"

#include <gtest/gtest.h>

#include <math.h>

namespace {

// Columns as text: "-" for an empty one, "|" before one that the line must not enter, then min/mean/max.
std::string
show_columns(const std::vector<PictureColumn> &columns)
{
	std::string text;
	for (const PictureColumn &c : columns) {
		if (!text.empty())
			text += " ";
		// The empty case comes before the division, so a count of 0 never reaches c.sum / c.count.
		// Such a column prints "-" whatever its broken flag says.
		if (c.count == 0) {
			text += "-";
			continue;
		}
		char part[64];
		// The mean is worked out here from sum and count. In the burst row the middle column holds
		// four values, 1, 90, 1 and 1, so it shows 93 / 4 = 23.25 while the maximum stays 90.
		snprintf(part, sizeof part, "%s%g/%g/%g", c.broken ? "|" : "", c.min, c.sum / c.count, c.max);
		text += part;
	}
	return text;
}

TEST(Picture, Columns)
{
	// NAN stands for a record without a value. It leaves its column empty and makes the next
	// filled column start with "|", whereas columns that are empty only because no record fell
	// there are joined across.
	const float gap = NAN;
	struct Row {
		const char *name;
		std::vector<int64_t> times;
		std::vector<float> values;
		int columns;
		std::string expected;
	} rows[] = {
		{ "one value a column", { 0, 1000, 2000 }, { 1, 2, 3 }, 3, "|1/1/1 2/2/2 3/3/3" },
		{ "a burst of one record keeps its maximum", { 0, 1, 2, 3, 4, 5, 6, 7, 8 },
		    { 1, 1, 1, 1, 90, 1, 1, 1, 1 }, 3, "|1/1/1 1/23.25/90 1/1/1" },
		{ "a gap stays a gap", { 0, 1000, 5000, 6000 }, { 1, 2, gap, 4 }, 7, "|1/1/1 2/2/2 - - - - |4/4/4" },
		{ "a reset is a gap", { 0, 1000, 2000, 3000 }, { 1, gap, 3, 4 }, 4, "|1/1/1 - |3/3/3 4/4/4" },
		{ "sparse records still join", { 0, 10000 }, { 5, 7 }, 5, "|5/5/5 - - - 7/7/7" },
		{ "outside the range", { -5, 0, 10, 99 }, { 9, 1, 2, 9 }, 2, "|1/1/1 2/2/2" },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::vector<PictureColumn> columns;
		// The row that ends at 99 is binned over 0 to 10, which puts its first and last records
		// outside the range. Their value 9 must not show in any column.
		int64_t last = row.times.back() == 99 ? 10 : row.times.back();
		bin_values(row.times, row.values, 0, last, row.columns, &columns);
		EXPECT_EQ(show_columns(columns), row.expected);
	}
}

TEST(Picture, AxisTicks)
{
	struct Row {
		const char *name;
		double max;
		std::vector<double> expected;
	} rows[] = {
		{ "a round top gets room", 100, { 0, 25, 50, 75, 100, 125 } },
		{ "steps of 2", 9, { 0, 2, 4, 6, 8, 10 } },
		{ "steps of 2.5", 11, { 0, 2.5, 5, 7.5, 10, 12.5 } },
		{ "steps of 5", 17, { 0, 5, 10, 15, 20 } },
		{ "below one", 0.3, { 0, 0.1, 0.2, 0.3, 0.4 } },
		{ "nothing at all", 0, { 0, 0.25, 0.5, 0.75, 1, 1.25 } },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::vector<double> ticks;
		axis_ticks(row.max, &ticks);
		// Stops the test on a size mismatch, because the loop below indexes the expected list by
		// the ticks' own count.
		ASSERT_EQ(ticks.size(), row.expected.size());
		for (size_t i = 0; i < ticks.size(); i++)
			EXPECT_NEAR(ticks[i], row.expected[i], 1e-9);
	}
	// Commas are set in groups of three from the right, so 999 has none and 1234567 has two.
	EXPECT_EQ(with_thousands(86400), "86,400");
	EXPECT_EQ(with_thousands(0), "0");
	EXPECT_EQ(with_thousands(999), "999");
	EXPECT_EQ(with_thousands(1234567), "1,234,567");
}

// The labels of a value axis: each tick with the decimals its step needs, and no more.
TEST(Picture, AxisLabels)
{
	struct Row {
		const char *name;
		double max;
		std::string expected;
	} rows[] = {
		{ "steps of 0.25", 1.1, "0 0.25 0.5 0.75 1 1.25" },
		{ "steps of 2.5", 11, "0 2.5 5 7.5 10 12.5" },
		{ "steps of 0.1", 0.3, "0 0.1 0.2 0.3 0.4" },
		{ "steps of 0.025", 0.11, "0 0.025 0.05 0.075 0.1 0.125" },
		{ "whole steps", 9, "0 2 4 6 8 10" },
		{ "thousands", 4500, "0 1,000 2,000 3,000 4,000 5,000" },
		{ "thousands with a fraction", 11000, "0 2,500 5,000 7,500 10,000 12,500" },
		{ "nothing at all", 0, "0 0.25 0.5 0.75 1 1.25" },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::vector<double> ticks;
		axis_ticks(row.max, &ticks);
		// The decimals come from the step alone and serve the whole axis. A step of 0.25 needs
		// two, yet the expected labels are "0.5" and "1", so tick_label must drop trailing zeros.
		int decimals = tick_decimals(ticks[1] - ticks[0]);
		std::string labels;
		for (double t : ticks)
			labels += (labels.empty() ? "" : " ") + tick_label(t, decimals);
		EXPECT_EQ(labels, row.expected);
	}
}

TEST(Picture, InterfaceChoice)
{
	struct Row {
		const char *name;
		std::vector<std::string> patterns;
		size_t limit;
		std::vector<std::string> expected;
		// Counts the interfaces cut by the limit, not the idle ones. With a limit of 2, three
		// interfaces have traffic and one is cut; veth0 with 0 bytes is not counted.
		size_t left_out;
	} rows[] = {
		{ "busiest first, idle ones left out", {}, 16, { "eth0", "veth1", "lo" }, 0 },
		{ "the cap", {}, 2, { "eth0", "veth1" }, 1 },
		{ "a pattern, in the stream's order", { "veth*" }, 16, { "veth0", "veth1" }, 0 },
		{ "a name and a pattern", { "lo", "e*" }, 16, { "lo", "eth0" }, 0 },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		ViewOptions options;
		options.patterns = row.patterns;
		Picture p;
		init_picture(&p, &options, 1200);
		// The order here matters: without patterns the choice is sorted by bytes, but with
		// patterns it follows this order, so lo with 10 bytes precedes eth0 with 5000. A pattern
		// also brings in the idle veth0.
		for (auto [name, bytes] : std::vector<std::pair<std::string, double>>{ { "lo", 10 }, { "eth0", 5000 },
			 { "veth0", 0 }, { "veth1", 300 } }) {
			PictureSeries s;
			s.name = name;
			s.bytes = bytes;
			p.series.push_back(s);
		}
		// A starting value that no row expects, so a count that choose_series fails to set is
		// noticed.
		size_t left_out = 99;
		std::vector<std::string> names;
		for (size_t i : choose_series(&p, row.limit, &left_out))
			names.push_back(p.series[i].name);
		EXPECT_EQ(names, row.expected);
		EXPECT_EQ(left_out, row.left_out);
	}
}

}

namespace {

TEST(Picture, ClockThatJumpsFarAhead)
{
	// One record stamped in the far future: the axis spans it with a few ticks, not millions.
	ViewOptions options;
	options.utc = true;
	Picture p;
	init_picture(&p, &options, 1200);
	Record record = {};
	Change change = {};
	change.time = TIME_FIRST;
	// Both passes must see the same records and changes: the first scans them, plan_drawing then
	// fixes the layout, and the second adds the values to it.
	for (int pass = 1; pass <= 2; pass++) {
		change.time = TIME_FIRST;
		// The third stamp is one second after the first, so the clock jumps far ahead for a single
		// record and then returns.
		for (uint64_t ms : { 1797588569355ull, 179758857038569355ull, 1797588570355ull }) {
			record.timestamp_ms = ms;
			if (pass == 1)
				scan_for_picture(&p, &record, &change);
			else
				add_to_picture(&p, &record, &change);
			change.time = TIME_BACK;
		}
		if (pass == 1)
			plan_drawing(&p);
	}
	finish_picture(&p);
	Output out;
	open_output(&out, -1);
	draw_picture(&out, &p);
	// The length of the drawing stands in for the number of ticks, since each tick drawn adds
	// text.
	EXPECT_LT(out.text.size(), 20000u);
}

}
