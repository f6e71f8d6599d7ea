// Prometheus remote write 1.0: the series of the exposition as protobuf WriteRequest entries, one sample each.
#include "safe_text.h"
#include "ship.h"

#include <string.h>

#include <unordered_map>

// The three messages, by field number and wire type:
//   WriteRequest { repeated TimeSeries timeseries = 1; }
//   TimeSeries   { repeated Label labels = 1; repeated Sample samples = 2; }
//   Label        { string name = 1; string value = 2; }
//   Sample       { double value = 1; int64 timestamp = 2; }
enum {
	TAG_TIMESERIES = 1 << 3 | 2,
	TAG_LABEL = 1 << 3 | 2,
	TAG_SAMPLE = 2 << 3 | 2,
	TAG_NAME = 1 << 3 | 2,
	TAG_VALUE = 2 << 3 | 2,
	TAG_SAMPLE_VALUE = 1 << 3 | 1,
	TAG_SAMPLE_TIME = 2 << 3 | 0,
};

void
put_varint(Output *out, uint64_t value)
{
	char bytes[10];
	size_t n = 0;
	while (value >= 0x80) {
		bytes[n++] = (char)(value | 0x80);
		value >>= 7;
	}
	bytes[n++] = (char)value;
	put(out, std::string_view(bytes, n));
}

// The bytes a varint takes.
static size_t
varint_size(uint64_t value)
{
	size_t n = 1;
	while (value >= 0x80) {
		value >>= 7;
		n++;
	}
	return n;
}

// A field of bytes: its tag, its length, the bytes.
static void
put_bytes_field(Output *out, int tag, std::string_view bytes)
{
	put_char(out, (char)tag);
	put_varint(out, bytes.size());
	put(out, bytes);
}

// One Label, encoded whole: its tag and length, then its name and value fields.
static void
append_label(std::string *to, std::string_view name, std::string_view value)
{
	// An Output around the text itself: open_output would reserve a large buffer for each label.
	Output out = { -1, 0, std::move(*to) };
	size_t size = 2 + varint_size(name.size()) + name.size() + varint_size(value.size()) + value.size();
	put_char(&out, (char)TAG_LABEL);
	put_varint(&out, size);
	put_bytes_field(&out, TAG_NAME, name);
	put_bytes_field(&out, TAG_VALUE, value);
	*to = std::move(out.text);
}

// The end of a sample after its value: the timestamp field.
struct SampleTime {
	char bytes[12];
	size_t length;
};

static void
make_sample_time(SampleTime *t, uint64_t ms)
{
	t->bytes[0] = (char)TAG_SAMPLE_TIME;
	size_t n = 1;
	for (; ms >= 0x80; ms >>= 7)
		t->bytes[n++] = (char)(ms | 0x80);
	t->bytes[n++] = (char)ms;
	t->length = n;
}

// One TimeSeries entry of the WriteRequest: labels already encoded, in pieces that together
// are sorted by name (__name__ first, as receivers expect), and one sample. The hot loop:
// the few fixed bytes are put together on the stack and appended in one piece with the labels.
static void
put_series(Output *out, std::string_view first, std::string_view rest, double value, const SampleTime *time)
{
	// A value of +0 is left out, as protobuf leaves out a field at its default.
	uint64_t bits;
	memcpy(&bits, &value, sizeof bits);
	size_t sample_size = (bits != 0 ? 1 + 8 : 0) + time->length;
	size_t series_size = first.size() + rest.size() + 2 + sample_size; // a sample is below 128 bytes
	char head[10];
	size_t n = 0;
	head[n++] = (char)TAG_TIMESERIES;
	uint64_t v = series_size;
	for (; v >= 0x80; v >>= 7)
		head[n++] = (char)(v | 0x80);
	head[n++] = (char)v;
	char tail[2 + 1 + 8 + sizeof time->bytes];
	size_t m = 0;
	tail[m++] = (char)TAG_SAMPLE;
	tail[m++] = (char)sample_size;
	if (bits != 0) {
		tail[m++] = (char)TAG_SAMPLE_VALUE;
		for (int i = 0; i < 8; i++)
			tail[m++] = (char)(bits >> (8 * i));
	}
	memcpy(tail + m, time->bytes, time->length);
	m += time->length;
	std::string &text = out->text;
	// The entry grown into the text at once and written in place.
	size_t at = text.size();
	text.resize(at + n + first.size() + rest.size() + m);
	char *o = text.data() + at;
	memcpy(o, head, n);
	o += n;
	memcpy(o, first.data(), first.size());
	o += first.size();
	memcpy(o, rest.data(), rest.size());
	o += rest.size();
	memcpy(o, tail, m);
}

// A label value as a scraper of the exposition reads it.
static void
label_value(std::string *to, std::string_view text)
{
	Output value = { -1, 0, std::move(*to) };
	value.text.clear();
	put_safe(&value, text, &label_value_rule);
	*to = std::move(value.text);
}

// The labels that stay from record to record for one host: each metric's name, and the host.
struct FixedLabels {
	std::string host_of; // the host they were made for
	bool has_host;
	std::string host;			// host=NAME, or nothing
	std::string network[INTERFACE_COLUMNS]; // __name__=sampler_network_..._total
	std::string cpu[CPU_COUNTERS];		// __name__, host and mode
	std::string isdn_name;			// __name__=sampler_isdn_channel_state, host
	std::string last;			// __name__=sampler_last_record_timestamp_seconds, host
	std::string count;			// __name__=sampler_records_total, host
};

static const FixedLabels *
fixed_labels(const ViewOptions *options)
{
	static FixedLabels f;
	static bool made = false;
	if (made && f.host_of == options->host)
		return &f;
	f = FixedLabels{};
	f.host_of = options->host;
	f.has_host = !options->host.empty();
	std::string value;
	label_value(&value, options->host);
	if (f.has_host)
		append_label(&f.host, "host", value);
	for (int k = 0; k < INTERFACE_COLUMNS; k++)
		append_label(&f.network[k], "__name__", prometheus_network_metric(k));
	for (int i = 0; i < CPU_COUNTERS; i++) {
		append_label(&f.cpu[i], "__name__", "sampler_cpu_seconds_total");
		f.cpu[i] += f.host;
		append_label(&f.cpu[i], "mode", cpu_counters[i]);
	}
	append_label(&f.isdn_name, "__name__", "sampler_isdn_channel_state");
	f.isdn_name += f.host;
	append_label(&f.last, "__name__", "sampler_last_record_timestamp_seconds");
	f.last += f.host;
	append_label(&f.count, "__name__", "sampler_records_total");
	f.count += f.host;
	made = true;
	return &f;
}

void
encode_remote_write(Output *out, const ViewOptions *options, const Record *record, const Change *change,
    uint64_t records, size_t first, size_t last)
{
	const FixedLabels *f = fixed_labels(options);
	static std::string device, value, slot_labels;
	SampleTime time;
	make_sample_time(&time, record->timestamp_ms);

	if (first == 0)
		for (int i = 0; i < CPU_COUNTERS; i++)
			put_series(out, f->cpu[i], "", (double)change->cpu_total[i] / options->ticks_per_second, &time);

	for (size_t at = first; at < last && at < record->interfaces.size(); at++) {
		const Interface &iface = record->interfaces[at];
		std::string_view name = interface_name(record, &iface);
		if (!interface_selected(options, name))
			continue;
		// device sorts before host
		label_value(&value, name);
		device.clear();
		append_label(&device, "device", value);
		device += f->host;
		for (int k = 0; k < INTERFACE_COLUMNS; k++)
			put_series(out, f->network[k], device, (double)iface.columns[k], &time);
	}

	if (first > 0)
		return;
	for (const Channel &c : record->channels) {
		std::string slot = std::to_string(c.slot);
		for (int state = 1; state <= 3; state++) {
			slot_labels.clear();
			append_label(&slot_labels, "slot", slot);
			append_label(&slot_labels, "state", channel_words[state]);
			put_series(out, f->isdn_name, slot_labels, c.state == state ? 1 : 0, &time);
		}
	}

	put_series(out, f->last, "", (double)record->timestamp_ms / 1000, &time);
	put_series(out, f->count, "", (double)records, &time);
}

// A varint read from [*at, end): false where it runs past end or past ten bytes.
static inline bool
take_varint(const char *end, const char **at, uint64_t *value)
{
	// A length below 128, one byte, is nearly every length here.
	if (*at < end && (uint8_t) * *at < 0x80) {
		*value = (uint8_t) * (*at)++;
		return true;
	}
	uint64_t v = 0;
	for (int shift = 0; *at < end && shift < 70; shift += 7) {
		uint8_t byte = (uint8_t) * (*at)++;
		v |= (uint64_t)(byte & 0x7f) << shift;
		if (byte < 0x80) {
			*value = v;
			return true;
		}
	}
	return false;
}

// One series of a request as framed: its labels once, its samples chained in the order they came.
struct FramedSeries {
	std::string_view labels;
	size_t samples_size;  // the bytes of its Sample fields
	uint32_t first, last; // its samples in FramedSample, chained by next
};
struct FramedSample {
	std::string_view bytes; // the Sample field whole: tag, length, message
	uint32_t next;
};
enum : uint32_t { NO_SAMPLE = UINT32_MAX };

// Split one TimeSeries entry's message into its Label fields and its Sample fields (which follow
// the labels, as put_series writes them): false where it is not such a message.
static bool
split_entry(std::string_view message, std::string_view *labels, std::string_view *samples)
{
	const char *at = message.data(), *end = at + message.size();
	while (at < end) {
		const char *field = at;
		uint64_t length;
		char tag = *at++;
		if (!take_varint(end, &at, &length) || length > (uint64_t)(end - at))
			return false;
		if (tag == (char)TAG_SAMPLE) {
			*labels = std::string_view(message.data(), (size_t)(field - message.data()));
			*samples = std::string_view(field, (size_t)(end - field));
			return true;
		}
		if (tag != (char)TAG_LABEL)
			return false;
		at += length;
	}
	return false;
}

// True where an entry's message is the labels of a series already met and one Sample field
// after them, to its end (*sample gets that field): then it is that series, with no need to walk
// its labels, as they read the same field by field.
static bool
same_series(std::string_view message, std::string_view labels, std::string_view *sample)
{
	size_t n = labels.size();
	if (n == 0 || message.size() < n + 2 || message[n] != (char)TAG_SAMPLE || (uint8_t)message[n + 1] >= 0x80 ||
	    n + 2 + (uint8_t)message[n + 1] != message.size() || memcmp(message.data(), labels.data(), n) != 0)
		return false;
	*sample = message.substr(n);
	return true;
}

int
frame_write_request(std::string_view entries, std::string *out)
{
	// Kept from request to request: a batch holds the same series record after record.
	static std::vector<FramedSeries> series;
	static std::vector<FramedSample> samples;
	static std::unordered_map<std::string_view, uint32_t> known;
	series.clear();
	samples.clear();
	known.clear();
	const char *at = entries.data(), *end = at + entries.size();
	uint32_t guess = 0; // the series after the last one met: records repeat their series in order
	while (at < end) {
		uint64_t length;
		if (*at++ != (char)TAG_TIMESERIES || !take_varint(end, &at, &length) || length > (uint64_t)(end - at))
			return -1;
		std::string_view message(at, length), labels, sample;
		at += length;
		uint32_t which;
		if (same_series(message, guess < series.size() ? series[guess].labels : std::string_view(), &sample)) {
			which = guess;
		} else {
			if (!split_entry(message, &labels, &sample))
				return -1;
			auto found = known.try_emplace(labels, (uint32_t)series.size());
			which = found.first->second;
			if (found.second)
				series.push_back(FramedSeries{ labels, 0, NO_SAMPLE, NO_SAMPLE });
		}
		guess = which + 1;
		FramedSeries *s = &series[which];
		uint32_t n = (uint32_t)samples.size();
		samples.push_back(FramedSample{ sample, NO_SAMPLE });
		if (s->last == NO_SAMPLE)
			s->first = n;
		else
			samples[s->last].next = n;
		s->last = n;
		s->samples_size += sample.size();
	}
	size_t size = 0;
	for (const FramedSeries &s : series) {
		size_t message = s.labels.size() + s.samples_size;
		size += 1 + varint_size(message) + message;
	}
	out->resize(size);
	char *o = out->data();
	for (const FramedSeries &s : series) {
		*o++ = (char)TAG_TIMESERIES;
		for (uint64_t v = s.labels.size() + s.samples_size;; v >>= 7) {
			if (v < 0x80) {
				*o++ = (char)v;
				break;
			}
			*o++ = (char)(v | 0x80);
		}
		memcpy(o, s.labels.data(), s.labels.size());
		o += s.labels.size();
		for (uint32_t n = s.first; n != NO_SAMPLE; n = samples[n].next) {
			memcpy(o, samples[n].bytes.data(), samples[n].bytes.size());
			o += samples[n].bytes.size();
		}
	}
	return 0;
}
