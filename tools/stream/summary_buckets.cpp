// Summaries' buckets: a record's step counted in the 5-minute bucket of its day, each interface's traffic in its bucket kept in order, and buckets added together; a new figure of a bucket is a field of BucketTraffic or BucketCommon counted in add_to_day and added in merge_traffic or merge_common.
#include "summary_buckets.h"

#include <algorithm>

// The bucket b of an interface's buckets, made in its place where it is new.
BucketTraffic *
traffic_at(std::vector<BucketTraffic> *buckets, size_t b)
{
	if (!buckets->empty() && buckets->back().bucket == b)
		return &buckets->back();
	if (buckets->empty() || buckets->back().bucket < b) {
		BucketTraffic *t = &buckets->emplace_back();
		t->bucket = (uint32_t)b;
		return t;
	}
	// A clock set back: an earlier bucket, in its place.
	auto at_or_after = std::lower_bound(buckets->begin(), buckets->end(), b,
	    [](const BucketTraffic &x, size_t bucket) { return x.bucket < bucket; });
	if (at_or_after == buckets->end() || at_or_after->bucket != b) {
		at_or_after = buckets->insert(at_or_after, BucketTraffic());
		at_or_after->bucket = (uint32_t)b;
	}
	return &*at_or_after;
}

// The place of an interface among a day's, made where it is new.
size_t
interface_of_day(DayBuckets *day, std::string_view name)
{
	auto found = day->by_name.find(name);
	if (found == day->by_name.end()) {
		found = day->by_name.emplace(std::string(name), day->names.size()).first;
		day->names.emplace_back(name);
		day->traffic.emplace_back();
	}
	return found->second;
}

void
add_to_day(DayBuckets *day, const Record *now, const Change *change, const ViewOptions *select)
{
	int64_t at = (int64_t)(now->timestamp_ms / 1000);
	size_t count = day->common.size();
	size_t b = at <= day->start ? 0 : (size_t)(at - day->start) / BUCKET_SECONDS;
	if (b >= count)
		b = count - 1;
	BucketCommon *common = &day->common[b];
	if (common->records == 0 || now->timestamp_ms < common->first_ms)
		common->first_ms = now->timestamp_ms;
	if (now->timestamp_ms > common->last_ms)
		common->last_ms = now->timestamp_ms;
	common->records++;
	common->gaps += change->time == TIME_GAP;
	common->cpu_resets += change->cpu == CPU_RESET;
	// A step's ticks and bytes count in the bucket of the record that ends it.
	if (change->cpu == CPU_COUNTED && (change->time == TIME_NORMAL || change->time == TIME_GAP))
		for (int i = 0; i < CPU_COUNTERS; i++)
			common->cpu[i] += change->cpu_delta[i];
	uint64_t step_ms = change->elapsed_ms > 0 && change->time != TIME_FIRST ? (uint64_t)change->elapsed_ms : 0;
	// Most records list the interfaces of the one before: their places in the day are kept.
	if (!change->same_interfaces || day->slots.size() != change->interfaces.size())
		day->slots_valid = false;
	if (!day->slots_valid) {
		day->slots.assign(change->interfaces.size(), SIZE_MAX);
		for (const InterfaceChange &c : change->interfaces) {
			std::string_view name = interface_name(now, &now->interfaces[c.index]);
			if (select != nullptr && !interface_selected(select, name))
				continue;
			day->slots[c.index] = interface_of_day(day, name);
		}
		day->slots_valid = true;
	}
	for (const InterfaceChange &c : change->interfaces) {
		size_t k = day->slots[c.index];
		if (k == SIZE_MAX)
			continue;
		BucketTraffic *t = traffic_at(&day->traffic[k], b);
		for (int d = 0; d < 2; d++) {
			t->bytes[d] += carried(change, now, &c, bytes_columns[d]);
			t->packets[d] += carried(change, now, &c, packets_columns[d]);
			// A peak is the rate of one step of the usual time; a gap or a reset is none.
			double rate;
			if (column_rate(change, &c, bytes_columns[d], &rate) &&
			    (t->peak_step_ms[d] == 0 || rate > step_rate(t->peak_bytes[d], t->peak_step_ms[d]))) {
				t->peak_bytes[d] = c.delta[bytes_columns[d]];
				t->peak_step_ms[d] = step_ms;
				t->peak_ms[d] = now->timestamp_ms;
			}
		}
		t->records++;
		t->ms += step_ms;
		t->resets += !c.is_new && (c.rx_reset || c.tx_reset);
	}
}

// Add a bucket's records into another's, as if they had been counted there.
void
merge_common(BucketCommon *into, const BucketCommon *c)
{
	if (into->records == 0 || c->first_ms < into->first_ms)
		into->first_ms = c->first_ms;
	into->last_ms = std::max(into->last_ms, c->last_ms);
	into->records += c->records;
	into->gaps += c->gaps;
	into->cpu_resets += c->cpu_resets;
	for (int i = 0; i < CPU_COUNTERS; i++)
		into->cpu[i] += c->cpu[i];
}

// Add an interface's traffic of a bucket into another's: its steps, and its peak where higher.
void
merge_traffic(BucketTraffic *into, const BucketTraffic *t)
{
	into->records += t->records;
	for (int d = 0; d < 2; d++) {
		into->bytes[d] += t->bytes[d];
		into->packets[d] += t->packets[d];
		if (t->peak_step_ms[d] > 0 &&
		    (into->peak_step_ms[d] == 0 ||
			step_rate(t->peak_bytes[d], t->peak_step_ms[d]) >
			    step_rate(into->peak_bytes[d], into->peak_step_ms[d]))) {
			into->peak_bytes[d] = t->peak_bytes[d];
			into->peak_step_ms[d] = t->peak_step_ms[d];
			into->peak_ms[d] = t->peak_ms[d];
		}
	}
	into->ms += t->ms;
	into->resets += t->resets;
}

// Write a total's decimal digits at the end of digits: where they begin.
size_t
put_total_digits(char (&digits)[TOTAL_DIGITS], Total value)
{
	size_t n = TOTAL_DIGITS;
	do {
		digits[--n] = (char)('0' + (int)(value % 10));
		value /= 10;
	} while (value > 0);
	return n;
}
