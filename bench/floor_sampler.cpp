// The floor of a sampler that sleeps: read both kernel files to the end, sleep, and nothing else.
#include "read_whole_file.h"

#include <stdlib.h>
#include <unistd.h>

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
