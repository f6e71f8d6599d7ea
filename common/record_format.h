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
	RECORD_SLOTS = 32,		// channel slots, one per ISDN device number
	RECORD_STATES = 4,		// 0 none, 1 OFFLINE, 2 TRYING, 3 ONLINE
	INTERFACE_COLUMNS = 16,		// numbers on an interface line
};

// The word after a slot's name, by state (0 has none).
inline constexpr const char *channel_words[RECORD_STATES] = { nullptr, "OFFLINE", "TRYING", "ONLINE" };

// The four CPU counters of the header line, in its order.
inline constexpr const char *cpu_counters[4] = { "system", "user", "nice", "idle" };

// The sixteen columns of an interface line, in the kernel's order: 0 to 7 receive, 8 to 15 transmit.
inline constexpr const char *interface_columns[INTERFACE_COLUMNS] = {
	"rx_bytes", "rx_packets", "rx_errs", "rx_drop", "rx_fifo", "rx_frame", "rx_compressed", "rx_multicast",
	"tx_bytes", "tx_packets", "tx_errs", "tx_drop", "tx_fifo", "tx_colls", "tx_carrier", "tx_compressed",
};

#endif
