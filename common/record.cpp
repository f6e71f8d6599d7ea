// The sample record: blank compaction of the interface table and the record writer.
#include "sampler.h"

#include <ctype.h>
#include <string.h>

// Blanks are the isspace set without the newline; bytes from 0x80 up never are.
static bool
is_blank(char c)
{
	return c != '\n' && isspace((unsigned char)c);
}

// Collapse the blanks of an interface table body in place.
void
compact_whitespace(char *text)
{
	const char *in = text;
	char *out = text;
	bool skip = true;	// at the start of a line, or right after a space written

	for (; *in != '\0'; in++) {
		if (!is_blank(*in)) {
			*out++ = *in;
			skip = *in == '\n';
		} else if (!skip) {
			*out++ = ' ';
			skip = true;
		}
	}
	*out = '\0';
}

// Return the interface table body: the text after its two heading lines.
// A text with fewer than two newlines has an empty body.
char *
find_table_body(char *text)
{
	char *first = strchr(text, '\n');
	char *second = first != NULL ? strchr(first + 1, '\n') : NULL;
	if (second == NULL)
		return text + strlen(text);
	return second + 1;
}

// The word that follows a slot's name on the channel state line, or NULL.
static const char *
channel_word(ChannelState state)
{
	switch (state) {
	case CHANNEL_OFFLINE:
		return "OFFLINE";
	case CHANNEL_TRYING:
		return "TRYING";
	case CHANNEL_ONLINE:
		return "ONLINE";
	default:
		return NULL;
	}
}

// Write one sample record, stamped with the given time, to a stream.
void
print_sample(FILE *out, const struct timeval *now, const ChannelState *states,
    const char *body, const CpuCounters *counters)
{
	fprintf(out, "%s %lu%03lu %lu %lu %lu %lu\n", "120",
	    (unsigned long)now->tv_sec, (unsigned long)(now->tv_usec / 1000),
	    (unsigned long)counters->system, (unsigned long)counters->user,
	    (unsigned long)counters->nice, (unsigned long)counters->idle);

	for (int slot = 0; states != NULL && slot < CHANNEL_SLOTS; slot++) {
		if (states[slot] == CHANNEL_NONE)
			continue;
		fprintf(out, "%s%d:", "ippp", slot);
		const char *word = channel_word(states[slot]);
		if (word != NULL)
			fprintf(out, "%s ", word);
	}
	fprintf(out, "\n");
	fprintf(out, "%s", body);
	fprintf(out, "#\n");
}

// Write one sample record, stamped now, to standard output and flush it.
void
write_sample(const ChannelState *states, const char *body, const CpuCounters *counters)
{
	struct timeval now;

	gettimeofday(&now, NULL);
	print_sample(stdout, &now, states, body, counters);
	fflush(stdout);
}
