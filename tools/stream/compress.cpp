// Closed days kept compressed: a day file written as YYYY-MM-DD.stream.zst, and made plain again where records return to it.
#include "command_line.h"
#include "compress.h"
#include "history.h"

#include "output.h"
#include "source.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zstd.h>

// Plain bytes are taken this many at a time.
static const size_t BLOCK = 1 << 20;

// Say why a step failed, with the file it was done to.
static int
fail(const std::string &folder, const std::string &name, const char *what, int error)
{
	warn("%s/%s: %s%s%s\n", folder.c_str(), name.c_str(), what, error != 0 ? ": " : "",
	    error != 0 ? strerror(error) : "");
	return -1;
}

// Open a day's file for reading, where it is a regular file: the descriptor, or -1 with errno.
static int
open_regular(int folder_fd, const std::string &name, struct stat *st)
{
	int fd = openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	if (fd == -1)
		return -1;
	if (fstat(fd, st) == -1 || !S_ISREG(st->st_mode)) {
		int saved = S_ISREG(st->st_mode) ? errno : EINVAL;
		close(fd);
		errno = saved;
		return -1;
	}
	return fd;
}

// Make the temporary file beside a day's file, with the day file's mode and group.
static int
create_temporary(int folder_fd, const std::string &temp, const struct stat *like)
{
	int fd = openat(folder_fd, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
	    like->st_mode & 0666);
	if (fd == -1)
		return -1;
	if (fchmod(fd, like->st_mode & 0666) == -1) {
		int saved = errno;
		close(fd);
		errno = saved;
		return -1;
	}
	// The group as the day file has it, where we may; the folder's own rules otherwise.
	(void)!fchown(fd, (uid_t)-1, like->st_gid);
	return fd;
}

// Sync and close the temporary file, give it its name (never over another
// file), sync the folder, remove the file it replaces, and sync the folder
// again. -1 with a message; the temporary file is removed.
static int
put_in_place(int folder_fd, const std::string &folder, int out, const std::string &temp, const std::string &target,
    const std::string &old)
{
	if (fsync(out) == -1 || close(out) == -1) {
		int saved = errno;
		unlinkat(folder_fd, temp.c_str(), 0);
		return fail(folder, temp, "cannot be synced", saved);
	}
	if (renameat2(folder_fd, temp.c_str(), folder_fd, target.c_str(), RENAME_NOREPLACE) == -1) {
		int saved = errno;
		unlinkat(folder_fd, temp.c_str(), 0);
		return fail(folder, target, "cannot be made", saved);
	}
	if (fsync(folder_fd) == -1)
		return fail(folder, target, "the folder cannot be synced", errno);
	// Both files are whole now: readers take the compressed one where it is a whole copy.
	if (unlinkat(folder_fd, old.c_str(), 0) == -1)
		return fail(folder, old, "cannot be removed", errno);
	if (fsync(folder_fd) == -1)
		return fail(folder, old, "the folder cannot be synced", errno);
	return 0;
}

// True when the compressed file holds exactly the bytes of the plain one: it
// is read back before the plain file may go.
static bool
same_records(int folder_fd, const std::string &packed_name, const std::string &plain_name)
{
	struct stat st;
	int packed = open_regular(folder_fd, packed_name, &st);
	int plain = packed == -1 ? -1 : open_regular(folder_fd, plain_name, &st);
	char *a = (char *)malloc(BLOCK), *b = (char *)malloc(BLOCK);
	bool same = packed != -1 && plain != -1 && a != NULL && b != NULL;
	Source source;
	open_source(&source, packed);
	off_t at = 0;
	while (same) {
		ssize_t n = read_source(&source, a, BLOCK);
		if (n <= 0) {
			same = n == 0 && source.fault.empty() && at == st.st_size;
			break;
		}
		same = pread(plain, b, (size_t)n, at) == n && memcmp(a, b, (size_t)n) == 0;
		at += n;
	}
	close_source(&source);
	free(a);
	free(b);
	if (packed != -1)
		close(packed);
	if (plain != -1)
		close(plain);
	return same;
}

int
compress_day_file(int folder_fd, const std::string &folder, const std::string &name, int level)
{
	std::string target = compressed_day_name(name), temp = temporary_name(target);
	struct stat st;
	int in = open_regular(folder_fd, name, &st);
	if (in == -1)
		return fail(folder, name, "cannot be compressed", errno);
	int out = create_temporary(folder_fd, temp, &st);
	if (out == -1) {
		close(in);
		return fail(folder, temp, "cannot be made", errno);
	}
	ZSTD_CCtx *z = ZSTD_createCCtx();
	char *plain = (char *)malloc(BLOCK);
	size_t packed_size = ZSTD_CStreamOutSize();
	char *packed = (char *)malloc(packed_size);
	int error = 0;
	const char *what = "cannot be compressed";
	if (z == NULL || plain == NULL || packed == NULL ||
	    ZSTD_isError(ZSTD_CCtx_setParameter(z, ZSTD_c_compressionLevel, level)) ||
	    ZSTD_isError(ZSTD_CCtx_setParameter(z, ZSTD_c_checksumFlag, 1)) ||
	    ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(z, (unsigned long long)st.st_size)))
		error = ENOMEM;
	// The day file is closed and ours: it holds st_size bytes until it is removed.
	off_t done = 0;
	while (error == 0) {
		ssize_t n = read(in, plain, BLOCK);
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1) {
			error = errno;
			break;
		}
		done += n;
		bool last = n == 0 || done >= st.st_size;
		ZSTD_inBuffer input = { plain, (size_t)n, 0 };
		size_t left;
		do {
			ZSTD_outBuffer output = { packed, packed_size, 0 };
			left = ZSTD_compressStream2(z, &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
			if (ZSTD_isError(left)) {
				error = EIO;
				what = ZSTD_getErrorName(left);
				break;
			}
			if (write_all(out, packed, output.pos) == -1) {
				error = errno;
				what = "cannot be written";
				break;
			}
		} while (last ? left != 0 : input.pos < input.size);
		if (last)
			break;
	}
	ZSTD_freeCCtx(z);
	free(plain);
	free(packed);
	close(in);
	if (error == 0 && done != st.st_size) {
		error = EIO;
		what = "changed while it was compressed";
	}
	if (error == 0 && fsync(out) == -1) {
		error = errno;
		what = "cannot be synced";
	}
	if (error == 0 && !same_records(folder_fd, temp, name)) {
		error = EIO;
		what = "compressed, it does not read back as the same bytes";
	}
	if (error != 0) {
		close(out);
		unlinkat(folder_fd, temp.c_str(), 0);
		return fail(folder, error == EIO ? name : temp, what, error == EIO ? 0 : error);
	}
	return put_in_place(folder_fd, folder, out, temp, target, name);
}

int
restore_day_file(int folder_fd, const std::string &folder, const std::string &name)
{
	std::string source_name = compressed_day_name(name), temp = temporary_name(name);
	struct stat st;
	int in = open_regular(folder_fd, source_name, &st);
	if (in == -1)
		return fail(folder, source_name, "cannot be read", errno);
	int out = create_temporary(folder_fd, temp, &st);
	if (out == -1) {
		close(in);
		return fail(folder, temp, "cannot be made", errno);
	}
	Source source;
	open_source(&source, in);
	char *plain = (char *)malloc(BLOCK);
	int error = plain == NULL ? ENOMEM : 0;
	while (error == 0) {
		ssize_t n = read_source(&source, plain, BLOCK);
		if (n == -1)
			error = errno;
		else if (n == 0)
			break;
		else if (write_all(out, plain, (size_t)n) == -1)
			error = errno;
	}
	std::string fault = source.fault;
	close_source(&source);
	free(plain);
	close(in);
	if (error != 0 || !fault.empty()) {
		close(out);
		unlinkat(folder_fd, temp.c_str(), 0);
		return fail(folder, source_name, fault.empty() ? "cannot be made plain again" : fault.c_str(), error);
	}
	return put_in_place(folder_fd, folder, out, temp, name, source_name);
}
