// Text made safe for each reader: one walk over UTF-8, and a rule per reader for what it may not take as it is.
#include "safe_text.h"

#include <string.h>

#include <vector>

static const char hex_digits[] = "0123456789abcdef";
static const char replacement[] = "\xef\xbf\xbd"; // U+FFFD REPLACEMENT CHARACTER

// Names on a terminal: every control (C0, DEL, C1), every invisible or
// bidirectional control and every byte that is not UTF-8 as \xHH, the
// backslash doubled so that an escape is never ambiguous: two names that
// differ look different.
static constexpr EscapeRule
make_terminal_rule()
{
	EscapeRule r = {};
	set_ascii_controls(&r, "\\x");
	set_ascii(&r, '\\', "\\\\");
	r.invalid = ESCAPE_HEX;
	r.c1 = ESCAPE_HEX;
	r.invisible = ESCAPE_HEX;
	r.noncharacter = ESCAPE_KEEP;
	r.hex_prefix[0] = '\\', r.hex_prefix[1] = 'x';
	return r;
}

// JSON strings: the quote and the backslash escaped, controls as \u00HH,
// and valid UTF-8 (each invalid byte a replacement character: the exact
// bytes of a name go beside it, as name_bytes).
static constexpr EscapeRule
make_json_rule()
{
	EscapeRule r = {};
	set_ascii_controls(&r, "\\u00");
	set_ascii(&r, '"', "\\\"");
	set_ascii(&r, '\\', "\\\\");
	r.invalid = ESCAPE_REPLACE;
	return r;
}

// Line protocol tags. The value stored is the name with each backslash, each
// control and each byte that is not UTF-8 as \xHH, so that two names never
// become one tag; commas, equals signs and spaces get line protocol's own
// backslash before them. influxd takes that backslash off before those three
// only, VictoriaMetrics also before a backslash: a backslash written as \x5c
// is one that neither takes off, so both store every name alike.
static constexpr EscapeRule
make_tag_rule()
{
	EscapeRule r = {};
	set_ascii_controls(&r, "\\x");
	set_ascii(&r, ',', "\\,");
	set_ascii(&r, '=', "\\=");
	set_ascii(&r, ' ', "\\ ");
	set_ascii(&r, '\\', "\\x5c");
	r.invalid = ESCAPE_HEX;
	r.hex_prefix[0] = '\\', r.hex_prefix[1] = 'x';
	return r;
}

// The value a line protocol tag holds once read, as a query names it: the
// name with each backslash, each control and each byte that is not UTF-8 as
// \xHH, as tag_rule writes it before line protocol's own escapes.
static constexpr EscapeRule
make_tag_value_rule()
{
	EscapeRule r = {};
	set_ascii_controls(&r, "\\x");
	set_ascii(&r, '\\', "\\x5c");
	r.invalid = ESCAPE_HEX;
	r.hex_prefix[0] = '\\', r.hex_prefix[1] = 'x';
	return r;
}

// Prometheus label values. The value a scraper reads is the name with each
// backslash doubled and each control and byte that is not UTF-8 as \xHH, as
// in the tags; the exposition format then escapes the backslashes and the
// double quote once more.
static constexpr EscapeRule
make_label_rule()
{
	EscapeRule r = {};
	set_ascii_controls(&r, "\\\\x");
	set_ascii(&r, '\\', "\\\\\\\\");
	set_ascii(&r, '"', "\\\"");
	r.invalid = ESCAPE_HEX;
	r.hex_prefix[0] = '\\', r.hex_prefix[1] = '\\', r.hex_prefix[2] = 'x';
	return r;
}

// The value a label holds once read, as remote write sends it: the name with
// each backslash doubled and each control and byte that is not UTF-8 as \xHH,
// the same value as a scraper reads from the exposition.
static constexpr EscapeRule
make_label_value_rule()
{
	EscapeRule r = {};
	set_ascii_controls(&r, "\\x");
	set_ascii(&r, '\\', "\\\\");
	r.invalid = ESCAPE_HEX;
	r.hex_prefix[0] = '\\', r.hex_prefix[1] = 'x';
	return r;
}

// XML text: the specials as entities; what XML 1.0 does not allow (controls,
// U+FFFE, U+FFFF) and bytes that are not UTF-8 as \xHH, the backslash
// doubled, as on a terminal.
static constexpr EscapeRule
make_xml_rule()
{
	EscapeRule r = {};
	set_ascii_controls(&r, "\\x");
	set_ascii(&r, '&', "&amp;");
	set_ascii(&r, '<', "&lt;");
	set_ascii(&r, '>', "&gt;");
	set_ascii(&r, '"', "&quot;");
	set_ascii(&r, '\\', "\\\\");
	r.invalid = ESCAPE_HEX;
	r.noncharacter = ESCAPE_HEX;
	r.hex_prefix[0] = '\\', r.hex_prefix[1] = 'x';
	return r;
}

// CSV fields: the value read is the name with each backslash doubled and each
// control but the newline, and each byte that is not UTF-8, as \xHH, so that
// the file is UTF-8 and two names stay two; a double quote is doubled, inside
// the quotes that put_csv_field adds where the field needs them.
static constexpr EscapeRule
make_csv_rule()
{
	EscapeRule r = {};
	set_ascii_controls(&r, "\\x");
	r.ascii[(unsigned char)'\n'] = AsciiEscape();
	set_ascii(&r, '\\', "\\\\");
	set_ascii(&r, '"', "\"\"");
	r.invalid = ESCAPE_HEX;
	r.hex_prefix[0] = '\\', r.hex_prefix[1] = 'x';
	return r;
}

constexpr EscapeRule terminal_rule = make_terminal_rule();
constexpr EscapeRule csv_rule = make_csv_rule();
constexpr EscapeRule json_rule = make_json_rule();
constexpr EscapeRule tag_rule = make_tag_rule();
constexpr EscapeRule tag_value_rule = make_tag_value_rule();
constexpr EscapeRule label_rule = make_label_rule();
constexpr EscapeRule label_value_rule = make_label_value_rule();
constexpr EscapeRule xml_rule = make_xml_rule();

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

int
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

// True for the code points that show nothing or turn the text around: the
// zero-width and bidirectional controls, the Arabic letter mark (U+061C) and
// the tag characters (U+E0000 to U+E007F), which hide text in a name.
static bool
is_invisible(uint32_t c)
{
	return (c >= 0x200b && c <= 0x200f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x2064) ||
	    (c >= 0x2066 && c <= 0x2069) || c == 0xfeff || c == 0x061c || (c >= 0xe0000 && c <= 0xe007f);
}

// Write n bytes of text into the piece in hexadecimal, after the rule's prefix.
static void
piece_hex(SafePiece *piece, const EscapeRule *rule, const char *bytes, size_t n)
{
	size_t prefix = strnlen(rule->hex_prefix, sizeof rule->hex_prefix);
	for (size_t i = 0; i < n; i++) {
		unsigned char b = (unsigned char)bytes[i];
		memcpy(piece->text + piece->length, rule->hex_prefix, prefix);
		piece->length += prefix;
		piece->text[piece->length++] = hex_digits[b >> 4];
		piece->text[piece->length++] = hex_digits[b & 15];
	}
	piece->escaped = true;
}

// Write the piece as the escape says, for the bytes [at, at + n) of the text.
static void
piece_apply(SafePiece *piece, const EscapeRule *rule, Escape escape, const char *bytes, size_t n, uint32_t code)
{
	piece->consumed = n;
	switch (escape) {
	case ESCAPE_KEEP:
		memcpy(piece->text, bytes, n);
		piece->length = n;
		piece->code = code;
		return;
	case ESCAPE_HEX:
		piece_hex(piece, rule, bytes, n);
		return;
	case ESCAPE_REPLACE:
		memcpy(piece->text, replacement, 3);
		piece->length = 3;
		piece->escaped = true;
		return;
	}
}

void
next_safe_piece(std::string_view text, size_t at, const EscapeRule *rule, SafePiece *piece)
{
	*piece = SafePiece();
	const char *bytes = text.data() + at;
	unsigned char c = (unsigned char)*bytes;
	if (c < 0x80) {
		piece->consumed = 1;
		const AsciiEscape *e = &rule->ascii[c];
		if (e->length == 0) {
			piece->text[0] = (char)c;
			piece->length = 1;
			piece->code = c;
			return;
		}
		memcpy(piece->text, e->text, e->length);
		piece->length = e->length;
		piece->escaped = true;
		return;
	}
	uint32_t code = 0;
	size_t n = utf8_sequence(text.substr(at), &code);
	if (n == 0)
		piece_apply(piece, rule, rule->invalid, bytes, 1, 0);
	else if (code < 0xa0)
		piece_apply(piece, rule, rule->c1, bytes, n, code);
	else if (is_invisible(code))
		piece_apply(piece, rule, rule->invisible, bytes, n, code);
	else if (code == 0xfffe || code == 0xffff)
		piece_apply(piece, rule, rule->noncharacter, bytes, n, code);
	else
		piece_apply(piece, rule, ESCAPE_KEEP, bytes, n, code);
}

// The length of the run from at on that the rule keeps byte for byte: ASCII it does not escape.
static size_t
plain_run(std::string_view text, size_t at, const EscapeRule *rule)
{
	size_t i = at;
	for (; i < text.size(); i++) {
		unsigned char c = (unsigned char)text[i];
		if (c >= 0x80 || rule->ascii[c].length != 0)
			break;
	}
	return i - at;
}

void
put_safe(Output *out, std::string_view text, const EscapeRule *rule)
{
	for (size_t at = 0; at < text.size();) {
		size_t run = plain_run(text, at, rule);
		out->text.append(text.data() + at, run);
		at += run;
		if (at == text.size())
			break;
		SafePiece piece;
		next_safe_piece(text, at, rule, &piece);
		out->text.append(piece.text, piece.length);
		at += piece.consumed;
	}
}

// The display cells of a piece: an escape is ASCII, a cell a byte.
static int
piece_cells(const SafePiece *piece)
{
	return piece->escaped ? (int)piece->length : code_cells(piece->code);
}

int
put_terminal_name(Output *out, std::string_view name, int max_cells)
{
	if (name.size() <= (size_t)max_cells && plain_run(name, 0, &terminal_rule) == name.size()) {
		out->text.append(name.data(), name.size());
		return (int)name.size();
	}
	// The cells the whole name needs, to know whether it must be cut.
	int total = 0;
	SafePiece piece;
	for (size_t i = 0; i < name.size(); i += piece.consumed) {
		next_safe_piece(name, i, &terminal_rule, &piece);
		total += piece_cells(&piece);
	}
	if (total <= max_cells) {
		for (size_t i = 0; i < name.size(); i += piece.consumed) {
			next_safe_piece(name, i, &terminal_rule, &piece);
			out->text.append(piece.text, piece.length);
		}
		return total;
	}
	// Too long: cut in the middle, so that names alike but for their ends (veth0a, veth0b) stay
	// apart; the end keeps the larger half of the cells, one cell goes to the ellipsis.
	int room = max_cells - 1;
	int tail_room = (room + 1) / 2;
	int head_room = room - tail_room;
	std::vector<std::string> pieces;
	std::vector<int> cells;
	for (size_t i = 0; i < name.size(); i += piece.consumed) {
		next_safe_piece(name, i, &terminal_rule, &piece);
		pieces.emplace_back(piece.text, piece.length);
		cells.push_back(piece_cells(&piece));
	}
	// The end first: as many whole pieces as fit its half; the head takes what is left of the room.
	size_t tail_from = pieces.size();
	int tail_used = 0;
	while (tail_from > 0 && tail_used + cells[tail_from - 1] <= tail_room)
		tail_used += cells[--tail_from];
	head_room = room - tail_used;
	int used = 0;
	for (size_t k = 0; k < tail_from && used + cells[k] <= head_room; k++) {
		out->text += pieces[k];
		used += cells[k];
	}
	out->text.append("\xe2\x80\xa6"); // U+2026 HORIZONTAL ELLIPSIS
	used++;
	for (size_t k = tail_from; k < pieces.size(); k++)
		out->text += pieces[k];
	return used + tail_used;
}

void
put_right(Output *out, std::string_view text, int width)
{
	int cells = 0;
	for (size_t i = 0; i < text.size();) {
		uint32_t code = 0;
		size_t n = (unsigned char)text[i] < 0x80 ? 1 : utf8_sequence(text.substr(i), &code);
		cells += n == 1 ? 1 : n > 0 ? code_cells(code) : 1;
		i += n > 0 ? n : 1;
	}
	if (cells < width)
		out->text.append((size_t)(width - cells), ' ');
	out->text.append(text.data(), text.size());
}

void
put_json_string(Output *out, std::string_view text)
{
	out->text.push_back('"');
	put_safe(out, text, &json_rule);
	out->text.push_back('"');
}

void
put_csv_field(Output *out, std::string_view text)
{
	bool quoted = text.empty() ? false : text.front() == ' ' || text.back() == ' ';
	for (char c : text)
		quoted = quoted || c == ',' || c == '"' || c == '\n' || c == '\r';
	if (quoted)
		out->text.push_back('"');
	put_safe(out, text, &csv_rule);
	if (quoted)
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

std::string_view
written_name(WrittenNames *w, size_t index, std::string_view name, void (*put)(Output *, std::string_view))
{
	if (index >= w->names.size()) {
		w->names.resize(index + 1);
		w->written.resize(index + 1);
	} else if (w->names[index] == name && !w->written[index].empty()) {
		return w->written[index];
	}
	w->names[index].assign(name.data(), name.size());
	Output out = { -1, 0, std::move(w->written[index]) };
	out.text.clear();
	put(&out, name);
	w->written[index] = std::move(out.text);
	return w->written[index];
}
