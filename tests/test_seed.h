// The seed of a test of chance: from SAMPLER_TEST_SEED, or a new one, printed so
// that a failure can be run again exactly.
#pragma once

#include <stdint.h>

// A seed for the test named what, never 0 (which would hold a xorshift generator at 0).
uint64_t test_seed(const char *what);

// The next value of a xorshift generator held in *state.
inline uint64_t
next_chance(uint64_t *state)
{
	uint64_t x = *state;
	x ^= x << 13, x ^= x >> 7, x ^= x << 17;
	return *state = x;
}
