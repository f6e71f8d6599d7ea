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
	switch (list) {
	case LIST_DEVICES:
		report_warning("Error while parsing devices (%s).", rest);
		break;
	case LIST_USAGE:
		report_warning("Error while parsing usage information (%s).", rest);
		break;
	case LIST_FLAGS:
		report_warning("Error while parsing flags information (%s).", rest);
		break;
	}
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

// Parse the block at the start of the status text, then drop it.
static int
parse_isdn_block(IsdnStatus *isdn)
{
	char *text = isdn->status_text.text;
	int32_t devices[ISDN_CHANNELS];

	for (ChannelState &state : isdn->states)
		state = CHANNEL_NONE;

	// Lines 1 and 2 are not examined; the text holds six newlines.
	char *line3 = strchr(strchr(text, '\n') + 1, '\n') + 1;
	if (strncmp(line3, "drmap:", 6) != 0) {
		report_warning("Out of sync while reading from isdninfo. (%s).", line3);
		return -1;
	}
	// The device numbers are read from line 3 alone.
	char *end3 = strchr(line3, '\n');
	*end3 = '\0';
	char *line4 = end3 + 1;
	if (parse_devices(skip_keyword(line3), devices, isdn->states) == -1)
		return -1;

	char *usage = strstr(line4, "usage:");
	if (usage == NULL) {
		report_warning("Missing usage information in isdninfo block. (%s).", line4);
		return -1;
	}
	if (parse_usage(skip_keyword(usage), devices, isdn->states) == -1)
		return -1;

	char *flags = strstr(line4, "flags:");
	if (flags == NULL) {
		report_warning("Missing flags information in isdninfo block. (%s).", line4);
		return -1;
	}
	char *rest = parse_flags(skip_keyword(flags), isdn->states);
	if (rest == NULL)
		return -1;

	// Keep the next block, if one has begun; the rest of this one goes.
	char *next = strstr(rest, "idmap:");
	if (next == NULL)
		text[0] = '\0';
	else
		memmove(text, next, strlen(next) + 1);
	return 0;
}

// Drain the device and parse every complete block into the table; warn and return -1 on failure.
int
parse_isdn_status(int fd, IsdnStatus *isdn)
{
	if (read_stat_file(fd, &isdn->status_text, 1, NULL) != 0 && errno != EAGAIN) {
		report_warning("Unable to read from %s. (%m).", "/dev/isdninfo");
		return -1;
	}
	while (has_complete_block(isdn->status_text.text))
		if (parse_isdn_block(isdn) == -1)
			return -1;
	return 0;
}
