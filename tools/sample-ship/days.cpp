// The day files of a saved folder, in time order.
#include "ship.h"
#include "source.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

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
list_days(const std::string &folder, std::vector<DayFile> *days)
{
	days->clear();
	DIR *dir = opendir(folder.c_str());
	if (dir == NULL)
		return -1;
	std::vector<std::string> names;
	std::string day;
	errno = 0;
	for (struct dirent *e; (e = readdir(dir)) != NULL;)
		if (day_file_name(e->d_name, &day))
			names.push_back(e->d_name);
	int saved = errno;
	closedir(dir);
	if (saved != 0) {
		errno = saved;
		return -1;
	}
	// One file a day: a compressed copy stands for its plain day only where it is whole.
	choose_stream_files(folder, &names);
	std::string prefix = folder.back() == '/' ? folder : folder + "/";
	for (const std::string &name : names) {
		size_t base_length;
		int kind = stream_name_kind(name.c_str(), &base_length);
		day_file_name(name.c_str(), &day);
		struct stat st;
		if (stat((prefix + name).c_str(), &st) == -1)
			st = {}; // removed since: opening it tells
		days->push_back(DayFile{ day, prefix + name, kind != SOURCE_PLAIN, (uint64_t)st.st_size,
		    (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec });
	}
	std::sort(days->begin(), days->end(),
	    [](const DayFile &a, const DayFile &b) { return compare_days(a.day, b.day) < 0; });
	return 0;
}
