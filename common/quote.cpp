// Outside text made fit for a warning: bounded in length, one line, no control bytes.
#include "sampler.h"

#include <stdio.h>

// Copy at most QUOTE_LIMIT bytes of text into out, control bytes as \n, \t, \r
// or \xHH, and "..." when text goes on; out holds QUOTE_SIZE bytes.
void
quote_text(char *out, const char *text)
{
	static const char hex[] = "0123456789abcdef";
	char *o = out;
	const char *p = text;
	for (; *p != '\0' && p - text < QUOTE_LIMIT; p++) {
		unsigned char c = (unsigned char)*p;
		if (c >= 0x20 && c != 0x7f) {
			*o++ = (char)c;
			continue;
		}
		*o++ = '\\';
		if (c == '\n')
			*o++ = 'n';
		else if (c == '\t')
			*o++ = 't';
		else if (c == '\r')
			*o++ = 'r';
		else {
			*o++ = 'x';
			*o++ = hex[c >> 4];
			*o++ = hex[c & 15];
		}
	}
	if (*p != '\0')
		for (const char *dots = "..."; *dots != '\0'; dots++)
			*o++ = *dots;
	*o = '\0';
}
