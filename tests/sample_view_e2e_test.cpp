// End to end: the real sample-view on a live pipe, a non-blocking one, an output that fails, and its command line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const std::string first_record = "120 1797588569355 312 845 0 997\n\nlo: 560 7 0 0 0 0 0 0 560 7 0 0 0 0 0 0\n#\n";
const std::string second_record = "120 1797588570355 412 945 5 1897\n\nlo: 860 10 0 0 0 0 0 0 860 10 0 0 0 0 0 0\n#\n";

struct View {
	pid_t pid = -1;
	int in = -1;	// our end of its standard input, or -1
	int out = -1;	// our end of its standard output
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
	EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
	EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
	EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
	v.pid = fork();
	if (v.pid == 0) {
		if (input_path != NULL)
			dup2(open(input_path, O_RDONLY), 0);
		else
			dup2(in[0], 0);
		if (nonblocking_input)
			fcntl(0, F_SETFL, O_NONBLOCK);
		if (output_path != NULL)
			dup2(open(output_path, O_WRONLY), 1);
		else
			dup2(out[1], 1);
		dup2(err[1], 2);
		std::vector<char *> argv = { const_cast<char *>("sample-view") };
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(NULL);
		execv(SAMPLE_VIEW_PATH, argv.data());
		_exit(127);
	}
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
	while (text.size() < enough && poll(&p, 1, timeout_ms) == 1) {
		ssize_t n = read(fd, chunk, sizeof chunk);
		if (n <= 0)
			break;
		text.append(chunk, (size_t)n);
	}
	return text;
}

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
	waitpid(v->pid, &status, 0);
	return status;
}

void
send(View *v, const std::string &text)
{
	ASSERT_EQ(write(v->in, text.data(), text.size()), (ssize_t)text.size());
}

TEST(SampleView, HeadingAtOnceOnALiveStream)
{
	setenv("TZ", "UTC", 1);
	View v = start_view({});
	send(&v, first_record);
	// The reader is still open: the heading of the first record must come now, not at the end.
	std::string heading = read_for(v.out, 5000, 1);
	std::string rest = read_for(v.out, 200);
	EXPECT_EQ(heading + rest, "2026-12-18 10:09:29.355 UTC  (first record: rates from the next one)\n"
				  "cpu   shares from the next record\n"
				  "isdn  no channel in use\n"
				  "interface          rx B/s    rx pkt/s      tx B/s    tx pkt/s      (k = 1000)\n"
				  "lo\n\n");
	send(&v, second_record);
	std::string out, err;
	EXPECT_EQ(finish(&v, &out, &err), 0);
	EXPECT_NE(out.find("lo                  300.0         3.0       300.0         3.0\n"), std::string::npos) << out;
	EXPECT_EQ(err, "");
}

TEST(SampleView, NonBlockingInputWithPauses)
{
	View v = start_view({ "--check" }, true);
	send(&v, first_record);
	usleep(300 * 1000);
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
	ASSERT_EQ(write(fd, (first_record + second_record).data(), first_record.size() + second_record.size()),
	    (ssize_t)(first_record.size() + second_record.size()));
	close(fd);
	struct Row {
		const char *name;
		std::vector<std::string> args;
		const char *output;	// a file for standard output, or NULL for a pipe
		int status;
		std::string out_starts;
		std::string err;
	} rows[] = {
		{ "--help", { "--help" }, NULL, 0, "usage: sample-view", "" },
		{ "--version", { "--version" }, NULL, 0, "sample-view " SAMPLER_VERSION "\n", "" },
		{ "a wrong option", { "--jason" }, NULL, 2, "", "sample-view: unknown option --jason\nusage: sample-view" },
		{ "an option another output has", { "--json", "--errors" }, NULL, 2, "",
		    "sample-view: --errors has no meaning for --json\n" },
		{ "--host is for --influx", { "--host", "a" }, NULL, 2, "", "sample-view: --host has no meaning for the screen\n" },
		{ "infinite ticks", { "--prometheus", "/tmp/x.prom", "--ticks-per-second", "inf" }, NULL, 2, "",
		    "sample-view: --ticks-per-second: not a finite positive number\n" },
		{ "no such day", { "--check", "--from", "2026-02-31" }, NULL, 2, "",
		    "sample-view: --from 2026-02-31: no such date or time\n" },
		{ "no such offset", { "--check", "--until", "2026-01-01T00:00+99:99" }, NULL, 2, "",
		    "sample-view: --until 2026-01-01T00:00+99:99: an offset from UTC of more than 23:59\n" },
		{ "an offset of hours", { "--check", "--from", "2026-12-18T11:09:30+01" }, NULL, 0, "1 record\n", "" },
		{ "an offset without its colon", { "--check", "--from", "2026-12-18T11:39:30+0130" }, NULL, 0, "1 record\n", "" },
		{ "before 1970", { "--check", "--from", "1969-07-20T20:17Z" }, NULL, 0, "2 records\n", "" },
		{ "--check counts the range", { "--check", "--until", "2026-12-18T10:09:29.5Z" }, NULL, 0, "1 record\n", "" },
		{ "--check with --interface", { "--check", "--interface", "eth*" }, NULL, 0,
		    "2 records, 0 with an interface that --interface names\n", "" },
		{ "a file that cannot be opened", { "--json", "/nonexistent/day.stream" }, NULL, 2, "",
		    "sample-view: /nonexistent/day.stream: No such file or directory\n" },
		{ "an option without its value", { "--interface" }, NULL, 2, "", "sample-view: --interface needs a value\n" },
		{ "two outputs", { "--json", "--influx" }, NULL, 2, "", "sample-view: choose one output\n" },
		{ "JSON into /dev/full", { "--json" }, "/dev/full", 1, "", "sample-view: No space left on device\n" },
		{ "the screen into /dev/full", {}, "/dev/full", 1, "", "sample-view: No space left on device\n" },
		{ "--check into /dev/full", { "--check" }, "/dev/full", 1, "", "sample-view: No space left on device\n" },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		View v = start_view(row.args, false, stream, row.output);
		std::string out, err;
		int status = finish(&v, &out, &err);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == row.status) << status;
		EXPECT_EQ(out.substr(0, row.out_starts.size()), row.out_starts);
		EXPECT_EQ(err.substr(0, row.err.size()), row.err);
	}
	unlink(stream);
}

}
