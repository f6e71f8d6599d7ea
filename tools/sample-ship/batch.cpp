// A batch: many records' points in one body, in the chosen format, with where each record ends.
#include "ship.h"

#include <string.h>

void
open_batch(Batch *b)
{
	open_output(&b->body, -1);
	b->marks.clear();
}

int
encode_record(Batch *b, Format format, const ViewOptions *options, const Record *record, const Change *change,
    uint64_t records)
{
	return encode_record_part(b, format, options, record, change, records, 0, SIZE_MAX);
}

// True for a line of the text formats that is one of an interface's series (or its family's
// comments), as sample-view's writers name them.
static bool
is_interface_line(Format format, std::string_view line)
{
	for (const char *const *start = wire_formats[format].series_starts; *start != NULL; start++)
		if (line.substr(0, strlen(*start)) == *start)
			return true;
	return false;
}

int
encode_record_part(Batch *b, Format format, const ViewOptions *options, const Record *record, const Change *change,
    uint64_t records, size_t first, size_t last)
{
	// sample-view's writers take the record as its outputs do, the interfaces shown chosen once.
	static std::vector<uint8_t> shown, part;
	const uint8_t *chosen = choose_shown_interfaces(options, record, &shown);
	size_t count = record->interfaces.size();
	if (first > 0 || last < count) {
		part.assign(count, 0);
		for (size_t i = first; i < last && i < count; i++)
			part[i] = is_shown(chosen, i);
		chosen = part.data();
	}
	RecordStep step = { .before = NULL, .now = record, .change = change, .shown = chosen, .shown_before = NULL };
	// A part after the first holds only its interfaces' series: the others went with the first.
	static Output text = { -1, 0, {} };
	Output *out = &b->body;
	const WireFormat *wire = &wire_formats[format];
	if (first > 0 && wire->lines) {
		text.text.clear();
		out = &text;
	}
	if (wire->encode != NULL && wire->encode(out, options, &step, records, first, last) == -1)
		return -1;
	if (out == &text) {
		std::string_view t = text.text;
		for (size_t at = 0; at < t.size();) {
			size_t end = t.find('\n', at);
			end = end == std::string_view::npos ? t.size() : end + 1;
			if (is_interface_line(format, t.substr(at, end - at)))
				put(&b->body, t.substr(at, end - at));
			at = end;
		}
	}
	return 0;
}

uint32_t
count_points(Format format, const ViewOptions *options, const Record *record)
{
	if (format == FORMAT_INFLUX && record->timestamp_ms > INFLUX_LATEST_MS)
		return 0;
	static std::vector<uint8_t> shown;
	const uint8_t *chosen = choose_shown_interfaces(options, record, &shown);
	uint32_t interfaces = 0;
	for (size_t i = 0; i < record->interfaces.size(); i++)
		interfaces += is_shown(chosen, i);
	uint32_t channels = (uint32_t)record->channels.size();
	// Four CPU totals, the columns, the slots' points and the record's own.
	const WireFormat *wire = &wire_formats[format];
	return 4 + INTERFACE_COLUMNS * interfaces + wire->points_per_slot * channels + wire->points_per_record;
}

size_t
records_begin(const Batch *b, size_t from)
{
	return from == 0 ? 0 : b->marks[from - 1].body_end;
}

void
drop_records(Batch *b, size_t n)
{
	size_t cut = records_begin(b, n);
	b->body.text.erase(0, cut);
	b->marks.erase(b->marks.begin(), b->marks.begin() + (ptrdiff_t)n);
	for (Mark &m : b->marks)
		m.body_end -= cut;
	// A body that grew for one large batch gives its memory back once it is sent.
	if (b->body.text.empty() && b->body.text.capacity() > (64u << 20))
		std::string().swap(b->body.text);
}
