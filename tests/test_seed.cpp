/*
 * Takes the seed from the environment or from the clock times a constant, replaces 0, and flushes
 * the printed line before the test can crash.
 */
#include "test_seed.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

uint64_t
test_seed(const char *what)
{
	const char *given = getenv("SAMPLER_TEST_SEED");
	uint64_t seed = given != NULL ? strtoull(given, NULL, 10) : (uint64_t)time(NULL) * 2654435761u;
	if (seed == 0)
		seed = 88172645463325252ull;
	printf("%s: seed %llu (SAMPLER_TEST_SEED=%llu runs it again)\n", what, (unsigned long long)seed,
	    (unsigned long long)seed);
	fflush(stdout);
	return seed;
}
