// The floor of a sampler that sleeps: read both kernel files to the end, sleep, and nothing else.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

// Open, read to the end in 4095-byte reads and close a file.
static void
read_whole_file(const char *path)
{
	char chunk[4096];
	int fd = open(path, O_RDONLY);
	while (read(fd, chunk, sizeof chunk - 1) > 0)
		;
	close(fd);
}

int
main(int argc, char **argv)
{
	unsigned interval = argc > 1 ? (unsigned)atoi(argv[1]) : 1;
	for (;;) {
		read_whole_file("/proc/net/dev");
		read_whole_file("/proc/stat");
		sleep(interval);
	}
}
