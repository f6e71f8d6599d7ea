// The ISDN status: text read from /dev/isdninfo and the channel state table parsed from it.
#ifndef ISDN_STATUS_H
#define ISDN_STATUS_H

#include "sampler.h"

enum { ISDN_CHANNELS = 64 };

struct IsdnStatus {
	TextBuffer status_text;	// device text not parsed yet
	ChannelState states[CHANNEL_SLOTS];
};

// Give the status its empty text and mark every slot CHANNEL_NONE.
int create_isdn_status(IsdnStatus *isdn);

// Tell whether the text holds a whole status block (six newlines).
bool has_complete_block(const char *text);

// Drain the device and parse every complete block into the table; warn and return -1 on failure.
int parse_isdn_status(int fd, IsdnStatus *isdn);

#endif
