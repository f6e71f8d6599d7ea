// Text made safe for each reader: one walk over UTF-8, and a rule per reader for what it may not take as it is.
#ifndef SAMPLE_SAFE_TEXT_H
#define SAMPLE_SAFE_TEXT_H

#include "output.h"

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

// What becomes of a byte or a code point that a reader may not take as it is.
enum Escape : uint8_t {
	ESCAPE_KEEP,	// written as it is
	ESCAPE_HEX,	// each of its bytes as the rule's prefix and two hexadecimal digits
	ESCAPE_REPLACE, // U+FFFD REPLACEMENT CHARACTER
};

// The text an ASCII byte is written as; length 0 keeps the byte.
struct AsciiEscape {
	uint8_t length;
	char text[7];
};

// A reader's rule. The walk tells apart, in this order: bytes that are not
// valid UTF-8, ASCII bytes (each with its own text), C1 controls
// (U+0080-U+009F), the invisible and bidirectional controls (U+200B-U+200F,
// U+202A-U+202E, U+2060-U+2064, U+2066-U+2069, U+FEFF), the noncharacters
// U+FFFE and U+FFFF (which XML 1.0 does not allow), and everything else, kept.
struct EscapeRule {
	AsciiEscape ascii[128];
	Escape invalid;
	Escape c1;
	Escape invisible;
	Escape noncharacter;
	char hex_prefix[4]; // "\\x", or "\\\\x" where the reader unescapes once more
};

// A byte's text in a rule, built at compile time.
constexpr void
set_ascii(EscapeRule *rule, unsigned char c, const char *text)
{
	uint8_t n = 0;
	while (text[n] != '\0' && n < sizeof rule->ascii[c].text) {
		rule->ascii[c].text[n] = text[n];
		n++;
	}
	rule->ascii[c].length = n;
}

// The control bytes (0x00-0x1f and DEL) as the given prefix and two hexadecimal digits.
constexpr void
set_ascii_controls(EscapeRule *rule, const char *prefix)
{
	const char hex[] = "0123456789abcdef";
	for (unsigned c = 0; c < 0x80; c++) {
		if (c >= 0x20 && c != 0x7f)
			continue;
		char text[8] = {};
		uint8_t n = 0;
		for (; prefix[n] != '\0' && n < 5; n++)
			text[n] = prefix[n];
		text[n++] = hex[c >> 4];
		text[n++] = hex[c & 15];
		set_ascii(rule, (unsigned char)c, text);
	}
}

// The rules of the readers.
extern const EscapeRule terminal_rule;	  // names on a terminal
extern const EscapeRule json_rule;	  // a JSON string's contents
extern const EscapeRule tag_rule;	  // an InfluxDB line protocol tag key or value
extern const EscapeRule tag_value_rule;	  // a tag value as read, for a query
extern const EscapeRule label_rule;	  // a Prometheus label value
extern const EscapeRule label_value_rule; // a Prometheus label value as read, for remote write
extern const EscapeRule xml_rule;	  // text in an XML element or attribute
extern const EscapeRule csv_rule;	  // a CSV field, inside its quotes

// One piece of a text as its reader sees it: what is written, and what of the text it stands for.
struct SafePiece {
	char text[32];
	size_t length;	 // of text
	size_t consumed; // bytes of the text
	uint32_t code;	 // the code point written as it is, or 0 for an escape
	bool escaped;
};

// The piece of text that begins at byte at, under the rule.
void next_safe_piece(std::string_view text, size_t at, const EscapeRule *rule, SafePiece *piece);

// The whole text, written as the rule says.
void put_safe(Output *out, std::string_view text, const EscapeRule *rule);

// The length of a valid UTF-8 sequence at text[0], or 0 for an invalid byte; *code is its code point.
size_t utf8_sequence(std::string_view text, uint32_t *code);
// True when the bytes are valid UTF-8.
bool is_utf8(std::string_view text);

// Display cells of a code point: 0 for combining marks, 2 for wide East Asian characters and emoji, 1 else.
int code_cells(uint32_t code);

// How a name is shown on a terminal, under terminal_rule: at most max_cells
// display cells, a longer name cut with an ellipsis. Returns the cells used.
int put_terminal_name(Output *out, std::string_view name, int max_cells);
// Text padded with blanks on the left to the given width in display cells.
void put_right(Output *out, std::string_view text, int width);

// A JSON string of the bytes, quotes included.
void put_json_string(Output *out, std::string_view text);

// A CSV field (RFC 4180): quoted where it holds a comma, a quote, a line end or blanks at its ends.
void put_csv_field(Output *out, std::string_view text);
// The bytes as lower-case hexadecimal digits.
void put_hex(Output *out, std::string_view text);

// An interface's name as a JSON string; one that is not UTF-8 is shown with
// replacement characters, and its exact bytes follow as "name_bytes" in hex.
inline void
put_json_name(Output *out, std::string_view name)
{
	put_json_string(out, name);
	if (is_utf8(name))
		return;
	put(out, ",\"name_bytes\":\"");
	put_hex(out, name);
	put_char(out, '"');
}

// The written forms of the interfaces' names, by the interface's place in the
// record: a record's names are most often those of the record before, so each
// is written once and copied after, made again only where its name changed.
struct WrittenNames {
	std::vector<std::string> names, written;
};
// The written form of the name at that place, as put writes it.
std::string_view
written_name(WrittenNames *w, size_t index, std::string_view name, void (*put)(Output *, std::string_view));

#endif
