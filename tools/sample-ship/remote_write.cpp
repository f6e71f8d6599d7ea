// Prometheus remote write 1.0: a batch's points as entries that name their series' labels once
// an interface or a record, framed into a WriteRequest once a request.
#include "safe_text.h"
#include "ship.h"

#include <string.h>

#include <algorithm>
#include <unordered_map>

// The three messages, by field number and wire type:
//   WriteRequest { repeated TimeSeries timeseries = 1; }
//   TimeSeries   { repeated Label labels = 1; repeated Sample samples = 2; }
//   Label        { string name = 1; string value = 2; }
//   Sample       { double value = 1; int64 timestamp = 2; }
//
// The batch's bytes are entries, never sent as they are: each a group of series that share labels
// (fields 12 to 15: a channel slot's, the CPU's, an interface's, the record's own), its tag, its
// length, then the shared labels' length and bytes, a Sample field for each series of the group
// in turn, and where the entry pays for its labels (below) a filler field. A record's points are
// cut between entries, and each entry is whole by itself, as any run of them is framed: each
// series a TimeSeries whose labels are those its group's kind puts before and after the shared ones.
enum {
	TAG_TIMESERIES = 1 << 3 | 2,
	TAG_LABEL = 1 << 3 | 2,
	TAG_SAMPLE = 2 << 3 | 2,
	TAG_NAME = 1 << 3 | 2,
	TAG_VALUE = 2 << 3 | 2,
	TAG_SAMPLE_VALUE = 1 << 3 | 1,
	TAG_SAMPLE_TIME = 2 << 3 | 0,
	TAG_FILLER = 3 << 3 | 2,
	TAG_CHANNEL_GROUP = 12 << 3 | 2,
	TAG_CPU_GROUP = 13 << 3 | 2,
	TAG_INTERFACE_GROUP = 14 << 3 | 2,
	TAG_RECORD_GROUP = 15 << 3 | 2,
};

// The kinds of group.
enum { KIND_CHANNEL, KIND_CPU, KIND_INTERFACE, KIND_RECORD, KINDS };
enum { GROUP_SERIES_MOST = INTERFACE_COLUMNS };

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

// Write a varint at o: where it ends.
static inline char *
write_varint(char *o, uint64_t value)
{
	for (; value >= 0x80; value >>= 7)
		*o++ = (char)(value | 0x80);
	*o++ = (char)value;
	return o;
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

// The series of each kind of group, in the order of their samples in its entry: the labels
// before the shared ones and after them, so that all of a series' labels are sorted by name
// (__name__ first, as receivers expect).
struct GroupKind {
	char tag;
	int series;
	std::string before[GROUP_SERIES_MOST], after[GROUP_SERIES_MOST];
	size_t own_labels; // the bytes of before and after, of all its series
};

// The fewest bytes of before and after of any series of any kind, once the kinds are made.
static size_t fewest_labels = SIZE_MAX;

static GroupKind *
make_group_kinds(void)
{
	static GroupKind kinds[KINDS];
	kinds[KIND_CHANNEL].tag = (char)TAG_CHANNEL_GROUP;
	kinds[KIND_CHANNEL].series = 3; // shared: host and slot
	for (int state = 1; state <= 3; state++) {
		append_label(&kinds[KIND_CHANNEL].before[state - 1], "__name__", "sampler_isdn_channel_state");
		append_label(&kinds[KIND_CHANNEL].after[state - 1], "state", channel_words[state]);
	}
	kinds[KIND_CPU].tag = (char)TAG_CPU_GROUP;
	kinds[KIND_CPU].series = CPU_COUNTERS; // shared: host, which sorts before mode
	for (int i = 0; i < CPU_COUNTERS; i++) {
		append_label(&kinds[KIND_CPU].before[i], "__name__", "sampler_cpu_seconds_total");
		append_label(&kinds[KIND_CPU].after[i], "mode", cpu_counters[i]);
	}
	kinds[KIND_INTERFACE].tag = (char)TAG_INTERFACE_GROUP;
	kinds[KIND_INTERFACE].series = INTERFACE_COLUMNS; // shared: device and host
	for (int k = 0; k < INTERFACE_COLUMNS; k++)
		append_label(&kinds[KIND_INTERFACE].before[k], "__name__", prometheus_network_metric(k));
	kinds[KIND_RECORD].tag = (char)TAG_RECORD_GROUP;
	kinds[KIND_RECORD].series = 2; // shared: host
	append_label(&kinds[KIND_RECORD].before[0], "__name__", "sampler_last_record_timestamp_seconds");
	append_label(&kinds[KIND_RECORD].before[1], "__name__", "sampler_records_total");
	for (GroupKind &k : kinds)
		for (int s = 0; s < k.series; s++) {
			k.own_labels += k.before[s].size() + k.after[s].size();
			fewest_labels = std::min(fewest_labels, k.before[s].size() + k.after[s].size());
		}
	return kinds;
}

static const GroupKind *
group_kinds(void)
{
	static const GroupKind *kinds = make_group_kinds();
	return kinds;
}

// The kind of group a tag begins, or -1.
static int
kind_of(char tag)
{
	switch (tag) {
	case (char)TAG_CHANNEL_GROUP:
		return KIND_CHANNEL;
	case (char)TAG_CPU_GROUP:
		return KIND_CPU;
	case (char)TAG_INTERFACE_GROUP:
		return KIND_INTERFACE;
	case (char)TAG_RECORD_GROUP:
		return KIND_RECORD;
	}
	return -1;
}

// The bytes that write_sample writes, a Sample field's and the room after it.
enum { SAMPLE_WRITE = 24 };

// A record's two forms of a Sample field, with its time: [0] of value +0, whose value field is
// left out as protobuf leaves out a field at its default, and [1] with the value's 8 bytes 0,
// for the value's to be put in; each padded with zeros to SAMPLE_WRITE bytes.
struct SampleTime {
	char forms[2][SAMPLE_WRITE];
	size_t lengths[2];
};

static void
make_sample_time(SampleTime *t, uint64_t ms)
{
	memset(t->forms, 0, sizeof t->forms);
	char time[11];
	time[0] = (char)TAG_SAMPLE_TIME;
	size_t n = (size_t)(write_varint(time + 1, ms) - time);
	t->forms[0][0] = (char)TAG_SAMPLE;
	t->forms[0][1] = (char)n;
	memcpy(t->forms[0] + 2, time, n);
	t->lengths[0] = 2 + n;
	t->forms[1][0] = (char)TAG_SAMPLE;
	t->forms[1][1] = (char)(1 + 8 + n);
	t->forms[1][2] = (char)TAG_SAMPLE_VALUE;
	memcpy(t->forms[1] + 3 + 8, time, n);
	t->lengths[1] = 2 + 1 + 8 + n;
}

// The most bytes a Sample field takes: its tag and length, the value's field, the time's.
enum { SAMPLE_MOST = 2 + 1 + 8 + 1 + 10 };

// Write the Sample fields of n values at o, with room for SAMPLE_WRITE bytes after the last:
// where they end. Each form is chosen by its value and the value's bytes or'd into it (a value of
// +0 has none to put in), so that no branch is taken on a value. The values are doubles, or an
// interface's counts, each made a double here rather than in an array of its own first.
template <typename Value>
static inline char *
write_sample_fields(char *o, const Value *values, size_t n, const SampleTime *time)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	// The forms' words held in registers; a double is written little-endian, at bytes 3 to 10.
	uint64_t words[2][3];
	memcpy(words, time->forms, sizeof words);
	size_t lengths[2] = { time->lengths[0], time->lengths[1] };
	for (size_t i = 0; i < n; i++) {
		double value = (double)values[i];
		uint64_t bits;
		memcpy(&bits, &value, sizeof bits);
		size_t form = bits != 0;
		uint64_t w0 = words[form][0] | bits << 24, w1 = words[form][1] | bits >> 40, w2 = words[form][2];
		memcpy(o, &w0, 8);
		memcpy(o + 8, &w1, 8);
		memcpy(o + 16, &w2, 8);
		o += lengths[form];
	}
#else
	for (size_t i = 0; i < n; i++) {
		double value = (double)values[i];
		uint64_t bits;
		memcpy(&bits, &value, sizeof bits);
		int form = bits != 0;
		memcpy(o, time->forms[form], SAMPLE_WRITE);
		for (int k = 0; form == 1 && k < 8; k++)
			o[3 + k] = (char)(bits >> (8 * k));
		o += time->lengths[form];
	}
#endif
	return o;
}

// What a group's series take in a request beyond its entry, about: each series' labels, the
// shared ones too, and its tag and length. An entry whose filler is that much pays for its labels.
static size_t
labels_to_pay(const GroupKind *kind, std::string_view shared)
{
	return kind->own_labels + (size_t)(kind->series - 1) * shared.size() + 2 * (size_t)kind->series;
}

// Append a group's entry: its shared labels, a sample of each of its series' values, and
// filler bytes after them (0 for none).
template <typename Value>
static void
put_group(Output *out, const GroupKind *kind, std::string_view shared, const Value *values, const SampleTime *time,
    size_t filler)
{
	size_t message = varint_size(shared.size()) + shared.size() + (size_t)kind->series * SAMPLE_MOST +
	    (filler > 0 ? 1 + varint_size(filler) + filler : 0);
	size_t width = varint_size(message); // the length's bytes, written once the entry is
	// Made in room of its own and appended: the body grown by what the entry takes, not cleared
	// first for the most it might.
	static std::string room;
	if (room.size() < 1 + width + message + SAMPLE_WRITE)
		room.resize(1 + width + message + SAMPLE_WRITE);
	char *start = room.data();
	start[0] = kind->tag;
	char *o = write_varint(start + 1 + width, shared.size());
	memcpy(o, shared.data(), shared.size());
	o += shared.size();
	o = write_sample_fields(o, values, (size_t)kind->series, time);
	if (filler > 0) {
		*o = (char)TAG_FILLER;
		o = write_varint(o + 1, filler);
		memset(o, 0, filler);
		o += filler;
	}
	// The length in the width left for it: a varint longer than it needs, as only the framer reads it.
	uint64_t length = (uint64_t)(o - (start + 1 + width));
	for (size_t i = 0; i + 1 < width; i++)
		start[1 + i] = (char)(((length >> (7 * i)) & 0x7f) | 0x80);
	start[width] = (char)(length >> (7 * (width - 1)));
	out->text.append(start, (size_t)(o - start));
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

// An interface's shared labels (device, then host), kept by its place in the record from record
// to record, and made again where the name at that place changes.
struct InterfaceLabels {
	std::string name;
	std::string labels;
};

// The places whose labels are kept: a record of more interfaces goes in parts, its labels paid
// for in each entry, and is rare.
enum { PLACES_KEPT = 4096 };

// The labels that stay from record to record for one host.
struct FixedLabels {
	std::string host_of;			 // the host they were made for
	std::string host;			 // host=NAME, or nothing
	std::string slots[RECORD_SLOTS];	 // host and slot, as a channel slot's series share them
	std::vector<InterfaceLabels> interfaces; // by place, up to PLACES_KEPT
};

static FixedLabels *
fixed_labels(const ViewOptions *options)
{
	static FixedLabels f;
	static bool made = false;
	if (made && f.host_of == options->host)
		return &f;
	f = FixedLabels{};
	f.host_of = options->host;
	std::string value;
	label_value(&value, options->host);
	if (!options->host.empty())
		append_label(&f.host, "host", value);
	for (int slot = 0; slot < RECORD_SLOTS; slot++) {
		f.slots[slot] = f.host;
		append_label(&f.slots[slot], "slot", std::to_string(slot));
	}
	made = true;
	return &f;
}

// An interface's shared labels: device (which sorts before host), then host.
static void
make_interface_labels(std::string *to, const FixedLabels *f, std::string_view name)
{
	static std::string value;
	label_value(&value, name);
	to->clear();
	append_label(to, "device", value);
	*to += f->host;
}

// The shared labels of the interface at place at: kept from the record before where it had the
// same name there.
static const std::string *
interface_labels(FixedLabels *f, size_t at, std::string_view name)
{
	static std::string scratch;
	if (at >= PLACES_KEPT) {
		make_interface_labels(&scratch, f, name);
		return &scratch;
	}
	if (at >= f->interfaces.size())
		f->interfaces.resize(at + 1);
	InterfaceLabels *kept = &f->interfaces[at];
	if (kept->labels.empty() || kept->name != name) {
		kept->name = name;
		make_interface_labels(&kept->labels, f, name);
	}
	return &kept->labels;
}

void
encode_remote_write(Output *out, const ViewOptions *options, const Record *record, const Change *change,
    uint64_t records, size_t first, size_t last)
{
	const GroupKind *kinds = group_kinds();
	FixedLabels *f = fixed_labels(options);
	SampleTime time;
	make_sample_time(&time, record->timestamp_ms);
	// A request takes each series' labels once, which entries do not hold: the first record of a
	// batch and each part of a record cut in parts pay for them with filler, so that no request
	// is larger than the batch that the limit is kept for (a batch's other records repeat the
	// series of its first).
	bool pay = out->text.empty() || first > 0 || last < record->interfaces.size();
	const GroupKind *kind;

	if (first == 0) {
		double cpu[CPU_COUNTERS];
		for (int i = 0; i < CPU_COUNTERS; i++)
			cpu[i] = (double)change->cpu_total[i] / options->ticks_per_second;
		kind = &kinds[KIND_CPU];
		put_group(out, kind, f->host, cpu, &time, pay ? labels_to_pay(kind, f->host) : 0);
	}

	kind = &kinds[KIND_INTERFACE];
	for (size_t at = first; at < last && at < record->interfaces.size(); at++) {
		const Interface *iface = &record->interfaces[at];
		std::string_view name = interface_name(record, iface);
		if (!interface_selected(options, name))
			continue;
		const std::string *labels = interface_labels(f, at, name);
		put_group(out, kind, *labels, iface->columns, &time, pay ? labels_to_pay(kind, *labels) : 0);
	}

	if (first > 0)
		return;
	kind = &kinds[KIND_CHANNEL];
	for (const Channel &c : record->channels) {
		static std::string slot_labels;
		double states[3];
		for (int state = 1; state <= 3; state++)
			states[state - 1] = c.state == state ? 1 : 0;
		std::string_view shared;
		if (c.slot >= 0 && c.slot < RECORD_SLOTS) {
			shared = f->slots[c.slot];
		} else {
			slot_labels = f->host;
			append_label(&slot_labels, "slot", std::to_string(c.slot));
			shared = slot_labels;
		}
		put_group(out, kind, shared, states, &time, pay ? labels_to_pay(kind, shared) : 0);
	}

	double own[2] = { (double)record->timestamp_ms / 1000, (double)records };
	kind = &kinds[KIND_RECORD];
	put_group(out, kind, f->host, own, &time, pay ? labels_to_pay(kind, f->host) : 0);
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

// The series of a request as framed, a group of them at a time: the labels they share, the
// bytes of each series' samples, and where each series goes in the request.
struct FramedGroup {
	int kind;
	std::string_view shared;
	uint32_t entries;		   // how many
	uint32_t sizes[GROUP_SERIES_MOST]; // the bytes of each series' Sample fields
	size_t at[GROUP_SERIES_MOST];	   // where each series goes in the request
	char *cursor[GROUP_SERIES_MOST];   // where its next sample goes
};
// An entry met: its Sample fields, one for each series of its group, and the group.
struct FramedEntry {
	const char *samples;
	uint32_t group;
	bool wide; // its samples copied by copy_sample
};

// The bytes that copy_sample reads and writes: a Sample field's and those after it. Where the
// labels of every series take at least as many (fewest_labels: a __name__ label alone does), a
// copy written past the end of a series' last sample lands in the labels of the series placed
// after it, whatever its kind, which are written once all samples are, or in the room past the
// request's end.
enum { SAMPLE_COPY = 32 };

// Copy a Sample field of at most SAMPLE_COPY bytes, with the bytes after it up to SAMPLE_COPY:
// two copies of 16 bytes whatever its length, so that no branch is taken on it.
static inline void
copy_sample(char *to, const char *from)
{
	char a[16], b[16];
	memcpy(a, from, 16);
	memcpy(b, from + 16, 16);
	memcpy(to, a, 16);
	memcpy(to + 16, b, 16);
}

// The Sample fields of an entry from at to its end, counted into its group's series: false
// where they are not one Sample field of 4 to SAMPLE_COPY bytes for each series (the encoder
// writes none longer than SAMPLE_MOST), then at most a filler field. Where the body holds
// SAMPLE_COPY bytes for each series from at, no sample's bytes can be read past it, and the
// samples are held to the entry once they are all counted.
static bool
count_samples(FramedGroup *g, int series, const char *at, const char *end, const char *body_end)
{
	if (body_end - at >= (ptrdiff_t)series * SAMPLE_COPY) {
		for (int s = 0; s < series; s++) {
			if (at[0] != (char)TAG_SAMPLE || (uint8_t)(at[1] - 2) > SAMPLE_COPY - 4)
				return false;
			size_t n = 2 + (uint8_t)at[1];
			g->sizes[s] += (uint32_t)n;
			at += n;
		}
		if (at > end)
			return false;
	} else {
		for (int s = 0; s < series; s++) {
			if (end - at < 4 || at[0] != (char)TAG_SAMPLE || (uint8_t)(at[1] - 2) > SAMPLE_COPY - 4)
				return false;
			size_t n = 2 + (uint8_t)at[1];
			if (n > (size_t)(end - at))
				return false;
			g->sizes[s] += (uint32_t)n;
			at += n;
		}
	}
	if (at == end)
		return true;
	uint64_t filler;
	return *at++ == (char)TAG_FILLER && take_varint(end, &at, &filler) && filler == (uint64_t)(end - at);
}

// The bytes of a series' TimeSeries in the request.
static size_t
series_size(const FramedGroup *g, const GroupKind *kind, int s)
{
	size_t message = kind->before[s].size() + g->shared.size() + kind->after[s].size() + g->sizes[s];
	return 1 + varint_size(message) + message;
}

// The most bytes a Sample field of value 0 takes: its tag and length, and the time's field.
enum { ZERO_SAMPLE_MOST = 2 + 1 + 9 };

// Place each series in the request (FramedGroup::at): those whose samples are of value 0, or
// mostly, before the others, as snappy finds them alike and takes them in fewer instructions
// and bytes (an eighth of each, for a day of ten interfaces) than between the others. The
// request's size.
static size_t
place_series(std::vector<FramedGroup> *groups, const GroupKind *kinds)
{
	size_t size = 0;
	for (int zeros = 1; zeros >= 0; zeros--)
		for (FramedGroup &g : *groups)
			for (int s = 0; s < kinds[g.kind].series; s++)
				if ((g.sizes[s] <= (uint64_t)g.entries * ZERO_SAMPLE_MOST) == (zeros == 1)) {
					g.at[s] = size;
					size += series_size(&g, &kinds[g.kind], s);
				}
	return size;
}

// Point each series' cursor at the place of its first sample in the request, past its labels.
static void
aim_cursors(std::vector<FramedGroup> *groups, const GroupKind *kinds, char *request)
{
	for (FramedGroup &g : *groups)
		for (int s = 0; s < kinds[g.kind].series; s++)
			g.cursor[s] = request + g.at[s] + series_size(&g, &kinds[g.kind], s) - g.sizes[s];
}

// Write one group's series' labels at their places: each a TimeSeries' tag and length, and its
// labels, before the samples already there.
static void
write_labels(char *request, const FramedGroup *g, const GroupKind *kind)
{
	for (int s = 0; s < kind->series; s++) {
		const std::string &before = kind->before[s], &after = kind->after[s];
		size_t labels = before.size() + g->shared.size() + after.size();
		char *o = request + g->at[s];
		*o = (char)TAG_TIMESERIES;
		o = write_varint(o + 1, labels + g->sizes[s]);
		memcpy(o, before.data(), before.size());
		memcpy(o + before.size(), g->shared.data(), g->shared.size());
		memcpy(o + before.size() + g->shared.size(), after.data(), after.size());
	}
}

// Copy each entry's samples to their series' places, the entries in the order they came: the
// batch read in one pass, each series written on from where its last sample ended, rather
// than each series gathered from entries far apart.
static void
write_samples(const std::vector<FramedEntry> &entries, std::vector<FramedGroup> *groups, const GroupKind *kinds)
{
	for (const FramedEntry &e : entries) {
		FramedGroup *g = &(*groups)[e.group];
		const char *at = e.samples;
		int series = kinds[g->kind].series;
		if (e.wide) {
			for (int s = 0; s < series; s++) {
				size_t size = 2 + (uint8_t)at[1];
				copy_sample(g->cursor[s], at);
				g->cursor[s] += size;
				at += size;
			}
			continue;
		}
		for (int s = 0; s < series; s++) {
			size_t size = 2 + (uint8_t)at[1];
			memcpy(g->cursor[s], at, size);
			g->cursor[s] += size;
			at += size;
		}
	}
}

int
frame_write_request(std::string_view entries, std::string *out)
{
	const GroupKind *kinds = group_kinds();
	// Kept from request to request: a batch holds the same series record after record.
	static std::vector<FramedGroup> groups;
	static std::vector<FramedEntry> met;
	static std::unordered_map<std::string_view, uint32_t> known[KINDS];
	groups.clear();
	met.clear();
	for (auto &k : known)
		k.clear();
	const char *at = entries.data(), *end = at + entries.size();
	uint32_t guess = 0; // the group after the last one met: records repeat their groups in order
	while (at < end) {
		int kind = kind_of(*at++);
		uint64_t length, n;
		if (kind < 0 || !take_varint(end, &at, &length) || length > (uint64_t)(end - at))
			return -1;
		const char *p = at;
		at += length;
		if (!take_varint(at, &p, &n) || n > (uint64_t)(at - p))
			return -1;
		std::string_view shared(p, n);
		if (guess >= groups.size())
			guess = 0;
		uint32_t which = guess;
		if (which >= groups.size() || groups[which].kind != kind || groups[which].shared != shared) {
			auto found = known[kind].try_emplace(shared, (uint32_t)groups.size());
			which = found.first->second;
			if (found.second)
				groups.push_back(FramedGroup{ kind, shared, 0, {}, {}, {} });
		}
		guess = which + 1;
		FramedGroup *g = &groups[which];
		if (!count_samples(g, kinds[kind].series, p + n, at, end))
			return -1;
		// Wide copies where every series' labels allow them and the bytes they read are the body's.
		bool wide = fewest_labels >= SAMPLE_COPY && end - at >= SAMPLE_COPY;
		met.push_back(FramedEntry{ p + n, which, wide });
		g->entries++;
	}
	// Room past the end for the copies of the last series' samples.
	size_t size = place_series(&groups, kinds);
	out->resize(size + SAMPLE_COPY);
	aim_cursors(&groups, kinds, out->data());
	write_samples(met, &groups, kinds);
	for (const FramedGroup &g : groups)
		write_labels(out->data(), &g, &kinds[g.kind]);
	out->resize(size);
	return 0;
}
