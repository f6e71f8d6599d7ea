// Output of sample-view: text gathered in a buffer and written whole to a descriptor, and numbers formatted into it.
#ifndef SAMPLE_OUTPUT_H
#define SAMPLE_OUTPUT_H

#include "io.h"
#include "record_format.h"

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>
#include <emmintrin.h>

#include <string>
#include <string_view>

// Text gathered in memory and written out in large pieces; the first write
// error is kept in error (an errno value) and nothing more is written after it.
struct Output {
	int fd;
	int error;
	std::string text;
};

void open_output(Output *out, int fd);
// Write what is gathered when it is large, or always with force; -1 after a write error.
int flush_output(Output *out, bool force);

inline void
put(Output *out, std::string_view text)
{
	out->text.append(text.data(), text.size());
}

inline void
put_char(Output *out, char c)
{
	out->text.push_back(c);
}

void put_u64(Output *out, uint64_t value);
// The digits of 0 to 99, two by two.
inline constexpr char digit_pairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
				      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
				      "8081828384858687888990919293949596979899";

// Two digits of a value below 100, from the digit pairs, at o: one load and
// one store of two bytes (__builtin_memcpy, as memcpy is a checked call
// under _FORTIFY_SOURCE=3).
inline void
copy_digit_pair(char *o, unsigned value)
{
	uint16_t pair;
	__builtin_memcpy(&pair, digit_pairs + 2 * value, 2);
	__builtin_memcpy(o, &pair, 2);
}

// The decimal digits of a value written two at a time from the digit pairs so
// that they end just before end; returns where they begin (at most 20 before
// end). Below 2^32, nearly every value, in 32-bit steps: a division by 100 is
// then a multiply and a shift.
inline char *
format_digits_before(char *end, uint64_t value)
{
	char *p = end;
	for (; value >= (1ull << 32); value /= 100) {
		p -= 2;
		copy_digit_pair(p, (unsigned)(value % 100));
	}
	uint32_t v = (uint32_t)value;
	for (; v >= 100; v /= 100) {
		p -= 2;
		copy_digit_pair(p, v % 100);
	}
	if (v >= 10) {
		p -= 2;
		copy_digit_pair(p, v);
	} else {
		*--p = (char)('0' + v);
	}
	return p;
}

// The powers of ten that fit in 64 bits, for counting digits.
inline constexpr uint64_t powers_of_ten_u64[20] = { 1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull,
	10000000ull, 100000000ull, 1000000000ull, 10000000000ull, 100000000000ull, 1000000000000ull, 10000000000000ull,
	100000000000000ull, 1000000000000000ull, 10000000000000000ull, 100000000000000000ull, 1000000000000000000ull,
	10000000000000000000ull };

// The eight decimal digits of a value below 10^8, leading zeros kept, as the
// byte values 0 to 9 of a word whose lowest byte is the first digit, in one
// word: the value cut in halves of four digits, each into two of two and each
// of those into two of one, all lanes at once (a division by 100 or 10 of a
// lane is a multiply and a shift, exact for such small lanes).
inline uint64_t
eight_digit_bytes_in_word(uint32_t value)
{
	uint64_t high = value / 10000, low = value % 10000;
	uint64_t fours = high | low << 32;
	uint64_t hundreds = ((fours * 10486) >> 20) & 0x0000007F0000007Full;
	uint64_t twos = hundreds | (fours - hundreds * 100) << 16;
	uint64_t tens = ((twos * 103) >> 10) & 0x000F000F000F000Full;
	return tens | (twos - tens * 10) << 8;
}

#if defined(__SSE2__)
// The same in the sixteen-bit lanes of SSE2 (every x86-64 has it): the value cut
// in halves of four digits, each half copied to four lanes that two multiplies
// by reciprocals turn into it divided by 1000, 100, 10 and 1, and each digit the
// lane less ten times the lane before. Some 20 instructions, against 30 in one word.
inline uint64_t
eight_digit_bytes_in_lanes(uint32_t value)
{
	__m128i x = _mm_cvtsi32_si128((int)value);
	__m128i high = _mm_srli_epi64(_mm_mul_epu32(x, _mm_set1_epi32((int)0xd1b71759)), 45);
	__m128i low = _mm_sub_epi32(x, _mm_mul_epu32(high, _mm_set1_epi32(10000)));
	// Each half four times over, times 4 so that the first multiply keeps the bits the second
	// one's shift needs.
	__m128i halves = _mm_slli_epi16(_mm_unpacklo_epi16(high, low), 2);
	__m128i lanes = _mm_unpacklo_epi16(halves, halves);
	lanes = _mm_unpacklo_epi32(lanes, lanes);
	const __m128i reciprocals = _mm_setr_epi16((short)33555, (short)41944, 13108, (short)32768, (short)33555,
	    (short)41944, 13108, (short)32768);
	const __m128i shifts = _mm_setr_epi16(32, 256, 8192, (short)32768, 32, 256, 8192, (short)32768);
	__m128i parts = _mm_mulhi_epu16(_mm_mulhi_epu16(lanes, reciprocals), shifts);
	__m128i tens = _mm_slli_epi64(_mm_mullo_epi16(parts, _mm_set1_epi16(10)), 16);
	__m128i digits = _mm_sub_epi16(parts, tens);
	return (uint64_t)_mm_cvtsi128_si64(_mm_packus_epi16(digits, digits));
}
#endif

#if defined(__SSE2__)
// The same for two values at once, the first's digits in *first and the second's in *second:
// a value's two halves of eight digits in one pass.
inline void
two_eight_digit_bytes_in_lanes(uint32_t a, uint32_t b, uint64_t *first, uint64_t *second)
{
	__m128i x = _mm_set_epi64x((long long)b, (long long)a);
	__m128i high = _mm_srli_epi64(_mm_mul_epu32(x, _mm_set1_epi32((int)0xd1b71759)), 45);
	__m128i low = _mm_sub_epi32(x, _mm_mul_epu32(high, _mm_set1_epi32(10000)));
	// The four halves side by side, times 4, then each four times over.
	__m128i halves = _mm_slli_epi16(_mm_or_si128(high, _mm_slli_epi32(low, 16)), 2);
	__m128i lanes_a = _mm_unpacklo_epi16(halves, halves);
	__m128i lanes_b = _mm_unpackhi_epi16(halves, halves);
	lanes_a = _mm_unpacklo_epi32(lanes_a, lanes_a);
	lanes_b = _mm_unpacklo_epi32(lanes_b, lanes_b);
	const __m128i reciprocals = _mm_setr_epi16((short)33555, (short)41944, 13108, (short)32768, (short)33555,
	    (short)41944, 13108, (short)32768);
	const __m128i shifts = _mm_setr_epi16(32, 256, 8192, (short)32768, 32, 256, 8192, (short)32768);
	const __m128i ten = _mm_set1_epi16(10);
	__m128i parts_a = _mm_mulhi_epu16(_mm_mulhi_epu16(lanes_a, reciprocals), shifts);
	__m128i parts_b = _mm_mulhi_epu16(_mm_mulhi_epu16(lanes_b, reciprocals), shifts);
	__m128i digits_a = _mm_sub_epi16(parts_a, _mm_slli_epi64(_mm_mullo_epi16(parts_a, ten), 16));
	__m128i digits_b = _mm_sub_epi16(parts_b, _mm_slli_epi64(_mm_mullo_epi16(parts_b, ten), 16));
	__m128i both = _mm_packus_epi16(digits_a, digits_b);
	*first = (uint64_t)_mm_cvtsi128_si64(both);
	*second = (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(both, both));
}
#endif

// The eight digits as bytes 0 to 9, the faster way this machine has.
inline uint64_t
eight_digit_bytes(uint32_t value)
{
#if defined(__SSE2__)
	return eight_digit_bytes_in_lanes(value);
#else
	return eight_digit_bytes_in_word(value);
#endif
}

// Two values' eight digits at once, the first's in *first and the second's in *second.
inline void
two_eight_digit_bytes(uint32_t a, uint32_t b, uint64_t *first, uint64_t *second)
{
#if defined(__SSE2__)
	two_eight_digit_bytes_in_lanes(a, b, first, second);
#else
	*first = eight_digit_bytes_in_word(a);
	*second = eight_digit_bytes_in_word(b);
#endif
}

// The eight digits of a value below 10^8, leading zeros kept, stored at o.
inline void
copy_eight_digits(char *o, uint32_t value)
{
	uint64_t text = eight_digit_bytes(value) + 0x3030303030303030ull;
	__builtin_memcpy(o, &text, 8);
}

// The digits of a value below 10^8 written at o, as format_whole writes them: returns their
// end. Small enough to be made in the place of each call, where the caller knows the bound.
inline char *
format_short_whole(char *o, uint32_t value)
{
	if (value < 10) {
		*o = (char)('0' + value);
		return o + 1;
	}
	if (value < 100) {
		copy_digit_pair(o, value);
		return o + 2;
	}
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	uint64_t digits = eight_digit_bytes(value);
	int zeros = __builtin_ctzll(digits) >> 3; // the leading zeros: the value is 100 or more
	uint64_t text = (digits + 0x3030303030303030ull) >> (8 * zeros);
	__builtin_memcpy(o, &text, 8);
	return o + 8 - zeros;
#else
	int guess = (64 - __builtin_clzll(value)) * 1233 >> 12;
	int n = guess + (value >= powers_of_ten_u64[guess]);
	format_digits_before(o + n, value);
	return o + n;
#endif
}

// Two pairs of values below 10^8, first[0], second[0], first[1] and second[1] (the receive
// and transmit bytes, then packets), each after the separator, written at o as
// format_short_whole writes them: returns the end. 40 bytes at o may be written. The
// portable way, and one for CPUs with AVX2 and BMI2 (below), to be called only where
// cpu_runs_wide_code() (stream.h); the caller picks one at run time, once for many rows. Both
// inline, so that a caller's loop made for AVX2 holds the wide way's constants in registers.
inline char *
format_two_pairs(char *o, char separator, const uint64_t first[2], const uint64_t second[2])
{
	*o++ = separator;
	o = format_short_whole(o, (uint32_t)first[0]);
	*o++ = separator;
	o = format_short_whole(o, (uint32_t)second[0]);
	*o++ = separator;
	o = format_short_whole(o, (uint32_t)first[1]);
	*o++ = separator;
	return format_short_whole(o, (uint32_t)second[1]);
}
// One value's eight digits (word, the first in its lowest byte) after the separator, at o,
// without the leading zeros: shown has bit k set where digit k is not 0, and bit 7 set, so
// that 0 keeps its last digit. Returns the end; nine bytes at o are written.
inline char *
put_shown_digits(char *o, char separator, uint64_t word, uint64_t shown)
{
	uint64_t leading = (uint64_t)__builtin_ctzll(shown);
	word >>= 8 * leading;
	*o = separator;
	__builtin_memcpy(o + 1, &word, 8);
	o += 9;
	return o - leading;
}

// How a shuffle gathers the text of two values below 10^7 from a lane of 16 bytes, each
// value's eight digits there with its separator in place of its first digit (a 0): for each
// pair of counts of leading zeros (a, b), the first's separator and its digits from a on,
// then the second's (bytes 0, a to 7, 8, 8 + b to 15), and nothing after them (0x80). The
// counts are 1 to 7 (the last digit of 0 is kept); the rows with a count of 0 are not used.
struct PairShuffles {
	unsigned char index[64][16];
};

// The shuffles of every pair of counts, made at compile time.
constexpr PairShuffles
make_pair_shuffles(void)
{
	PairShuffles t = {};
	for (int a = 0; a < 8; a++) {
		for (int b = 0; b < 8; b++) {
			unsigned char *index = t.index[a * 8 + b];
			int n = 0;
			auto take = [&](int byte) {
				if (n < 16)
					index[n++] = (unsigned char)byte;
			};
			take(0);
			for (int k = a == 0 ? 1 : a; k < 8; k++)
				take(k);
			take(8);
			for (int k = b == 0 ? 1 : b; k < 8; k++)
				take(8 + k);
			while (n < 16)
				index[n++] = 0x80;
		}
	}
	return t;
}

inline constexpr PairShuffles pair_shuffles = make_pair_shuffles();

// Four values' eight digits each (digits, a value a lane of 64 bits, the first digit in its
// lowest byte) after their separators at o, without their leading zeros, which shown tells
// (put_shown_digits), each in one store of eight bytes: the way of format_two_pairs_avx2
// where a value has eight digits, out of its line. Returns the end.
__attribute__((target("avx2,bmi,bmi2"))) char *
put_eight_digit_values_avx2(char *o, char separator, __m256i digits, uint64_t shown);

// The four values' eight digits each, leading zeros kept, all lanes at once: a lane of 64
// bits a value, in the order they are written, cut into halves of four digits (a multiply
// and a shift divide by 10^4 below 10^8), each half into two of two digits and each of those
// into two of one (a division of a small lane by 100 or 10 is a multiply and a shift; the
// quotient q and the rest of x are then q + (x - 100 q) << 16, made as (x << 16) + q (1 -
// 100 << 16), and the same for 10 in lanes of 16 bits); the first digit in the lane's
// lowest byte. The multipliers are given in patterns of 64 bits that no narrower one
// repeats, so that each is an operand in memory rather than made in a register: 5243 (to
// divide by 100) only in the low half of each lane of 32 bits, the high half being 0, 6554
// and 6555 (to divide by 10) in turn, both exact below 100, and 1 - 100 << 16 in each lane
// of 32 bits written as one of 64. Then, where every value is below 10^7 (the first digit of
// each is 0), the separators take the first digits' places and one shuffle a half gathers
// two values' text; else each value's digits without their leading zeros are one store of
// eight bytes after its separator.
__attribute__((target("avx2,bmi,bmi2"))) inline char *
format_two_pairs_avx2(char *o, char separator, const uint64_t first[2], const uint64_t second[2])
{
	__m256i values = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i *)first)),
	    _mm_loadu_si128((const __m128i *)second), 1);
	values = _mm256_permute4x64_epi64(values, _MM_SHUFFLE(3, 1, 2, 0));
	__m256i high = _mm256_srli_epi64(_mm256_mul_epu32(values, _mm256_set1_epi64x(109951163)), 40);
	__m256i low = _mm256_sub_epi64(values, _mm256_mul_epu32(high, _mm256_set1_epi64x(10000)));
	__m256i fours = _mm256_or_si256(high, _mm256_slli_epi64(low, 32));
	__m256i hundreds = _mm256_srli_epi16(_mm256_mulhi_epu16(fours, _mm256_set1_epi64x(0x0001147B0000147Bll)), 3);
	__m256i twos = _mm256_add_epi32(_mm256_slli_epi32(fours, 16),
	    _mm256_mullo_epi32(hundreds,
		_mm256_set1_epi64x((long long)((uint32_t)(1 - (100 << 16)) * 0x0000000100000001ull))));
	__m256i tens = _mm256_mulhi_epu16(twos, _mm256_set1_epi64x(0x199B199A199B199All));
	__m256i digits = _mm256_add_epi16(_mm256_slli_epi16(twos, 8),
	    _mm256_mullo_epi16(tens, _mm256_set1_epi16((short)(1 - (10 << 8)))));
	// Bit k set where byte k is a digit that is not 0.
	uint64_t nonzero = (uint32_t)_mm256_movemask_epi8(_mm256_cmpgt_epi8(digits, _mm256_setzero_si256()));
	// The last digit of each value counted as shown, so that 0 keeps it.
	uint64_t shown = nonzero | 0x80808080u;
	if ((nonzero & 0x01010101u) == 0) {
		__m256i text = _mm256_add_epi8(digits,
		    _mm256_set1_epi64x(0x3030303030303000ll | (unsigned char)separator));
		unsigned a0 = (unsigned)__builtin_ctzll(shown), b0 = (unsigned)__builtin_ctzll(shown >> 8);
		unsigned a1 = (unsigned)__builtin_ctzll(shown >> 16), b1 = (unsigned)__builtin_ctzll(shown >> 24);
		__m256i index = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(
							    (const __m128i *)pair_shuffles.index[a0 * 8 + b0])),
		    _mm_loadu_si128((const __m128i *)pair_shuffles.index[a1 * 8 + b1]), 1);
		__m256i packed = _mm256_shuffle_epi8(text, index);
		_mm_storeu_si128((__m128i *)o, _mm256_castsi256_si128(packed));
		o += 18 - a0 - b0;
		_mm_storeu_si128((__m128i *)o, _mm256_extracti128_si256(packed, 1));
		return o + 18 - a1 - b1;
	}
	return put_eight_digit_values_avx2(o, separator, digits, shown);
}

// The decimal digits of a value written at o: returns their end (at most 20
// after o). 20 bytes at o may be written whatever the value: below 10^8, as
// format_short_whole writes them; above, the digits before the last eight
// written so, and then those eight.
inline char *
format_whole(char *o, uint64_t value)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	if (value >= 100000000) {
		o = format_whole(o, value / 100000000);
		copy_eight_digits(o, (uint32_t)(value % 100000000));
		return o + 8;
	}
	return format_short_whole(o, (uint32_t)value);
#else
	if (value < 10) {
		*o = (char)('0' + value);
		return o + 1;
	}
	int guess = (64 - __builtin_clzll(value)) * 1233 >> 12;
	int n = guess + (value >= powers_of_ten_u64[guess]);
	format_digits_before(o + n, value);
	return o + n;
#endif
}

// Eight digits as eight_digit_bytes gives them written at o without their leading zeros, but
// for the last: returns their end; 8 bytes at o are written.
[[gnu::always_inline]] inline char *
put_digit_bytes(char *o, uint64_t digits)
{
	int zeros = __builtin_ctzll(digits | 1ull << 56) >> 3;
	uint64_t text = (digits + 0x3030303030303030ull) >> (8 * zeros);
	__builtin_memcpy(o, &text, 8);
	return o + 8 - zeros;
}

// The digits of a value written at o, as format_whole writes them: returns their end. Below
// 10^16 without a branch on how many digits there are below 10^8 (a count of the leading zero
// bytes instead, made in the place of each call): for the counters and rates that go on
// changing in length from one value to the next. 16 bytes at o may be written, 20 above 10^16.
[[gnu::always_inline]] inline char *
format_flat_whole(char *o, uint64_t value)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	uint32_t low = (uint32_t)value;
	if (value >= 100000000) {
		if (value >= 10000000000000000ull)
			return format_whole(o, value);
		uint64_t high = value / 100000000;
		low = (uint32_t)(value - high * 100000000);
		uint64_t digits, low_digits;
		two_eight_digit_bytes((uint32_t)high, low, &digits, &low_digits);
		int zeros = __builtin_ctzll(digits) >> 3; // high is 1 or more
		uint64_t text = (digits + 0x3030303030303030ull) >> (8 * zeros);
		__builtin_memcpy(o, &text, 8);
		low_digits += 0x3030303030303030ull;
		__builtin_memcpy(o + 8 - zeros, &low_digits, 8);
		return o + 16 - zeros;
	}
	return put_digit_bytes(o, eight_digit_bytes(low));
#else
	return format_whole(o, value);
#endif
}

// A number with the given digits after the point, rounded as printf's %.*f
// rounds: written into text, and its length returned. Written by hand for the
// common case: std::to_chars with a precision costs some 560 instructions a
// call, which made the screen and the picture twice as slow in
// bench/view-cost.py. The value scaled by 10^decimals is rounded to the
// nearest integer; that is printf's rounding of the exact value unless the
// scaled product lies exactly halfway, which goes the slow, exact way, as do
// negative and very large values.
enum { FIXED_SIZE = 400 };
size_t format_fixed(char text[FIXED_SIZE], double value, int decimals);
void put_fixed(Output *out, double value, int decimals);
// A number with at most the given decimals and no trailing zeros, without thousands separators.
size_t format_decimal(char text[FIXED_SIZE], double value, int decimals);
void put_decimal(Output *out, double value, int decimals);

// The value rounded to the given decimals (at most 6) as a whole part and a fraction of
// 10^decimals, the rounding of format_fixed and format_decimal: false where it must go the
// slow, exact way (negative, very large, or exactly halfway once scaled, where the rounding
// of the scaled product could differ from printf's of the exact value).
inline bool
split_fixed(double value, int decimals, uint64_t *whole, uint64_t *fraction)
{
	if (decimals < 0 || decimals > 6)
		return false;
	double scaled = value * (double)powers_of_ten_u64[decimals];
	if (!(scaled >= 0 && scaled < 1e15))
		return false;
	// Converted as signed numbers, one instruction each way: below 10^15 they are the same.
	uint64_t digits = (uint64_t)(int64_t)scaled;
	double rest = scaled - (double)(int64_t)digits; // exact below 2^53
	if (rest == 0.5)
		return false;
	digits += rest > 0.5;
	*whole = digits / powers_of_ten_u64[decimals];
	*fraction = digits % powers_of_ten_u64[decimals];
	return true;
}

// The fraction of a number of two decimals as format_decimal writes it, for each count of
// hundredths: the point and the digits but their trailing zeros (nothing for none) in the
// first three bytes, how many of those are written in the fourth.
struct CentsText {
	char text[100][4];
};

// The fractions of every count of hundredths, made at compile time.
constexpr CentsText
make_cents_text(void)
{
	CentsText t = {};
	for (int cents = 0; cents < 100; cents++) {
		char *o = t.text[cents];
		o[0] = '.';
		o[1] = (char)('0' + cents / 10);
		o[2] = (char)('0' + cents % 10);
		o[3] = (char)(cents == 0 ? 0 : cents % 10 == 0 ? 2 : 3);
	}
	return t;
}

inline constexpr CentsText cents_text = make_cents_text();

// A whole part and its hundredths (below 100) written at o as format_decimal writes them
// with two decimals: returns the end. 24 bytes at o may be written.
inline char *
format_split_hundredths(char *o, uint64_t whole, uint64_t cents)
{
	o = format_whole(o, whole);
	__builtin_memcpy(o, cents_text.text[cents], 4);
	return o + cents_text.text[cents][3];
}

// A number with at most two decimals and no trailing zeros, as format_decimal writes it, at o
// (FIXED_SIZE bytes free): its end. Inline for the CPU shares of every record.
inline char *
format_two_decimals(char *o, double value)
{
	uint64_t whole, cents;
	if (!split_fixed(value, 2, &whole, &cents))
		return o + format_decimal(o, value, 2);
	return format_split_hundredths(o, whole, cents);
}
// A whole number with thousands separators, such as 86,400.
std::string with_thousands(uint64_t value);
// The shortest decimal form that reads back as exactly the same double.
void put_shortest(Output *out, double value);
// A whole number of hundredths (CPU ticks at 100 a second) as put_shortest writes their value,
// byte for byte: its digits written directly where they are that shortest form (fewer than 10^15
// hundredths, in the fixed notation), put_shortest otherwise.
void put_hundredths(Output *out, uint64_t hundredths);

// The keys written before each of the sixteen interface columns: the first
// after its own prefix, the others after prefix, each followed by after.
// Each key is kept in a slot of fixed room, so that the hot loop copies a whole
// slot at once (a copy of fixed size is a few stores, not a call) and moves on
// by the key's size; a key longer than the room is cut.
enum { COLUMN_KEY_ROOM = 32 };
struct ColumnKeys {
	char text[INTERFACE_COLUMNS][COLUMN_KEY_ROOM];
	unsigned char size[INTERFACE_COLUMNS];
	bool made;
};
void make_column_keys(ColumnKeys *keys, std::string_view first, std::string_view prefix, std::string_view after);

// The columns of one pattern of zero values, for one set of keys and suffix:
// each zero column's key, its 0 and its suffix, and the key of each column
// that is not zero, laid end to end, cut where a value that is not zero goes.
// Made once a pattern: an interface's counters of errors, drops and the like
// stay 0 record after record, and are then copied in a few pieces instead of
// being written key by key (callgrind on bench/view-cost.py's day: --json's
// columns took half the instructions they took key by key).
struct ZeroRuns {
	const ColumnKeys *keys;
	char suffix;
	uint32_t zeros; // bit k set where column k is 0
	bool made;
	int count;			     // the columns that are not zero
	uint8_t column[INTERFACE_COLUMNS];   // each of them, in order
	uint16_t end[INTERFACE_COLUMNS + 1]; // where the piece before each of them ends, then where the last piece ends
	char text[INTERFACE_COLUMNS * (COLUMN_KEY_ROOM + 2) + 32]; // and room for a copy of 32 bytes past the end
};

// Lay out the pieces of one pattern of zero columns.
void make_zero_runs(ZeroRuns *r, const ColumnKeys *keys, char suffix, uint32_t zeros);

// Bit k set where column k is 0, for the sixteen at once: of each four, the
// low halves and the high halves gathered apart (shufps), or-ed and compared
// with 0, then the four answers of four narrowed to a byte each for one
// movemask. Some 30 instructions, against 80 column by column.
inline uint32_t
find_zero_columns(const uint64_t values[INTERFACE_COLUMNS])
{
	static_assert(INTERFACE_COLUMNS == 16);
	const __m128i zero = _mm_setzero_si128();
	// Four by four, without an array: a loop over one kept them on the stack.
	auto four = [&](int q) {
		__m128 a = _mm_loadu_ps((const float *)(values + 4 * q));
		__m128 b = _mm_loadu_ps((const float *)(values + 4 * q + 2));
		__m128i low = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
		__m128i high = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
		return _mm_cmpeq_epi32(_mm_or_si128(low, high), zero);
	};
	__m128i bytes = _mm_packs_epi16(_mm_packs_epi32(four(0), four(1)), _mm_packs_epi32(four(2), four(3)));
	return (uint32_t)_mm_movemask_epi8(bytes);
}

// A few patterns kept, by a hash of the pattern: the keys of JSON and line protocol apart.
inline ZeroRuns kept_zero_runs[8];

// The pieces for the pattern of zeros of these values, kept from the values before where
// they have the same pattern: made in the place of each call, as it is once an interface.
inline const ZeroRuns *
find_zero_runs(const ColumnKeys *keys, const uint64_t values[INTERFACE_COLUMNS], char suffix)
{
	uint32_t zeros = find_zero_columns(values);
	ZeroRuns *r = &kept_zero_runs[(zeros ^ (zeros >> 3) ^ (zeros >> 8)) & 7];
	if (!r->made || r->zeros != zeros || r->keys != keys || r->suffix != suffix)
		make_zero_runs(r, keys, suffix, zeros);
	return r;
}

// A piece copied 32 bytes at a time, at o: the source has 32 bytes of room past
// its end, and the caller's text the same past where the piece ends. The first
// 32 are copied whatever its size, as nearly every piece has a key.
inline char *
copy_piece(char *o, const char *piece, size_t n)
{
	size_t i = 0;
	do
		__builtin_memcpy(o + i, piece + i, 32);
	while ((i += 32) < n);
	return o + n;
}

// Sixteen values, each after its key and followed by the suffix (or none when
// it is NUL), at most max each, formatted in one piece: the hot loop of JSON and line protocol.
// format_columns writes them at o, where COLUMNS_SIZE bytes are free, and returns their end.
constexpr size_t COLUMNS_SIZE = INTERFACE_COLUMNS * (COLUMN_KEY_ROOM + 21) + 32;
char *
format_columns(char *o, const ColumnKeys *keys, const uint64_t values[INTERFACE_COLUMNS], char suffix, uint64_t max);
void
put_columns(Output *out, const ColumnKeys *keys, const uint64_t values[INTERFACE_COLUMNS], char suffix, uint64_t max);

#endif
