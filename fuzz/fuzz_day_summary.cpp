// Fuzz target: arbitrary bytes as the body of a day summary (its check line added), read, summed into every period, and written again.
#include "day_summary.h"
#include "summary.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

// A summary that is read is one that writes back to the same text, and that
// every period and form sums without fault; anything else is refused with a reason.
extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text((const char *)data, size);
	// The check is seeded with the hash on the file line, the second line.
	unsigned long long file_hash = 0;
	size_t line = text.find('\n');
	if (line != std::string::npos)
		sscanf(text.c_str() + line + 1, "file %*10s %*u %16llx", &file_hash);
	char check[32];
	snprintf(check, sizeof check, "check %016llx\n",
	    (unsigned long long)XXH64(text.data(), text.size(), (XXH64_hash_t)file_hash));
	text += check;
	static DaySummary summary;
	std::string why;
	if (parse_day_summary(text, nullptr, &summary, &why) == -1) {
		if (why.empty())
			abort();
		return 0;
	}
	static DaySummary again;
	if (parse_day_summary(day_summary_text(&summary), nullptr, &again, &why) == -1 ||
	    day_summary_text(&again) != day_summary_text(&summary))
		abort();
	setenv("TZ", "Europe/Berlin", 1);
	static int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
	ViewOptions options;
	for (SummaryPeriod period : { PERIOD_ALL, PERIOD_HOUR, PERIOD_DAY, PERIOD_WEEK, PERIOD_MONTH, PERIOD_YEAR })
		for (SummaryFormat format : { SUMMARY_SCREEN, SUMMARY_CSV, SUMMARY_JSON }) {
			SummaryChoices choices;
			choices.period = period;
			choices.format = format;
			choices.has_commit = true;
			choices.commit = 1000;
			choices.top = period == PERIOD_ALL ? 0 : 2;
			static Summary s;
			init_summary(&s, &options, &choices);
			for (const DayBuckets &day : summary.days) {
				DayBuckets copy = day; // taken over by the summary
				add_day_to_summary(&s, &copy, INT64_MIN, INT64_MAX);
			}
			Output out;
			open_output(&out, null_fd);
			finish_summary(&out, &s);
			flush_output(&out, true);
		}
	return 0;
}
