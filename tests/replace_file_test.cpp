// Files of the history replaced whole: the new text in place, its mode, no scratch file left.
#include "history.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// The names in a folder, sorted.
std::string
folder_names(const std::string &folder)
{
	std::string names;
	DIR *dir = opendir(folder.c_str());
	for (struct dirent *e; dir != NULL && (e = readdir(dir)) != NULL;)
		if (e->d_name[0] != '.' || (e->d_name[1] != '\0' && strcmp(e->d_name, "..") != 0))
			names += std::string(names.empty() ? "" : " ") + e->d_name;
	if (dir != NULL)
		closedir(dir);
	return names;
}

std::string
read_text(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

TEST(ReplaceFile, WholeOrNotAtAll)
{
	char folder_template[] = "/tmp/replace-file-XXXXXX";
	ASSERT_NE(mkdtemp(folder_template), nullptr);
	std::string folder = folder_template, path = folder + "/state";
	struct Row {
		const char *name, *scratch;
		mode_t mode;
		bool sync;
	} rows[] = {
		{ "a unique scratch, synced", "/.state.XXXXXX", 0600, true },
		{ "a fixed scratch, synced", "/state.new", 0644, true },
		{ "not synced", "/.state.XXXXXX", 0644, false },
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::string text = std::string("made by ") + row.name + "\n";
		ASSERT_EQ(replace_file(path, folder + row.scratch, text, row.mode, row.sync), 0);
		EXPECT_EQ(read_text(path), text);
		struct stat st;
		ASSERT_EQ(stat(path.c_str(), &st), 0);
		EXPECT_EQ(st.st_mode & 0777, row.mode);
		EXPECT_EQ(folder_names(folder), "state");
	}
	// A scratch name already taken: refused, the file as it was.
	std::string before = read_text(path);
	ASSERT_EQ(symlink("/nowhere", (folder + "/taken.new").c_str()), 0);
	EXPECT_EQ(replace_file(path, folder + "/taken.new", "lost\n", 0600, true), -1);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(read_text(path), before);
	unlink((folder + "/taken.new").c_str());
	// A folder that is not there: nothing made.
	EXPECT_EQ(replace_file(folder + "/none/state", folder + "/none/.state.XXXXXX", "x", 0600, true), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(folder_names(folder), "state");
	unlink(path.c_str());
	rmdir(folder.c_str());
}

} // namespace
