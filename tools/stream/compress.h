// Closed days kept compressed: a day file written as YYYY-MM-DD.stream.zst, and made plain again where records return to it.
#ifndef SAMPLE_COMPRESS_H
#define SAMPLE_COMPRESS_H

#include <string>

// The zstd level of a closed day, chosen by measuring ratio against time
// (zstd -b1 -e19 on a day of 10-second records of a quiet host and on
// bench's busy day of 1-second records): level 1 gave the best ratio of the
// levels up to 12 on both (10.5x and 4.7x) at 765 and 355 MB/s; only 19 does
// better on the quiet day (15x) at 1.3 MB/s, which would stop the recorder
// for minutes at the end of a large day.
enum { DAY_LEVEL = 1 };

// Write the plain day file name (in the folder open as folder_fd, called
// folder in messages) as name.zst: through a hidden temporary name, synced,
// read back and compared with the plain file, renamed, the folder synced, and
// only then the plain file removed. A crash at any moment leaves the plain
// file, or the whole compressed one, or both.
// 0, or -1 after saying why; the plain file is then left as it is.
int compress_day_file(int folder_fd, const std::string &folder, const std::string &name, int level);

// Make the plain day file name again from name.zst, before records are
// appended to it: written under a hidden temporary name, synced, renamed,
// and only then the compressed file removed. 0, or -1 after saying why.
int restore_day_file(int folder_fd, const std::string &folder, const std::string &name);

#endif
