// Synthetic record streams for the benchmarks: a day of a busy host, made the same way every time.
#ifndef SYNTHETIC_STREAM_H
#define SYNTHETIC_STREAM_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

// A host with the given interfaces, one record a second (or step_ms) from a fixed time:
// traffic that rises and falls with bursts, a CPU counter near its 32-bit
// wrap, and an ISDN slot that goes online and back. With churn, a container
// host besides: a new veth every 10 s that lives for 60 s.
struct StreamMaker {
	long record = 0;
	bool churn = false;
	uint64_t step_ms = 1000; // the time from one record to the next
	std::vector<uint64_t> rx, tx;
	uint32_t system = 1000, user = 4294000000u, nice = 0, idle = 100000;
	uint64_t seed = 88172645463325252ull;
};

inline void
open_stream_maker(StreamMaker *m, int interfaces, bool churn = false)
{
	*m = StreamMaker();
	m->churn = churn;
	for (int i = 0; i < interfaces; i++) {
		m->rx.push_back(1000000ull * (uint64_t)(i + 1));
		m->tx.push_back(1000000ull * (uint64_t)(i + 1));
	}
}

inline uint64_t
next_random(StreamMaker *m)
{
	m->seed ^= m->seed << 13, m->seed ^= m->seed >> 7, m->seed ^= m->seed << 17;
	return m->seed;
}

// Append the next count records to out.
inline void
make_records(StreamMaker *m, long count, std::string *out)
{
	char line[512];
	for (long end = m->record + count; m->record < end; m->record++) {
		uint64_t s = next_random(m);
		m->system += 5 + (uint32_t)(s % 10), m->user += 20 + (uint32_t)(s % 50), m->nice += (uint32_t)(s % 2);
		m->idle += 300 + (uint32_t)(s % 60);
		int n = snprintf(line, sizeof line, "120 %llu %u %u %u %u\n",
		    1797552000000ull + (unsigned long long)m->record * m->step_ms, m->system, m->user, m->nice,
		    m->idle);
		out->append(line, (size_t)n);
		*out += m->record % 3600 < 600 ? "ippp0:ONLINE ippp1:OFFLINE \n" : "ippp1:OFFLINE \n";
		for (size_t i = 0; i < m->rx.size(); i++) {
			s = next_random(m);
			uint64_t load = 1000 + (uint64_t)m->record * (i + 1) % 50000 + s % 20000;
			if (s % 5000 == 0)
				load *= 100; // a burst of one second
			m->rx[i] += load, m->tx[i] += load / 3;
			n = snprintf(line, sizeof line, "%s%zu: %llu %llu 0 0 0 0 0 0 %llu %llu 0 0 0 0 0 0\n",
			    i == 0	? "lo"
				: i < 4 ? "eth"
					: "veth",
			    i, (unsigned long long)m->rx[i], (unsigned long long)(m->rx[i] / 1000),
			    (unsigned long long)m->tx[i], (unsigned long long)(m->tx[i] / 1000));
			out->append(line, (size_t)n);
		}
		// The containers alive now: started every 10 s, each for 60 s, its counters from its start.
		for (long id = m->churn ? m->record / 10 - 5 : 0; m->churn && id <= m->record / 10; id++) {
			if (id < 0)
				continue;
			uint64_t age = (uint64_t)(m->record - id * 10);
			n = snprintf(line, sizeof line, "veth%lx: %llu %llu 0 0 0 0 0 0 %llu %llu 0 0 0 0 0 0\n",
			    (unsigned long)(id * 2654435761u), (unsigned long long)(age * 15000),
			    (unsigned long long)(age * 12), (unsigned long long)(age * 4000),
			    (unsigned long long)(age * 5));
			out->append(line, (size_t)n);
		}
		*out += "#\n";
	}
}

#endif
