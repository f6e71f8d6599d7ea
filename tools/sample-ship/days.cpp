// The day files of a saved folder, in time order.
#include "ship.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>

#include <algorithm>

// The extensions of a day file.
static const char *const day_extensions[] = { ".stream" };

bool
day_file_name(const char *name, std::string *day)
{
	std::string_view n(name);
	size_t dot = n.find('.');
	if (dot == std::string_view::npos)
		return false;
	std::string_view extension = n.substr(dot);
	bool known = false;
	for (const char *e : day_extensions)
		known = known || extension == e;
	if (!known)
		return false;
	// YYYY-MM-DD, or a year of more digits after a plus sign.
	std::string_view d = n.substr(0, dot);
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
	std::string prefix = folder.back() == '/' ? folder : folder + "/";
	errno = 0;
	for (struct dirent *e; (e = readdir(dir)) != NULL;) {
		std::string day;
		if (day_file_name(e->d_name, &day))
			days->push_back(DayFile{ day, prefix + e->d_name });
	}
	int saved = errno;
	closedir(dir);
	if (saved != 0) {
		errno = saved;
		return -1;
	}
	std::sort(days->begin(), days->end(),
	    [](const DayFile &a, const DayFile &b) { return compare_days(a.day, b.day) < 0; });
	return 0;
}
