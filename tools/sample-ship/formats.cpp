// sample-ship's wire formats, one row each: a new format is a row here, a Format, and its encoder.
#include "ship.h"

// Line protocol through sample-view's writer.
static int
encode_influx(Output *out, const ViewOptions *options, const RecordStep *step, uint64_t, size_t, size_t)
{
	return print_influx(out, options, step);
}

// The text format through sample-view's exposition writer.
static int
encode_prometheus(Output *out, const ViewOptions *options, const RecordStep *step, uint64_t records, size_t, size_t)
{
	print_prometheus(out, options, step, records);
	return 0;
}

// Remote write's entries, framed into a WriteRequest once a request.
static int
encode_write_request(Output *out, const ViewOptions *options, const RecordStep *step, uint64_t records, size_t first,
    size_t last)
{
	encode_remote_write(out, options, step->now, step->change, records, first, last);
	return 0;
}

const WireFormat wire_formats[FORMATS] = {
	// FORMAT_NONE, FORMAT_INFLUX, FORMAT_PROMETHEUS, FORMAT_REMOTE_WRITE, in turn.
	{ .name = "" },
	{ .name = "influx",
	    .paths = { "/write", NULL }, // /write, /api/v2/write, /influx/write
	    .headers = { "Content-Type: text/plain; charset=utf-8", NULL },
	    .snappy = false,
	    .lines = true,
	    .series_starts = { "sampler_net,", "sampler_net ", NULL },
	    .points_per_slot = 2, // its state and its number
	    .points_per_record = 0,
	    .encode = encode_influx },
	{ .name = "prometheus",
	    .paths = { "/api/v1/import/prometheus", NULL },
	    .headers = { "Content-Type: text/plain; charset=utf-8", NULL },
	    .snappy = false,
	    .lines = true,
	    .series_starts = { "sampler_network_", "# HELP sampler_network_", "# TYPE sampler_network_", NULL },
	    .points_per_slot = 3,   // a series for each state of a slot
	    .points_per_record = 2, // the last record's time and the records read
	    // The host's label once a request, not on every sample: a fifth of the bytes.
	    .label_parameter = "extra_label",
	    .encode = encode_prometheus },
	{ .name = "remote-write",
	    .paths = { "/api/v1/write", NULL },
	    .headers = { "Content-Type: application/x-protobuf", "Content-Encoding: snappy",
		"X-Prometheus-Remote-Write-Version: 0.1.0", NULL },
	    .snappy = true,
	    .frame = frame_write_request,
	    .lines = false,
	    .series_starts = { NULL },
	    .points_per_slot = 3,
	    .points_per_record = 2,
	    // A part's entries pay for the labels of its series with filler: twice the text format's.
	    .part_bytes_per_interface = 4096,
	    .encode = encode_write_request },
};
