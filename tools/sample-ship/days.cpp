// The day files of a saved folder, in time order.
#include "ship.h"
#include "source.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

bool
day_file_name(const char *name, std::string *day)
{
	size_t base_length;
	if (stream_name_kind(name, &base_length) == SOURCE_UNKNOWN || base_length < 7)
		return false;
	// YYYY-MM-DD before .stream, or a year of more digits after a plus sign.
	std::string_view d(name, base_length - 7);
	size_t at = d.size() > 0 && d[0] == '+' ? 1 : 0;
	size_t year = 0;
	while (at + year < d.size() && d[at + year] >= '0' && d[at + year] <= '9')
		year++;
	if (year < 4 || (at == 1 && year < 5) || d.size() != at + year + 6 || d.size() >= DAY_NAME_SIZE)
		return false;
	std::string_view md = d.substr(at + year);
	for (size_t i = 0; i < md.size(); i++)
		if (i == 0 || i == 3 ? md[i] != '-' : md[i] < '0' || md[i] > '9')
			return false;
	day->assign(d.data(), d.size());
	return true;
}

int
compare_days(const std::string &a, const std::string &b)
{
	// Longer years are later; among years of one length, the text orders them.
	size_t ya = a.size(), yb = b.size();
	if (ya != yb)
		return ya < yb ? -1 : 1;
	return a.compare(b);
}

int
list_days(const std::string &folder, std::vector<DayFile> *days, std::vector<LeftOut> *left_out, std::string *at_fault)
{
	days->clear();
	if (left_out != NULL)
		left_out->clear();
	std::string fault;
	int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	std::vector<StreamFile> files, others;
	if (fd == -1 || list_stream_files(fd, folder, &files, &others, &fault) == -1) {
		if (at_fault != NULL)
			*at_fault = fault;
		return -1;
	}
	std::string prefix = folder.back() == '/' ? folder : folder + "/";
	for (const StreamFile &f : others)
		if (left_out != NULL)
			left_out->push_back(
			    LeftOut{ f.name, std::string(entry_kind(f.st.st_mode)) + ", not a day file" });
	std::string day;
	for (const StreamFile &f : files) {
		if (!day_file_name(f.name.c_str(), &day)) {
			// Read by sample-view, but no day of the writer's: named, so that it is not left in silence.
			if (left_out != NULL)
				left_out->push_back(LeftOut{ f.name, "not named as a day file (YYYY-MM-DD.stream)" });
			continue;
		}
		size_t base_length;
		int kind = stream_name_kind(f.name.c_str(), &base_length);
		days->push_back(DayFile{ day, prefix + f.name, kind != SOURCE_PLAIN, (uint64_t)f.st.st_size,
		    (int64_t)f.st.st_mtim.tv_sec * 1000000000 + f.st.st_mtim.tv_nsec });
	}
	std::sort(days->begin(), days->end(),
	    [](const DayFile &a, const DayFile &b) { return compare_days(a.day, b.day) < 0; });
	return 0;
}
