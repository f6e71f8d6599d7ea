// The floor of every cycle: a kernel file opened, read to its end and closed, with no other work.
#ifndef READ_WHOLE_FILE_H
#define READ_WHOLE_FILE_H

#include <fcntl.h>
#include <unistd.h>

// Open, read to the end in 4095-byte reads, as the sampler reads, and close a file.
static inline void
read_whole_file(const char *path)
{
	char chunk[4096];
	int fd = open(path, O_RDONLY);
	while (read(fd, chunk, sizeof chunk - 1) > 0)
		;
	close(fd);
}

#endif
