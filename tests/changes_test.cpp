// The change tracker on literal streams: wraps, resets, time steps and running totals.
#include "changes.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

// "T SYSTEM USER NICE IDLE" and interface lines "name rx tx" become a record text.
std::string
record(uint64_t ms, uint32_t system, uint32_t user, uint32_t nice, uint32_t idle, const std::string &interfaces = "")
{
	// The second newline ends an empty channel state line. The interfaces have to be whole lines,
	// each with its newline, or the # would not stand alone on its line.
	return "120 " + std::to_string(ms) + " " + std::to_string(system) + " " + std::to_string(user) + " " +
	    std::to_string(nice) + " " + std::to_string(idle) + "\n\n" + interfaces + "#\n";
}

// The byte counts stand in columns 0 and 8, a constant 1 in the packet columns 1 and 9, and 0
// elsewhere, so between two records only the byte counters can move. iface("lo", 10, 20) gives
// "lo: 10 1 0 0 0 0 0 0 20 1 0 0 0 0 0 0".
std::string
iface(const std::string &name, uint64_t rx, uint64_t tx)
{
	return name + ": " + std::to_string(rx) + " 1 0 0 0 0 0 0 " + std::to_string(tx) + " 1 0 0 0 0 0 0\n";
}

// The changes of every step of a stream.
std::vector<Change>
track_stream(const std::string &text)
{
	RecordReader reader;
	open_text_record_reader(&reader, text.data(), text.size());
	// Two records take turns: number n is read into slot n % 2 while slot (n + 1) % 2 still holds
	// the one before it. For n = 3 the new record goes to slot 1 and record 2 is in slot 0.
	Record records[2];
	Tracker tracker;
	init_tracker(&tracker);
	std::vector<Change> changes;
	std::string why;
	for (size_t n = 0; next_record(&reader, &records[n % 2], &why) == 1; n++) {
		Change change;
		track_record(&tracker, n ? &records[(n + 1) % 2] : NULL, &records[n % 2], &change);
		changes.push_back(change);
	}
	// The loop stops at a fault as well as at the end; an empty reason tells the two apart, so a
	// malformed stream in a row is reported here.
	EXPECT_EQ(why, "");
	return changes;
}

// Each row is a whole stream, and just the outcome of its last step is compared; the steps before
// it build up what the tracker judges by, such as the usual step length and tick rate.
TEST(Tracker, Steps)
{
	const uint64_t t = 1797588569355;
	// 296 below 2^32. In the wrap row the user counter goes from here to 704, a step of 296 + 704
	// = 1000, and the total goes on to 4294968000, beyond 32 bits.
	const uint32_t near_wrap = 4294967000u;
	struct Row {
		const char *name;
		std::string stream;
		// A gap is judged against earlier steps: 3600 s after a step of 1 s is one, 60 s after 60
		// s is not, and 1 s after a single 0.3 s among steps of 1 s is not either.
		TimeStep time; // of the last step
		// A reset covers all four counters at once, even if one alone went back, and a forward
		// jump far above the usual rate counts as one too: system going from 200 to 3000000000
		// within 0.5 s.
		CpuStep cpu;
		std::vector<uint64_t> delta; // system, user, nice, idle of the last step
		// Totals begin with the first record's own values, grow by delta, and start over from the
		// new values at a reset: 600, 700, 3, 8990 after idle fell from 9000 to 8990.
		std::vector<uint64_t> total;
	} rows[] = {
		{ "first record", record(t, 1, 2, 3, 4), TIME_FIRST, CPU_FIRST, { 0, 0, 0, 0 }, { 1, 2, 3, 4 } },
		{ "forward", record(t, 1, 2, 3, 4) + record(t + 1000, 11, 22, 3, 104), TIME_NORMAL, CPU_COUNTED,
		    { 10, 20, 0, 100 }, { 11, 22, 3, 104 } },
		{ "32-bit wrap", record(t, 1, near_wrap, 3, 4) + record(t + 1000, 11, 704, 3, 104), TIME_NORMAL,
		    CPU_COUNTED, { 10, 1000, 0, 100 }, { 11, 4294968000u, 3, 104 } },
		{ "a reboot: small values later",
		    record(t, 5000000, 6000000, 3, 90000000) + record(t + 60000, 11, 22, 0, 400), TIME_NORMAL,
		    CPU_RESET, { 0, 0, 0, 0 }, { 11, 22, 0, 400 } },
		{ "a counter drops by 10 ticks", record(t, 500, 600, 3, 9000) + record(t + 1000, 600, 700, 3, 8990),
		    TIME_NORMAL, CPU_RESET, { 0, 0, 0, 0 }, { 600, 700, 3, 8990 } },
		{ "equal times", record(t, 1, 2, 3, 4) + record(t, 1, 2, 3, 4), TIME_NONE, CPU_COUNTED, { 0, 0, 0, 0 },
		    { 1, 2, 3, 4 } },
		{ "clock back, counters on", record(t, 1, 2, 3, 4) + record(t - 5000, 11, 22, 3, 104), TIME_BACK,
		    CPU_COUNTED, { 10, 20, 0, 100 }, { 11, 22, 3, 104 } },
		{ "a saved stream twice",
		    record(t, 1, 2, 3, 4) + record(t + 1000, 11, 22, 3, 104) + record(t, 1, 2, 3, 4), TIME_BACK,
		    CPU_RESET, { 0, 0, 0, 0 }, { 1, 2, 3, 4 } },
		{ "a large gap",
		    record(t, 1, 2, 3, 4) + record(t + 1000, 2, 3, 3, 4) + record(t + 3601000, 12, 23, 3, 4), TIME_GAP,
		    CPU_COUNTED, { 10, 20, 0, 0 }, { 12, 23, 3, 4 } },
		{ "the interval changed",
		    record(t, 1, 2, 3, 4) + record(t + 1000, 2, 3, 3, 4) + record(t + 61000, 3, 4, 3, 4) +
			record(t + 121000, 4, 5, 3, 4),
		    TIME_NORMAL, CPU_COUNTED, { 1, 1, 0, 0 }, { 4, 5, 3, 4 } },
		{ "one short step does not make the next a gap",
		    record(t, 0, 0, 0, 0) + record(t + 1000, 0, 0, 0, 400) + record(t + 2000, 0, 0, 0, 800) +
			record(t + 2300, 0, 0, 0, 920) + record(t + 3300, 0, 0, 0, 1320),
		    TIME_NORMAL, CPU_COUNTED, { 0, 0, 0, 400 }, { 0, 0, 0, 1320 } },
		{ "a reboot across a four-hour gap",
		    record(t, 3000000000u, 3100000000u, 1000000, 4000000000u) +
			record(t + 1000, 3000000100u, 3100000100u, 1000000, 4000000200u) +
			record(t + 14401000, 1000, 2000, 0, 50000),
		    TIME_GAP, CPU_RESET, { 0, 0, 0, 0 }, { 1000, 2000, 0, 50000 } },
		{ "another sampler's records between: a forward jump",
		    record(t, 100, 100, 0, 1000) + record(t + 1000, 200, 200, 0, 1200) +
			record(t + 1500, 3000000000u, 200, 0, 1200),
		    TIME_NORMAL, CPU_RESET, { 0, 0, 0, 0 }, { 3000000000u, 200, 0, 1200 } },
		{ "a counter steps back by 496",
		    record(t, 100, 100, 0, 1000) + record(t + 1000, 200, 200, 0, 1200) +
			record(t + 2000, 300, 300, 0, 904),
		    TIME_NORMAL, CPU_RESET, { 0, 0, 0, 0 }, { 300, 300, 0, 904 } },
		{ "a wrap at the usual rate stays a wrap",
		    record(t, 100, 4294967000u, 0, 1000) + record(t + 1000, 200, 4294967200u, 0, 1200) +
			record(t + 2000, 300, 104, 0, 1400),
		    TIME_NORMAL, CPU_COUNTED, { 100, 200, 0, 200 }, { 300, 4294967400u, 0, 1400 } },
		{ "a step far ahead in time",
		    record(1000, 1, 2, 3, 4) + record(2000, 1, 2, 3, 4) + record(4000000000000001000u, 1, 2, 3, 4) +
			record(8000000000000001000u, 1, 2, 3, 4),
		    TIME_NORMAL, CPU_COUNTED, { 0, 0, 0, 0 }, { 1, 2, 3, 4 } },
		{ "a step forward past 2^63 ms is no step back",
		    record(1000, 1, 2, 3, 4) + record(9999999999999999999u, 1, 2, 3, 4), TIME_NORMAL, CPU_COUNTED,
		    { 0, 0, 0, 0 }, { 1, 2, 3, 4 } },
		{ "and back again", record(9999999999999999999u, 1, 2, 3, 4) + record(1000, 1, 2, 3, 4), TIME_BACK,
		    CPU_COUNTED, { 0, 0, 0, 0 }, { 1, 2, 3, 4 } },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::vector<Change> changes = track_stream(row.stream);
		ASSERT_FALSE(changes.empty());
		const Change &last = changes.back();
		EXPECT_EQ(last.time, row.time);
		EXPECT_EQ(last.cpu, row.cpu);
		EXPECT_EQ(std::vector<uint64_t>(last.cpu_delta, last.cpu_delta + 4), row.delta);
		EXPECT_EQ(std::vector<uint64_t>(last.cpu_total, last.cpu_total + 4), row.total);
	}
}

// The CPU shares are decided once, by the tracker, for the screen, CSV and the picture alike.
TEST(Tracker, SharesDecidedOnce)
{
	const uint64_t t = 1797588569355;
	struct Row {
		const char *name;
		std::string stream;
		CpuShares shares; // of the last step
		// The ticks of the counted row add up to 100, so each share equals its own difference and
		// can be compared exactly as a double.
		std::vector<double> percent;
	} rows[] = {
		{ "first record", record(t, 1, 2, 3, 4), SHARES_FIRST, { 0, 0, 0, 0 } },
		{ "a usual step", record(t, 0, 0, 0, 0) + record(t + 1000, 10, 20, 10, 60), SHARES_COUNTED,
		    { 10, 20, 10, 60 } },
		{ "equal times, counters on", record(t, 0, 0, 0, 0) + record(t, 10, 20, 10, 60), SHARES_NO_STEP,
		    { 0, 0, 0, 0 } },
		{ "clock back", record(t, 0, 0, 0, 0) + record(t - 1000, 10, 20, 10, 60), SHARES_NO_STEP,
		    { 0, 0, 0, 0 } },
		{ "a gap", record(t, 0, 0, 0, 0) + record(t + 1000, 1, 1, 1, 1) + record(t + 3601000, 2, 2, 2, 2),
		    SHARES_NO_STEP, { 0, 0, 0, 0 } },
		{ "a reboot", record(t, 5000000, 6000000, 3, 90000000) + record(t + 60000, 11, 22, 0, 400),
		    SHARES_RESET, { 0, 0, 0, 0 } },
		{ "no tick counted", record(t, 1, 2, 3, 4) + record(t + 1000, 1, 2, 3, 4), SHARES_NO_TICKS,
		    { 0, 0, 0, 0 } },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::vector<Change> changes = track_stream(row.stream);
		ASSERT_FALSE(changes.empty());
		const Change &last = changes.back();
		EXPECT_EQ(last.shares, row.shares);
		// Zeroed first, because the rows without shares expect four zeros whether or not
		// cpu_shares writes anything when it returns false.
		double shares[4] = {};
		EXPECT_EQ(cpu_shares(&last, shares), row.shares == SHARES_COUNTED);
		EXPECT_EQ(std::vector<double>(shares, shares + 4), row.percent);
	}
}

// Interfaces are matched by name, not by place: with eth0 and lo swapped, the differences come as
// 4 and 20, in the new record's order.
TEST(Tracker, Interfaces)
{
	const uint64_t t = 1797588569355;
	struct Row {
		const char *name;
		std::string stream;
		// for each interface of the last record: "new", "rx reset", "tx reset", "both reset" or its rx delta
		std::vector<std::string> states;
		// Places in the record before, not in the last one: wlan0 was second there, so its row
		// expects 1.
		std::vector<uint32_t> gone;
	} rows[] = {
		{ "same order",
		    record(t, 0, 0, 0, 0, iface("lo", 10, 20) + iface("eth0", 5, 5)) +
			record(t + 1000, 0, 0, 0, 0, iface("lo", 30, 40) + iface("eth0", 9, 9)),
		    { "20", "4" }, {} },
		{ "order changed",
		    record(t, 0, 0, 0, 0, iface("lo", 10, 20) + iface("eth0", 5, 5)) +
			record(t + 1000, 0, 0, 0, 0, iface("eth0", 9, 9) + iface("lo", 30, 40)),
		    { "4", "20" }, {} },
		{ "one new, one gone",
		    record(t, 0, 0, 0, 0, iface("lo", 10, 20) + iface("wlan0", 5, 5)) +
			record(t + 1000, 0, 0, 0, 0, iface("lo", 30, 40) + iface("eth1", 1, 1)),
		    { "20", "new" }, { 1 } },
		{ "receive only went back",
		    record(t, 0, 0, 0, 0, iface("eth0", 500, 500)) +
			record(t + 1000, 0, 0, 0, 0, iface("eth0", 10, 900)),
		    { "rx reset" }, {} },
		{ "transmit only went back",
		    record(t, 0, 0, 0, 0, iface("eth0", 500, 500)) +
			record(t + 1000, 0, 0, 0, 0, iface("eth0", 900, 10)),
		    { "tx reset" }, {} },
		{ "the same names' bytes, split at other places",
		    record(t, 0, 0, 0, 0, iface("ab", 10, 20) + iface("c", 5, 5)) +
			record(t + 1000, 0, 0, 0, 0, iface("a", 30, 40) + iface("bc", 9, 9)),
		    { "new", "new" }, { 0, 1 } },
		{ "all gone",
		    record(t, 0, 0, 0, 0, iface("lo", 10, 20) + iface("eth0", 1, 1)) + record(t + 1000, 0, 0, 0, 0), {},
		    { 0, 1 } },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::vector<Change> changes = track_stream(row.stream);
		ASSERT_EQ(changes.size(), 2u);
		const Change &last = changes.back();
		std::vector<std::string> states;
		// The order of the tests matters: a new interface is named so whatever its other flags
		// say, and a difference is shown just when neither direction was reset.
		for (const InterfaceChange &c : last.interfaces)
			states.push_back(c.is_new	   ? "new"
				: c.rx_reset && c.tx_reset ? "both reset"
				: c.rx_reset		   ? "rx reset"
				: c.tx_reset		   ? "tx reset"
							   : std::to_string(c.delta[0]));
		EXPECT_EQ(states, row.states);
		EXPECT_EQ(last.gone, row.gone);
	}
}

// A usual record's pass over the interfaces at their places, the portable way and AVX2's, on
// the same pairs of records: the same answer (the names' lengths alike) and the same changes,
// every field written over what the change held before.
TEST(Tracker, SamePlacesBothWays)
{
	const uint64_t t = 1797588569355;
	std::string nine_before, nine_now, nine_back;
	// Nine leaves one over after groups of two, four or eight. In nine_now the receive differences
	// are 50 + 6 * i, from 50 to 98, so each interface's result is distinct and one put at a wrong
	// place would show.
	for (int i = 0; i < 9; i++) {
		std::string name = "veth" + std::to_string(i);
		nine_before += iface(name, 100 + (uint64_t)i, 200);
		nine_now += iface(name, 150 + 7 * (uint64_t)i, 260);
		// The first eight go back in transmit (200 to 5) and the ninth in receive (108 to 1), so
		// the last interface needs flags opposite to those before it.
		nine_back += iface(name, i == 8 ? 1 : 150, i == 8 ? 900 : 5);
	}
	struct Row {
		const char *name;
		std::string before, now;
		bool same; // what both ways answer
	} rows[] = {
		{ "the same names", iface("lo", 10, 20) + iface("eth0", 5, 5),
		    iface("lo", 30, 40) + iface("eth0", 9, 9), true },
		{ "the same bytes split at other places", iface("ab", 10, 20) + iface("c", 5, 5),
		    iface("a", 30, 40) + iface("bc", 9, 9), false },
		{ "the last name's split moved", iface("lo", 1, 1) + iface("ab", 1, 1) + iface("c", 1, 1),
		    iface("lo", 2, 2) + iface("a", 2, 2) + iface("bc", 2, 2), false },
		{ "counters back", iface("eth0", 500, 500) + iface("eth1", 500, 500),
		    iface("eth0", 10, 900) + iface("eth1", 900, 10), true },
		{ "nine interfaces forward", nine_before, nine_now, true },
		{ "nine interfaces, the last both ways back", nine_before, nine_back, true },
	};
	bool avx2 = cpu_runs_wide_code();
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::string text = record(t, 0, 0, 0, 0, row.before) + record(t + 1000, 0, 0, 0, 0, row.now);
		RecordReader reader;
		open_text_record_reader(&reader, text.data(), text.size());
		Record before, now;
		std::string why;
		ASSERT_EQ(next_record(&reader, &before, &why), 1);
		ASSERT_EQ(next_record(&reader, &now, &why), 1);
		// The pass is given records whose names, joined, are the same bytes: ab and c give abc, as
		// do a and bc, so the lengths alone can tell them apart.
		ASSERT_EQ(before.names, now.names);
		Change portable, wide;
		InterfaceChange held;
		// Stale bytes other than 0 make a field that is left unwritten visible, above all a flag
		// that should be false.
		memset(&held, 0xa5, sizeof held);
		portable.interfaces.assign(now.interfaces.size(), held);
		// Has to be copied before the portable pass runs, or the wide one would start out with the
		// right answers; equal starting bytes also keep the memcmp below from tripping over
		// padding.
		wide.interfaces = portable.interfaces;
		EXPECT_EQ(count_same_places_portable(&portable, &before, &now), row.same);
		// These checks run for the rows that answer false too: there as well the changes are
		// expected for each place, whatever the names' lengths.
		for (size_t i = 0; i < now.interfaces.size(); i++) {
			const InterfaceChange &c = portable.interfaces[i];
			EXPECT_EQ(c.index, i);
			EXPECT_FALSE(c.is_new);
			bool back[2] = { false, false };
			for (int k = 0; k < INTERFACE_COLUMNS; k++)
				back[k / 8] |= now.interfaces[i].columns[k] < before.interfaces[i].columns[k];
			EXPECT_EQ(c.rx_reset, back[0]) << "interface " << i;
			EXPECT_EQ(c.tx_reset, back[1]) << "interface " << i;
			// The difference is unsigned and stays as it is when a counter went back: 500 to 10
			// gives 2^64 - 490.
			for (int k = 0; k < INTERFACE_COLUMNS; k++)
				EXPECT_EQ(c.delta[k], now.interfaces[i].columns[k] - before.interfaces[i].columns[k]);
		}
		// Without AVX2 its instructions would stop the program, while the portable half is still
		// worth checking for the remaining rows.
		if (!avx2)
			continue;
		EXPECT_EQ(count_same_places_avx2(&wide, &before, &now), row.same);
		ASSERT_EQ(wide.interfaces.size(), portable.interfaces.size());
		EXPECT_EQ(memcmp(wide.interfaces.data(), portable.interfaces.data(),
			      portable.interfaces.size() * sizeof(InterfaceChange)),
		    0);
	}
}

// The tracker's hot loop, the portable way and AVX2's, on the same columns: the
// differences, and a direction reset where one of its counters, in either piece
// of four, went back; values across the top bit, where a signed comparison errs.
TEST(Tracker, ColumnsBothWays)
{
	// Read as signed numbers, top - 1 to top would seem a fall from the largest value to the
	// smallest, though unsigned it is a step of 1.
	const uint64_t top = 1ull << 63, most = ~0ull;
	struct Row {
		const char *name;
		std::vector<std::pair<int, std::pair<uint64_t, uint64_t>>> columns; // column: was, is; others 5 to 7
		bool rx_reset, tx_reset;
	} rows[] = {
		{ "all forward", {}, false, false },
		{ "all the same", { { 0, { 9, 9 } }, { 15, { most, most } } }, false, false },
		{ "from 0 to the most", { { 3, { 0, most } }, { 12, { 0, most } } }, false, false },
		{ "the first receive column back", { { 0, { 10, 9 } } }, true, false },
		{ "the last receive column of the first piece back", { { 3, { 10, 9 } } }, true, false },
		{ "the first of the second piece back", { { 4, { 10, 9 } } }, true, false },
		{ "the last receive column back", { { 7, { most, 0 } } }, true, false },
		{ "the first transmit column back", { { 8, { 10, 9 } } }, false, true },
		{ "the last transmit column of the first piece back", { { 11, { 1, 0 } } }, false, true },
		{ "the first transmit of the second piece back", { { 12, { 10, 9 } } }, false, true },
		{ "the last column back", { { 15, { 10, 9 } } }, false, true },
		{ "across the top bit, forward", { { 1, { top - 1, top } }, { 9, { top - 1, most } } }, false, false },
		{ "across the top bit, back", { { 1, { top, top - 1 } }, { 9, { most, top - 1 } } }, true, true },
		{ "from above the top bit to 0", { { 2, { top + 5, 0 } } }, true, false },
		{ "both back", { { 5, { 6, 5 } }, { 14, { 6, 5 } } }, true, true },
	};
	bool avx2 = __builtin_cpu_supports("avx2");
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		uint64_t was[INTERFACE_COLUMNS], is[INTERFACE_COLUMNS];
		// By default column k rises by 2 + k, from 2 in column 0 to 17 in column 15: all forward,
		// and each difference distinct, so mixed-up columns would show.
		for (int k = 0; k < INTERFACE_COLUMNS; k++)
			was[k] = 5 + (uint64_t)k, is[k] = 7 + 2 * (uint64_t)k;
		// The row's own columns replace the defaults afterwards; the others stay forward, so a
		// reset can come only from a column the row names.
		for (const auto &column : row.columns)
			was[column.first] = column.second.first, is[column.first] = column.second.second;
		InterfaceChange portable = {}, wide = {};
		count_columns_portable(&portable, was, is);
		EXPECT_EQ(portable.rx_reset, row.rx_reset);
		EXPECT_EQ(portable.tx_reset, row.tx_reset);
		for (int k = 0; k < INTERFACE_COLUMNS; k++)
			EXPECT_EQ(portable.delta[k], is[k] - was[k]) << "column " << k;
		if (!avx2)
			continue;
		count_columns_avx2(&wide, was, is);
		EXPECT_EQ(wide.rx_reset, row.rx_reset);
		EXPECT_EQ(wide.tx_reset, row.tx_reset);
		EXPECT_EQ(memcmp(wide.delta, portable.delta, sizeof wide.delta), 0);
	}
	// Comes after the loop, so the portable checks have run for the rows before the test is marked
	// as skipped.
	if (!avx2)
		GTEST_SKIP() << "no AVX2 on this CPU: the portable way alone";
}

// What each byte and packet column of an interface carried in a step: the difference, or the
// new value where that counter went back or the interface is new, each counter on its own.
TEST(Tracker, WhatEachColumnCarried)
{
	struct Counters {
		uint64_t rx, rx_packets, tx, tx_packets;
	};
	struct Row {
		const char *name;
		bool was_there;
		Counters was, is, carried;
	} rows[] = {
		{ "all forward", true, { 100, 10, 200, 20 }, { 150, 12, 260, 25 }, { 50, 2, 60, 5 } },
		{ "all the same", true, { 100, 10, 200, 20 }, { 100, 10, 200, 20 }, { 0, 0, 0, 0 } },
		{ "received bytes back, its packets forward", true, { 100, 10, 200, 20 }, { 40, 12, 260, 25 },
		    { 40, 2, 60, 5 } },
		{ "received packets back, its bytes forward", true, { 100, 10, 200, 20 }, { 150, 3, 260, 25 },
		    { 50, 3, 60, 5 } },
		{ "sent bytes back", true, { 100, 10, 200, 20 }, { 150, 12, 7, 25 }, { 50, 2, 7, 5 } },
		{ "both directions back", true, { 100, 10, 200, 20 }, { 1, 1, 2, 2 }, { 1, 1, 2, 2 } },
		{ "a new interface", false, { 0, 0, 0, 0 }, { 150, 12, 260, 25 }, { 150, 12, 260, 25 } },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		auto line = [](const char *name, const Counters &c) {
			return std::string(name) + ": " + std::to_string(c.rx) + " " + std::to_string(c.rx_packets) +
			    " 0 0 0 0 0 0 " + std::to_string(c.tx) + " " + std::to_string(c.tx_packets) +
			    " 0 0 0 0 0 0\n";
		};
		// An unchanging lo comes first in both records, which puts eth0 at index 1 of the second
		// one even when it is new there.
		std::string text = record(1000, 1, 1, 1, 1,
				       line("lo", { 1, 1, 1, 1 }) + (row.was_there ? line("eth0", row.was) : "")) +
		    record(2000, 2, 2, 2, 2, line("lo", { 1, 1, 1, 1 }) + line("eth0", row.is));
		RecordReader reader;
		open_text_record_reader(&reader, text.data(), text.size());
		Record records[2];
		Tracker tracker;
		init_tracker(&tracker);
		Change change;
		std::string why;
		ASSERT_EQ(next_record(&reader, &records[0], &why), 1);
		track_record(&tracker, NULL, &records[0], &change);
		// On a first record lo has carried 0 though its counter is 1; in a later record a new
		// interface carries its full value.
		EXPECT_EQ(carried(&change, &records[0], &change.interfaces[0], RX_BYTES), 0u);
		ASSERT_EQ(next_record(&reader, &records[1], &why), 1);
		track_record(&tracker, &records[0], &records[1], &change);
		const InterfaceChange *c = &change.interfaces[1];
		// One flag covers a direction, but the answer goes counter by counter: received bytes from
		// 100 to 40 carry 40, while packets from 10 to 12 in the same step carry 2.
		EXPECT_EQ(carried(&change, &records[1], c, RX_BYTES), row.carried.rx);
		EXPECT_EQ(carried(&change, &records[1], c, RX_PACKETS), row.carried.rx_packets);
		EXPECT_EQ(carried(&change, &records[1], c, TX_BYTES), row.carried.tx);
		EXPECT_EQ(carried(&change, &records[1], c, TX_PACKETS), row.carried.tx_packets);
	}
}

// The change of a stream's last record, tracked straight on, or by a fresh tracker given
// back, from its memory as text, what the first tracker knew before that record.
Change
track_last(const std::string &text, bool through_text, std::string *memory_text)
{
	RecordReader reader;
	open_text_record_reader(&reader, text.data(), text.size());
	std::vector<Record> records;
	Record r;
	std::string why;
	while (next_record(&reader, &r, &why) == 1)
		records.push_back(r);
	Tracker tracker;
	init_tracker(&tracker);
	Change change;
	for (size_t n = 0; n + 1 < records.size(); n++)
		track_record(&tracker, n ? &records[n - 1] : NULL, &records[n], &change);
	if (through_text) {
		TrackerMemory kept, taken;
		remember_tracker(&tracker, &kept);
		memory_text->clear();
		put_tracker_memory(memory_text, &kept);
		std::string_view rest = *memory_text;
		EXPECT_TRUE(take_tracker_memory(&rest, &taken));
		EXPECT_TRUE(rest.empty());
		// The same object goes on, so these two fields are spoilt by hand: unless resume_tracker
		// restores them, the count checked below comes out as 1 and the last step is judged
		// without the rate seen before.
		tracker.records = 0, tracker.highest_tick_rate = -1; // what a fresh run would not know
		resume_tracker(&taken, &tracker);
	}
	// Needs a stream of at least one record, since size() - 1 would wrap for none.
	size_t last = records.size() - 1;
	track_record(&tracker, last ? &records[last - 1] : NULL, &records[last], &change);
	EXPECT_EQ(tracker.records, records.size());
	return change;
}

TEST(Tracker, GoesOnFromItsMemoryAsText)
{
	const uint64_t t = 1797588569355;
	// In the row past 32 bits, system rises by 200 and then wraps from 4294967200 to 100, a step
	// of 96 + 100 = 196; its total of 4294967396 does not fit in 32 bits, so the memory must keep
	// it in more.
	const uint32_t near_wrap = 4294967000u;
	struct Row {
		const char *name;
		std::string stream; // its last step is judged by what the tracker remembers
		// 8 s after 1 s is a gap, yet 10 s after 10 s is normal: the memory has to carry the
		// earlier step lengths.
		TimeStep time;
		// 2000 ticks in a second after 100 in the one before are judged a reset, which takes the
		// remembered rate.
		CpuStep cpu;
	} rows[] = {
		{ "a gap after usual steps",
		    record(t, 0, 0, 0, 0) + record(t + 1000, 1, 1, 1, 1) + record(t + 9000, 2, 2, 2, 2), TIME_GAP,
		    CPU_COUNTED },
		{ "a long step like the gap before it",
		    record(t, 0, 0, 0, 0) + record(t + 1000, 1, 1, 1, 1) + record(t + 11000, 2, 2, 2, 2) +
			record(t + 21000, 3, 3, 3, 3),
		    TIME_NORMAL, CPU_COUNTED },
		{ "ticks far faster than the highest rate before",
		    record(t, 0, 0, 0, 0) + record(t + 1000, 25, 25, 25, 25) + record(t + 2000, 525, 525, 525, 525),
		    TIME_NORMAL, CPU_RESET },
		{ "totals past 32 bits",
		    record(t, near_wrap, 0, 0, 0) + record(t + 1000, 4294967200u, 1, 1, 1) +
			record(t + 2000, 100, 2, 2, 2),
		    TIME_NORMAL, CPU_COUNTED },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::string text;
		Change straight = track_last(row.stream, false, &text);
		Change resumed = track_last(row.stream, true, &text);
		SCOPED_TRACE(text);
		// The straight run is held against the row first; comparing the two runs alone would let a
		// shared error pass.
		EXPECT_EQ(straight.time, row.time);
		EXPECT_EQ(straight.cpu, row.cpu);
		EXPECT_EQ(resumed.time, straight.time);
		EXPECT_EQ(resumed.cpu, straight.cpu);
		// An exact comparison of doubles: the text must bring the rate back without rounding.
		EXPECT_EQ(resumed.tick_rate, straight.tick_rate);
		EXPECT_EQ(resumed.shares, straight.shares);
		EXPECT_EQ(std::vector<uint64_t>(resumed.cpu_total, resumed.cpu_total + CPU_COUNTERS),
		    std::vector<uint64_t>(straight.cpu_total, straight.cpu_total + CPU_COUNTERS));
	}
}

TEST(Tracker, MemoryTextRefusesDamage)
{
	// Every field at an end of its range, the rate not a short decimal: taken back exact.
	TrackerMemory m = { UINT64_MAX, { INT64_MAX, 1, 0 }, INT64_MIN, 1234.56789, { 0, 1, 1ull << 40, UINT64_MAX } };
	std::string good;
	put_tracker_memory(&good, &m);
	TrackerMemory back;
	std::string_view rest = good;
	ASSERT_TRUE(take_tracker_memory(&rest, &back));
	EXPECT_EQ(memcmp(&back, &m, sizeof m), 0);
	// What follows its words is the caller's.
	std::string longer = good + " 7";
	rest = longer;
	ASSERT_TRUE(take_tracker_memory(&rest, &back));
	EXPECT_EQ(rest, " 7");

	// Ten words, each with one blank before it, in the order of m's fields. Several rows below are
	// built from them: substr(2) cuts off the leading blank and the 9 to put another count there.
	const std::string words = " 9 1000 999 0 60000 0x1.34a4584f4c6e7p+10 1 1099511627776 0 18446744073709551615";
	rest = words;
	// The undamaged words must be accepted first, or the refusals below would prove nothing.
	ASSERT_TRUE(take_tracker_memory(&rest, &back));
	// The count past 64 bits is 2^64, one above the largest. For the rate, strtod by itself would
	// accept nan, a minus sign and the front of 0x1p+0x, so these refusals need checks beyond it.
	struct Row {
		const char *name;
		std::string text;
	} rows[] = {
		{ "empty", "" },
		{ "no blank before it", words.substr(1) },
		{ "two blanks", " " + words },
		{ "a total missing", words.substr(0, words.rfind(' ')) },
		{ "a negative count of records", " -9" + words.substr(2) },
		{ "a count past 64 bits", " 18446744073709551616" + words.substr(2) },
		{ "letters for a step", " 9 1000 many 0 60000 0x1p+0 1 2 3 4" },
		{ "a negative tick rate", " 9 1000 999 0 60000 -0x1p+0 1 2 3 4" },
		{ "a tick rate that is none", " 9 1000 999 0 60000 nan 1 2 3 4" },
		{ "a rate with letters after it", " 9 1000 999 0 60000 0x1p+0x 1 2 3 4" },
		{ "a negative total", " 9 1000 999 0 60000 0x1p+0 1 2 3 -4" },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		rest = row.text;
		EXPECT_FALSE(take_tracker_memory(&rest, &back));
	}
}

}
