// Output of sample-view: text gathered in a buffer and written whole to a descriptor, and numbers formatted into it.
#include "output.h"
#include "record_format.h"
#include "sampler.h"

#include <charconv>
#include <errno.h>
#include <math.h>
#include <string.h>

// Appends text and numbers to a buffer in memory and writes it to a descriptor in large pieces.
// The formatting functions only append, so nothing goes out until flush_output runs. Without force
// it holds back less than 256 KiB, so the end of the output needs a forced call. The first failed
// write leaves its errno in the Output, and every later flush then returns -1 without writing.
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
write_all(int fd, const char *data, size_t size)
{
	struct iovec piece = { const_cast<char *>(data), size };
	return write_fully(fd, &piece, 1);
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
	// The greatest 64-bit value has 20 digits, so the conversion always fits.
	char digits[20];
	char *end = std::to_chars(digits, digits + sizeof digits, value).ptr;
	out->text.append(digits, (size_t)(end - digits));
}

void
put_fixed(Output *out, double value, int decimals)
{
	char text[400];
	std::to_chars_result r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
	// A number that does not fit in the buffer adds nothing, not a part of its digits.
	if (r.ec != std::errc())
		return;
	out->text.append(text, (size_t)(r.ptr - text));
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
make_column_keys(ColumnKeys *keys, std::string_view first, std::string_view prefix, std::string_view after)
{
	for (int k = 0; k < INTERFACE_COLUMNS; k++)
		keys->keys[k] = std::string(k == 0 ? first : prefix) + interface_columns[k] + std::string(after);
}

void
put_columns(Output *out, const ColumnKeys *keys, const uint64_t values[16], char suffix, uint64_t max)
{
	char text[16 * (48 + 21) + 32];
	char *o = text;
	for (int k = 0; k < 16; k++) {
		const std::string &key = keys->keys[k];
		// A key is cut at 48 bytes: with 20 digits and the suffix that makes 69 a column, the 48 +
		// 21 that text is sized for.
		size_t n = key.size() < 48 ? key.size() : 48;
		memcpy(o, key.data(), n);
		o += n;
		o = std::to_chars(o, o + 20, values[k] < max ? values[k] : max).ptr;
		if (suffix != '\0')
			*o++ = suffix;
	}
	out->text.append(text, (size_t)(o - text));
}
