// The socket-activated service as systemd runs it: one net-sampler per connection, on loopback.
#include "e2e_harness.h"
#include "isdn_device.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace {

// A loopback port that nothing listens on just now.
int
free_port()
{
	int s = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof addr;
	bind(s, (struct sockaddr *)&addr, sizeof addr);
	getsockname(s, (struct sockaddr *)&addr, &len);
	close(s);
	return ntohs(addr.sin_port);
}

int
connect_loopback(int port, int timeout_ms)
{
	struct sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	addr.sin_port = htons((uint16_t)port);
	for (int waited = 0; waited < timeout_ms; waited += 10) {
		int s = socket(AF_INET, SOCK_STREAM, 0);
		if (connect(s, (struct sockaddr *)&addr, sizeof addr) == 0)
			return s;
		close(s);
		usleep(10000);
	}
	return -1;
}

// The processes whose parent is the given one.
std::vector<pid_t>
children_of(pid_t parent)
{
	std::vector<pid_t> children;
	DIR *proc = opendir("/proc");
	for (struct dirent *e; (e = readdir(proc)) != NULL;) {
		pid_t pid = atoi(e->d_name);
		if (pid <= 0)
			continue;
		std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
		std::string stat;
		std::getline(in, stat);
		size_t close_paren = stat.rfind(')');
		if (close_paren == std::string::npos)
			continue;
		char state = 0;
		int ppid = 0;
		if (sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
		    state != 'Z')
			children.push_back(pid);
	}
	closedir(proc);
	return children;
}

TEST(SocketActivation, OneSamplerPerConnectionEndsWithIt)
{
	if (system("systemd-socket-activate --help >/dev/null 2>&1") != 0) {
		if (e2e_required())
			FAIL() << "systemd-socket-activate (package systemd) is required here";
		GTEST_SKIP() << "systemd-socket-activate is not installed";
	}
	REQUIRE_NAMESPACES();
	struct Row {
		const char *name;
		const char *program;
		const char *states; // line 2 of each record
	} rows[] = {
		{ "net-sampler", NET_SAMPLER_PATH, "" },
		{ "isdn-sampler, its device a stand-in", ISDN_SAMPLER_PATH,
		    "ippp0:ONLINE ippp1:OFFLINE ippp12:TRYING " },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		// The listener and its samplers see fixture files in place of /proc and /dev.
		Fixture f = make_fixture();
		write_file(f.proc + "/net/dev", std::string(table_heading) + worked_table_lines);
		write_file(f.proc + "/stat", worked_stat);
		write_file(f.dev + "/isdninfo",
		    format_isdn_block(make_isdn_block({ { 0, 0, 0 }, { 1, 1, 0 }, { 2, 12, 1 } }, { { 0, "1" } })));
		int port = free_port();
		RunOptions options;
		options.wrapper = { "systemd-socket-activate", "--accept", "--inetd", "-l",
			"127.0.0.1:" + std::to_string(port) };
		ProgramRun listener = start_program(&f, row.program, { "1" }, options);

		int s = connect_loopback(port, 5000);
		ASSERT_NE(s, -1) << listener.errors;
		fcntl(s, F_SETFL, O_NONBLOCK);
		ProgramRun connection;
		connection.out = s;
		std::string first, second;
		EXPECT_TRUE(read_record(&connection, 3000, &first));
		EXPECT_TRUE(read_record(&connection, 3000, &second));
		std::string expected = std::string("\n") + row.states + "\n" + worked_body + "#\n";
		for (const std::string *record : { &first, &second }) {
			EXPECT_TRUE(std::regex_search(*record, std::regex("^120 [0-9]+ 312 845 0 997\n")));
			EXPECT_EQ(record->substr(record->find('\n')), expected);
		}
		std::vector<pid_t> samplers = children_of(listener.pid);
		EXPECT_EQ(samplers.size(), 1u);

		// The reader goes away; the next record ends its sampler by the broken pipe.
		close(s);
		for (int waited = 0; waited < 4000 && !children_of(listener.pid).empty(); waited += 20)
			usleep(20000);
		EXPECT_TRUE(children_of(listener.pid).empty()) << "a sampler is still running";
		// The listener stays until it is stopped, and leaves nothing behind.
		pid_t listener_pid = listener.pid;
		kill(listener.pid, SIGTERM);
		wait_exit(&listener, 3000);
		EXPECT_TRUE(children_of(listener_pid).empty());
		stop_program(&listener);
		// The sampler died by SIGPIPE, as its listener told, and warned of nothing.
		EXPECT_NE(listener.errors.find("died with code 13"), std::string::npos) << listener.errors;
		EXPECT_TRUE(read_log(&f).empty());
		remove_fixture(&f);
	}
}

}
