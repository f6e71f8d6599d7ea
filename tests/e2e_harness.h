// Runs a real sampler binary inside a private mount namespace whose /proc and /dev are fixtures.
#ifndef E2E_HARNESS_H
#define E2E_HARNESS_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/types.h>

#include <string>
#include <vector>

// A scratch folder that stands in for /proc and /dev; dev/log is a bound datagram socket.
struct Fixture {
	std::string root;
	std::string proc;
	std::string dev;
	int log_fd = -1;
};

struct RunOptions {
	bool isolate = true;		  // false: the machine's own /proc and /dev
	bool ignore_sigpipe = false;	  // start the program with SIGPIPE ignored
	std::vector<std::string> wrapper; // e.g. valgrind and its options, before the program
	std::string network_batch;	  // run in a new network namespace set up by "ip -batch" of this file
	bool block_sigpipe = false;	  // start the program with SIGPIPE blocked
	std::string stdout_path;	  // standard output opened on this file instead of the harness's pipe
	bool close_stdout = false;	  // start the program with standard output closed
	bool nonblocking_stdout = false;  // the harness's pipe made non-blocking, and small
	int stderr_fd = -1;		  // standard error on this descriptor instead of the harness's pipe
	int max_files = 0;		  // a limit on open descriptors, where above 0
	int stdout_fd = -1;	// standard output on this descriptor (a socket, say) instead of the harness's pipe
	long max_file_size = 0; // a limit on the size of files written, where above 0
};

struct ProgramRun {
	pid_t pid = -1;
	int out = -1;
	int err = -1;
	std::string pending; // stdout read but not yet taken as a record
	std::string errors;  // all stderr seen so far
	std::string records; // the records taken, checked by sample-view --check at the stop
};

// One syslog datagram, taken apart.
struct LogEntry {
	int priority = -1;
	std::string ident;
	pid_t pid = -1;
	std::string message;
};

// Why namespaces cannot be made here, or empty when they can.
std::string namespaces_unavailable();

// True where SAMPLER_E2E_REQUIRED is set and not empty: a test that cannot run here fails
// instead of skipping, as the shell and Python tests read it.
inline bool
e2e_required()
{
	const char *value = getenv("SAMPLER_E2E_REQUIRED");
	return value != nullptr && value[0] != '\0';
}

// Skip the test where namespaces cannot be made, unless SAMPLER_E2E_REQUIRED is set.
#define REQUIRE_NAMESPACES() \
	do { \
		std::string why_ = namespaces_unavailable(); \
		if (!why_.empty()) { \
			if (e2e_required()) \
				FAIL() << "namespaces are required here: " << why_; \
			GTEST_SKIP() << "no private mount namespace: " << why_; \
		} \
	} while (0)

Fixture make_fixture();
void remove_fixture(Fixture *f);
void write_file(const std::string &path, const std::string &text);

ProgramRun start_program(const Fixture *f, const std::string &path, const std::vector<std::string> &args,
    const RunOptions &options = RunOptions());
// Take the next whole record from stdout, waiting at most timeout_ms; false when none came.
bool read_record(ProgramRun *run, int timeout_ms, std::string *record);
// Wait for the end of the program; its wait status, or -1 after killing it at
// the timeout. Its peak resident memory in kB goes to *peak_kb where given.
int wait_exit(ProgramRun *run, int timeout_ms, long *peak_kb = nullptr);
// Stop the program if it still runs and close the pipes; the records it wrote
// must pass sample-view --check.
void stop_program(ProgramRun *run);
// Everything on stdout from now until the program ends (after wait_exit).
std::string drain_stdout(ProgramRun *run);

std::vector<LogEntry> read_log(const Fixture *f);
// Wait until the process sleeps and return the seconds it asked to sleep, or -1.
long read_sleep_seconds(pid_t pid, int timeout_ms);
// The number of the system call the process waits in, or -1.
long read_syscall_number(pid_t pid);

// Split a text into its lines, each without its newline.
std::vector<std::string> split_lines(const std::string &text);

// Milliseconds since the epoch, as the record's timestamp counts them.
long long wall_ms();

// The two heading lines of /proc/net/dev, and a table and /proc/stat text whose record is known.
extern const char table_heading[];
extern const char worked_table_lines[];
extern const char worked_body[];
extern const char worked_stat[];

// A test of one sampler binary in a fixture that holds the known table and statistics.
class SamplerTest : public ::testing::Test {
      protected:
	std::string program;
	Fixture f;
	ProgramRun run;

	void SetUp() override;
	void TearDown() override;
	void write_worked_example();
	void start(const std::vector<std::string> &args, const RunOptions &options = RunOptions());
	// The one warning logged, after checking its priority and identity.
	std::string only_warning(pid_t pid);
	// The program ends by itself with this status and this one warning, and writes no more.
	void expect_failure_exit(int status, const std::string &warning);
	pid_t started = -1; // the pid of the program last started
};

#endif
