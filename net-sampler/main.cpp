// net-sampler: writes the network interface table and CPU counters once per interval.
#include "sampler.h"

#include <unistd.h>

// Answers a help or version request, or else sets up one Sampler and takes a sample per interval
// until one fails, releasing the sampler on the way out.
static const char usage[] = "usage: net-sampler [interval]\n"
			    "       net-sampler -h | --help | -V | --version\n"
			    "Write one record of the CPU counters and the network interface table to\n"
			    "standard output, then one more every interval seconds (1 by default).\n"
			    "The interval is read as a decimal number: leading blanks and a sign are\n"
			    "accepted, text after the digits is ignored, and 0, a negative number or\n"
			    "text without digits mean 1. Failures are warnings in the system log.\n";

int
main(int argc, char **argv)
{
	Sampler s;

	invocation_name = argv[0];
	int answered = answer_command(argc, argv, "net-sampler", usage);
	if (answered != -1)
		return answered;
	s.interval = parse_interval(argc, argv);
	if (start_sampler(s.interval) == -1)
		return 1;
	if (create_sampler(&s) == -1) {
		report_warning("Unable to allocate buffers. (%m).");
		return 1;
	}

	// NULL stands where isdn-sampler passes its table of channel states.
	while (sample_statistics(&s, NULL) == 0)
		sleep((unsigned)s.interval);

	release_sampler(&s);
	// The loop ends only when a sample fails, so there is no exit status of success here.
	return 1;
}
