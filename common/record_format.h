// The sample record's format, for its writer and its readers: tag, channel slots, state words, interface columns.
#ifndef RECORD_FORMAT_H
#define RECORD_FORMAT_H

// A record is: the header line "120 TIMESTAMP SYSTEM USER NICE IDLE", the
// channel state line ("ipppN:WORD " for each slot in use), one line per
// network interface ("NAME: N N ... N", sixteen numbers) and the end line "#".
#define RECORD_TAG "120"
#define RECORD_END_LINE "#\n"
#define CHANNEL_PREFIX "ippp"

enum {
	RECORD_SLOTS = 32,	// channel slots, one per ISDN device number
	RECORD_STATES = 4,	// the states below
	INTERFACE_COLUMNS = 16, // numbers on an interface line
};

// The state of one ISDN channel slot, as its word on the channel state line names it.
enum {
	CHANNEL_NONE = 0, // no word: the slot is not in use
	CHANNEL_OFFLINE = 1,
	CHANNEL_TRYING = 2,
	CHANNEL_ONLINE = 3,
};

// The word after a slot's name, by state (CHANNEL_NONE has none).
inline constexpr const char *channel_words[RECORD_STATES] = { nullptr, "OFFLINE", "TRYING", "ONLINE" };

// The CPU counters of the header line, in its order: a new counter is a name here and a colour
// for the picture (colours that stay apart for colour-blind readers, Okabe and Ito).
enum { CPU_COUNTERS = 4 };
inline constexpr const char *cpu_counters[CPU_COUNTERS] = { "system", "user", "nice", "idle" };
inline constexpr const char *cpu_colours[CPU_COUNTERS] = { "#D55E00", "#0072B2", "#009E73", "#56B4E9" };

// The sixteen columns of an interface line, in the kernel's order: 0 to 7 receive, 8 to 15 transmit.
inline constexpr const char *interface_columns[INTERFACE_COLUMNS] = {
	"rx_bytes",
	"rx_packets",
	"rx_errs",
	"rx_drop",
	"rx_fifo",
	"rx_frame",
	"rx_compressed",
	"rx_multicast",
	"tx_bytes",
	"tx_packets",
	"tx_errs",
	"tx_drop",
	"tx_fifo",
	"tx_colls",
	"tx_carrier",
	"tx_compressed",
};

// The interface line's two directions, each a range of columns: receive from RX_FIRST and
// transmit from TX_FIRST, DIRECTION_COLUMNS each, in the same order: bytes, packets, errors, drops...
enum {
	DIRECTION_COLUMNS = INTERFACE_COLUMNS / 2,
	RX_FIRST = 0,
	TX_FIRST = DIRECTION_COLUMNS,
	RX_BYTES = RX_FIRST,
	RX_PACKETS = RX_FIRST + 1,
	TX_BYTES = TX_FIRST,
	TX_PACKETS = TX_FIRST + 1,
	RX_ERRS = RX_FIRST + 2,
	RX_DROP = RX_FIRST + 3,
	TX_ERRS = TX_FIRST + 2,
	TX_DROP = TX_FIRST + 3,
};

// The bytes and packets columns of each direction, by its number (0 receive, 1 transmit).
inline constexpr int bytes_columns[2] = { RX_BYTES, TX_BYTES };
inline constexpr int packets_columns[2] = { RX_PACKETS, TX_PACKETS };

// True where a column counts transmitted traffic, false where received.
inline constexpr bool
is_transmit_column(int column)
{
	return column >= TX_FIRST;
}

#endif
