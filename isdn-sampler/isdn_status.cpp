// Parsing the status blocks of /dev/isdninfo into the channel state table.
#include "isdn_status.h"

#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// The three lists of a status block that the parser reads.
enum IsdnList { LIST_DEVICES, LIST_USAGE, LIST_FLAGS };

// Give the status its empty text and mark every slot CHANNEL_NONE.
int
create_isdn_status(IsdnStatus *isdn)
{
	for (ChannelState &state : isdn->states)
		state = CHANNEL_NONE;
	return create_text_buffer(&isdn->status_text);
}

// Tell whether the text holds a whole status block (six newlines).
bool
has_complete_block(const char *text)
{
	int newlines = 0;
	for (const char *p = text; *p != '\0'; p++)
		if (*p == '\n' && ++newlines == 6)
			return true;
	return false;
}

// Step over a keyword and the separator after it, never past the terminator.
static char *
skip_keyword(char *p)
{
	for (int i = 0; i < 7 && *p != '\0'; i++)
		p++;
	return p;
}

// Warn that a value of a list lies beyond the signed 32-bit range; rest follows the value.
static void
report_out_of_range(IsdnList list, const char *rest)
{
	char quoted[QUOTE_SIZE];
	quote_text(quoted, rest);
	switch (list) {
	case LIST_DEVICES:
		report_warning("Error while parsing devices (%s).", quoted);
		break;
	case LIST_USAGE:
		report_warning("Error while parsing usage information (%s).", quoted);
		break;
	case LIST_FLAGS:
		report_warning("Error while parsing flags information (%s).", quoted);
		break;
	}
}

// Warn about a block or a text that the parser cannot follow, quoting where it went wrong.
static void
report_unparsable(const char *format, const char *text)
{
	char quoted[QUOTE_SIZE];
	quote_text(quoted, text);
	// Each caller passes one of the fixed formats below, never outside text.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
	report_warning(format, quoted);
#pragma GCC diagnostic pop
}

// Warn that a list ran out after the given count of values.
static void
report_underflow(IsdnList list, int count)
{
	switch (list) {
	case LIST_DEVICES:
		report_warning("Devices underflow. (%d) expected (%d) read.", ISDN_CHANNELS, count);
		break;
	case LIST_USAGE:
		report_warning("Usage info underflow. (%d) expected (%d) read.", ISDN_CHANNELS, count);
		break;
	case LIST_FLAGS:
		report_warning("Flags info underflow. (%d) expected (%d) read.", CHANNEL_SLOTS, count);
		break;
	}
}

// Read value number index of a list, in decimal; *cursor moves past its last
// digit. A value without digits means the list has run out.
static int
read_list_value(char **cursor, IsdnList list, int index, int32_t *value)
{
	char *end;

	errno = 0;
	long v = strtol(*cursor, &end, 10);
	if (end == *cursor) {
		report_underflow(list, index);
		return -1;
	}
	*cursor = end;
	if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
		report_out_of_range(list, end);
		return -1;
	}
	*value = (int32_t)v;
	return 0;
}

// Mark the slot of each channel's device OFFLINE; the list ends with line 3.
static int
parse_devices(char *cursor, int32_t devices[ISDN_CHANNELS], ChannelState *states)
{
	for (int j = 0; j < ISDN_CHANNELS; j++) {
		if (read_list_value(&cursor, LIST_DEVICES, j, &devices[j]) == -1)
			return -1;
		// Negative: no device. Above 31: no slot of ours.
		if (devices[j] >= 0 && devices[j] < CHANNEL_SLOTS)
			states[devices[j]] = CHANNEL_OFFLINE;
	}
	return 0;
}

// Mark the device of each channel in use TRYING.
static int
parse_usage(char *cursor, const int32_t devices[ISDN_CHANNELS], ChannelState *states)
{
	for (int j = 0; j < ISDN_CHANNELS; j++) {
		int32_t usage;
		if (read_list_value(&cursor, LIST_USAGE, j, &usage) == -1)
			return -1;
		if (usage > 0 && devices[j] >= 0 && devices[j] < CHANNEL_SLOTS)
			states[devices[j]] = CHANNEL_TRYING;
	}
	return 0;
}

// Mark each device whose flags entry is above 0 ONLINE; "?" marks nothing.
// Returns where the entries end, or NULL after a warning.
static char *
parse_flags(char *cursor, ChannelState *states)
{
	for (int i = 0; i < CHANNEL_SLOTS; i++) {
		while (isspace((unsigned char)*cursor))
			cursor++;
		if (*cursor == '?') {
			cursor++;
			continue;
		}
		int32_t flags;
		if (read_list_value(&cursor, LIST_FLAGS, i, &flags) == -1)
			return NULL;
		if (flags > 0)
			states[i] = CHANNEL_ONLINE;
	}
	return cursor;
}

static const char out_of_sync[] = "Out of sync while reading from isdninfo. (%s).";

// The end of the whole block that begins at block: just after its sixth newline.
static char *
block_end(char *block)
{
	char *p = block;
	for (int newlines = 0; newlines < 6; p++)
		newlines += *p == '\n';
	return p;
}

// Parse the lines of a block, which ends at the NUL that stands in place of
// the text after it: no search runs on into the next block.
static int
parse_block_lines(char *block, ChannelState *states, char **rest)
{
	int32_t devices[ISDN_CHANNELS];

	for (int slot = 0; slot < CHANNEL_SLOTS; slot++)
		states[slot] = CHANNEL_NONE;

	// Lines 1 and 2 are not examined; the block holds six newlines.
	char *line3 = strchr(strchr(block, '\n') + 1, '\n') + 1;
	if (strncmp(line3, "drmap:", 6) != 0) {
		report_unparsable(out_of_sync, line3);
		return -1;
	}
	// The device numbers are read from line 3 alone.
	char *end3 = strchr(line3, '\n');
	*end3 = '\0';
	char *line4 = end3 + 1;
	if (parse_devices(skip_keyword(line3), devices, states) == -1)
		return -1;

	char *usage = strstr(line4, "usage:");
	if (usage == NULL) {
		report_unparsable("Missing usage information in isdninfo block. (%s).", line4);
		return -1;
	}
	if (parse_usage(skip_keyword(usage), devices, states) == -1)
		return -1;

	char *flags = strstr(line4, "flags:");
	if (flags == NULL) {
		report_unparsable("Missing flags information in isdninfo block. (%s).", line4);
		return -1;
	}
	*rest = parse_flags(skip_keyword(flags), states);
	return *rest == NULL ? -1 : 0;
}

// Parse the whole block that begins at block; *next becomes the start of the
// text after it: the next "idmap:", or the end of the text.
static int
parse_isdn_block(char *block, ChannelState *states, char **next)
{
	char *end = block_end(block);
	char kept = *end;
	*end = '\0';
	char *rest;
	int result = parse_block_lines(block, states, &rest);
	*end = kept;
	if (result == -1)
		return -1;
	// Keep the next block, if one has begun; the rest of this one goes.
	*next = strstr(rest, "idmap:");
	if (*next == NULL)
		*next = rest + strlen(rest);
	return 0;
}

// Parse every whole block of the status text in turn, then move the unparsed
// rest to the front once; a rest beyond the bound is out of sync.
static int
parse_complete_blocks(IsdnStatus *isdn, size_t *length)
{
	char *text = isdn->status_text.text;
	char *at = text;

	while (has_complete_block(at))
		if (parse_isdn_block(at, isdn->states, &at) == -1)
			return -1;
	size_t rest = *length - (size_t)(at - text);
	if (at != text)
		memmove(text, at, rest + 1);
	*length = rest;
	if (rest > ISDN_TEXT_LIMIT) {
		report_unparsable(out_of_sync, text);
		return -1;
	}
	return 0;
}

// Drain the device and parse every complete block into the table; warn and return -1 on failure.
// Blocks are parsed after each piece read, so the text never holds more than
// the bound and a piece, whatever the device sends.
int
parse_isdn_status(int fd, IsdnStatus *isdn)
{
	size_t length = strlen(isdn->status_text.text);
	for (;;) {
		// A NUL byte the device sends is text like any other, shown as SUB (0x1a).
		ssize_t n = read_stat_chunk(fd, &isdn->status_text, &length, '\x1a');
		if (n == 0 || (n == -1 && errno == EAGAIN))
			return 0;
		if (n == -1) {
			report_warning("Unable to read from %s. (%m).", "/dev/isdninfo");
			return -1;
		}
		if (parse_complete_blocks(isdn, &length) == -1)
			return -1;
	}
}
