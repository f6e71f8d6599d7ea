// The day files of a saved folder, in time order.
#include "ship.h"
#include "source.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

// Lists the day files of a folder for the code that reads them, oldest day first, and returns 0,
// or -1 where the folder cannot be opened or listed. What is not a day file goes to left_out with
// the reason instead of failing the call. Both left_out and at_fault may be NULL; at_fault stays
// empty where the open itself failed.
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
	// An empty folder name never gets here, since open fails on it, so back() has a character to
	// read.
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
