// Output of sample-view: a buffer written whole to a descriptor, and text made safe for each reader.
#include "output.h"
#include "sampler.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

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

// The digits of 0 to 99, two by two.
static const char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

size_t
format_u64(char *end, uint64_t value)
{
	char *p = end;
	while (value >= 100) {
		p -= 2;
		memcpy(p, digit_pairs + 2 * (value % 100), 2);
		value /= 100;
	}
	if (value >= 10) {
		p -= 2;
		memcpy(p, digit_pairs + 2 * value, 2);
	} else {
		*--p = (char)('0' + value);
	}
	return (size_t)(end - p);
}

// The count of decimal digits of a value.
static inline size_t
count_digits(uint64_t value)
{
	size_t n = 1;
	for (; value >= 10000; value /= 10000)
		n += 4;
	return n + (value >= 10) + (value >= 100) + (value >= 1000);
}

void
put_columns(Output *out, const std::string_view keys[16], const uint64_t values[16], char suffix, uint64_t max)
{
	char text[16 * (32 + 21) + 32];
	char *o = text;
	for (int k = 0; k < 16; k++) {
		size_t n = keys[k].size() < 32 ? keys[k].size() : 32;
		memcpy(o, keys[k].data(), n);
		o += n;
		uint64_t v = values[k] < max ? values[k] : max;
		if (v < 10) {
			*o++ = (char)('0' + v);
		} else {
			size_t d = count_digits(v);
			format_u64(o + d, v);
			o += d;
		}
		if (suffix != '\0')
			*o++ = suffix;
	}
	out->text.append(text, (size_t)(o - text));
}

void
put_u64(Output *out, uint64_t value)
{
	if (value < 10) {
		out->text.push_back((char)('0' + value));
		return;
	}
	char digits[20];
	size_t n = format_u64(digits + sizeof digits, value);
	out->text.append(digits + sizeof digits - n, n);
}

void
put_tenths(Output *out, double value)
{
	if (!(value >= 0) || value > 1e18)
		value = 0;
	uint64_t tenths = (uint64_t)(value * 10 + 0.5);
	put_u64(out, tenths / 10);
	char fraction[2] = { '.', (char)('0' + tenths % 10) };
	out->text.append(fraction, 2);
}

// Display cells of a code point: 0 for combining marks, 2 for wide East Asian
// characters and emoji, 1 for the rest.
static int
code_cells(uint32_t c)
{
	if ((c >= 0x300 && c <= 0x36f) || (c >= 0x1ab0 && c <= 0x1aff) || (c >= 0x1dc0 && c <= 0x1dff) ||
	    (c >= 0x20d0 && c <= 0x20ff) || (c >= 0xfe20 && c <= 0xfe2f) || c == 0x200b || c == 0x200d)
		return 0;
	if ((c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0x303e) || (c >= 0x3041 && c <= 0x33ff) ||
	    (c >= 0x3400 && c <= 0x4dbf) || (c >= 0x4e00 && c <= 0x9fff) || (c >= 0xa000 && c <= 0xa4cf) ||
	    (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) || (c >= 0xfe30 && c <= 0xfe4f) ||
	    (c >= 0xff00 && c <= 0xff60) || (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1f64f) ||
	    (c >= 0x1f900 && c <= 0x1f9ff) || (c >= 0x20000 && c <= 0x3fffd))
		return 2;
	return 1;
}

size_t
utf8_sequence(std::string_view text, uint32_t *code)
{
	const unsigned char *s = (const unsigned char *)text.data();
	size_t n = text.size();
	if (n == 0)
		return 0;
	if (s[0] < 0x80) {
		*code = s[0];
		return 1;
	}
	size_t length;
	uint32_t c, min;
	if (s[0] >= 0xc2 && s[0] <= 0xdf)
		length = 2, c = s[0] & 0x1f, min = 0x80;
	else if (s[0] >= 0xe0 && s[0] <= 0xef)
		length = 3, c = s[0] & 0x0f, min = 0x800;
	else if (s[0] >= 0xf0 && s[0] <= 0xf4)
		length = 4, c = s[0] & 0x07, min = 0x10000;
	else
		return 0;
	if (n < length)
		return 0;
	for (size_t i = 1; i < length; i++) {
		if ((s[i] & 0xc0) != 0x80)
			return 0;
		c = c << 6 | (s[i] & 0x3f);
	}
	// Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
	if (c < min || (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff)
		return 0;
	*code = c;
	return length;
}

bool
is_utf8(std::string_view text)
{
	for (size_t i = 0; i < text.size();) {
		uint32_t code;
		size_t n = utf8_sequence(text.substr(i), &code);
		if (n == 0)
			return false;
		i += n;
	}
	return true;
}

static const char hex_digits[] = "0123456789abcdef";

// One piece of a name as the terminal shows it: its bytes (escaped where
// needed) and its display cells.
struct ShownPiece {
	char text[8];
	size_t length;	// of text
	size_t consumed;	// bytes of the name
	int cells;
};

static ShownPiece
show_piece(std::string_view rest)
{
	ShownPiece piece = {};
	uint32_t code = 0;
	size_t n = utf8_sequence(rest, &code);
	bool printable = n > 0 && code >= 0x20 && code != 0x7f && !(code >= 0x80 && code < 0xa0) && code != '\\';
	if (printable) {
		for (size_t i = 0; i < n; i++)
			piece.text[i] = rest[i];
		piece.length = n;
		piece.consumed = n;
		piece.cells = code_cells(code);
		return piece;
	}
	if (n == 1 && code == '\\') {
		piece.text[0] = piece.text[1] = '\\';
		piece.length = 2;
		piece.consumed = 1;
		piece.cells = 2;
		return piece;
	}
	// One byte escaped; a control that is valid UTF-8 (C1) has each of its bytes escaped.
	unsigned char byte = (unsigned char)rest[0];
	piece.text[0] = '\\';
	piece.text[1] = 'x';
	piece.text[2] = hex_digits[byte >> 4];
	piece.text[3] = hex_digits[byte & 15];
	piece.length = 4;
	piece.consumed = 1;
	piece.cells = 4;
	return piece;
}

// True when every byte is printable ASCII other than the backslash: shown as it is, a cell each.
static bool
is_plain_ascii(std::string_view text)
{
	for (unsigned char c : text)
		if (c < 0x20 || c >= 0x7f || c == '\\')
			return false;
	return true;
}

int
put_terminal_name(Output *out, std::string_view name, int max_cells)
{
	if (name.size() <= (size_t)max_cells && is_plain_ascii(name)) {
		out->text.append(name.data(), name.size());
		return (int)name.size();
	}
	// The cells the whole name needs, to know whether it must be cut.
	int total = 0;
	for (size_t i = 0; i < name.size();) {
		ShownPiece piece = show_piece(name.substr(i));
		total += piece.cells;
		i += piece.consumed;
	}
	int room = total <= max_cells ? max_cells : max_cells - 1;	// one cell for the ellipsis
	int used = 0;
	for (size_t i = 0; i < name.size();) {
		ShownPiece piece = show_piece(name.substr(i));
		if (used + piece.cells > room)
			break;
		out->text.append(piece.text, piece.length);
		used += piece.cells;
		i += piece.consumed;
	}
	if (total > max_cells) {
		out->text.append("\xe2\x80\xa6");	// U+2026 HORIZONTAL ELLIPSIS
		used++;
	}
	return used;
}

void
put_right(Output *out, std::string_view text, int width)
{
	int cells = 0;
	if (is_plain_ascii(text)) {
		if ((int)text.size() < width)
			out->text.append((size_t)width - text.size(), ' ');
		out->text.append(text.data(), text.size());
		return;
	}
	for (size_t i = 0; i < text.size();) {
		uint32_t code = 0;
		size_t n = utf8_sequence(text.substr(i), &code);
		cells += n > 0 ? code_cells(code) : 1;
		i += n > 0 ? n : 1;
	}
	for (; cells < width; cells++)
		out->text.push_back(' ');
	out->text.append(text.data(), text.size());
}

void
put_utf8(Output *out, std::string_view text)
{
	for (size_t i = 0; i < text.size();) {
		uint32_t code;
		size_t n = utf8_sequence(text.substr(i), &code);
		if (n == 0) {
			out->text.append("\xef\xbf\xbd");	// U+FFFD REPLACEMENT CHARACTER
			i++;
			continue;
		}
		out->text.append(text.data() + i, n);
		i += n;
	}
}

void
put_json_string(Output *out, std::string_view text)
{
	if (is_plain_ascii(text) && text.find('"') == std::string_view::npos) {
		out->text.push_back('"');
		out->text.append(text.data(), text.size());
		out->text.push_back('"');
		return;
	}
	out->text.push_back('"');
	for (size_t i = 0; i < text.size();) {
		unsigned char c = (unsigned char)text[i];
		if (c == '"' || c == '\\') {
			out->text.push_back('\\');
			out->text.push_back((char)c);
			i++;
		} else if (c < 0x20 || c == 0x7f) {
			out->text.append("\\u00");
			out->text.push_back(hex_digits[c >> 4]);
			out->text.push_back(hex_digits[c & 15]);
			i++;
		} else {
			uint32_t code;
			size_t n = utf8_sequence(text.substr(i), &code);
			if (n == 0) {
				out->text.append("\xef\xbf\xbd");
				i++;
			} else {
				out->text.append(text.data() + i, n);
				i += n;
			}
		}
	}
	out->text.push_back('"');
}

void
put_hex(Output *out, std::string_view text)
{
	for (unsigned char c : text) {
		out->text.push_back(hex_digits[c >> 4]);
		out->text.push_back(hex_digits[c & 15]);
	}
}
