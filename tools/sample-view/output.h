// Output of sample-view: a buffer written whole to a descriptor, and text made safe for each reader.
#ifndef SAMPLE_OUTPUT_H
#define SAMPLE_OUTPUT_H

#include <stddef.h>
#include <stdint.h>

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
// Write the digits of value so that they end at end; returns how many.
size_t format_u64(char *end, uint64_t value);

// Sixteen values, each after its key and followed by the suffix (or none when
// it is NUL), formatted in one piece: the hot loop of JSON and line protocol.
void put_columns(Output *out, const std::string_view keys[16], const uint64_t values[16], char suffix, uint64_t max);
// A number with one digit after the point, rounded.
void put_tenths(Output *out, double value);
// Text padded with blanks on the left to the given width in display cells.
void put_right(Output *out, std::string_view text, int width);

// Write all of a text to a descriptor, waiting when it is non-blocking: 0, or -1 with errno.
int write_all(int fd, const char *data, size_t size);

// How a name is shown on a terminal: every byte that is not printable text
// (control characters, DEL, C1 controls, invalid UTF-8) and the backslash as
// \xHH or \\, so no byte of the stream reaches the terminal as a control.
// At most max_cells display cells; a longer name is cut with an ellipsis.
// Returns the cells used.
int put_terminal_name(Output *out, std::string_view name, int max_cells);

// True when the bytes are valid UTF-8.
bool is_utf8(std::string_view text);
// A JSON string of the bytes: valid UTF-8 with every invalid byte as U+FFFD.
void put_json_string(Output *out, std::string_view text);
// The bytes as lower-case hexadecimal digits.
void put_hex(Output *out, std::string_view text);
// Bytes as valid UTF-8, every invalid byte as U+FFFD, with no other escaping.
void put_utf8(Output *out, std::string_view text);

// The length of a valid UTF-8 sequence at text[0], or 0 for an invalid byte; *code is its code point.
size_t utf8_sequence(std::string_view text, uint32_t *code);

#endif
