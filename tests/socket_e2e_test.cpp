// End to end: the samplers on a TCP connection, as the socket-activated services run them: a reader that resets, and one that stalls.
#include "e2e_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A connected pair of TCP sockets on 127.0.0.1: *server is the sampler's end, *client the reader's.
bool
connect_pair(int *server, int *client)
{
	int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t length = sizeof addr;
	if (listener == -1 || bind(listener, (struct sockaddr *)&addr, sizeof addr) == -1 ||
	    listen(listener, 1) == -1 || getsockname(listener, (struct sockaddr *)&addr, &length) == -1)
		return false;
	*client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (*client == -1 || connect(*client, (struct sockaddr *)&addr, sizeof addr) == -1)
		return false;
	*server = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
	close(listener);
	return *server != -1;
}

class OnASocket : public SamplerTest {
      protected:
	OnASocket() { program = NET_SAMPLER_PATH; }
};

// A reader that leaves with unread data resets the connection: the sampler ends as by a broken pipe, without a warning.
TEST_F(OnASocket, ResetByTheReaderIsABrokenPipe)
{
	int server, client;
	ASSERT_TRUE(connect_pair(&server, &client));
	RunOptions options;
	options.stdout_fd = server;
	start({ "1" }, options);
	close(server);
	usleep(1500 * 1000); // a record or two, unread
	struct linger reset = { 1, 0 };
	setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
	close(client);
	int status = wait_exit(&run, 5000);
	EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "wait status " << status;
	EXPECT_TRUE(read_log(&f).empty()) << read_log(&f)[0].message;
}

// A reader that takes nothing for a minute holds its connection no longer: dropped with a warning.
TEST_F(OnASocket, StalledReaderIsDropped)
{
	std::string table = table_heading;
	for (int i = 0; i < 5000; i++)
		table += "  veth" + std::to_string(i) + ":  1   2 3 4 5 6 7 8   9 10 11 12 13 14 15 16\n";
	write_file(f.proc + "/net/dev", table);
	int server, client;
	ASSERT_TRUE(connect_pair(&server, &client));
	RunOptions options;
	options.stdout_fd = server;
	start({ "1" }, options);
	close(server);
	long long begun = wall_ms();
	int status = wait_exit(&run, 90000);
	long long waited = wall_ms() - begun;
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
	EXPECT_GE(waited, 59000);
	EXPECT_LT(waited, 120000) << "the socket buffers fill in some seconds, then a minute passes";
	EXPECT_EQ(only_warning(started), "Unable to write to standard output. (Connection timed out).");
	close(client);
}

}
