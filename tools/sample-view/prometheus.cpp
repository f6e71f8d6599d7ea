// The Prometheus text exposition (format 0.0.4) of one record, for node_exporter's textfile collector.
#include "view.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

// The names of the sixteen columns as metrics, in the kernel's order.
static const char *const network_metrics[INTERFACE_COLUMNS] = {
	"receive_bytes", "receive_packets", "receive_errs", "receive_drop", "receive_fifo", "receive_frame",
	"receive_compressed", "receive_multicast", "transmit_bytes", "transmit_packets", "transmit_errs",
	"transmit_drop", "transmit_fifo", "transmit_colls", "transmit_carrier", "transmit_compressed",
};

// Indexed by the same column number as network_metrics, so both tables must keep one order: entry
// 8 is transmit_bytes there and "Bytes transmitted" here.
static const char *const network_help[INTERFACE_COLUMNS] = {
	"Bytes received", "Packets received", "Receive errors", "Received packets dropped",
	"Receive FIFO buffer errors", "Receive frame errors", "Compressed packets received",
	"Multicast frames received", "Bytes transmitted", "Packets transmitted", "Transmit errors",
	"Transmitted packets dropped", "Transmit FIFO buffer errors", "Collisions", "Carrier losses",
	"Compressed packets transmitted",
};

// A label value: backslash, double quote and newline escaped, and valid UTF-8
// (each invalid byte a replacement character).
static void
put_label(Output *out, std::string_view text)
{
	for (size_t i = 0; i < text.size();) {
		unsigned char c = (unsigned char)text[i];
		if (c == '\\' || c == '"') {
			put_char(out, '\\');
			put_char(out, (char)c);
			i++;
		} else if (c == '\n') {
			put(out, "\\n");
			i++;
		} else {
			uint32_t code;
			// An ASCII byte is its own sequence and needs no decoding; for it code stays unset,
			// and nothing reads it.
			size_t n = c < 0x80 ? 1 : utf8_sequence(text.substr(i), &code);
			if (n == 0) {
				put(out, "\xef\xbf\xbd");
				// Only one byte is passed over, so that a valid sequence right after a broken one
				// is still found.
				i++;
			} else {
				put(out, text.substr(i, n));
				i += n;
			}
		}
	}
}

// Writes the two heading lines of a metric, which go before its samples. The help text is written
// unescaped, so it must hold no newline or backslash.
static void
put_family(Output *out, const char *name, const char *help, const char *type)
{
	put(out, "# HELP ");
	put(out, name);
	put_char(out, ' ');
	put(out, help);
	put(out, "\n# TYPE ");
	put(out, name);
	put_char(out, ' ');
	put(out, type);
	put_char(out, '\n');
}

// A value as Prometheus reads a float: the shortest form that is exact for ticks.
static void
put_value(Output *out, double value)
{
	char text[64];
	// Fifteen digits hide the binary rounding: 0.1 is written as 0.1, where seventeen digits would
	// give 0.10000000000000001.
	int n = snprintf(text, sizeof text, "%.15g", value);
	put(out, std::string_view(text, n > 0 ? (size_t)n : 0));
}

// Appends the whole exposition to out and flushes nothing. The CPU totals come from change, so it
// must be filled even for a single record; the other samples come from record and the records
// count.
void
print_prometheus(Output *out, const ViewOptions *options, const Record *record, const Change *change, uint64_t records)
{
	static const char *const modes[4] = { "system", "user", "nice", "idle" };
	put_family(out, "sampler_cpu_seconds_total",
	    "CPU time spent in each mode, from the 64-bit running totals of the sampler's counters.", "counter");
	for (int i = 0; i < 4; i++) {
		put(out, "sampler_cpu_seconds_total{mode=\"");
		put(out, modes[i]);
		put(out, "\"} ");
		// The cast comes before the division, so that parts of a second are kept: 12345 ticks at
		// 100 a second give 123.45.
		put_value(out, (double)change->cpu_total[i] / options->ticks_per_second);
		put_char(out, '\n');
	}

	// The columns are the outer loop because the format wants all samples of a metric together
	// under its one heading. The interfaces are therefore gone through once for each column.
	for (int k = 0; k < INTERFACE_COLUMNS; k++) {
		std::string name = std::string("sampler_network_") + network_metrics[k] + "_total";
		std::string help = std::string(network_help[k]) + ", from the kernel's network interface table.";
		put_family(out, name.c_str(), help.c_str(), "counter");
		for (const Interface &iface : record->interfaces) {
			std::string_view device = interface_name(record, &iface);
			// An interface left out here still leaves the heading in place, so a metric may have
			// no samples.
			if (!interface_selected(options, device))
				continue;
			put(out, name);
			put(out, "{device=\"");
			put_label(out, device);
			put(out, "\"} ");
			put_u64(out, iface.columns[k]);
			put_char(out, '\n');
		}
	}

	if (!record->channels.empty()) {
		put_family(out, "sampler_isdn_channel_state",
		    "ISDN channel slot state: 1 for the slot's state, 0 for the others.", "gauge");
		// Each slot gives three samples, one for each state from 1 to 3: a slot in state 2 gives
		// 0, 1, 0. A slot in state 0 gives three zeros, as that state has no sample of its own.
		for (const Channel &c : record->channels)
			for (int state = 1; state <= 3; state++) {
				put(out, "sampler_isdn_channel_state{slot=\"");
				put_u64(out, (uint64_t)c.slot);
				put(out, "\",state=\"");
				put(out, channel_words[state]);
				put(out, c.state == state ? "\"} 1\n" : "\"} 0\n");
			}
	}

	put_family(out, "sampler_last_record_timestamp_seconds", "Time of the last record read, in seconds since the epoch.",
	    "gauge");
	put(out, "sampler_last_record_timestamp_seconds ");
	// Seconds and milliseconds are written as integers, so no digit is lost to rounding:
	// 1700000000007 becomes 1700000000.007, its leading zeros kept.
	put_u64(out, record->timestamp_ms / 1000);
	put_char(out, '.');
	char millis[4] = { (char)('0' + record->timestamp_ms / 100 % 10), (char)('0' + record->timestamp_ms / 10 % 10),
		(char)('0' + record->timestamp_ms % 10), '\n' };
	// The length is given because millis ends with the newline and has no NUL.
	put(out, std::string_view(millis, 4));
	put_family(out, "sampler_records_total", "Records read from the stream.", "counter");
	put(out, "sampler_records_total ");
	put_u64(out, records);
	put_char(out, '\n');
}

// Puts text in place of the file at path: 0, or -1 with errno. Until the rename succeeds the old
// file stays as it was, and each failure after the scratch file is made removes that file.
int
replace_file(const std::string &path, const std::string &text)
{
	// The temporary file lies in the same folder, so that rename replaces the
	// file in one step; its name does not end in .prom, so no collector reads it half written.
	size_t slash = path.rfind('/');
	// A file in the root gives an empty folder, and the slash added below makes the path right
	// again: /a.prom is written through /.a.prom.XXXXXX.
	std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
	std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
	std::string scratch = folder + "/." + base + ".XXXXXX";
	// mkstemp puts the real name into scratch itself, which the unlink and rename below rely on.
	int fd = mkstemp(scratch.data());
	if (fd == -1)
		return -1;
	// mkstemp makes the file readable by its owner alone; the mode is widened so that a collector
	// run by another user can read it.
	if (fchmod(fd, 0644) == -1 || write_all(fd, text.data(), text.size()) == -1) {
		// close and unlink may change errno, so the first cause is kept for the caller.
		int saved = errno;
		close(fd);
		unlink(scratch.c_str());
		errno = saved;
		return -1;
	}
	// A late write error can show up at close, so the rename happens only after close succeeds.
	if (close(fd) == -1 || rename(scratch.c_str(), path.c_str()) == -1) {
		int saved = errno;
		unlink(scratch.c_str());
		errno = saved;
		return -1;
	}
	return 0;
}
