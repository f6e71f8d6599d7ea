// net-sampler: writes the network interface table and CPU counters once per interval.
#include "sampler.h"

#include <unistd.h>

int
main(int argc, char **argv)
{
	Sampler s;

	invocation_name = argv[0];
	s.interval = parse_interval(argc, argv);
	if (create_sampler(&s) == -1) {
		report_warning("Unable to allocate buffers. (%m).");
		return 1;
	}

	while (sample_statistics(&s, NULL) == 0)
		sleep((unsigned)s.interval);

	release_sampler(&s);
	return 1;
}
