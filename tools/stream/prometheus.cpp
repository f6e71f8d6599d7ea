// The Prometheus text exposition (format 0.0.4) of one record, for node_exporter's textfile collector.
#include "command_line.h"
#include "history.h"
#include "safe_text.h"
#include "outputs.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <string.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

std::string
prometheus_network_metric(int column)
{
	std::string_view name = interface_columns[column];
	std::string_view direction = is_transmit_column(column) ? "transmit_" : "receive_";
	return "sampler_network_" + std::string(direction) + std::string(name.substr(3)) + "_total";
}

static const char *const network_help[INTERFACE_COLUMNS] = {
	"Bytes received",
	"Packets received",
	"Receive errors",
	"Received packets dropped",
	"Receive FIFO buffer errors",
	"Receive frame errors",
	"Compressed packets received",
	"Multicast frames received",
	"Bytes transmitted",
	"Packets transmitted",
	"Transmit errors",
	"Transmitted packets dropped",
	"Transmit FIFO buffer errors",
	"Collisions",
	"Carrier losses",
	"Compressed packets transmitted",
};

// A label value.
static void
put_label(Output *out, std::string_view text)
{
	put_safe(out, text, &label_rule);
}

// A family's HELP and TYPE lines.
static void
put_help_lines(Output *out, const char *name, const char *help, const char *type)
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

// A family's HELP and TYPE lines, where the options ask for them.
static void
put_family(Output *out, const ViewOptions *options, const char *name, const char *help, const char *type)
{
	if (options->help_lines)
		put_help_lines(out, name, help, type);
}

// A value as Prometheus reads a float: the shortest form that reads back exactly.
static void
put_value(Output *out, double value)
{
	put_shortest(out, value);
}

// True where each series carries the host label.
static bool
has_host_label(const ViewOptions *options)
{
	return options->host_label && !options->host.empty();
}

// What ends each series' labels and each sample of a record, made once a record: the host label
// where one is set, the brace and the blank before the value; the record's time where the samples
// carry their time, and the line's end.
struct SeriesEnds {
	Output labels, sample;
};

static const SeriesEnds *
make_series_ends(const ViewOptions *options, const Record *record)
{
	static SeriesEnds ends;
	ends.labels.text.clear();
	if (has_host_label(options)) {
		put(&ends.labels, "\",host=\"");
		put_label(&ends.labels, options->host);
	}
	put(&ends.labels, "\"} ");
	ends.sample.text.clear();
	if (options->sample_times) {
		put_char(&ends.sample, ' ');
		put_u64(&ends.sample, record->timestamp_ms);
	}
	put_char(&ends.sample, '\n');
	return &ends;
}

// A series without labels of its own: the host label alone where one is set.
static void
put_bare_series(Output *out, const ViewOptions *options, const char *name)
{
	put(out, name);
	if (!has_host_label(options)) {
		put_char(out, ' ');
		return;
	}
	put(out, "{host=\"");
	put_label(out, options->host);
	put(out, "\"} ");
}

// A text kept with zeros after it up to at least 32 bytes and a whole number of 16-byte pieces,
// so that it is copied in those pieces (a few moves rather than a call of memcpy) where the 31
// bytes after its end in the output may be written over.
struct PaddedText {
	std::string bytes; // the text and the zeros after it
	size_t size = 0;   // the text's own
};

// Take the bytes as the text, and pad them.
static void
pad_text(PaddedText *p)
{
	p->size = p->bytes.size();
	p->bytes.resize(p->size < 32 ? 32 : (p->size + 15) / 16 * 16, '\0');
}

static void
set_padded(PaddedText *p, std::string_view text)
{
	p->bytes.assign(text.data(), text.size());
	pad_text(p);
}

// Copy a padded text to o, and 31 bytes after it at most: its end in the output. The first 32
// bytes at once, which hold the whole of most names, labels and times.
static inline char *
copy_padded(char *o, const PaddedText *p)
{
	const char *from = p->bytes.data();
	__builtin_memcpy(o, from, 32);
	for (size_t at = 32; at < p->size; at += 16)
		__builtin_memcpy(o + at, from + at, 16);
	return o + p->size;
}

// A short text held in a local for a loop that writes it many times: stored from there in one
// piece of N bytes (a few moves from registers), where the bytes after its end in the output
// may be written over. Held, it is not loaded again after each store through the output, which
// the compiler must allow to have changed a text kept elsewhere.
template <size_t N> struct HeldText {
	char bytes[N];
	size_t size;
};

// Hold a padded text of at most N bytes (the families' names, at most 48; a sample's end, a blank,
// at most 20 digits and the line's end).
template <size_t N>
static inline void
hold_text(HeldText<N> *h, const PaddedText *p)
{
	memset(h->bytes, 0, N);
	memcpy(h->bytes, p->bytes.data(), p->size < N ? p->size : N);
	h->size = p->size < N ? p->size : N;
}

// Copy a held text to o, and the bytes after it up to N: its end in the output.
template <size_t N>
static inline char *
copy_held(char *o, const HeldText<N> *h)
{
	__builtin_memcpy(o, h->bytes, N);
	return o + h->size;
}

// The interfaces' series, made once and kept from record to record: each family's
// comments, and each interface's series up to its value (its name, its labels
// and the blank), made again only for an interface whose name or labels changed.
struct NetworkSeries {
	std::string families[INTERFACE_COLUMNS];
	PaddedText names[INTERFACE_COLUMNS];
	std::string labels;		  // the end of the labels they were made with
	std::vector<std::string> devices; // by the interface's place in the record
	std::vector<PaddedText> starts;	  // {device="NAME" and the labels' end
};

static const NetworkSeries *
network_series(const Record *record, const SeriesEnds *ends)
{
	static NetworkSeries t;
	NetworkSeries *s = &t;
	if (s->families[0].empty())
		for (int k = 0; k < INTERFACE_COLUMNS; k++) {
			Output family = { -1, 0, {} };
			std::string name = prometheus_network_metric(k);
			std::string help = std::string(network_help[k]) +
			    ", from the kernel's network interface table.";
			put_help_lines(&family, name.c_str(), help.c_str(), "counter");
			s->families[k] = std::move(family.text);
			set_padded(&s->names[k], name);
		}
	if (s->labels != ends->labels.text) {
		s->labels = ends->labels.text;
		s->devices.clear();
		t.starts.clear();
	}
	size_t count = record->interfaces.size();
	if (s->devices.size() < count) {
		s->devices.resize(count);
		t.starts.resize(count);
	}
	for (size_t i = 0; i < count; i++) {
		std::string_view device = interface_name(record, &record->interfaces[i]);
		if (t.starts[i].size != 0 && s->devices[i] == device)
			continue;
		s->devices[i].assign(device.data(), device.size());
		Output start = { -1, 0, std::move(t.starts[i].bytes) };
		start.text.assign("{device=\"");
		put_label(&start, device);
		put(&start, ends->labels.text);
		t.starts[i].bytes = std::move(start.text);
		pad_text(&t.starts[i]);
	}
	return &t;
}

void
print_prometheus(Output *out, const ViewOptions *options, const RecordStep *step, uint64_t records)
{
	const Record *record = step->now;
	const Change *change = step->change;
	const SeriesEnds *ends = make_series_ends(options, record);
	put_family(out, options, "sampler_cpu_seconds_total",
	    "CPU time spent in each mode, from the 64-bit running totals of the sampler's counters.", "counter");
	for (int i = 0; i < CPU_COUNTERS; i++) {
		put(out, "sampler_cpu_seconds_total{mode=\"");
		put(out, cpu_counters[i]);
		put(out, ends->labels.text);
		if (options->ticks_per_second == 100)
			put_hundredths(out, change->cpu_total[i]);
		else
			put_value(out, (double)change->cpu_total[i] / options->ticks_per_second);
		put(out, ends->sample.text);
	}

	const NetworkSeries *series = network_series(record, ends);
	// Each family's samples written in place: the text grown once by what they can take (and the
	// 64 bytes that a copy in whole pieces may write past them), then cut to what they took,
	// rather than appended piece by piece.
	static PaddedText end;
	set_padded(&end, ends->sample.text);
	HeldText<32> tail;
	hold_text(&tail, &end);
	size_t starts = 0, shown = 0;
	for (size_t i = 0; i < record->interfaces.size(); i++)
		if (is_shown(step->shown, i))
			starts += series->starts[i].size, shown++;
	// Their places in locals too, not loaded again after each store.
	const PaddedText *labels = series->starts.data();
	const Interface *interfaces = record->interfaces.data();
	size_t count = record->interfaces.size();
	std::string &text = out->text;
	for (int k = 0; k < INTERFACE_COLUMNS; k++) {
		HeldText<48> name;
		hold_text(&name, &series->names[k]);
		std::string_view family = options->help_lines ? std::string_view(series->families[k]) : "";
		size_t at = text.size();
		text.resize(at + family.size() + starts + shown * (name.size + 20 + tail.size) + 64);
		char *o = text.data() + at;
		memcpy(o, family.data(), family.size());
		o += family.size();
		for (size_t i = 0; i < count; i++) {
			if (!is_shown(step->shown, i))
				continue;
			o = copy_held(o, &name);
			o = copy_padded(o, &labels[i]);
			o = format_whole(o, interfaces[i].columns[k]);
			o = copy_held(o, &tail);
		}
		text.resize((size_t)(o - text.data()));
	}

	if (!record->channels.empty()) {
		put_family(out, options, "sampler_isdn_channel_state",
		    "ISDN channel slot state: 1 for the slot's state, 0 for the others.", "gauge");
		for (const Channel &c : record->channels)
			for (int state = CHANNEL_OFFLINE; state <= CHANNEL_ONLINE; state++) {
				put(out, "sampler_isdn_channel_state{slot=\"");
				put_u64(out, (uint64_t)c.slot);
				put(out, "\",state=\"");
				put(out, channel_words[state]);
				put(out, ends->labels.text);
				put_char(out, c.state == state ? '1' : '0');
				put(out, ends->sample.text);
			}
	}

	put_family(out, options, "sampler_last_record_timestamp_seconds",
	    "Time of the last record read, in seconds since the epoch.", "gauge");
	put_bare_series(out, options, "sampler_last_record_timestamp_seconds");
	put_u64(out, record->timestamp_ms / 1000);
	put_char(out, '.');
	char millis[3] = { (char)('0' + record->timestamp_ms / 100 % 10), (char)('0' + record->timestamp_ms / 10 % 10),
		(char)('0' + record->timestamp_ms % 10) };
	put(out, std::string_view(millis, 3));
	put(out, ends->sample.text);
	put_family(out, options, "sampler_records_total", "Records read from the stream.", "counter");
	put_bare_series(out, options, "sampler_records_total");
	put_u64(out, records);
	put(out, ends->sample.text);
}

// Replace the file atomically with a text: 0, or -1 with errno. The signals
// that end the program wait until the temporary file is renamed or removed.
// Not synced: the exposition is made again from every record, and a collector
// that finds none after a crash finds the next one a record later; a sync a
// record would cost the disk a write a second for nothing kept.
static int
replace_exposition(const std::string &path, const std::string &text)
{
	// The temporary file lies in the same folder, so that rename replaces the
	// file in one step; its name does not end in .prom, so no collector reads it half written.
	size_t slash = path.rfind('/');
	std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
	std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
	std::string scratch = folder + "/." + base + ".XXXXXX";
	sigset_t ending, before;
	sigemptyset(&ending);
	for (int signal : { SIGTERM, SIGINT, SIGHUP, SIGQUIT })
		sigaddset(&ending, signal);
	sigprocmask(SIG_BLOCK, &ending, &before);
	int result = replace_file(path, scratch, text, 0644, false);
	int saved = errno;
	sigprocmask(SIG_SETMASK, &before, NULL);
	errno = saved;
	return result;
}

// The first bytes of a file, as many as fit (fewer where it is shorter).
static std::string
file_start(const std::string &path, size_t n)
{
	std::string text(n, '\0');
	int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	ssize_t got = fd == -1 ? 0 : pread(fd, text.data(), n, 0);
	if (fd != -1)
		close(fd);
	text.resize(got > 0 ? (size_t)got : 0);
	return text;
}

// The beginning of every exposition that print_prometheus writes.
static const char exposition_start[] = "# HELP sampler_";

// True for a file that begins as our expositions do.
static bool
is_our_exposition(const std::string &path)
{
	return file_start(path, sizeof exposition_start - 1) == exposition_start;
}

// True for a file that begins with a record's tag.
static bool
begins_with_record_tag(const std::string &path)
{
	return file_start(path, sizeof RECORD_TAG) == RECORD_TAG " ";
}

// The output's own: the file, the ticks a second, and the exposition being made.
static struct {
	std::string path;
	int lock = -1; // the lock beside the file, held once taken
	Output exposition;
} prometheus;

// Before the first record: refuse a FILE that is not a regular file, and take
// the lock that keeps a second sample-view from it. 2 after saying why.
static int
start_prometheus(OutputRun *)
{
	const std::string &path = prometheus.path;
	if (prometheus.lock != -1)
		return 0;
	struct stat st = {};
	if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
		warn("%s: not a regular file (a device, a FIFO, a socket, a folder or a link); "
		     "it is left as it is\n",
		    path.c_str());
		return EXIT_USAGE;
	}
	// Only an exposition is replaced: a file that holds anything else (a saved stream given by
	// mistake, say) is someone's data.
	if (st.st_size > 0 && !is_our_exposition(path)) {
		warn("%s: not an exposition that sample-view wrote (it begins with %s); it is "
		     "left as it is\n",
		    path.c_str(), begins_with_record_tag(path) ? "a record" : "other text");
		return EXIT_USAGE;
	}
	// A lock beside the file, held while the program runs, so that no two sample-views take turns with it.
	size_t slash = path.rfind('/');
	std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
	std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
	std::string lock = folder + "/." + base + ".lock";
	pid_t holder;
	int fd = lock_file(AT_FDCWD, lock.c_str(), 0644, &holder);
	if (fd == -1) {
		if (errno == EWOULDBLOCK)
			warn("%s: another sample-view writes it (it holds %s)\n", path.c_str(), lock.c_str());
		else
			warn("%s: %s\n", lock.c_str(), errno == EINVAL ? "not a regular file" : strerror(errno));
		return EXIT_USAGE;
	}
	prometheus.lock = fd; // it stays open, and the lock held, until the program ends
	return 0;
}

// Replace the file with the exposition of one record: 0, or 1 after saying why.
static int
export_prometheus(const OutputRun *run, const RecordStep *step)
{
	Output *exposition = &prometheus.exposition;
	open_output(exposition, -1);
	print_prometheus(exposition, run->options, step, run->records);
	if (replace_exposition(prometheus.path, exposition->text) == -1) {
		warn("%s: %s\n", prometheus.path.c_str(), strerror(errno));
		return EXIT_FAILED;
	}
	return 0;
}

// Live, the file follows every record; a saved stream is written once, at its end.
static int
record_prometheus(OutputRun *run, const RecordStep *step)
{
	return run->live ? export_prometheus(run, step) : 0;
}

static int
finish_prometheus(OutputRun *run, const RecordStep *last)
{
	return !run->live && last != NULL ? export_prometheus(run, last) : 0;
}

static const char *
set_path(ViewOptions *, const char *value)
{
	prometheus.path = value;
	return NULL;
}

// A number of CPU ticks a second: finite and positive.
static const char *
set_ticks(ViewOptions *options, const char *value)
{
	char *end;
	errno = 0;
	double v = strtod(value, &end);
	if (end == value || *end != '\0' || errno != 0 || !isfinite(v) || !(v > 0))
		return "not a finite positive number";
	options->ticks_per_second = v;
	return NULL;
}

static const OptionRow prometheus_options[] = {
	{ .name = "--prometheus",
	    .value = VALUE_NEEDED,
	    .value_name = "FILE",
	    .set = set_path,
	    .help = "replace FILE after every record, for node_exporter's textfile collector" },
	{ .name = "--ticks-per-second",
	    .value = VALUE_NEEDED,
	    .value_name = "N",
	    .set = set_ticks,
	    .help = "CPU ticks per second (default 100)" },
	{},
};

const OutputRow prometheus_output = {
	.name = "--prometheus",
	.chosen_by = { "--prometheus" },
	.needs = NEEDS_CHANGES,
	.start = start_prometheus,
	.record = record_prometheus,
	.finish = finish_prometheus,
	.options = prometheus_options,
};
