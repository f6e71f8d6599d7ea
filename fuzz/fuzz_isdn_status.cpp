// Fuzz target: device text, delivered in two or three pieces, through the status parser.
#include "isdn_status.h"

#include <sanitizer/asan_interface.h>

#include <fcntl.h>
#include <malloc.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

const char *invocation_name = "fuzz";

// Warnings are formatted as the log would format them, then dropped.
void
report_warning(const char *format, ...)
{
	char text[256];
	va_list ap;
	va_start(ap, format);
	vsnprintf(text, sizeof text, format, ap);
	va_end(ap);
}

// Make every byte of the storage after the text's terminator unreadable, so
// that a step past the text is caught even inside the buffer's slack.
static void
fence_text(const TextBuffer *buf, bool on)
{
	size_t storage = malloc_usable_size(buf->text);
	size_t used = strlen(buf->text) + 1;
	if (on)
		ASAN_POISON_MEMORY_REGION(buf->text + used, storage - used);
	else
		ASAN_UNPOISON_MEMORY_REGION(buf->text, storage);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 200000)
		return 0;
	size_t body = size - 2;
	size_t cuts[4] = { 0, body * data[0] / 255, 0, body };
	cuts[2] = cuts[1] + (body - cuts[1]) * data[1] / 255;
	const uint8_t *text = data + 2;

	int fd[2];
	if (pipe2(fd, O_NONBLOCK) == -1)
		abort();
	fcntl(fd[1], F_SETPIPE_SZ, 1 << 20);

	IsdnStatus isdn;
	if (create_isdn_status(&isdn) == -1)
		abort();
	for (int piece = 0; piece < 3; piece++) {
		size_t from = cuts[piece], to = cuts[piece + 1];
		if (to > from && write(fd[1], text + from, to - from) != (ssize_t)(to - from))
			abort();
		fence_text(&isdn.status_text, false);
		int result = parse_isdn_status(fd[0], &isdn);
		fence_text(&isdn.status_text, true);

		size_t len = strlen(isdn.status_text.text);
		if (len + 1 > isdn.status_text.capacity)
			abort(); // the text left its capacity
		for (ChannelState state : isdn.states)
			if (state < CHANNEL_NONE || state > CHANNEL_ONLINE)
				abort(); // a slot outside the four states
		if (result == -1)
			break; // the program ends here
		if (result != 0 || has_complete_block(isdn.status_text.text))
			abort(); // a whole block left unparsed
	}
	fence_text(&isdn.status_text, false);
	release_text_buffer(&isdn.status_text);
	close(fd[0]);
	close(fd[1]);
	return 0;
}
