// Whole pieces written to a descriptor, for the samplers and their readers alike.
#include "io.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

int
write_fully(int fd, struct iovec *iov, int count, int stall_limit_ms)
{
	while (count > 0) {
		// With a stall limit (a socket), each send is non-blocking, and poll waits for room
		// at most the limit: a reader that takes nothing for that long fails the write.
		ssize_t n;
		if (stall_limit_ms >= 0) {
			struct msghdr message = {};
			message.msg_iov = iov;
			message.msg_iovlen = (size_t)count;
			n = sendmsg(fd, &message, MSG_DONTWAIT);
		} else {
			n = writev(fd, iov, count);
		}
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			struct pollfd p = { fd, POLLOUT, 0 };
			int ready = poll(&p, 1, stall_limit_ms);
			if (ready == -1 && errno != EINTR)
				return -1;
			if (ready == 0) {
				errno = ETIMEDOUT;
				return -1;
			}
			continue;
		}
		if (n == -1)
			return -1;
		// Step over what was written: whole pieces, then into the next one.
		size_t done = (size_t)n;
		while (count > 0 && done >= iov->iov_len) {
			done -= iov->iov_len;
			iov++;
			count--;
		}
		if (count > 0) {
			iov->iov_base = (char *)iov->iov_base + done;
			iov->iov_len -= done;
		}
	}
	return 0;
}

int
write_all(int fd, const char *data, size_t size)
{
	struct iovec piece = { const_cast<char *>(data), size };
	return write_fully(fd, &piece, 1, NO_STALL_LIMIT);
}
