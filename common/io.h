// Whole pieces written to a descriptor: short writes, interruptions and a full non-blocking descriptor taken care of.
#ifndef SAMPLER_IO_H
#define SAMPLER_IO_H

#include <stddef.h>
#include <sys/uio.h>

// Wait for room as long as it takes.
enum { NO_STALL_LIMIT = -1 };

// Write all the pieces, going on after short writes and interruptions, and
// waiting while a non-blocking descriptor is full. With a stall limit (a
// socket), each send is non-blocking and a reader that takes nothing for that
// many ms fails the write with ETIMEDOUT. 0, or -1 with errno.
int write_fully(int fd, struct iovec *iov, int count, int stall_limit_ms);

// Write all of a text, waiting as long as a full descriptor needs: 0, or -1 with errno.
int write_all(int fd, const char *data, size_t size);

#endif
