// Output of sample-view: text gathered in a buffer and written whole to a descriptor, and numbers formatted into it.
#include "output.h"
#include "record_format.h"

#include <charconv>
#include <emmintrin.h>
#include <errno.h>
#include <math.h>
#include <string.h>

enum { FLUSH_AT = 256 * 1024 };

void
open_output(Output *out, int fd)
{
	out->fd = fd;
	out->error = 0;
	out->text.clear();
	out->text.reserve(FLUSH_AT + 64 * 1024);
}

int
flush_output(Output *out, bool force)
{
	if (out->error != 0)
		return -1;
	if (out->text.empty() || (!force && out->text.size() < FLUSH_AT))
		return 0;
	if (write_all(out->fd, out->text.data(), out->text.size()) == -1) {
		out->error = errno;
		return -1;
	}
	out->text.clear();
	return 0;
}

void
put_u64(Output *out, uint64_t value)
{
	char digits[20];
	char *end = format_whole(digits, value);
	out->text.append(digits, (size_t)(end - digits));
}

// Write n digits of a value, leading zeros kept; returns the end.
static char *
put_digits(char *o, uint64_t value, int n)
{
	for (int i = n - 1; i >= 0; i--, value /= 10)
		o[i] = (char)('0' + value % 10);
	return o + n;
}

__attribute__((target("avx2,bmi,bmi2"))) char *
put_eight_digit_values_avx2(char *o, char separator, __m256i digits, uint64_t shown)
{
	__m256i text = _mm256_add_epi8(digits, _mm256_set1_epi8('0'));
	__m128i firsts = _mm256_castsi256_si128(text), seconds = _mm256_extracti128_si256(text, 1);
	o = put_shown_digits(o, separator, (uint64_t)_mm_cvtsi128_si64(firsts), shown);
	o = put_shown_digits(o, separator, (uint64_t)_mm_extract_epi64(firsts, 1), shown >> 8);
	o = put_shown_digits(o, separator, (uint64_t)_mm_cvtsi128_si64(seconds), shown >> 16);
	return put_shown_digits(o, separator, (uint64_t)_mm_extract_epi64(seconds, 1), shown >> 24);
}

// Written by hand for the common case: std::to_chars with a precision costs
// some 560 instructions a call, which made the screen and the picture twice as
// slow in bench/view-cost.py. The value is split by split_fixed (output.h).
size_t
format_fixed(char text[FIXED_SIZE], double value, int decimals)
{
	uint64_t whole, fraction;
	if (split_fixed(value, decimals, &whole, &fraction)) {
		char *o = format_whole(text, whole);
		if (decimals > 0) {
			*o++ = '.';
			o = put_digits(o, fraction, decimals);
		}
		return (size_t)(o - text);
	}
	std::to_chars_result r = std::to_chars(text, text + FIXED_SIZE, value, std::chars_format::fixed, decimals);
	return r.ec == std::errc() ? (size_t)(r.ptr - text) : 0;
}

void
put_fixed(Output *out, double value, int decimals)
{
	char text[FIXED_SIZE];
	out->text.append(text, format_fixed(text, value, decimals));
}

void
put_shortest(Output *out, double value)
{
	char text[64];
	std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
	if (r.ec != std::errc())
		return;
	out->text.append(text, (size_t)(r.ptr - text));
}

void
put_hundredths(Output *out, uint64_t hundredths)
{
	// Below 10^15 the value has at most 15 significant digits, and no two such decimals read as
	// the same double: its own digits are the shortest that read back. put_shortest writes them
	// in the fixed notation unless the scientific one is shorter (a value of many trailing zeros).
	if (hundredths >= 1000000000000000ull)
		return put_shortest(out, (double)hundredths / 100);
	uint64_t whole = hundredths / 100;
	unsigned cents = (unsigned)(hundredths % 100);
	int decimals = cents == 0 ? 0 : cents % 10 == 0 ? 1 : 2;
	char digits[24];
	char *end = format_whole(digits, hundredths);
	size_t all = (size_t)(end - digits), significant = all;
	while (significant > 1 && digits[significant - 1] == '0')
		significant--;
	size_t whole_digits = whole == 0 ? 1 : all - 2;
	size_t fixed = whole_digits + (decimals > 0 ? 1 + (size_t)decimals : 0);
	int exponent = whole != 0 ? (int)whole_digits - 1 : cents >= 10 ? -1 : -2;
	size_t scientific = significant + (significant > 1) + 2 + (exponent >= 100 || exponent <= -100 ? 3 : 2);
	if (hundredths == 0 || scientific < fixed)
		return hundredths == 0 ? put_char(out, '0') : put_shortest(out, (double)hundredths / 100);
	char text[24];
	char *o = format_whole(text, whole);
	if (decimals > 0) {
		*o++ = '.';
		*o++ = (char)('0' + cents / 10);
		if (decimals == 2)
			*o++ = (char)('0' + cents % 10);
	}
	out->text.append(text, (size_t)(o - text));
}

void
make_column_keys(ColumnKeys *keys, std::string_view first, std::string_view prefix, std::string_view after)
{
	for (int k = 0; k < INTERFACE_COLUMNS; k++) {
		std::string key = std::string(k == 0 ? first : prefix) + interface_columns[k] + std::string(after);
		size_t n = key.size() < (size_t)COLUMN_KEY_ROOM ? key.size() : (size_t)COLUMN_KEY_ROOM;
		memset(keys->text[k], 0, COLUMN_KEY_ROOM);
		memcpy(keys->text[k], key.data(), n);
		keys->size[k] = (unsigned char)n;
	}
	keys->made = true;
}

// Lay out the pieces of one pattern of zero columns: kept out of the callers, whose every
// call would otherwise save and restore the registers its loop takes.
__attribute__((noinline)) void
make_zero_runs(ZeroRuns *r, const ColumnKeys *keys, char suffix, uint32_t zeros)
{
	size_t n = 0;
	r->count = 0;
	for (int k = 0; k < INTERFACE_COLUMNS; k++) {
		memcpy(r->text + n, keys->text[k], keys->size[k]);
		n += keys->size[k];
		if ((zeros & (1u << k)) == 0) {
			r->column[r->count] = (uint8_t)k;
			r->end[r->count++] = (uint16_t)n;
			continue;
		}
		r->text[n++] = '0';
		if (suffix != '\0')
			r->text[n++] = suffix;
	}
	r->end[r->count] = (uint16_t)n;
	r->keys = keys;
	r->suffix = suffix;
	r->zeros = zeros;
	r->made = true;
}

// The pieces of r and the values between them at o: each value at most max and
// followed by the suffix, or, where plain, neither bounded nor followed (JSON's),
// so that its loop has no check a column.
template <bool plain>
static inline char *
format_runs(char *o, const ZeroRuns *r, const uint64_t values[INTERFACE_COLUMNS], char suffix, uint64_t max)
{
	const char *text = r->text;
	int count = r->count;
	size_t from = 0;
	for (int i = 0; i < count; i++) {
		size_t end = r->end[i];
		o = copy_piece(o, text + from, end - from);
		uint64_t value = values[r->column[i]];
		if (plain) {
			o = format_whole(o, value);
		} else {
			o = format_whole(o, value < max ? value : max);
			if (suffix != '\0')
				*o++ = suffix;
		}
		from = end;
	}
	return copy_piece(o, text + from, r->end[count] - from);
}

char *
format_columns(char *o, const ColumnKeys *keys, const uint64_t values[INTERFACE_COLUMNS], char suffix, uint64_t max)
{
	const ZeroRuns *r = find_zero_runs(keys, values, suffix);
	if (suffix == '\0' && max == UINT64_MAX)
		return format_runs<true>(o, r, values, suffix, max);
	return format_runs<false>(o, r, values, suffix, max);
}

void
put_columns(Output *out, const ColumnKeys *keys, const uint64_t values[INTERFACE_COLUMNS], char suffix, uint64_t max)
{
	char text[COLUMNS_SIZE];
	out->text.append(text, (size_t)(format_columns(text, keys, values, suffix, max) - text));
}

size_t
format_decimal(char text[FIXED_SIZE], double value, int decimals)
{
	uint64_t whole, fraction;
	// Two decimals, the CPU shares: the fraction from its table. A whole value below 10^13
	// is split with no fraction, to the digits the next step writes.
	if (decimals == 2 && split_fixed(value, 2, &whole, &fraction))
		return (size_t)(format_split_hundredths(text, whole, fraction) - text);
	// A whole number, the usual rate of a step of whole seconds, needs no rounding.
	if (value >= 0 && value < 1e15 && (double)(uint64_t)value == value)
		return (size_t)(format_whole(text, (uint64_t)value) - text);
	if (!split_fixed(value, decimals, &whole, &fraction)) {
		size_t n = format_fixed(text, value, decimals);
		std::string_view digits(text, n);
		if (digits.find('.') != std::string_view::npos) {
			while (digits.back() == '0')
				digits.remove_suffix(1);
			if (digits.back() == '.')
				digits.remove_suffix(1);
		}
		return digits.size();
	}
	char *o = format_whole(text, whole);
	// The fraction without its trailing zeros.
	for (; decimals > 0 && fraction % 10 == 0; decimals--)
		fraction /= 10;
	if (decimals > 0) {
		*o++ = '.';
		o = put_digits(o, fraction, decimals);
	}
	return (size_t)(o - text);
}

void
put_decimal(Output *out, double value, int decimals)
{
	char text[FIXED_SIZE];
	out->text.append(text, format_decimal(text, value, decimals));
}

std::string
with_thousands(uint64_t value)
{
	char text[24];
	char *end = std::to_chars(text, text + sizeof text, value).ptr;
	std::string digits(text, (size_t)(end - text)), out;
	for (size_t i = 0; i < digits.size(); i++) {
		if (i > 0 && (digits.size() - i) % 3 == 0)
			out += ',';
		out += digits[i];
	}
	return out;
}
