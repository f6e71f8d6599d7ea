// Tests of the whole-piece writer on a socket: a reader that takes nothing fails the write after
// the stall limit, a slow reader that keeps taking does not.
#include "io.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

long long
monotonic_ms()
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// A connected pair of stream sockets with small buffers, so that a few kB fill them.
void
small_socket_pair(int fds[2])
{
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
	int size = 4096;
	setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
	setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

TEST(WriteFully, ReaderTakingNothingFailsTheWriteAfterTheStallLimit)
{
	int fds[2];
	small_socket_pair(fds);
	std::string data(1 << 20, 'x');
	struct iovec piece = { data.data(), data.size() };
	long long begun = monotonic_ms();
	errno = 0;
	EXPECT_EQ(write_fully(fds[0], &piece, 1, 200), -1);
	long long waited = monotonic_ms() - begun;
	EXPECT_EQ(errno, ETIMEDOUT);
	EXPECT_GE(waited, 200) << "the write gives up only once the reader took nothing for the limit";
	close(fds[0]);
	close(fds[1]);
}

TEST(WriteFully, SlowReaderThatKeepsTakingIsNotDropped)
{
	int fds[2];
	small_socket_pair(fds);
	// Each wait for room is shorter than the limit, though the whole write takes many limits.
	std::string data(256 * 1024, 'y');
	std::string got;
	std::thread reader([&] {
		char buffer[8192];
		for (;;) {
			usleep(20 * 1000);
			ssize_t n = read(fds[1], buffer, sizeof buffer);
			if (n <= 0)
				break;
			got.append(buffer, (size_t)n);
		}
	});
	struct iovec pieces[2] = { { data.data(), data.size() / 2 },
		{ data.data() + data.size() / 2, data.size() - data.size() / 2 } };
	EXPECT_EQ(write_fully(fds[0], pieces, 2, 300), 0) << "errno " << errno;
	shutdown(fds[0], SHUT_WR);
	reader.join();
	EXPECT_EQ(got, data);
	close(fds[0]);
	close(fds[1]);
}

}
