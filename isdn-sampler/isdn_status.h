// The ISDN status: text read from /dev/isdninfo and the channel state table parsed from it.
#ifndef ISDN_STATUS_H
#define ISDN_STATUS_H

#include "sampler.h"

enum { ISDN_CHANNELS = 64 };

// The most unparsed status text kept: a whole block is about 1.4 KB, so a
// device that sends this much without one is out of sync.
enum { ISDN_TEXT_LIMIT = 64 * 1024 };

struct IsdnStatus {
	TextBuffer status_text; // device text not parsed yet
	ChannelState states[CHANNEL_SLOTS];
};

// Give the status its empty text and mark every slot CHANNEL_NONE.
int create_isdn_status(IsdnStatus *isdn);

// Tell whether the text holds a whole status block (six newlines).
bool has_complete_block(const char *text);

// Drain the device and parse every complete block into the table; warn and return -1 on failure.
int parse_isdn_status(int fd, IsdnStatus *isdn);

#endif
