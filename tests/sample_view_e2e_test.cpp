// End to end: the real sample-view on a live pipe, a non-blocking one, an output that fails, and its command line.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The two records stand 1000 ms apart, so each difference between them is also a rate per second:
// lo goes from 560 to 860 bytes and from 7 to 10 packets, which is 300 B/s and 3.0 pkt/s each way.
// Changing a number here changes the expected text of the tests below.
const std::string first_record = "120 1797588569355 312 845 0 997\n\nlo: 560 7 0 0 0 0 0 0 560 7 0 0 0 0 0 0\n#\n";
const std::string second_record = "120 1797588570355 412 945 5 1897\n\nlo: 860 10 0 0 0 0 0 0 860 10 0 0 0 0 0 0\n#\n";

// The three descriptors belong to the test until finish() closes them. The pid must be waited for
// once, by finish() or, where resource usage is wanted, by the test itself.
struct View {
	pid_t pid = -1;
	int in = -1;  // our end of its standard input, or -1
	int out = -1; // our end of its standard output
	int err = -1;
};

// Start sample-view with the given arguments; its standard input is a pipe
// (non-blocking where asked) or the given file, its standard output a pipe or the given file.
View
start_view(const std::vector<std::string> &args, bool nonblocking_input = false, const char *input_path = NULL,
    const char *output_path = NULL)
{
	View v;
	int in[2], out[2], err[2];
	// Close-on-exec keeps stray pipe ends out of the program started. If it inherited the write
	// end of its own input, it would never see the end of that input, and a second view would hold
	// the first one's pipe open. The copies dup2 makes at 0, 1 and 2 do not carry the flag, so
	// they survive execv.
	EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
	EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
	EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
	v.pid = fork();
	if (v.pid == 0) {
		if (input_path != NULL)
			dup2(open(input_path, O_RDONLY), 0);
		else
			dup2(in[0], 0);
		// The flag belongs to the read end's open file, which is separate from the write end's, so
		// the test's own writes still block.
		if (nonblocking_input)
			fcntl(0, F_SETFL, O_NONBLOCK);
		// With a file as standard output, no writer of the output pipe is left after execv, so the
		// test reads an immediate end and an empty text there.
		if (output_path != NULL)
			dup2(open(output_path, O_WRONLY), 1);
		else
			dup2(out[1], 1);
		dup2(err[1], 2);
		// execv takes an array of plain pointers closed by NULL. They point into args, which the
		// child has as its own copy after fork.
		std::vector<char *> argv = { const_cast<char *>("sample-view") };
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(NULL);
		execv(SAMPLE_VIEW_PATH, argv.data());
		// Reached only when execv failed. _exit leaves without running the test program's exit
		// handlers or flushing its copied buffers a second time, and 127 matches no status that
		// the tests expect.
		_exit(127);
	}
	// The parent must give up the child's ends: while it held a write end of out or err itself,
	// read_for() would wait out its whole time instead of meeting the end.
	close(in[0]);
	close(out[1]);
	close(err[1]);
	v.in = in[1];
	v.out = out[0];
	v.err = err[0];
	return v;
}

// What a descriptor gives within the time, or until its end.
std::string
read_for(int fd, int timeout_ms, size_t enough = std::string::npos)
{
	std::string text;
	char chunk[4096];
	struct pollfd p = { fd, POLLIN, 0 };
	// The time limits each wait for more bytes, not the whole call, so a slow but steady writer is
	// read to its end. enough stops further reads but does not cut the text: one read may bring up
	// to 4096 bytes even where enough is 1. A closed pipe also wakes poll, and the read of 0 bytes
	// then ends the loop.
	while (text.size() < enough && poll(&p, 1, timeout_ms) == 1) {
		ssize_t n = read(fd, chunk, sizeof chunk);
		if (n <= 0)
			break;
		text.append(chunk, (size_t)n);
	}
	return text;
}

// Closes the input first, since that end of stream is what lets a view reading the pipe come to
// its end, then collects both outputs and reaps the process. The result is the raw wait status, to
// be taken apart with WIFEXITED and WEXITSTATUS. The descriptors in v are not reset, so call it
// once for each view.
int
finish(View *v, std::string *out, std::string *err)
{
	if (v->in != -1)
		close(v->in);
	*out = read_for(v->out, 5000);
	*err = read_for(v->err, 5000);
	close(v->out);
	close(v->err);
	int status;
	// This wait has no time limit: a view still running after 5 seconds of silence is waited for
	// until it exits.
	waitpid(v->pid, &status, 0);
	return status;
}

// Returns void because ASSERT_EQ needs that; a failure leaves this function but not the test that
// called it. The view must still be reading: writing to a pipe with no reader raises SIGPIPE,
// which by default ends the whole test program.
void
send(View *v, const std::string &text)
{
	ASSERT_EQ(write(v->in, text.data(), text.size()), (ssize_t)text.size());
}

TEST(SampleView, HeadingAtOnceOnALiveStream)
{
	// Set before the fork, so the child inherits it and prints the heading's time in UTC on any
	// machine.
	setenv("TZ", "UTC", 1);
	View v = start_view({});
	send(&v, first_record);
	// The reader is still open: the heading of the first record must come now, not at the end.
	std::string heading = read_for(v.out, 5000, 1);
	// The first read returns as soon as it has something, perhaps a part of the heading. This one
	// gathers what follows until 200 ms pass in silence, and the two are compared joined.
	std::string rest = read_for(v.out, 200);
	EXPECT_EQ(heading + rest,
	    "2026-12-18 10:09:29.355 UTC  (first record: rates from the next one)\n"
	    "cpu   shares from the next record\n"
	    "interface          rx B/s    rx pkt/s      tx B/s    tx pkt/s    rx total     tx total"
	    "       (k = 1000; totals since 10:09:29)\n"
	    "lo\n\n");
	send(&v, second_record);
	std::string out, err;
	// A raw status of 0 already means a normal exit with code 0. The text in out begins after the
	// heading, which was read above.
	EXPECT_EQ(finish(&v, &out, &err), 0);
	EXPECT_NE(out.find(
		      "lo                    300         3.0         300         3.0         300 B        300 B\n"),
	    std::string::npos)
	    << out;
	EXPECT_EQ(err, "");
}

// A read during a pause finds no data, which on a non-blocking descriptor is an error and not the
// end of input. The count of 2 shows that the program waited and went on.
TEST(SampleView, NonBlockingInputWithPauses)
{
	View v = start_view({ "--check" }, true);
	send(&v, first_record);
	usleep(300 * 1000);
	// Twenty bytes end inside a number: the part sent is "120 1797588570355 41", and the 2 that
	// completes the counter 412 comes after the next pause.
	send(&v, second_record.substr(0, 20));
	usleep(300 * 1000);
	send(&v, second_record.substr(20));
	std::string out, err;
	int status = finish(&v, &out, &err);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << err;
	EXPECT_EQ(out, "2 records\n");
	EXPECT_EQ(err, "");
}

TEST(SampleView, CommandLineAndFailingOutput)
{
	char stream[] = "/tmp/sample-view-e2e-XXXXXX";
	int fd = mkstemp(stream);
	// The records are at 10:09:29.355 and 10:09:30.355 UTC, and the time rows below part them.
	// 11:09:30+01 and 11:39:30+0130 are both 10:09:30 UTC, so --from leaves the second record;
	// --until 10:09:29.5 leaves the first.
	ASSERT_EQ(write(fd, (first_record + second_record).data(), first_record.size() + second_record.size()),
	    (ssize_t)(first_record.size() + second_record.size()));
	close(fd);
	// A stream that must stay empty says so: an empty expectation would match anything.
	const std::string EMPTY = "(must be empty)";
	const std::string TRY = "Try 'sample-view --help'.\n";
	struct Row {
		const char *name;
		std::vector<std::string> args;
		const char *output; // a file for standard output, or NULL for a pipe
		// In these rows 0 is success, 1 an output that could not be written, and 2 a command line
		// refused or an input that could not be opened.
		int status;
		// Compared as a prefix, so the help text and the summaries can change further on without
		// touching the rows.
		std::string out_starts; // or EMPTY
		std::string err;	// the whole of it, or EMPTY
	} rows[] = {
		{ "--help", { "--help" }, NULL, 0, "usage: sample-view", EMPTY },
		{ "-h", { "-h" }, NULL, 0, "usage: sample-view", EMPTY },
		{ "--version", { "--version" }, NULL, 0, "sample-view " SAMPLER_VERSION "\n", EMPTY },
		{ "a wrong option", { "--jason" }, NULL, 2, EMPTY, "sample-view: unknown option --jason\n" + TRY },
		{ "a value where none is taken", { "--json=yes" }, NULL, 2, EMPTY,
		    "sample-view: unknown option --json=yes\n" + TRY },
		{ "an option another output has", { "--json", "--errors" }, NULL, 2, EMPTY,
		    "sample-view: --errors has no meaning for --json\n" + TRY },
		{ "--host is for --influx", { "--host", "a" }, NULL, 2, EMPTY,
		    "sample-view: --host has no meaning for the screen; it goes with --influx\n" + TRY },
		{ "--interface is not for --save alone", { "--save", "/tmp/x", "--interface", "a" }, NULL, 2, EMPTY,
		    "sample-view: --interface has no meaning for --save alone\n" + TRY },
		{ "--bits is not for the summary's CSV", { "--summary", "--csv", "--bits" }, NULL, 2, EMPTY,
		    "sample-view: --bits has no meaning for --summary --csv\n" + TRY },
		{ "--iec is not for the summary's JSON", { "--summary", "--json", "--iec" }, NULL, 2, EMPTY,
		    "sample-view: --iec has no meaning for --summary --json\n" + TRY },
		{ "--bits is for the summary's screen", { "--summary", "--bits" }, NULL, 0, "from 2", EMPTY },
		{ "--bits is not for --csv", { "--csv", "--bits" }, NULL, 2, EMPTY,
		    "sample-view: --bits has no meaning for --csv\n" + TRY },
		{ "a summary in two forms", { "--summary", "--csv", "--json" }, NULL, 2, EMPTY,
		    "sample-view: --summary: choose --csv or --json\n" + TRY },
		{ "a period that is none", { "--summary=fortnight" }, NULL, 2, EMPTY,
		    "sample-view: --summary: hour, day, week, month or year\n" + TRY },
		{ "--top without a period", { "--summary", "--top", "3" }, NULL, 2, EMPTY,
		    "sample-view: --top needs a period: --summary=day, for one\n" + TRY },
		{ "--commit in the summary's CSV", { "--summary=day", "--csv", "--commit", "1Mbit" }, NULL, 0,
		    "period,", EMPTY },
		{ "--commit is for the summary", { "--csv", "--commit", "1Mbit" }, NULL, 2, EMPTY,
		    "sample-view: --commit has no meaning for --csv; it goes with --summary\n" + TRY },
		{ "--keep alone", { "--keep", "3" }, NULL, 2, EMPTY,
		    "sample-view: --keep has no meaning without --save\n" + TRY },
		{ "--keep of no days", { "--save", "/tmp/x", "--keep", "0" }, NULL, 2, EMPTY,
		    "sample-view: --keep: a number of days from 1 on\n" + TRY },
		{ "a narrow picture", { "--svg", "--width", "399" }, NULL, 2, EMPTY,
		    "sample-view: --width: a number of pixels from 400 to 20000\n" + TRY },
		{ "infinite ticks", { "--prometheus", "/tmp/x.prom", "--ticks-per-second", "inf" }, NULL, 2, EMPTY,
		    "sample-view: --ticks-per-second: not a finite positive number\n" + TRY },
		{ "no such day", { "--check", "--from", "2026-02-31" }, NULL, 2, EMPTY,
		    "sample-view: --from 2026-02-31: no such date or time\n" + TRY },
		{ "no such offset", { "--check", "--until", "2026-01-01T00:00+99:99" }, NULL, 2, EMPTY,
		    "sample-view: --until 2026-01-01T00:00+99:99: an offset from UTC of more than 23:59\n" + TRY },
		{ "an offset of hours", { "--check", "--from", "2026-12-18T11:09:30+01" }, NULL, 0, "1 record\n",
		    EMPTY },
		{ "an offset without its colon", { "--check", "--from", "2026-12-18T11:39:30+0130" }, NULL, 0,
		    "1 record\n", EMPTY },
		{ "before 1970", { "--check", "--from", "1969-07-20T20:17Z" }, NULL, 0, "2 records\n", EMPTY },
		{ "--check counts the range", { "--check", "--until", "2026-12-18T10:09:29.5Z" }, NULL, 0, "1 record\n",
		    EMPTY },
		{ "--check with --interface", { "--check", "--interface", "eth*" }, NULL, 0,
		    "2 records, 0 with an interface that --interface names\n", EMPTY },
		{ "a file that cannot be opened", { "--json", "/nonexistent/day.stream" }, NULL, 2, EMPTY,
		    "sample-view: /nonexistent/day.stream: No such file or directory\n" },
		{ "an option without its value", { "--interface" }, NULL, 2, EMPTY,
		    "sample-view: --interface needs a value\n" + TRY },
		{ "two outputs", { "--json", "--influx" }, NULL, 2, EMPTY, "sample-view: choose one output\n" + TRY },
		{ "one output twice", { "--json", "--json" }, NULL, 2, EMPTY,
		    "sample-view: choose one output\n" + TRY },
		{ "JSON into /dev/full", { "--json" }, "/dev/full", 1, EMPTY,
		    "sample-view: No space left on device\n" },
		{ "the screen into /dev/full", {}, "/dev/full", 1, EMPTY, "sample-view: No space left on device\n" },
		{ "--check into /dev/full", { "--check" }, "/dev/full", 1, EMPTY,
		    "sample-view: No space left on device\n" },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		// out.substr(0, 0) equals an empty prefix whatever was printed, so an empty out_starts
		// would pass unnoticed. The check stops the test at such a row.
		ASSERT_FALSE(row.out_starts.empty() || row.err.empty()) << "an empty expectation is written EMPTY";
		// The stream file is standard input for each row; a row that names a file of its own is
		// about that file instead.
		View v = start_view(row.args, false, stream, row.output);
		std::string out, err;
		int status = finish(&v, &out, &err);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == row.status) << status;
		if (row.out_starts == EMPTY)
			EXPECT_EQ(out, "");
		else
			EXPECT_EQ(out.substr(0, row.out_starts.size()), row.out_starts);
		EXPECT_EQ(err, row.err == EMPTY ? "" : row.err);
	}
	unlink(stream);
}

}

namespace {

// A record at second k of the stream, with two interfaces.
std::string
numbered_record(int k, const std::string &second_name = "eth0")
{
	// Each counter is a multiple of k and the time moves 1000 ms per k, so rates stay the same
	// across a gap: lo has 100 B/s, the second interface 1000 received and 1500 sent. For k = 2
	// the header is "120 1797588571355 200 600 0 1200". A record takes five lines, and the line
	// numbers expected in the damage test rest on that.
	std::string t = std::to_string(1797588569355ull + 1000ull * (unsigned)k);
	auto n = [k](int times) { return std::to_string(times * k); };
	return "120 " + t + " " + n(100) + " " + n(300) + " 0 " + n(600) + "\n\nlo: " + n(100) + " " + n(1) +
	    " 0 0 0 0 0 0 " + n(100) + " " + n(1) + " 0 0 0 0 0 0\n" + second_name + ": " + n(1000) + " " + n(10) +
	    " 0 0 0 0 0 0 " + n(1500) + " " + n(10) + " 0 0 0 0 0 0\n#\n";
}

// The list may leave numbers out: { 0, 1, 3, 4 } is what should remain when record 2 is lost.
std::string
records(std::initializer_list<int> ks)
{
	std::string text;
	for (int k : ks)
		text += numbered_record(k);
	return text;
}

// What sample-view makes of a stream in a file: its status, standard output (or the file of --prometheus) and error.
struct Viewed {
	// The exit code, or 128 plus the signal's number where a signal ended the program, so that a
	// crash cannot pass for an ordinary status.
	int status;
	std::string out, err;
};

Viewed
view_file(const std::vector<std::string> &args, const std::string &stream, const char *prom)
{
	char path[] = "/tmp/sample-view-damage-XXXXXX";
	int fd = mkstemp(path);
	EXPECT_EQ(write(fd, stream.data(), stream.size()), (ssize_t)stream.size());
	close(fd);
	// An exposition left by the run before would otherwise be read back as the result of this one
	// if the program wrote nothing.
	if (prom != NULL)
		unlink(prom);
	View v = start_view(args, false, path);
	Viewed viewed;
	int status = finish(&v, &viewed.out, &viewed.err);
	viewed.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	if (prom != NULL) {
		FILE *f = fopen(prom, "r");
		// For --prometheus the file's text takes the place of standard output. A file that is
		// missing gives an empty text.
		viewed.out.clear();
		for (int c; f != NULL && (c = fgetc(f)) != EOF;)
			viewed.out.push_back((char)c);
		if (f != NULL)
			fclose(f);
	}
	unlink(path);
	return viewed;
}

// Each damaged stream is run beside a stream of just its sound records, and the outputs must be
// equal byte for byte, in each output form. The complaint and the status are checked apart from
// that.
TEST(SampleView, DamagedRecordsCostOnlyThemselves)
{
	setenv("TZ", "UTC", 1);
	// One row cuts the last 12 bytes of this, leaving eth0 with 11 numbers and a space. The header
	// of record 3 then joins that line: its first five numbers fill the 16, and 1800 is the
	// seventeenth. Record 3 loses its header and goes too, so the sound records are 0, 1 and 4.
	std::string r2 = numbered_record(2);
	std::string r2_no_end = r2.substr(0, r2.rfind("eth0:")); // its last line and # never written
	std::string twice = numbered_record(2, "lo");
	struct Row {
		const char *name;
		std::string damaged;
		std::string whole; // the records that must come out, as a stream of their own
		// An incomplete record at the very end still gives 0, as a file being written looks like
		// that; a record skipped in the middle gives 1.
		int status;
		std::string err; // a part of what stderr says
	} rows[] = {
		{ "a file still being written: a cut last line",
		    records({ 0, 1, 2, 3 }) + numbered_record(4).substr(0, 50), records({ 0, 1, 2, 3 }), 0,
		    "line 23: last line has no newline; the last record is incomplete" },
		{ "a file still being written: no # yet",
		    records({ 0, 1, 2, 3 }) + numbered_record(4).substr(0, numbered_record(4).size() - 2),
		    records({ 0, 1, 2, 3 }), 0, "record ends without its # line; the last record is incomplete" },
		{ "killed and started again: cut at a line's end", records({ 0, 1 }) + r2_no_end + records({ 3, 4 }),
		    records({ 0, 1, 3, 4 }), 1, "line 13: record ends without its # line; record skipped" },
		{ "killed and started again: cut within a line",
		    records({ 0, 1 }) + r2.substr(0, r2.size() - 12) + records({ 3, 4 }), records({ 0, 1, 4 }), 1,
		    "line 14: interface line: text after the sixteenth number; record skipped" },
		{ "a name twice", records({ 0, 1 }) + twice + records({ 3 }), records({ 0, 1, 3 }), 1,
		    "line 15: record names an interface twice; record skipped" },
		{ "garbage between records", records({ 0 }) + "garbage\nmore\n" + records({ 1, 2 }),
		    records({ 0, 1, 2 }), 1, "line 6: header line does not begin with the tag 120; record skipped" },
		{ "many damaged records: a few told, then a count",
		    records({ 0 }) + "120 x\n120 x\n120 x\n120 x\n120 x\n120 x\n120 x\n120 x\n" + records({ 1 }),
		    records({ 0, 1 }), 1,
		    "line 10: header line: bad timestamp; record skipped\nsample-view: 8 damaged records skipped in all\n" },
	};
	// The exposition's file in a folder of this run's own, so that runs side by side never share it.
	char folder[] = "/tmp/sample-view-damage-XXXXXX";
	ASSERT_NE(mkdtemp(folder), nullptr);
	const std::string prom_path = std::string(folder) + "/sampler.prom";
	const char *prom = prom_path.c_str();
	const std::vector<std::vector<std::string>> outputs = { {}, { "--json" }, { "--influx" }, { "--svg" },
		{ "--prometheus", prom }, { "--errors", "--interface", "e*" } };
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		for (const std::vector<std::string> &args : outputs) {
			SCOPED_TRACE(args.empty() ? "screen" : args[0]);
			// The size is tested first, so args[0] is not touched for the screen's empty list. A
			// path here makes view_file() compare the exposition instead of standard output.
			const char *file = args.size() == 2 && args[0] == "--prometheus" ? prom : NULL;
			Viewed expected = view_file(args, row.whole, file);
			Viewed got = view_file(args, row.damaged, file);
			// The sound stream must itself pass; otherwise two equal failures would look like
			// agreement.
			EXPECT_EQ(expected.status, 0) << expected.err;
			EXPECT_EQ(got.status, row.status);
			EXPECT_EQ(got.out, expected.out);
			EXPECT_NE(got.err.find(row.err), std::string::npos) << got.err;
		}
		// --check is strict: the first fault, and status 1.
		Viewed checked = view_file({ "--check" }, row.damaged, NULL);
		EXPECT_EQ(checked.status, 1);
		EXPECT_EQ(checked.out, "");
	}
	unlink(prom);
	// The program leaves its lock file beside the exposition, and rmdir fails on a folder that is
	// not empty.
	unlink((std::string(folder) + "/.sampler.prom.lock").c_str());
	rmdir(folder);
}

}

namespace {

// A record that never ends (no # line: a feed gone wrong) is cut off at the bound, and memory stays within it.
TEST(SampleView, RecordWithoutEndIsBounded)
{
	std::string stream = numbered_record(0) + "120 1797588570355 1 2 3 4\n\n";
	const std::string line = "veth0000000: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
	for (int i = 0; i < 300000; i++) {
		std::string numbered = line;
		// The seven zeros give way to six digits, as "1000005" without its first digit is
		// "000005". The names are thus all different and equally long, so the record cannot be
		// refused for a repeated name. At 51 bytes a line, 131,072 lines are under 7 MB, so the
		// bound on interfaces is met long before the one on bytes.
		numbered.replace(4, 7, std::to_string(1000000 + i).substr(1));
		stream += numbered;
	}
	// The late # line ends the oversized record, and the sound one after it shows that reading
	// goes on.
	stream += "#\n" + numbered_record(2);
	char path[] = "/tmp/sample-view-bound-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_EQ(write(fd, stream.data(), stream.size()), (ssize_t)stream.size());
	close(fd);
	View v = start_view({ "--json" }, false, path);
	std::string out, err;
	// finish() is not used here because it would reap the process with waitpid, and the resource
	// usage would be lost.
	if (v.in != -1)
		close(v.in);
	v.in = -1;
	out = read_for(v.out, 20000);
	err = read_for(v.err, 5000);
	int status;
	struct rusage usage;
	// wait4 reports the usage of this one child, where getrusage would mix in the children of
	// earlier tests.
	ASSERT_EQ(wait4(v.pid, &status, 0, &usage), v.pid);
	close(v.out);
	close(v.err);
	unlink(path);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
	EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << "the records before and after it";
	EXPECT_NE(err.find("line 131080: record larger than 131,072 interfaces or 32 MiB; record skipped"),
	    std::string::npos)
	    << err;
#ifndef SAMPLER_SANITIZED
	// 131,072 interfaces of 136 bytes, their names and the read buffer: some 20 MiB; far less than 300,000 would take.
	EXPECT_LT(usage.ru_maxrss, 48 * 1024) << "peak resident memory in kB";
#endif
}

}

namespace {

// The files in a folder whose names begin with a prefix.
std::vector<std::string>
files_beginning(const std::string &folder, const std::string &prefix)
{
	// Names come in the folder's own order, unsorted. A folder that cannot be opened gives an
	// empty list, the same as one without a match.
	std::vector<std::string> names;
	DIR *dir = opendir(folder.c_str());
	for (struct dirent *e; dir != NULL && (e = readdir(dir)) != NULL;)
		if (std::string(e->d_name).rfind(prefix, 0) == 0)
			names.push_back(e->d_name);
	if (dir != NULL)
		closedir(dir);
	return names;
}

// --prometheus: a FILE that is not a regular file is left as it is; one writer at a time.
TEST(SampleView, PrometheusFileIsGuarded)
{
	char folder[] = "/tmp/sample-view-prom-XXXXXX";
	ASSERT_NE(mkdtemp(folder), nullptr);
	std::string dir = folder;
	ASSERT_EQ(mkfifo((dir + "/fifo.prom").c_str(), 0644), 0);
	ASSERT_EQ(mkdir((dir + "/folder.prom").c_str(), 0755), 0);
	ASSERT_EQ(symlink("elsewhere.prom", (dir + "/link.prom").c_str()), 0);
	std::vector<std::string> refused = { "fifo.prom", "folder.prom", "link.prom" };
	// A device like /dev/null, made here so that a fault cannot replace the real one.
	if (geteuid() == 0 && mknod((dir + "/null.prom").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
		refused.push_back("null.prom");
	for (const std::string &name : refused) {
		SCOPED_TRACE(name);
		// Refused before any record is read: nothing is sent, so that no write meets a closed pipe.
		View v = start_view({ "--prometheus", dir + "/" + name });
		std::string out, err;
		int status = finish(&v, &out, &err);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
		EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
		struct stat st;
		// lstat looks at the name itself. stat would follow link.prom to a target that does not
		// exist and fail.
		ASSERT_EQ(lstat((dir + "/" + name).c_str(), &st), 0);
		EXPECT_FALSE(S_ISREG(st.st_mode));
		// The program's own names beside the file begin with a dot and the file's name, the lock
		// included, so one prefix covers them.
		EXPECT_TRUE(files_beginning(dir, "." + name).empty()) << "nothing is made beside it";
	}

	// A regular file that is not an exposition sample-view wrote is left as it is too; an empty
	// file and an exposition of ours are replaced.
	struct Existing {
		const char *name, *text;
		bool replaced;
	};
	// The rows keep a bare pointer into this string, so it must outlive the loop.
	const std::string recording = first_record + second_record;
	for (const Existing &row : std::vector<Existing>{ { "rec.stream", recording.c_str(), false },
		 { "notes.prom", "my notes\n", false }, { "other.prom", "# HELP node_cpu_seconds_total\n", false },
		 { "empty.prom", "", true }, { "ours.prom", "# HELP sampler_cpu_seconds_total old\n", true } }) {
		SCOPED_TRACE(row.name);
		std::string path = dir + "/" + row.name;
		// The unnamed stream is destroyed at the end of this statement, which writes the text out
		// and closes the file before the view starts.
		std::ofstream(path, std::ios::binary) << row.text;
		View v = start_view({ "--prometheus", path });
		if (row.replaced)
			send(&v, first_record);
		std::string out, err;
		int status = finish(&v, &out, &err);
		std::ifstream in(path, std::ios::binary);
		std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		if (row.replaced) {
			EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << err;
			// The old text goes on with "old" where the new one has "CPU", so this tells a
			// replaced file from one left alone.
			EXPECT_EQ(now.rfind("# HELP sampler_cpu_seconds_total CPU", 0), 0u) << now;
		} else {
			EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
			EXPECT_NE(err.find("not an exposition that sample-view wrote"), std::string::npos) << err;
			EXPECT_EQ(now, row.text);
		}
	}

	// Two writers of one file: the second is refused at once, the first goes on.
	std::string prom = dir + "/sampler.prom";
	View first = start_view({ "--prometheus", prom });
	send(&first, first_record);
	// Waits up to 500 times 10 ms for the first exposition. Its presence shows that the first view
	// is at work on the file; started sooner, the second could win the race and the first be
	// refused.
	for (int i = 0; i < 500 && access(prom.c_str(), F_OK) != 0; i++)
		usleep(10000);
	View second = start_view({ "--prometheus", prom });
	std::string out, err;
	int status = finish(&second, &out, &err);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
	EXPECT_NE(err.find("another sample-view writes it"), std::string::npos) << err;
	send(&first, second_record);
	status = finish(&first, &out, &err);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << err;

	// SIGTERM while a large exposition is written: never a temporary file left behind.
	std::string big = "120 1797588569355 312 845 0 997\n\n";
	for (int i = 0; i < 5000; i++)
		big += "veth" + std::to_string(i) + ": 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
	big += "#\n";
	for (int round = 0; round < 20; round++) {
		View v = start_view({ "--prometheus", prom });
		// The text is some 245 kB, more than a pipe holds by default, so the write returns only
		// after the view has read most of it. The delay below therefore starts when the record is
		// nearly in.
		send(&v, big);
		// The delays run from 5 to 62 ms in steps of 3, to let the signal fall at different
		// moments of reading and writing.
		usleep((useconds_t)(1000 * (5 + 3 * round)));
		kill(v.pid, SIGTERM);
		// The status is ignored, as the view may have been stopped at any point. It must be gone
		// before the folder is listed, or a file still in use would be counted.
		finish(&v, &out, &err);
		// The lock file is expected to stay, so the list must hold it and nothing more.
		EXPECT_EQ(files_beginning(dir, ".sampler.prom."), std::vector<std::string>{ ".sampler.prom.lock" })
		    << "round " << round;
	}
	std::filesystem::remove_all(dir);
}

}

namespace {

// Line protocol: a record after 2262-04-11, which influxd cannot store, is left out and said.
TEST(SampleView, InfluxLeavesOutWhatItCannotStore)
{
	// Nanoseconds in a signed 64-bit number end at 9223372036854775807. This time in milliseconds,
	// times 1,000,000, is 9223372036855000000 and too large; the one below gives
	// 9223372036854000000 and fits.
	std::string late = "120 9223372036855 1 2 3 4\n\nlo: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n#\n";
	std::string last = "120 9223372036854 1 2 3 4\n\nlo: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n#\n";
	// The record that cannot be stored is in the middle, so the last one also shows that the
	// output goes on after leaving one out. Four lines are expected for the two records kept.
	Viewed viewed = view_file({ "--influx" }, first_record + late + last, NULL);
	EXPECT_EQ(viewed.status, 1);
	EXPECT_EQ(std::count(viewed.out.begin(), viewed.out.end(), '\n'), 4) << viewed.out;
	EXPECT_NE(viewed.out.find(" 9223372036854\n"), std::string::npos) << "the last storable millisecond";
	EXPECT_EQ(viewed.out.find("9223372036855"), std::string::npos);
	EXPECT_NE(viewed.err.find("1 record had a time that InfluxDB cannot store"), std::string::npos) << viewed.err;
}

}
