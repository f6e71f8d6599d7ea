// sample-ship's pieces on literal inputs: the URL and format, the state file, batches, remote write's bytes, retries.
#include "ship.h"
#include "test_seed.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct DestinationRow {
	const char *name;
	const char *url;
	Format given;
	int result;
	Format format;
	const char *posted;
	const char *shown;
};

TEST(ShipDestination, FormatByPathOrOption)
{
	const DestinationRow rows[] = {
		{ "influx v1", "http://h:8086/write?db=s", FORMAT_NONE, 0, FORMAT_INFLUX,
		    "http://h:8086/write?db=s&precision=ms", "http://h:8086/write?db=s&precision=ms" },
		{ "influx v2", "http://h/api/v2/write?org=o&bucket=b", FORMAT_NONE, 0, FORMAT_INFLUX,
		    "http://h/api/v2/write?org=o&bucket=b&precision=ms",
		    "http://h/api/v2/write?org=o&bucket=b&precision=ms" },
		{ "precision=ms kept", "http://h/write?precision=ms", FORMAT_NONE, 0, FORMAT_INFLUX,
		    "http://h/write?precision=ms", "http://h/write?precision=ms" },
		{ "other precision refused", "http://h/write?precision=s", FORMAT_NONE, -1, FORMAT_NONE, "", "" },
		{ "victoria's influx path", "http://h:8428/influx/write", FORMAT_NONE, 0, FORMAT_INFLUX,
		    "http://h:8428/influx/write?precision=ms", "http://h:8428/influx/write?precision=ms" },
		{ "prometheus import", "http://h:8428/api/v1/import/prometheus", FORMAT_NONE, 0, FORMAT_PROMETHEUS,
		    "http://h:8428/api/v1/import/prometheus", "http://h:8428/api/v1/import/prometheus" },
		{ "remote write", "https://h:9090/api/v1/write", FORMAT_NONE, 0, FORMAT_REMOTE_WRITE,
		    "https://h:9090/api/v1/write", "https://h:9090/api/v1/write" },
		{ "cluster remote write", "http://h:8480/insert/0/prometheus/api/v1/write", FORMAT_NONE, 0,
		    FORMAT_REMOTE_WRITE, "http://h:8480/insert/0/prometheus/api/v1/write",
		    "http://h:8480/insert/0/prometheus/api/v1/write" },
		{ "trailing slash", "http://h/api/v1/write/", FORMAT_NONE, 0, FORMAT_REMOTE_WRITE,
		    "http://h/api/v1/write/", "http://h/api/v1/write/" },
		{ "unknown path", "http://h/ingest", FORMAT_NONE, -1, FORMAT_NONE, "", "" },
		{ "unknown path with --format", "http://h/ingest", FORMAT_PROMETHEUS, 0, FORMAT_PROMETHEUS,
		    "http://h/ingest", "http://h/ingest" },
		{ "--format against the path", "http://h/api/v1/write", FORMAT_INFLUX, -1, FORMAT_NONE, "", "" },
		{ "remote write into the text import", "http://h/api/v1/import/prometheus", FORMAT_REMOTE_WRITE, -1,
		    FORMAT_NONE, "", "" },
		{ "--format as the path says", "http://h/api/v1/write", FORMAT_REMOTE_WRITE, 0, FORMAT_REMOTE_WRITE,
		    "http://h/api/v1/write", "http://h/api/v1/write" },
		{ "password not shown", "http://u:secret@h/write", FORMAT_NONE, 0, FORMAT_INFLUX,
		    "http://u:secret@h/write?precision=ms", "http://h/write?precision=ms" },
		{ "credentials in the query not shown", "http://h/write?db=s&u=me&p=secret", FORMAT_NONE, 0,
		    FORMAT_INFLUX, "http://h/write?db=s&u=me&p=secret&precision=ms",
		    "http://h/write?db=s&precision=ms" },
		{ "not http", "ftp://h/write", FORMAT_NONE, -1, FORMAT_NONE, "", "" },
		{ "not a URL", "::", FORMAT_NONE, -1, FORMAT_NONE, "", "" },
	};
	for (const DestinationRow &row : rows) {
		SCOPED_TRACE(row.name);
		Destination d{};
		std::string why;
		ASSERT_EQ(choose_destination(row.url, row.given, &d, &why), row.result) << why;
		if (row.result != 0) {
			EXPECT_FALSE(why.empty());
			continue;
		}
		EXPECT_EQ(d.format, row.format);
		EXPECT_EQ(d.url, row.posted);
		EXPECT_EQ(d.shown, row.shown);
	}
}

struct HostInUrlRow {
	const char *name;
	const char *url;
	Format given;
	const char *host;
	bool carried;
	const char *posted;
};

// The text format's import takes the host's label once in the URL, as the engine will hold it;
// the others carry it on their points. The URL shown (and kept in the state) stays as given.
TEST(ShipDestination, HostLabelInTheImportsUrl)
{
	const HostInUrlRow rows[] = {
		{ "text import", "http://h:8428/api/v1/import/prometheus", FORMAT_NONE, "web1", true,
		    "http://h:8428/api/v1/import/prometheus?extra_label=host%3dweb1" },
		{ "after the query's own, escaped twice", "http://h/api/v1/import/prometheus?db=a", FORMAT_NONE,
		    "we\"b\\1 &x=y", true,
		    "http://h/api/v1/import/prometheus?db=a&extra_label=host%3dwe%22b%5c%5c1+%26x%3dy" },
		{ "the text format at another path: the label stays on the points", "http://h/ingest",
		    FORMAT_PROMETHEUS, "web1", false, "http://h/ingest" },
		{ "line protocol", "http://h/write", FORMAT_NONE, "web1", false, "http://h/write?precision=ms" },
		{ "remote write", "http://h/api/v1/write", FORMAT_NONE, "web1", false, "http://h/api/v1/write" },
	};
	for (const HostInUrlRow &row : rows) {
		SCOPED_TRACE(row.name);
		Destination d{};
		std::string why;
		ASSERT_EQ(choose_destination(row.url, row.given, &d, &why), 0) << why;
		std::string shown = d.shown;
		EXPECT_EQ(put_host_in_url(&d, row.host), row.carried);
		EXPECT_EQ(d.url, row.posted);
		EXPECT_EQ(d.shown, shown);
	}
}

Position
sample_position()
{
	Position p{};
	strcpy(p.day, "2026-12-18");
	p.record_at = 1200;
	p.offset = 1500;
	p.line = 42;
	p.timestamp_ms = 1797588569355;
	p.cpu[0] = 1, p.cpu[1] = 4294967295u, p.cpu[2] = 0, p.cpu[3] = 7;
	p.tracker.records = 9;
	p.tracker.normal_steps[0] = 1000, p.tracker.normal_steps[1] = 999, p.tracker.normal_steps[2] = 0;
	p.tracker.last_gap_ms = 60000;
	p.tracker.highest_tick_rate = 1234.56789;
	p.tracker.cpu_total[0] = 1, p.tracker.cpu_total[1] = 1ull << 40, p.tracker.cpu_total[2] = 0,
	p.tracker.cpu_total[3] = UINT64_MAX;
	return p;
}

// A state of two days: one shipped halfway, one begun where the first ended.
ShipState
sample_state()
{
	ShipState s;
	s.destination = "http://h/write?db=s&precision=ms";
	s.folder = "/var/lib/sampler-record";
	s.format = "influx";
	DayState *d = add_day_state(&s.days, "2026-12-18");
	d->at = sample_position();
	d->cursor = 1700, d->cursor_line = 50;
	d->seen_size = 4096, d->seen_mtime_ns = 1797588569123456789;
	DayState *earlier = add_day_state(&s.days, "2026-12-17");
	earlier->start.timestamp_ms = 5, earlier->start.tracker.records = 3, earlier->start.tracker.cpu_total[2] = 77;
	earlier->at = earlier->start;
	s.lost.push_back("2026-12-15");
	return s;
}

TEST(ShipState, ReadsBackWhatItWrote)
{
	ShipState s = sample_state();
	ASSERT_EQ(s.days.size(), 2u);
	EXPECT_EQ(s.days[0].day, "2026-12-17"); // kept in day order
	std::string text = format_state(&s);
	ShipState back;
	std::string why;
	ASSERT_EQ(parse_state(text, &back, &why), 0) << why;
	EXPECT_EQ(back.destination, s.destination);
	EXPECT_EQ(back.folder, s.folder);
	EXPECT_EQ(back.format, s.format);
	ASSERT_EQ(back.days.size(), 2u);
	for (size_t i = 0; i < 2; i++) {
		EXPECT_EQ(back.days[i].day, s.days[i].day);
		EXPECT_EQ(memcmp(&back.days[i].start, &s.days[i].start, sizeof(Position)), 0);
		EXPECT_EQ(memcmp(&back.days[i].at, &s.days[i].at, sizeof(Position)), 0);
	}
	EXPECT_EQ(back.days[1].cursor, 1700u);
	EXPECT_EQ(back.days[1].seen_mtime_ns, 1797588569123456789);
	EXPECT_EQ(back.lost, s.lost);
	EXPECT_EQ(format_state(&back), text);

	// The tracker goes through the position whole.
	Tracker t, again;
	restore_tracker(&s.days[1].at, &t);
	Position p{};
	save_tracker(&t, &p);
	restore_tracker(&p, &again);
	EXPECT_EQ(again.highest_tick_rate, 1234.56789);
	EXPECT_EQ(again.cpu_total[3], UINT64_MAX);
	EXPECT_EQ(again.normal_steps[1], 999);
	EXPECT_EQ(again.records, 9u);
}

// A state file as this layout has always been written: it loads, and is written again the same.
TEST(ShipState, LoadsAStateFileOfThisLayout)
{
	const std::string text =
	    "sample-ship state 2\n"
	    "destination http://h/write?db=s&precision=ms\n"
	    "format influx\n"
	    "folder /var/lib/sampler-record\n"
	    "day 2026-12-17 5 0 0 0 0 3 0 0 0 0 0x0p+0 0 0 77 0 0 0 0 5 0 0 0 0 3 0 0 0 0 0x0p+0 0 0 77 0 0 0 0 0\n"
	    "day 2026-12-18 0 0 0 0 0 0 0 0 0 0 0x0p+0 0 0 0 0 1200 1500 42 1797588569355 1 4294967295 0 7 9 1000 999 0 "
	    "60000 0x1.34a4584f4c6e7p+10 1 1099511627776 0 18446744073709551615 1700 50 4096 1797588569123456789\n"
	    "lost 2026-12-15\n";
	ShipState back;
	std::string why;
	ASSERT_EQ(parse_state(text, &back, &why), 0) << why;
	ShipState s = sample_state();
	ASSERT_EQ(back.days.size(), 2u);
	for (size_t i = 0; i < 2; i++) {
		SCOPED_TRACE(s.days[i].day);
		EXPECT_EQ(memcmp(&back.days[i].start, &s.days[i].start, sizeof(Position)), 0);
		EXPECT_EQ(memcmp(&back.days[i].at, &s.days[i].at, sizeof(Position)), 0);
	}
	EXPECT_EQ(format_state(&s), text);
}

// A line of the state replaced, added or removed.
std::string
edited(const std::string &text, const std::string &from, const std::string &to)
{
	std::string t = text;
	size_t at = t.find(from);
	if (at != std::string::npos)
		t.replace(at, from.size(), to);
	return t;
}

TEST(ShipState, TakesTheFirstLayout)
{
	// One position: its day goes on there, the days before it count as shipped.
	std::string old = "sample-ship state 1\ndestination d\nformat influx\nfolder /f\nday 2026-12-18\n"
			  "record_at 1200\noffset 1500\nline 42\ntimestamp_ms 7\ncpu 1 2 3 4\nrecords 9\n"
			  "steps 1 2 3\nlast_gap_ms 0\ntick_rate 0x1p+0\ncpu_total 1 2 3 4\n"
			  "left_day 2026-12-17\nleft_size 10\n";
	ShipState back;
	std::string why;
	ASSERT_EQ(parse_state(old, &back, &why), 0) << why;
	ASSERT_EQ(back.days.size(), 1u);
	EXPECT_EQ(back.days[0].day, "2026-12-18");
	EXPECT_EQ(back.days[0].at.offset, 1500u);
	EXPECT_EQ(back.days[0].cursor, 1500u);
	EXPECT_EQ(back.days[0].at.tracker.records, 9u);
	EXPECT_EQ(back.shipped_before, "2026-12-18");
	EXPECT_EQ(parse_state(edited(old, "offset 1500", "offset 100"), &back, &why), -1);
}

TEST(ShipState, RefusesDamage)
{
	ShipState s = sample_state();
	const std::string good = format_state(&s);
	std::string day_line = good.substr(good.find("day 2026-12-18"));
	day_line = day_line.substr(0, day_line.find('\n') + 1);
	struct Row {
		const char *name;
		std::string text;
	} rows[] = {
		{ "empty", "" },
		{ "another version", edited(good, "state 2", "state 3") },
		{ "cut", good.substr(0, good.size() / 2) },
		{ "no last line end", good.substr(0, good.size() - 1) },
		{ "a line missing", edited(good, "folder /var/lib/sampler-record\n", "") },
		{ "a line twice", good + "format influx\n" },
		{ "an unknown line", good + "colour blue\n" },
		{ "a day twice", good + day_line },
		{ "days out of order", edited(good, "day 2026-12-17", "day 2026-12-19") },
		{ "a negative offset", edited(good, " 1200 1500 42 ", " 1200 -1 42 ") },
		{ "an offset before its record", edited(good, " 1200 1500 42 ", " 1200 100 42 ") },
		{ "a cursor before the offset", edited(good, " 1700 50 ", " 1400 50 ") },
		{ "a CPU counter past 32 bits", edited(good, " 4294967295 ", " 4294967296 ") },
		{ "a number missing", edited(good, " 1700 50 ", " 1700 ") },
		{ "letters for a number", edited(good, " 1700 50 ", " 1700 fifty ") },
		{ "a day with a slash", edited(good, "day 2026-12-18", "day ../x") },
		{ "a lost day that is none", good + "lost yesterday\n" },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		ShipState back;
		std::string why;
		EXPECT_EQ(parse_state(row.text, &back, &why), -1);
		EXPECT_FALSE(why.empty());
	}
}

TEST(ShipState, ReplacedInOneStep)
{
	char folder[] = "/tmp/ship-state-XXXXXX";
	ASSERT_NE(mkdtemp(folder), nullptr);
	std::string path = std::string(folder) + "/state";
	ShipState s, back;
	std::string why;
	EXPECT_EQ(read_state(path, &back, &why), 0); // none yet
	s.destination = "d";
	s.folder = "/f";
	s.format = "remote-write";
	add_day_state(&s.days, "2026-12-18")->at = sample_position();
	ASSERT_EQ(write_state(path, &s), 0);
	s.days[0].at.offset = s.days[0].cursor = 99999;
	ASSERT_EQ(write_state(path, &s), 0);
	ASSERT_EQ(read_state(path, &back, &why), 1) << why;
	ASSERT_EQ(back.days.size(), 1u);
	EXPECT_EQ(back.days[0].at.offset, 99999u);
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	// Beside it only the file that the next state is written into, which remove_scratch_states
	// takes away as a run ends.
	auto count_files = [&folder]() {
		std::string listing = "ls -A " + std::string(folder) + " | wc -l";
		FILE *ls = popen(listing.c_str(), "r");
		int files = -1;
		EXPECT_EQ(fscanf(ls, "%d", &files), 1);
		pclose(ls);
		return files;
	};
	EXPECT_LE(count_files(), 2);
	// A second name of the state keeps the text it had: the next states go into other files.
	std::string other = std::string(folder) + "/kept";
	ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
	for (uint64_t offset : { 100000u, 100001u, 100002u }) {
		SCOPED_TRACE(offset);
		s.days[0].at.offset = s.days[0].cursor = offset;
		ASSERT_EQ(write_state(path, &s), 0);
		ASSERT_EQ(read_state(path, &back, &why), 1) << why;
		EXPECT_EQ(back.days[0].at.offset, offset);
		ASSERT_EQ(read_state(other, &back, &why), 1) << why;
		EXPECT_EQ(back.days[0].at.offset, 99999u);
	}
	ASSERT_EQ(unlink(other.c_str()), 0);
	remove_scratch_states(path);
	EXPECT_EQ(count_files(), 1);
	// Written again once its spare is gone.
	s.days[0].at.offset = s.days[0].cursor = 99999;
	ASSERT_EQ(write_state(path, &s), 0);
	ASSERT_EQ(read_state(path, &back, &why), 1) << why;
	EXPECT_EQ(back.days[0].at.offset, 99999u);
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	// What a run killed in the middle of writing leaves is removed; nothing else is.
	for (const char *name : { "/.state.AbC123", "/.state.lock", "/.other.AbC123" })
		close(open((std::string(folder) + name).c_str(), O_CREAT | O_WRONLY, 0600));
	remove_scratch_states(path);
	EXPECT_NE(access((std::string(folder) + "/.state.AbC123").c_str(), F_OK), 0);
	EXPECT_EQ(access((std::string(folder) + "/.state.lock").c_str(), F_OK), 0);
	EXPECT_EQ(access((std::string(folder) + "/.other.AbC123").c_str(), F_OK), 0);
	ASSERT_EQ(read_state(path, &back, &why), 1) << why;
	ASSERT_EQ(append_line(path + ".rejected", "a range"), 0);
	ASSERT_EQ(append_line(path + ".rejected", "another"), 0);
	FILE *f = fopen((path + ".rejected").c_str(), "r");
	char text[64] = {};
	EXPECT_EQ(fread(text, 1, sizeof text - 1, f), 16u);
	fclose(f);
	EXPECT_STREQ(text, "a range\nanother\n");
	EXPECT_EQ(system(("rm -rf " + std::string(folder)).c_str()), 0);
}

TEST(ShipDays, NamesAndOrder)
{
	struct Row {
		const char *name;
		bool is_day;
		const char *day;
	} rows[] = {
		{ "2026-12-18.stream", true, "2026-12-18" },
		{ "2026-12-17.stream.zst", true, "2026-12-17" },
		{ "2026-12-16.stream.gz", true, "2026-12-16" },
		{ "2026-12-16.stream.xz", false, "" },
		{ "+10000-01-01.stream", true, "+10000-01-01" },
		{ ".2026-12-18.stream", false, "" },
		{ "2026-12-18.stream.tmp", false, "" },
		{ "2026-12-18.summary", false, "" },
		{ "2026-1-18.stream", false, "" },
		{ "2026-12-18x.stream", false, "" },
		{ "notes.stream", false, "" },
		{ "+1000-01-01.stream", false, "" },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::string day;
		EXPECT_EQ(day_file_name(row.name, &day), row.is_day);
		if (row.is_day) {
			EXPECT_EQ(day, row.day);
		}
	}
	// A folder: the days in time order, compressed closed days among them, other files left out.
	char folder[] = "/tmp/ship-days-XXXXXX";
	ASSERT_NE(mkdtemp(folder), nullptr);
	for (const char *name : { "2026-12-18.stream", "2026-12-16.stream.gz", "2026-12-17.stream.zst",
		 "2026-12-17.summary", ".sample-view.lock", "notes.stream", ".2026-12-15.stream" })
		close(open((std::string(folder) + "/" + name).c_str(), O_CREAT | O_WRONLY, 0600));
	std::vector<DayFile> days;
	ASSERT_EQ(list_days(folder, &days), 0);
	ASSERT_EQ(days.size(), 3u);
	EXPECT_EQ(days[0].day, "2026-12-16");
	EXPECT_TRUE(days[0].compressed);
	EXPECT_EQ(days[1].path, std::string(folder) + "/2026-12-17.stream.zst");
	EXPECT_EQ(days[2].day, "2026-12-18");
	EXPECT_FALSE(days[2].compressed);
	EXPECT_EQ(system(("rm -rf " + std::string(folder)).c_str()), 0);
	EXPECT_LT(compare_days("2026-12-31", "2027-01-01"), 0);
	EXPECT_LT(compare_days("9999-12-31", "+10000-01-01"), 0);
	EXPECT_EQ(compare_days("2026-12-18", "2026-12-18"), 0);
}

// A record of the stream, read from its text.
void
read_one(const char *text, Record *record)
{
	RecordReader r;
	open_text_record_reader(&r, text, strlen(text));
	std::string why;
	ASSERT_EQ(next_record(&r, record, &why), 1) << why;
	close_record_reader(&r);
}

const char first_record[] =
    "120 1797588569355 312 845 0 997\nippp3:ONLINE \n"
    "lo: 560 7 0 0 0 0 0 0 560 7 0 0 0 0 0 0\neth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n#\n";
const char second_record[] = "120 1797588570355 412 945 5 1897\n\nlo: 860 10 0 0 0 0 0 0 860 10 0 0 0 0 0 0\n#\n";

TEST(ShipBatch, RecordsEndWhereTheirPointsEnd)
{
	for (Format format : { FORMAT_INFLUX, FORMAT_PROMETHEUS, FORMAT_REMOTE_WRITE }) {
		SCOPED_TRACE(wire_formats[format].name);
		ViewOptions options;
		options.host = "web1";
		options.sample_times = true;
		options.help_lines = false;
		Record a, b;
		read_one(first_record, &a);
		read_one(second_record, &b);
		Tracker t;
		init_tracker(&t);
		Change ca, cb;
		track_record(&t, NULL, &a, &ca);
		Batch batch;
		open_batch(&batch);
		ASSERT_EQ(encode_record(&batch, format, &options, &a, &ca, t.records), 0);
		batch.marks.push_back(Mark{ batch.body.text.size(), 0, true, {} });
		std::string alone = batch.body.text;
		track_record(&t, &a, &b, &cb);
		ASSERT_EQ(encode_record(&batch, format, &options, &b, &cb, t.records), 0);
		batch.marks.push_back(Mark{ batch.body.text.size(), 0, true, {} });
		std::string second = batch.body.text.substr(alone.size());
		EXPECT_EQ(records_begin(&batch, 0), 0u);
		EXPECT_EQ(records_begin(&batch, 1), alone.size());
		drop_records(&batch, 1);
		EXPECT_EQ(batch.body.text, second);
		ASSERT_EQ(batch.marks.size(), 1u);
		EXPECT_EQ(batch.marks[0].body_end, second.size());
		if (format == FORMAT_INFLUX) {
			const std::string cpu =
			    "sampler_cpu,host=web1 system=412i,user=945i,nice=5i,idle=1897i 1797588570355\n";
			EXPECT_EQ(second.substr(0, cpu.size()), cpu);
		}
		if (format == FORMAT_PROMETHEUS) {
			// The samples alone, as an import takes them: no family's HELP or TYPE line.
			const std::string cpu =
			    "sampler_cpu_seconds_total{mode=\"system\",host=\"web1\"} 4.12 1797588570355\n";
			EXPECT_EQ(second.substr(0, cpu.size()), cpu);
			EXPECT_EQ(second.find('#'), std::string::npos);
		}
	}
}

// Protobuf as the test reads it: a varint at *at.
uint64_t
take_varint(const std::string &bytes, size_t *at)
{
	uint64_t v = 0;
	for (int shift = 0; *at < bytes.size(); shift += 7) {
		unsigned char b = (unsigned char)bytes[(*at)++];
		v |= (uint64_t)(b & 0x7f) << shift;
		if (b < 0x80)
			break;
	}
	return v;
}

// A WriteRequest's series as a receiver reads them: each TimeSeries' labels (its bytes before
// its first Sample) with its Sample fields in order, the entries in their order.
std::vector<std::pair<std::string, std::vector<std::string>>>
series_of(const std::string &body)
{
	std::vector<std::pair<std::string, std::vector<std::string>>> series;
	for (size_t at = 0; at < body.size();) {
		EXPECT_EQ(body[at], 0x0a);
		at++;
		size_t end = take_varint(body, &at);
		end += at;
		std::string labels;
		std::vector<std::string> samples;
		while (at < end) {
			size_t field = at;
			char tag = body[at++];
			size_t n = take_varint(body, &at);
			at += n;
			if (tag == 0x12)
				samples.push_back(body.substr(field, at - field));
			else if (samples.empty())
				labels += body.substr(field, at - field);
			else
				ADD_FAILURE() << "a label after a sample";
		}
		series.emplace_back(labels, samples);
	}
	return series;
}

// The WriteRequest that a body of remote write is sent as.
std::string
framed_request(const std::string &body)
{
	std::string framed;
	EXPECT_EQ(frame_write_request(body, &framed), 0);
	return framed;
}

// The points of a body, each whole and sorted: lines of the text formats (their comments left
// out), and for remote write each sample of the request it is framed into, with its series' labels.
std::vector<std::string>
points_of(Format format, const std::string &body)
{
	std::vector<std::string> points;
	if (format == FORMAT_REMOTE_WRITE) {
		for (const auto &[labels, samples] : series_of(framed_request(body)))
			for (const std::string &sample : samples)
				points.push_back(labels + sample);
	}
	for (size_t at = 0; format != FORMAT_REMOTE_WRITE && at < body.size();) {
		size_t end = body.find('\n', at) + 1;
		std::string point = body.substr(at, end - at);
		if (point[0] != '#')
			points.push_back(point);
		at = end;
	}
	std::sort(points.begin(), points.end());
	return points;
}

TEST(ShipBatch, PartsMakeTheWhole)
{
	Record r;
	read_one("120 1797588570355 412 945 5 1897\nippp0:ONLINE ippp1:OFFLINE \n"
		 "lo: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\neth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
		 "eth1: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\nwlan0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
		 "tun0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n#\n",
	    &r);
	Tracker t;
	init_tracker(&t);
	Change c;
	track_record(&t, NULL, &r, &c);
	ViewOptions options;
	options.host = "web1";
	options.sample_times = true;
	options.help_lines = false;
	for (Format format : { FORMAT_INFLUX, FORMAT_PROMETHEUS, FORMAT_REMOTE_WRITE }) {
		SCOPED_TRACE(wire_formats[format].name);
		Batch whole, parts;
		open_batch(&whole);
		open_batch(&parts);
		ASSERT_EQ(encode_record(&whole, format, &options, &r, &c, 1), 0);
		size_t ends[] = { 0, 2, 4, SIZE_MAX };
		for (int i = 0; i < 3; i++)
			ASSERT_EQ(encode_record_part(&parts, format, &options, &r, &c, 1, ends[i], ends[i + 1]), 0);
		std::vector<std::string> want = points_of(format, whole.body.text);
		EXPECT_EQ(points_of(format, parts.body.text), want);
		// 4 CPU points (one line of 4 fields in line protocol), 5 interfaces, 2 slots, and the rest.
		EXPECT_EQ(want.size(), format == FORMAT_INFLUX ? 1u + 5 + 2 : 4u + 5 * 16 + 2 * 3 + 2);
	}
}

// With the host's label in the URL, the text format's samples are those with it, less the label.
TEST(ShipBatch, TextFormatWithoutTheHostLabel)
{
	Record r;
	read_one(first_record, &r);
	Tracker t;
	init_tracker(&t);
	Change c;
	track_record(&t, NULL, &r, &c);
	ViewOptions options;
	options.host = "web1";
	options.sample_times = true;
	options.help_lines = false;
	Batch with, without;
	open_batch(&with);
	open_batch(&without);
	ASSERT_EQ(encode_record(&with, FORMAT_PROMETHEUS, &options, &r, &c, 1), 0);
	options.host_label = false;
	ASSERT_EQ(encode_record(&without, FORMAT_PROMETHEUS, &options, &r, &c, 1), 0);
	std::string want = with.body.text;
	for (size_t at; (at = want.find(",host=\"web1\"")) != std::string::npos;)
		want.erase(at, strlen(",host=\"web1\""));
	for (size_t at; (at = want.find("{host=\"web1\"}")) != std::string::npos;)
		want.erase(at, strlen("{host=\"web1\"}"));
	EXPECT_EQ(without.body.text, want);
	EXPECT_EQ(without.body.text.find("web1"), std::string::npos);
	EXPECT_NE(without.body.text.find("\nsampler_records_total 1 1797588569355\n"), std::string::npos);
}

TEST(ShipBatch, LineProtocolCannotCarryTimesPast2262)
{
	Record r;
	read_one("120 9223372036855000 1 1 1 1\n\n#\n", &r);
	Tracker t;
	init_tracker(&t);
	Change c;
	track_record(&t, NULL, &r, &c);
	ViewOptions options;
	Batch batch;
	open_batch(&batch);
	EXPECT_EQ(encode_record(&batch, FORMAT_INFLUX, &options, &r, &c, 1), -1);
	EXPECT_TRUE(batch.body.text.empty());
	EXPECT_EQ(encode_record(&batch, FORMAT_REMOTE_WRITE, &options, &r, &c, 1), 0);
}

TEST(ShipRemoteWrite, KnownBytes)
{
	// A record with no interfaces and no channels: four CPU series, the time of the record and the count.
	Record r;
	read_one("120 1000 0 0 0 0\n\n#\n", &r);
	Tracker t;
	init_tracker(&t);
	Change c;
	track_record(&t, NULL, &r, &c);
	ViewOptions options;
	options.host = "h";
	Output out;
	open_output(&out, -1);
	encode_remote_write(&out, &options, &r, &c, 1);
	std::string framed = framed_request(out.text);
	// The last series, by hand: WriteRequest.timeseries (field 1, 60 bytes) holding two Labels
	// (__name__ = sampler_records_total, host = h) and a Sample (value 1.0, timestamp 1000).
	const std::string last = std::string("\x0a\x3c", 2) + std::string("\x0a\x21\x0a\x08", 4) + "__name__" +
	    "\x12\x15" + "sampler_records_total" + std::string("\x0a\x09\x0a\x04", 4) + "host" + "\x12\x01" + "h" +
	    std::string("\x12\x0c\x09\x00\x00\x00\x00\x00\x00\xf0\x3f\x10\xe8\x07", 14);
	ASSERT_GE(framed.size(), last.size());
	EXPECT_EQ(framed.substr(framed.size() - last.size()), last);
	// The first: the system CPU time, 0, whose value field is left out as protobuf leaves out a default.
	const std::string first = std::string("\x0a\x47", 2) + std::string("\x0a\x25\x0a\x08", 4) + "__name__" +
	    "\x12\x19" + "sampler_cpu_seconds_total" + std::string("\x0a\x09\x0a\x04", 4) + "host" + "\x12\x01" + "h" +
	    std::string("\x0a\x0e\x0a\x04", 4) + "mode" + "\x12\x06" + "system" +
	    std::string("\x12\x03\x10\xe8\x07", 5);
	EXPECT_EQ(framed.substr(0, first.size()), first);

	// Every series of a record: a TimeSeries whose labels are sorted by name, __name__ first,
	// with one sample.
	read_one(first_record, &r);
	init_tracker(&t);
	track_record(&t, NULL, &r, &c);
	out.text.clear();
	encode_remote_write(&out, &options, &r, &c, 1);
	framed = framed_request(out.text);
	size_t at = 0, series = 0;
	while (at < framed.size()) {
		ASSERT_EQ(framed[at++], 0x0a);
		size_t length = take_varint(framed, &at);
		size_t end = at + length;
		std::string previous;
		int samples = 0;
		while (at < end) {
			char tag = framed[at++];
			size_t n = take_varint(framed, &at);
			if (tag == 0x12) {
				samples++;
				at += n;
				continue;
			}
			ASSERT_EQ(tag, 0x0a);
			size_t label_end = at + n;
			ASSERT_EQ(framed[at++], 0x0a);
			std::string name = framed.substr(at + 1, (size_t)framed[at]);
			at = label_end;
			EXPECT_LT(previous, name);
			previous = name;
		}
		EXPECT_EQ(samples, 1);
		series++;
	}
	EXPECT_EQ(at, framed.size());
	// 4 CPU, 16 for each of 2 interfaces, 3 states of 1 slot, the time, the count.
	EXPECT_EQ(series, 4u + 32 + 3 + 2);
}

TEST(ShipRemoteWrite, LabelValuesAsAScraperReadsThem)
{
	Record r;
	read_one("120 1000 0 0 0 0\n\na\\b\"c\x01: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n#\n", &r);
	Tracker t;
	init_tracker(&t);
	Change c;
	track_record(&t, NULL, &r, &c);
	ViewOptions options;
	options.host = "web 1";
	Output out;
	open_output(&out, -1);
	encode_remote_write(&out, &options, &r, &c, 1);
	std::string framed = framed_request(out.text);
	// The exposition writes a\\\\b\"c\\x01, which a scraper reads as a\\b"c\x01.
	EXPECT_NE(framed.find(std::string("\x12\x0a") + "a\\\\b\"c\\x01"), std::string::npos);
	EXPECT_NE(framed.find(std::string("\x12\x05") + "web 1"), std::string::npos);
}

// Records' bodies of remote write as encoded into one batch, and each alone.
struct EncodedRecords {
	std::string batch;
	std::vector<std::string> alone;
};

EncodedRecords
encode_records(const std::vector<const char *> &texts, const ViewOptions *options)
{
	EncodedRecords e;
	Tracker t;
	init_tracker(&t);
	std::vector<Record> records(texts.size());
	Output batch;
	open_output(&batch, -1);
	for (size_t i = 0; i < texts.size(); i++) {
		read_one(texts[i], &records[i]);
		Change c;
		track_record(&t, i == 0 ? NULL : &records[i - 1], &records[i], &c);
		encode_remote_write(&batch, options, &records[i], &c, t.records);
		Output alone = { -1, 0, {} };
		encode_remote_write(&alone, options, &records[i], &c, t.records);
		e.alone.push_back(alone.text);
	}
	e.batch = batch.text;
	return e;
}

// What the records say each alone: each series' samples gathered in the order they came, the
// series sorted by their labels; *bytes the requests' sizes added up.
std::vector<std::pair<std::string, std::vector<std::string>>>
series_alone(const EncodedRecords &e, size_t *bytes)
{
	std::vector<std::pair<std::string, std::vector<std::string>>> series;
	for (const std::string &alone : e.alone) {
		std::string request = framed_request(alone);
		*bytes += request.size();
		for (auto &entry : series_of(request)) {
			auto same = std::find_if(series.begin(), series.end(),
			    [&](const auto &s) { return s.first == entry.first; });
			if (same == series.end())
				series.push_back(entry);
			else
				same->second.insert(same->second.end(), entry.second.begin(), entry.second.end());
		}
	}
	std::sort(series.begin(), series.end());
	return series;
}

TEST(ShipRemoteWrite, FramedRequestHoldsEachSeriesOnceWithItsSamplesInOrder)
{
	// An interface that goes and comes back, a clock that goes back, another interface where one
	// was (the labels kept by place made again): each series' samples stay in the order of their
	// records, whatever entries lie between them.
	const char gone_and_back[] = "120 1797588571355 512 1045 5 1997\n\n"
				     "lo: 960 11 0 0 0 0 0 0 960 11 0 0 0 0 0 0\n"
				     "eth0: 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n#\n";
	const char clock_back[] = "120 1797588560355 612 1145 5 2097\n\n"
				  "lo: 990 12 0 0 0 0 0 0 990 12 0 0 0 0 0 0\n#\n";
	const char renamed[] = "120 1797588571355 512 1045 5 1997\nippp3:OFFLINE \n"
			       "lo: 960 11 0 0 0 0 0 0 960 11 0 0 0 0 0 0\n"
			       "wlan0: 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n#\n";
	struct Row {
		const char *name;
		std::vector<const char *> records;
		size_t series; // distinct series of all the records
	} rows[] = {
		{ "one record", { first_record }, 4 + 32 + 3 + 2 },
		{ "the same interface in each", { second_record, second_record, second_record }, 4 + 16 + 2 },
		{ "an interface gone and back", { first_record, second_record, gone_and_back }, 4 + 32 + 3 + 2 },
		{ "the clock back", { first_record, clock_back, second_record }, 4 + 32 + 3 + 2 },
		{ "another interface where one was", { first_record, renamed, first_record }, 4 + 48 + 3 + 2 },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		ViewOptions options;
		options.host = "h";
		EncodedRecords e = encode_records(row.records, &options);
		size_t alone_bytes = 0;
		std::vector<std::pair<std::string, std::vector<std::string>>> expected = series_alone(e, &alone_bytes);
		std::string framed = "left over from before";
		ASSERT_EQ(frame_write_request(e.batch, &framed), 0);
		// The series in any order: a receiver takes each by its labels.
		std::vector<std::pair<std::string, std::vector<std::string>>> got = series_of(framed);
		std::sort(got.begin(), got.end());
		EXPECT_EQ(got, expected);
		EXPECT_EQ(expected.size(), row.series);
		// Each series' labels once, not once a record.
		if (row.records.size() > 1) {
			EXPECT_LT(framed.size(), alone_bytes);
		}
	}
}

// Records of chance: names and hosts of every length from one byte (the framer's wide copies
// run past a sample into the room of what follows it), interfaces that come, go and change
// places, counters of 0, of every count of digits and going back. The batch framed whole holds
// each series' samples as the records framed one by one do.
TEST(ShipRemoteWrite, FramedRequestOfChanceRecords)
{
	uint64_t seed = test_seed("remote write of chance records");
	for (int round = 0; round < 300; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		// Six names, none twice.
		std::string names[6];
		for (int i = 0; i < 6; i++)
			while (names[i].empty() || std::find(names, names + i, names[i]) != names + i) {
				names[i].clear();
				for (uint64_t n = 1 + next_chance(&seed) % 15; n > 0; n--)
					names[i] += "abz09._-"[next_chance(&seed) % 8];
			}
		ViewOptions options;
		options.host = std::string(1 + next_chance(&seed) % 40, 'h');
		std::vector<std::string> texts;
		uint64_t ms = 1797588000000;
		for (uint64_t r = 1 + next_chance(&seed) % 8; r > 0; r--) {
			ms += 1 + next_chance(&seed) % 3000;
			std::string text = "120 " + std::to_string(ms) + " 512 1045 5 1997\n";
			text += next_chance(&seed) % 2 ? "ippp0:ONLINE ippp1:OFFLINE \n" : "\n";
			// Each name at most once a record, at a place of chance.
			uint64_t shown = next_chance(&seed) % 64;
			for (int i = 0; i < 6; i++) {
				const std::string &name = names[(i + ms / 7) % 6];
				if (!(shown >> i & 1))
					continue;
				text += name + ":";
				for (int k = 0; k < 16; k++) {
					uint64_t pick = next_chance(&seed);
					uint64_t value = pick % 3 == 0 ? 0 : next_chance(&seed) >> (pick % 64);
					text += " " + std::to_string(value);
				}
				text += "\n";
			}
			texts.push_back(text + "#\n");
		}
		std::vector<const char *> records;
		for (const std::string &text : texts)
			records.push_back(text.c_str());
		EncodedRecords e = encode_records(records, &options);
		size_t alone_bytes = 0;
		std::vector<std::pair<std::string, std::vector<std::string>>> expected = series_alone(e, &alone_bytes);
		std::string framed;
		ASSERT_EQ(frame_write_request(e.batch, &framed), 0);
		std::vector<std::pair<std::string, std::vector<std::string>>> got = series_of(framed);
		std::sort(got.begin(), got.end());
		ASSERT_EQ(got, expected);
	}
}

TEST(ShipRemoteWrite, NoRequestLargerThanItsBatch)
{
	// The first record of a batch, and each part of a record cut in parts, pays for the labels
	// that its entries do not hold: the request is no larger than the bytes that the batch's
	// limit counts.
	ViewOptions options;
	options.host = "web1";
	EncodedRecords e = encode_records({ first_record, second_record, first_record }, &options);
	struct Row {
		const char *name;
		std::string body;
	} rows[] = {
		{ "a record alone", e.alone[0] },
		{ "a batch of records", e.batch },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_LE(framed_request(row.body).size(), row.body.size());
	}
	Record r;
	read_one("120 1797588570355 412 945 5 1897\n\n"
		 "lo: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\neth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
		 "eth1: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n#\n",
	    &r);
	Tracker t;
	init_tracker(&t);
	Change c;
	track_record(&t, NULL, &r, &c);
	// Whole, after a batch's first record, it does not pay: its request alone is larger than its bytes.
	const std::string earlier = "a batch's earlier records";
	Output whole = { -1, 0, earlier };
	encode_remote_write(&whole, &options, &r, &c, 1);
	std::string body = whole.text.substr(earlier.size());
	EXPECT_GT(framed_request(body).size(), body.size());
	for (size_t first : { 0, 1, 2 }) {
		SCOPED_TRACE(first);
		Output part = { -1, 0, earlier };
		encode_remote_write(&part, &options, &r, &c, 1, first, first + 1);
		body = part.text.substr(earlier.size());
		EXPECT_LE(framed_request(body).size(), body.size());
	}
}

TEST(ShipRemoteWrite, LabelsFollowTheHost)
{
	// The labels kept from record to record are made again for another host.
	for (const char *host : { "a", "web 1", "a", "" }) {
		SCOPED_TRACE(host);
		ViewOptions options;
		options.host = host;
		std::string label = std::string("\x0a\x04host\x12", 7) + (char)strlen(host) + host;
		for (const auto &[labels, samples] :
		    series_of(framed_request(encode_records({ first_record }, &options).batch)))
			EXPECT_EQ(labels.find(*host != '\0' ? label : std::string("\x04host", 5)) != std::string::npos,
			    *host != '\0');
	}
}

TEST(ShipRemoteWrite, RefusesWhatIsNotItsEntries)
{
	// A group of the record's own series (field 15), no labels shared: two samples of value 0 at
	// time 1, and as much again with a filler field after them.
	const std::string sample("\x12\x02\x10\x01", 4), record_group("\x7a\x09\x00", 3);
	// A Sample field of 33 bytes, longer than any the encoder writes.
	const std::string long_sample = std::string("\x12\x1f\x10\x01", 4) + std::string(29, '\0');
	struct Row {
		const char *name;
		std::string body;
		int result;
	} rows[] = {
		{ "a group", record_group + sample + sample, 0 },
		{ "a group with filler",
		    std::string("\x7a\x0d\x00", 3) + sample + sample + std::string("\x1a\x02\x00\x00", 4), 0 },
		{ "a sample short", std::string("\x7a\x05\x00", 3) + sample, -1 },
		{ "a sample more", std::string("\x7a\x0d\x00", 3) + sample + sample + sample, -1 },
		{ "filler short of the end",
		    std::string("\x7a\x0d\x00", 3) + sample + sample + std::string("\x1a\x01\x00\x00", 4), -1 },
		{ "a sample longer than the encoder writes", std::string("\x7a\x26\x00", 3) + long_sample + sample,
		    -1 },
		{ "a sample past its entry",
		    std::string("\x7a\x09\x00", 3) + sample + std::string("\x12\x03\x10\x01", 4), -1 },
		{ "shared labels past the entry", std::string("\x7a\x01\x05", 3), -1 },
		{ "an entry past the body", record_group + sample, -1 },
		{ "a TimeSeries, which entries are not", std::string("\x0a\x05\x0a\x01", 4), -1 },
		{ "a TimeSeries cut short", std::string("\x0a\x02\x0a\x00", 4), -1 },
		{ "plain text", "plain text", -1 },
	};
	// The same followed by good entries of the same series: the checks that rely on the bytes
	// after an entry, which may then be read, find the same.
	std::string good;
	for (int i = 0; i < 16; i++)
		good += record_group + sample + sample;
	for (const Row &row : rows) {
		for (const std::string &body : { row.body, row.body + good }) {
			SCOPED_TRACE(std::string(row.name) + (body.size() > row.body.size() ? ", followed" : ""));
			std::string framed;
			EXPECT_EQ(frame_write_request(body, &framed), row.result);
			if (row.result == 0) {
				EXPECT_EQ(series_of(framed).size(), 2u);
			}
		}
	}
}

TEST(ShipRetry, AnswersAndWaits)
{
	struct Row {
		const char *name;
		long status;
		bool untrusted;
		Verdict verdict;
	} rows[] = {
		{ "no answer", 0, false, VERDICT_RETRY },
		{ "a certificate that does not verify", 0, true, VERDICT_REFUSED },
		{ "ok", 200, false, VERDICT_DONE },
		{ "no content", 204, false, VERDICT_DONE },
		{ "redirect", 301, false, VERDICT_REFUSED },
		{ "bad request", 400, false, VERDICT_SPLIT },
		{ "unauthorized", 401, false, VERDICT_REFUSED },
		{ "timeout", 408, false, VERDICT_RETRY },
		{ "forbidden", 403, false, VERDICT_REFUSED },
		{ "no such database", 404, false, VERDICT_REFUSED },
		{ "unprocessable", 422, false, VERDICT_SPLIT },
		{ "method not allowed", 405, false, VERDICT_REFUSED },
		{ "too large", 413, false, VERDICT_SPLIT },
		{ "too many", 429, false, VERDICT_RETRY },
		{ "server error", 500, false, VERDICT_RETRY },
		{ "unavailable", 503, false, VERDICT_RETRY },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		Answer a{ row.status, -1, "", row.untrusted };
		EXPECT_EQ(judge_answer(&a), row.verdict);
	}
	struct Wait {
		int attempt;
		long retry_after;
		double jitter, seconds;
	} waits[] = {
		{ 1, -1, 0.999999, 1 },
		{ 1, -1, 0, 0.75 },
		{ 2, -1, 0.999999, 2 },
		{ 5, -1, 0.999999, 16 },
		{ 9, -1, 0.999999, 256 },
		{ 10, -1, 0.999999, 300 },
		{ 10000, -1, 0, 225 },
		{ 3, 7, 0.5, 7 },
		{ 1, 0, 0.5, 0 },
		{ 1, 100000, 0.5, 3600 },
	};
	for (const Wait &w : waits) {
		SCOPED_TRACE(w.attempt);
		EXPECT_NEAR(retry_wait(w.attempt, w.retry_after, w.jitter), w.seconds, 0.001);
	}
}

TEST(ShipToken, FirstLineAlone)
{
	char folder[] = "/tmp/ship-token-XXXXXX";
	ASSERT_NE(mkdtemp(folder), nullptr);
	struct Row {
		const char *name;
		std::string text;
		int result;
		const char *token;
	} rows[] = {
		{ "with a line end", "s3cr3t\n", 0, "s3cr3t" },
		{ "without", "s3cr3t", 0, "s3cr3t" },
		{ "CRLF", "s3cr3t\r\n", 0, "s3cr3t" },
		{ "only the first line", "a.b-c_d\nmore\n", 0, "a.b-c_d" },
		{ "empty", "", -1, "" },
		{ "a blank inside", "two words\n", -1, "" },
		{ "a control", "a\x01z\n", -1, "" },
		{ "too long", std::string(9000, 'x'), -1, "" },
	};
	bool others = false;
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::string path = std::string(folder) + "/token";
		FILE *f = fopen(path.c_str(), "w");
		fwrite(row.text.data(), 1, row.text.size(), f);
		fclose(f);
		std::string token, why;
		ASSERT_EQ(read_token(path.c_str(), &token, &others, &why), row.result);
		if (row.result == 0)
			EXPECT_EQ(token, row.token);
		else
			EXPECT_FALSE(why.empty());
	}
	std::string token, why;
	EXPECT_EQ(read_token((std::string(folder) + "/none").c_str(), &token, &others, &why), -1);
	// Whether every user may read it.
	std::string path = std::string(folder) + "/token";
	FILE *f = fopen(path.c_str(), "w");
	fputs("s3cr3t\n", f);
	fclose(f);
	for (mode_t mode : { 0600, 0640, 0644 }) {
		SCOPED_TRACE(mode);
		ASSERT_EQ(chmod(path.c_str(), mode), 0);
		ASSERT_EQ(read_token(path.c_str(), &token, &others, &why), 0) << why;
		EXPECT_EQ(others, mode == 0644);
	}
	EXPECT_EQ(system(("rm -rf " + std::string(folder)).c_str()), 0);
}

TEST(ShipToken, NeverInAnAnswer)
{
	const std::string token = "t0k3n-abc";
	struct Row {
		const char *name;
		std::string text;
		std::string cleaned;
	} rows[] = {
		{ "no token", "bad request", "bad request" },
		{ "the header echoed", "got:\r\nauthorization: Bearer t0k3n-abc\r\nHost: h\r\n",
		    "got:\r\nAuthorization: (left out)\r\nHost: h\r\n" },
		{ "the header at the end", "AUTHORIZATION: Bearer t0k3n-abc", "Authorization: (left out)" },
		{ "the token alone, twice", "token t0k3n-abc is t0k3n-abc",
		    "token (token left out) is (token left out)" },
		{ "cut after cleaning", std::string(505, '.') + "t0k3n-abc",
		    (std::string(505, '.') + "(token left out)").substr(0, 512) },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::string text = row.text;
		clean_answer(&text, token);
		EXPECT_EQ(text, row.cleaned);
		EXPECT_EQ(text.find("t0k3n"), std::string::npos);
	}
}

TEST(ShipToken, InTheClear)
{
	struct Row {
		const char *url;
		bool clear;
	} rows[] = {
		{ "http://metrics.example:8428/write", true },
		{ "http://10.0.0.7/write", true },
		{ "https://metrics.example/write", false },
		{ "http://127.0.0.1:8428/write", false },
		{ "http://127.9.9.9/write", false },
		{ "http://localhost/write", false },
		{ "http://[::1]:8086/write", false },
		{ "http://127.0.0.1.example/write", true },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.url);
		Destination d{};
		std::string why;
		ASSERT_EQ(choose_destination(row.url, FORMAT_NONE, &d, &why), 0) << why;
		EXPECT_EQ(sends_in_clear(&d), row.clear);
	}
}

} // namespace
