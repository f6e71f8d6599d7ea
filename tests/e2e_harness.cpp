// Runs a real sampler binary inside a private mount namespace whose /proc and /dev are fixtures.
#include "e2e_harness.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

// Entries of the real /proc and /dev that the program's runtime (sanitizers,
// valgrind, the C library) may look at; the fixture links them to the real ones.
static const char *const proc_passthrough[] = { "self", "thread-self", "sys", "cpuinfo", "meminfo", "mounts" };
static const char *const dev_passthrough[] = { "null", "zero", "full", "random", "urandom", "tty", "pts", "shm", "fd" };

// Ends a forked child only. _exit skips the exit handlers and stdio buffers copied from the test
// runner, and once start_program has put descriptor 2 on the error pipe, the text lands in
// run.errors, where TearDown fails the test on it.
static void
die_in_child(const char *what)
{
	dprintf(2, "e2e harness: %s: %s\n", what, strerror(errno));
	_exit(125);
}

static void
write_proc_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd == -1 || write(fd, text, strlen(text)) != (ssize_t)strlen(text))
		die_in_child(path);
	close(fd);
}

// Become root of a new user namespace where we are not root already, then
// enter a private mount namespace.
static int
enter_namespaces()
{
	// Read before unshare: in a new user namespace without maps the kernel reports the overflow
	// ids instead of the real ones.
	uid_t uid = getuid();
	gid_t gid = getgid();
	int flags = CLONE_NEWNS | (uid != 0 ? CLONE_NEWUSER : 0);
	if (unshare(flags) == -1)
		return -1;
	if (uid != 0) {
		char map[64];
		// The kernel lets an unprivileged process write gid_map only after setgroups is denied, so
		// this comes first. Each map covers one id: for uid 1000 the text is "0 1000 1", root
		// inside standing for 1000 outside.
		write_proc_file("/proc/self/setgroups", "deny");
		snprintf(map, sizeof map, "0 %u 1", (unsigned)uid);
		write_proc_file("/proc/self/uid_map", map);
		snprintf(map, sizeof map, "0 %u 1", (unsigned)gid);
		write_proc_file("/proc/self/gid_map", map);
	}
	// Where / is mounted shared, mounts made later would spread back to the machine; private
	// propagation, set on the whole tree, keeps them in this namespace.
	return mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL);
}

// Put the fixture folders in place of /proc and /dev, keeping the real ones
// reachable below them for the entries linked there.
static void
enter_fixture(const Fixture *f)
{
	std::string real_proc = f->proc + "/.real";
	std::string real_dev = f->dev + "/.real";
	// The pid survives exec, so the program finds itself under its own number too: pid 4321 gets
	// the link 4321 -> .real/4321.
	std::string own = f->proc + "/" + std::to_string(getpid());
	std::string target = ".real/" + std::to_string(getpid());

	// An earlier run in the same fixture may have had this pid, and symlink would then fail with
	// EEXIST.
	unlink(own.c_str());
	if (symlink(target.c_str(), own.c_str()) == -1)
		die_in_child("link own /proc entry");
	if (enter_namespaces() == -1)
		die_in_child("unshare");
	// The real folders must be bound below the fixture before the fixture covers them, since
	// afterwards the names /proc and /dev lead to the fixture. MS_REC on the later binds carries
	// the .real mounts along; without it .real would look empty and the links in it would dangle.
	if (mount("/proc", real_proc.c_str(), NULL, MS_BIND | MS_REC, NULL) == -1)
		die_in_child("bind real /proc");
	if (mount("/dev", real_dev.c_str(), NULL, MS_BIND | MS_REC, NULL) == -1)
		die_in_child("bind real /dev");
	if (mount(f->proc.c_str(), "/proc", NULL, MS_BIND | MS_REC, NULL) == -1)
		die_in_child("bind fixture /proc");
	if (mount(f->dev.c_str(), "/dev", NULL, MS_BIND | MS_REC, NULL) == -1)
		die_in_child("bind fixture /dev");
}

std::string
namespaces_unavailable()
{
	// -1 means not tried yet, 0 refused, 1 possible. The answer is kept for the whole test
	// process, except that a failed pipe leaves -1 and the next call tries again.
	static int known = -1;
	static std::string why;
	if (known != -1)
		return why;

	int pipefd[2];
	if (pipe(pipefd) == -1)
		return why = "pipe failed";
	// The trial runs in a child because unshare and the mount change would otherwise move the test
	// runner itself into the new namespaces.
	pid_t pid = fork();
	if (pid == 0) {
		close(pipefd[0]);
		if (enter_namespaces() == -1) {
			dprintf(pipefd[1], "%s", strerror(errno));
			_exit(1);
		}
		_exit(0);
	}
	// With its own write end still open, the parent would wait forever in read when the child
	// succeeds and writes nothing.
	close(pipefd[1]);
	char text[256] = "";
	ssize_t n = read(pipefd[0], text, sizeof text - 1);
	text[n > 0 ? n : 0] = '\0';
	close(pipefd[0]);
	int status;
	waitpid(pid, &status, 0);
	// A child that ended in die_in_child exits with 125 and wrote to stderr, not to this pipe, so
	// the text is empty and the general reason is used.
	known = WIFEXITED(status) && WEXITSTATUS(status) == 0;
	if (!known)
		why = text[0] != '\0' ? text : "unshare failed";
	return why;
}

static void
make_dir(const std::string &path)
{
	if (mkdir(path.c_str(), 0755) == -1 && errno != EEXIST)
		ADD_FAILURE() << "mkdir " << path << ": " << strerror(errno);
}

static void
make_links(const std::string &dir, const char *const *names, size_t count)
{
	for (size_t i = 0; i < count; i++) {
		// The target is relative to the link's folder, so it holds both under the scratch path and
		// once that folder is mounted on /proc or /dev. It dangles until enter_fixture binds the
		// real folder on .real.
		std::string target = std::string(".real/") + names[i];
		if (symlink(target.c_str(), (dir + "/" + names[i]).c_str()) == -1)
			ADD_FAILURE() << "symlink " << names[i] << ": " << strerror(errno);
	}
}

Fixture
make_fixture()
{
	Fixture f;
	char root[] = "/tmp/sampler-e2e-XXXXXX";
	// mkdtemp writes the final name into root, hence a writable array. On failure the fixture goes
	// back with an empty root and log_fd -1, which remove_fixture passes over.
	if (mkdtemp(root) == NULL) {
		ADD_FAILURE() << "mkdtemp: " << strerror(errno);
		return f;
	}
	f.root = root;
	f.proc = f.root + "/proc";
	f.dev = f.root + "/dev";
	make_dir(f.proc);
	make_dir(f.proc + "/.real");
	make_dir(f.proc + "/net");
	make_dir(f.dev);
	make_dir(f.dev + "/.real");
	make_links(f.proc, proc_passthrough, sizeof proc_passthrough / sizeof *proc_passthrough);
	make_links(f.dev, dev_passthrough, sizeof dev_passthrough / sizeof *dev_passthrough);

	// The program sees this socket as /dev/log, where syslog sends its messages. It is bound
	// before any program starts, and it queues messages until read_log takes them.
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	snprintf(addr.sun_path, sizeof addr.sun_path, "%s/log", f.dev.c_str());
	f.log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (f.log_fd == -1 || bind(f.log_fd, (struct sockaddr *)&addr, sizeof addr) == -1)
		ADD_FAILURE() << "log socket: " << strerror(errno);
	return f;
}

void
remove_fixture(Fixture *f)
{
	if (f->log_fd != -1)
		close(f->log_fd);
	f->log_fd = -1;
	// remove_all deletes a whole tree, so it runs only on a path that starts with the prefix
	// make_fixture uses.
	if (!f->root.empty() && f->root.rfind("/tmp/sampler-e2e-", 0) == 0) {
		std::error_code error;
		std::filesystem::remove_all(f->root, error);
		if (error)
			ADD_FAILURE() << "could not remove " << f->root << ": " << error.message();
	}
}

void
write_file(const std::string &path, const std::string &text)
{
	// Write beside and rename, so that a running program never sees half a file.
	std::string scratch = path + ".new";
	{
		// The enclosing block closes the stream, and so flushes it, before the rename puts the
		// file in place.
		std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
		out << text;
	}
	if (rename(scratch.c_str(), path.c_str()) == -1)
		ADD_FAILURE() << "rename " << path << ": " << strerror(errno);
}

ProgramRun
start_program(const Fixture *f, const std::string &path, const std::vector<std::string> &args,
    const RunOptions &options)
{
	ProgramRun run;
	int out[2], err[2];
	// Close-on-exec drops these descriptors when the program starts; the copies dup2 makes on 1
	// and 2 do not inherit the flag and stay open.
	if (pipe2(out, O_CLOEXEC) == -1 || pipe2(err, O_CLOEXEC) == -1) {
		ADD_FAILURE() << "pipe: " << strerror(errno);
		return run;
	}

	std::vector<std::string> words = options.wrapper;
	words.push_back(path);
	words.insert(words.end(), args.begin(), args.end());

	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_RDONLY);
		dup2(null, 0);
		// If 0, 1 or 2 was free, open may have returned that number, and closing it would take
		// away a standard stream.
		if (null > 2)
			close(null);
		if (!options.stdout_path.empty()) {
			// Opened before enter_fixture, so the path is looked up in the machine's own file
			// tree. A path takes precedence over stdout_fd.
			int file = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
			if (file == -1 || dup2(file, 1) == -1)
				die_in_child(options.stdout_path.c_str());
		} else if (options.stdout_fd != -1) {
			dup2(options.stdout_fd, 1);
		} else {
			dup2(out[1], 1);
		}
		if (options.nonblocking_stdout) {
			// The flag lives on the pipe's shared description, as a careless parent leaves it.
			fcntl(1, F_SETPIPE_SZ, 4096);
			fcntl(1, F_SETFL, O_NONBLOCK);
		}
		dup2(options.stderr_fd != -1 ? options.stderr_fd : err[1], 2);
		// Both an ignored signal and a blocked one stay so across exec, which is how the program
		// inherits them.
		if (options.ignore_sigpipe)
			signal(SIGPIPE, SIG_IGN);
		if (options.block_sigpipe) {
			sigset_t set;
			sigemptyset(&set);
			sigaddset(&set, SIGPIPE);
			sigprocmask(SIG_BLOCK, &set, NULL);
		}
		if (!options.network_batch.empty()) {
			// This happens before enter_fixture makes any user namespace, so the test runner must
			// already be allowed to create a network namespace. What ip prints goes to stderr,
			// keeping stdout for the program alone.
			if (unshare(CLONE_NEWNET) == -1)
				die_in_child("unshare network");
			std::string command = "ip -batch '" + options.network_batch + "' >&2";
			if (system(command.c_str()) != 0)
				die_in_child("ip -batch");
		}
		if (options.isolate)
			enter_fixture(f);
		// Only what the test gave it: whatever ran the tests may have left descriptors open.
		close_range(3, ~0u, 0);
		if (options.close_stdout)
			close(1);
		// Limits come after the set-up so that they do not bind the harness's own work. Soft and
		// hard values are equal, so an unprivileged program cannot raise them again.
		if (options.max_file_size > 0) {
			struct rlimit limit = { (rlim_t)options.max_file_size, (rlim_t)options.max_file_size };
			if (setrlimit(RLIMIT_FSIZE, &limit) == -1)
				die_in_child("setrlimit");
		}
		if (options.max_files > 0) {
			struct rlimit limit = { (rlim_t)options.max_files, (rlim_t)options.max_files };
			if (setrlimit(RLIMIT_NOFILE, &limit) == -1)
				die_in_child("setrlimit");
		}
		// The entries point into name and words, which must stay alive and unchanged until exec.
		// The list has to end with a null pointer.
		std::vector<char *> argv;
		// Run directly, the program is named as it is installed, so its log
		// identity is plain; a wrapper needs the whole path to find it.
		std::string name = path.substr(path.rfind('/') + 1);
		for (size_t i = 0; i < words.size(); i++)
			argv.push_back(
			    const_cast<char *>(i == 0 && options.wrapper.empty() ? name.c_str() : words[i].c_str()));
		argv.push_back(NULL);
		if (options.wrapper.empty())
			execv(path.c_str(), argv.data());
		else
			execvp(words[0].c_str(), argv.data());
		// Reached only when exec failed, as it does not return on success.
		die_in_child("exec");
	}
	// The parent must give up its write ends, or take_pipe would not see the end of the stream
	// after the program has gone.
	close(out[1]);
	close(err[1]);
	run.pid = pid;
	run.out = out[0];
	run.err = err[0];
	// take_pipe reads until nothing is left and would hang on a blocking descriptor. The two ends
	// of a pipe have separate status flags, so the program's writes still block as usual.
	fcntl(run.out, F_SETFL, O_NONBLOCK);
	fcntl(run.err, F_SETFL, O_NONBLOCK);
	return run;
}

// The monotonic clock keeps deadlines right when the wall clock is set. 12 s and 345678901 ns give
// 12345.
static long
now_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Append what a non-blocking pipe holds to a string; false at its end.
static bool
take_pipe(int fd, std::string *into)
{
	char chunk[65536];
	for (;;) {
		ssize_t n = read(fd, chunk, sizeof chunk);
		if (n > 0) {
			into->append(chunk, (size_t)n);
			continue;
		}
		// Zero is the end of the stream. -1 is usually EAGAIN, a pipe that is empty for now, and
		// counts as still open.
		return n != 0;
	}
}

bool
read_record(ProgramRun *run, int timeout_ms, std::string *record)
{
	long deadline = now_ms() + timeout_ms;
	for (;;) {
		// Searching before looking at the clock returns a record already held even with a timeout
		// of 0. With "cpu 1\n#\nlo" pending, end is 5, the first 8 characters become the record
		// and "lo" waits for the rest of its own.
		size_t end = run->pending.find("\n#\n");
		if (end != std::string::npos) {
			*record = run->pending.substr(0, end + 3);
			run->pending.erase(0, end + 3);
			run->records += *record;
			return true;
		}
		long left = deadline - now_ms();
		// After the stream has ended, an unfinished tail stays in pending, where drain_stdout
		// finds it.
		if (left <= 0 || run->out == -1)
			return false;
		struct pollfd p[2] = { { run->out, POLLIN, 0 }, { run->err, POLLIN, 0 } };
		poll(p, 2, (int)left);
		// Stderr is emptied here too, since a program blocked on a full error pipe would write no
		// more records.
		take_pipe(run->err, &run->errors);
		// Bytes that came just before the end are already in pending, and the next turn of the
		// loop looks for a record in them before giving up.
		if (!take_pipe(run->out, &run->pending)) {
			close(run->out);
			run->out = -1;
		}
	}
}

int
wait_exit(ProgramRun *run, int timeout_ms, long *peak_kb)
{
	long deadline = now_ms() + timeout_ms;
	int status;
	for (;;) {
		struct rusage usage = {};
		pid_t done = wait4(run->pid, &status, WNOHANG, &usage);
		if (done == run->pid) {
			if (peak_kb != nullptr)
				*peak_kb = usage.ru_maxrss;
			// Once reaped, the number may be given to another process; -1 keeps stop_program from
			// killing or waiting for it.
			run->pid = -1;
			take_pipe(run->err, &run->errors);
			return status;
		}
		if (now_ms() >= deadline) {
			ADD_FAILURE() << "program still running after " << timeout_ms << " ms";
			stop_program(run);
			return -1;
		}
		// A program with more output than the pipe holds would block in write and never exit
		// unless the pipes are emptied during the wait.
		if (run->out != -1)
			take_pipe(run->out, &run->pending);
		take_pipe(run->err, &run->errors);
		usleep(5000);
	}
}

std::string
drain_stdout(ProgramRun *run)
{
	if (run->out != -1)
		take_pipe(run->out, &run->pending);
	// This text is not added to records, so stop_program does not check it.
	std::string rest = run->pending;
	run->pending.clear();
	return rest;
}

// Every record stream the tests see goes through the strict reader of the format.
static void
check_records(const std::string &records)
{
	char path[] = "/tmp/sampler-stream-XXXXXX";
	int fd = mkstemp(path);
	if (fd == -1 || write(fd, records.data(), records.size()) != (ssize_t)records.size()) {
		ADD_FAILURE() << "cannot keep the stream for checking";
		return;
	}
	close(fd);
	std::string command = std::string(SAMPLE_VIEW_PATH) + " --check < " + path + " 2>&1";
	FILE *check = popen(command.c_str(), "r");
	std::string said;
	char line[512];
	while (fgets(line, sizeof line, check) != NULL)
		said += line;
	// pclose returns a wait status, so 0 means the checker exited by itself with status 0.
	int status = pclose(check);
	unlink(path);
	size_t count = 0;
	// Each record ends in "\n#\n", so "a\n#\nb\n#\n" counts 2 and the checker must say "2
	// records"; for one it says "1 record".
	for (size_t at = 0; (at = records.find("\n#\n", at)) != std::string::npos; at += 3)
		count++;
	EXPECT_EQ(status, 0) << said;
	EXPECT_EQ(said, std::to_string(count) + (count == 1 ? " record\n" : " records\n"));
}

void
stop_program(ProgramRun *run)
{
	if (!run->records.empty())
		check_records(run->records);
	// Cleared, like the descriptors and pid below, so that a second call does nothing:
	// expect_failure_exit stops the program and TearDown calls here again.
	run->records.clear();
	// kill with -1 would signal every process the tests may signal, so an unset pid must not get
	// through.
	if (run->pid > 0) {
		kill(run->pid, SIGKILL);
		waitpid(run->pid, NULL, 0);
		run->pid = -1;
	}
	if (run->out != -1)
		close(run->out);
	if (run->err != -1) {
		take_pipe(run->err, &run->errors);
		close(run->err);
	}
	run->out = run->err = -1;
}

// Take apart "<PRI>Mmm dd hh:mm:ss IDENT[PID]: MESSAGE".
static LogEntry
parse_log_datagram(const std::string &text)
{
	LogEntry entry;
	// A text that does not fit the form comes back whole as the message, with the other fields at
	// their defaults, so a failing test shows it.
	entry.message = text;
	size_t close_angle = text.find('>');
	size_t colon = text.find("]: ");
	if (text.empty() || text[0] != '<' || close_angle == std::string::npos || colon == std::string::npos)
		return entry;
	entry.priority = atoi(text.c_str() + 1);
	size_t open_bracket = text.rfind('[', colon);
	// In "<12>Dec 18 10:00:00 sampler[42]: low" the angle is at 3, so the identity starts at 20
	// and runs to the bracket at 27; the pid is 42 and the message "low".
	size_t ident_start = close_angle + 1 + 16; // the timestamp and its blank
	if (open_bracket == std::string::npos || open_bracket < ident_start)
		return entry;
	entry.ident = text.substr(ident_start, open_bracket - ident_start);
	entry.pid = atoi(text.c_str() + open_bracket + 1);
	entry.message = text.substr(colon + 3);
	return entry;
}

std::vector<LogEntry>
read_log(const Fixture *f)
{
	std::vector<LogEntry> entries;
	char datagram[65536];
	for (;;) {
		// One recv takes one whole datagram off the queue, so a later call returns only newer
		// messages. With nothing queued it fails at once instead of waiting.
		ssize_t n = recv(f->log_fd, datagram, sizeof datagram, MSG_DONTWAIT);
		if (n < 0)
			return entries;
		entries.push_back(parse_log_datagram(std::string(datagram, (size_t)n)));
	}
}

long
read_sleep_seconds(pid_t pid, int timeout_ms)
{
	long deadline = now_ms() + timeout_ms;
	// This is the harness's own /proc, which the child's mounts do not touch, and the pid is the
	// same on both sides.
	std::string base = "/proc/" + std::to_string(pid);
	while (now_ms() < deadline) {
		std::ifstream in(base + "/syscall");
		long number = -1;
		std::string a0, a1, a2;
		in >> number >> a0 >> a1 >> a2;
		// clock_nanosleep(clock, flags, request, remain) or nanosleep(request, remain)
		std::string request = number == SYS_clock_nanosleep ? a2 : "";
#ifdef SYS_nanosleep
		if (number == SYS_nanosleep)
			request = a0;
#endif
		if (!request.empty()) {
			// The argument is an address in the other process, printed in hexadecimal. In its mem
			// file the offset is the address, so pread there fetches the timespec.
			int mem = open((base + "/mem").c_str(), O_RDONLY);
			struct timespec ts = {};
			ssize_t n = pread(mem, &ts, sizeof ts, (off_t)strtoull(request.c_str(), NULL, 16));
			close(mem);
			// A short or failed read, as when the process has ended meanwhile, leads to another
			// try. Only whole seconds are returned: 2.9 s gives 2.
			if (n == (ssize_t)sizeof ts)
				return ts.tv_sec;
		}
		usleep(2000);
	}
	return -1;
}

long
read_syscall_number(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
	long number = -1;
	in >> number;
	return number;
}

std::vector<std::string>
split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	std::stringstream in(text);
	std::string line;
	// A final newline adds no empty line, while an empty line inside the text is kept: "a\n\nb\n"
	// gives "a", "" and "b".
	while (std::getline(in, line))
		lines.push_back(line);
	return lines;
}

long long
wall_ms()
{
	struct timeval now;
	gettimeofday(&now, NULL);
	// Widened before multiplying, so a 32-bit tv_sec cannot overflow. These values do not compare
	// with those of now_ms, which count from another start.
	return (long long)now.tv_sec * 1000 + now.tv_usec / 1000;
}

// Constants are local to their source file by default in C++; the extern declarations in the
// header make these four visible to the tests.
const char table_heading[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n";
const char worked_table_lines[] =
    "    lo:     560       7    0    0    0     0          0         0      560       7    0    0    0     0       0          0\n"
    "  eth0:     840       9    0    0    0     0          0         0      616       8    0    0    0     0       0          0\n";
// The sixteen counters of each interface in worked_table_lines, in the same order, with runs of
// blanks folded to one.
const char worked_body[] = "lo: 560 7 0 0 0 0 0 0 560 7 0 0 0 0 0 0\n"
			   "eth0: 840 9 0 0 0 0 0 0 616 8 0 0 0 0 0 0\n";
const char worked_stat[] = "cpu  845 0 312 997 0 0 0 0 0 0\n"
			   "cpu0 845 0 312 997 0 0 0 0 0 0\n"
			   "intr 12345 0 0\nctxt 999\nbtime 946684000\nprocesses 42\n";

void
SamplerTest::SetUp()
{
	// A skip or failure here returns from SetUp at once. TearDown runs all the same and finds the
	// default values of f and run, which it can handle.
	REQUIRE_NAMESPACES();
	f = make_fixture();
	write_worked_example();
}

void
SamplerTest::TearDown()
{
	// Stopping comes first: it collects the last of stderr for the check below and ends the
	// program before its fixture is deleted.
	stop_program(&run);
	EXPECT_EQ(run.errors, "") << "the program wrote to stderr";
	remove_fixture(&f);
}

void
SamplerTest::write_worked_example()
{
	write_file(f.proc + "/net/dev", std::string(table_heading) + worked_table_lines);
	write_file(f.proc + "/stat", worked_stat);
}

void
SamplerTest::start(const std::vector<std::string> &args, const RunOptions &options)
{
	run = start_program(&f, program, args, options);
	// Kept apart because run.pid turns to -1 once the program is reaped, while only_warning still
	// needs the number to compare.
	started = run.pid;
}

void
SamplerTest::expect_failure_exit(int status, const std::string &warning)
{
	// Waiting first means that all the program wrote is in the pipe and the log before they are
	// read. After a timeout got is -1, which does not count as a normal exit.
	int got = wait_exit(&run, 5000);
	EXPECT_TRUE(WIFEXITED(got) && WEXITSTATUS(got) == status)
	    << "wait status " << got << ", expected exit " << status;
	EXPECT_EQ(drain_stdout(&run), "") << "no record after the failure";
	EXPECT_EQ(only_warning(started), warning);
	stop_program(&run);
}

std::string
SamplerTest::only_warning(pid_t pid)
{
	// This empties the log, so a second call without a new warning fails.
	std::vector<LogEntry> log = read_log(&f);
	if (log.size() != 1) {
		ADD_FAILURE() << log.size() << " warnings logged";
		return log.empty() ? "" : log[0].message;
	}
	// Syslog's priority is facility times 8 plus severity: user is 1 and warning is 4, giving 12.
	EXPECT_EQ(log[0].priority, 12) << "user.warning";
	EXPECT_EQ(log[0].ident, program.substr(program.rfind('/') + 1));
	EXPECT_EQ(log[0].pid, pid);
	return log[0].message;
}
