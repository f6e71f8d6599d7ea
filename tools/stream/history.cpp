// Files of the history replaced whole: the one way of every writer.
#include "history.h"

#include "io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// The folder of a path: "." where it names none.
static std::string
folder_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The scratch file, made unique or new, with its mode.
int
open_replacement(Replacement *r, const std::string &path, const std::string &scratch, mode_t mode)
{
	r->path = path;
	r->scratch = scratch;
	size_t n = scratch.size();
	if (n >= 6 && scratch.compare(n - 6, 6, "XXXXXX") == 0)
		r->fd = mkostemp(r->scratch.data(), O_CLOEXEC);
	else
		r->fd = open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
	if (r->fd == -1)
		return -1;
	if (fchmod(r->fd, mode) == -1) {
		drop_replacement(r);
		return -1;
	}
	return 0;
}

// Sync, rename, sync the folder.
int
finish_replacement(Replacement *r, bool sync)
{
	if ((sync && fsync(r->fd) == -1) || close(r->fd) == -1) {
		int saved = errno;
		r->fd = -1;
		unlink(r->scratch.c_str());
		errno = saved;
		return -1;
	}
	r->fd = -1;
	if (rename(r->scratch.c_str(), r->path.c_str()) == -1) {
		drop_replacement(r);
		return -1;
	}
	if (!sync)
		return 0;
	int dir = open(folder_of(r->path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir == -1)
		return -1;
	int result = fsync(dir);
	int saved = errno;
	close(dir);
	errno = saved;
	return result;
}

// The scratch file gone.
void
drop_replacement(Replacement *r)
{
	int saved = errno;
	if (r->fd != -1)
		close(r->fd);
	r->fd = -1;
	unlink(r->scratch.c_str());
	errno = saved;
}

// A whole text in the file's place.
int
replace_file(const std::string &path, const std::string &scratch, std::string_view text, mode_t mode, bool sync)
{
	Replacement r;
	if (open_replacement(&r, path, scratch, mode) == -1)
		return -1;
	if (write_all(r.fd, text.data(), text.size()) == -1) {
		drop_replacement(&r);
		return -1;
	}
	return finish_replacement(&r, sync);
}
