// Soak run: the sampling cycle back to back, records to /dev/null, to show that nothing grows.
#include "sampler.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

// Peak resident memory of this process so far, in kilobytes.
static long
peak_resident_kb()
{
	struct rusage usage;
	getrusage(RUSAGE_SELF, &usage);
	return usage.ru_maxrss;
}

// Resident anonymous memory now, in kilobytes: what a leak would grow. Pages of
// the program's and the C library's code count toward the peak above as soon
// as a path is first taken (a table that changed, a longer file), and say nothing of leaks.
static long
anonymous_resident_kb()
{
	FILE *status = fopen("/proc/self/status", "r");
	char line[256];
	long kb = -1;
	while (status != NULL && fgets(line, sizeof line, status) != NULL)
		if (sscanf(line, "RssAnon: %ld kB", &kb) == 1)
			break;
	if (status != NULL)
		fclose(status);
	return kb;
}

static double
now_seconds()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int
main(int argc, char **argv)
{
	long cycles = argc > 1 ? atol(argv[1]) : 1000000;
	Sampler s;

	invocation_name = "sampler-soak";
	if (freopen("/dev/null", "w", stdout) == NULL || create_sampler(&s) == -1)
		return 1;
	long early = 0, early_anonymous = 0;
	double start = now_seconds();
	for (long i = 1; i <= cycles; i++) {
		if (sample_statistics(&s, NULL) == -1)
			return 1;
		if (i == 1000) {
			early = peak_resident_kb();
			early_anonymous = anonymous_resident_kb();
		}
	}
	double elapsed = now_seconds() - start;
	long late = peak_resident_kb();
	long late_anonymous = anonymous_resident_kb();
	release_sampler(&s);

	fprintf(stderr,
	    "cycles: %ld\ncycles per second: %.0f\npeak resident at 1000 cycles: %ld kB\n"
	    "peak resident at %ld cycles: %ld kB\nanonymous resident at 1000 cycles: %ld kB\n"
	    "anonymous resident at %ld cycles: %ld kB\n",
	    cycles, (double)cycles / elapsed, early, cycles, late, early_anonymous, cycles, late_anonymous);
	if (cycles >= 1000 && late_anonymous > early_anonymous) {
		fprintf(stderr, "anonymous resident memory grew\n");
		return 1;
	}
	return 0;
}
