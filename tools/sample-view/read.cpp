// sample-view's reading: the passes over the records of the inputs, the saving beside them and the output's finish.
#include "command_line.h"
#include "sample_view.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// The picture's second pass reads the stream again: a standard input that
// cannot be read twice (a pipe) is first kept in a file of its own, deleted at
// once. Returns the descriptor to read, or -1 after saying why.
static int
make_rereadable(int fd)
{
	if (lseek(fd, 0, SEEK_CUR) != -1)
		return fd;
	const char *folder = getenv("TMPDIR") != NULL && getenv("TMPDIR")[0] != '\0' ? getenv("TMPDIR") : "/tmp";
	int spool = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
	if (spool == -1) {
		warn("a file in %s to keep the stream for a second pass: %s\n", folder, strerror(errno));
		return -1;
	}
	static char block[1 << 16];
	for (;;) {
		ssize_t n = read(fd, block, sizeof block);
		if (n == 0)
			break;
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			struct pollfd p = { fd, POLLIN, 0 };
			poll(&p, 1, -1);
			continue;
		}
		if (n == -1 || write_all(spool, block, (size_t)n) == -1) {
			warn("keeping the stream for a second pass: %s\n", strerror(errno));
			close(spool);
			return -1;
		}
	}
	if (lseek(spool, 0, SEEK_SET) == -1) {
		warn("keeping the stream for a second pass: %s\n", strerror(errno));
		close(spool);
		return -1;
	}
	return spool;
}

// Report a failure of the output and end with status 1.
static int
fail_output(const Output *out)
{
	warn("%s\n", strerror(out->error));
	return EXIT_FAILED;
}

// A fault in the stream: a strict output (--check) ends at the first; the
// others tell the first few and skip the record, and an input that ends inside
// a record is a file still being written. 0 to go on, 1 to end with that status.
static int
take_fault(Reading *r, int pass, const char *path, bool last_input, size_t first_line, const std::string &why)
{
	const RecordReader *reader = &r->reader;
	const char *name = strcmp(path, "-") == 0 ? "" : path;
	const char *colon = name[0] != '\0' ? ": " : "";
	if (r->output->needs & STOPS_AT_FAULT) {
		warn("%s%srecord %zu (from line %zu), line %zu: %s\n", name, colon, r->count + 1, first_line,
		    reader->line_number, why.c_str());
		return EXIT_FAILED;
	}
	bool incomplete = reader->cut_at_end && last_input;
	if (pass == 1 && incomplete) {
		warn("%s%sline %zu: %s; the last record is incomplete (still being written?), "
		     "left out\n",
		    name, colon, reader->line_number, why.c_str());
	} else if (pass == 1) {
		r->damaged++;
		if (r->damaged <= DAMAGE_TOLD)
			warn("%s%sline %zu: %s; record skipped\n", name, colon, reader->line_number, why.c_str());
	}
	if (!incomplete)
		r->status_error = true;
	if (skip_record(&r->reader) == -1) {
		warn("%s%s%s\n", name, colon, strerror(errno));
		return EXIT_FAILED;
	}
	return 0;
}

// Save a record in its day file, and count it in its day summary. -1 after saying why.
static int
save_day_record(Reading *r, const Record *now)
{
	if (!r->day_writer.started && start_day_writer(&r->day_writer, now->timestamp_ms) == -1)
		return -1;
	uint64_t refused = r->saver.out_of_range;
	if (save_record(&r->saver, r->reader.text, now->timestamp_ms) == -1)
		return -1;
	if (r->saver.out_of_range != refused)
		return 0;
	return add_saved_record(&r->day_writer, r->reader.text, now, r->saver.name);
}

// Hand one record in the range to the output: its step made, the interfaces shown chosen. 0, or the status to end with.
static int
take_record(Reading *r, const Record *before, const Record *now)
{
	const OutputRow *output = r->output;
	if (output->record == NULL)
		return 0;
	size_t k = r->count % 2;
	RecordStep *step = &r->last;
	step->before = before;
	step->now = now;
	step->shown_before = before != NULL ? step->shown : NULL;
	step->shown = choose_shown_interfaces(&r->command->options, now, &r->shown[k]);
	watch_patterns(&r->watch, &r->command->options, now);
	step->change = NULL;
	if (output->needs & NEEDS_CHANGES) {
		track_record(&r->walk.tracker, before, now, &r->walk.change);
		step->change = &r->walk.change;
	}
	r->run.records = r->count + 1;
	return output->record(&r->run, step);
}

// Read every input once, as one stream: 0, or the status to end with after a fault said on stderr.
static int
read_pass(Reading *r, int pass)
{
	const Command *c = r->command;
	r->count = r->damaged = 0;
	r->status_error = false;
	r->run.pass = pass;
	start_walk(&r->walk);
	if (r->output->start != NULL) {
		int status = r->output->start(&r->run);
		if (status != 0)
			return status;
	}
	for (size_t k = 0; k < c->files.size(); k++) {
		Input *input = &r->files[k];
		const std::string &path = input->path;
		// An output may take an input in its own way: the summary, a day from its day summary.
		if (r->output->take_input != NULL) {
			const std::string *next = k + 1 < c->files.size() ? &c->files[k + 1].path : NULL;
			int took = r->output->take_input(&r->run, path, next, &r->walk.tracker, walk_before(&r->walk),
			    walk_record(&r->walk));
			r->status_error = r->status_error || took == -1;
			// A day left out: the records after it begin again, as after no record, so that
			// the day's bytes never land in the first step after it.
			if (took == -1) {
				forget_record_before(&r->walk);
				init_tracker(&r->walk.tracker);
			}
			if (took == 1) {
				keep_read_record(&r->walk);
				r->count++;
			}
			if (took != 0) {
				r->unread_days = r->unread_days || took == 1;
				continue;
			}
		}
		int fd = open_input(input, pass);
		if (fd == -2)
			continue;
		if (fd == -1)
			return EXIT_FAILED;
		struct stat st;
		r->run.live = fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !(r->output->needs & NEEDS_TWO_PASSES);
		if (open_record_reader(&r->reader, fd) == -1) {
			warn("%s\n", strerror(errno));
			return EXIT_FAILED;
		}
		r->reader.keep_text = c->save != NULL && pass == 1;
		ReadStep read;
		for (;;) {
			ReadKind got = next_read_step(&r->walk, &r->reader, &read);
			if (got == READ_END)
				break;
			if (got == READ_DAMAGE) {
				flush_output(&r->out, true);
				int status = take_fault(r, pass, path.c_str(), k + 1 == c->files.size(),
				    read.first_line, read.why);
				if (status != 0)
					return status;
				continue;
			}
			Record *now = read.now;
			if (!in_time_range(&c->range, now->timestamp_ms)) {
				// The records before the range are followed where the output asks, so that
				// its first step is counted as in any period.
				if ((r->output->needs & TRACKS_BEFORE_RANGE) && c->range.has_from &&
				    (int64_t)now->timestamp_ms < c->range.from_ms) {
					track_read_step(&r->walk, &read);
					keep_read_record(&r->walk);
					r->count++;
				}
				continue;
			}
			if (r->reader.keep_text && save_day_record(r, now) == -1)
				return EXIT_FAILED;
			int status = take_record(r, read.before, now);
			if (status != 0)
				return status;
			if (flush_output(&r->out, r->run.live) == -1)
				return fail_output(&r->out);
			keep_read_record(&r->walk);
			r->count++;
		}
		close_record_reader(&r->reader);
		if (input->fd == -1)
			close(fd);
	}
	if (pass == 1 && r->damaged > DAMAGE_TOLD)
		warn("%zu damaged records skipped in all\n", r->damaged);
	return 0;
}

// Every pass the output needs, then its finish: 0, or the status to end with.
int
read_stream(Reading *r, Command *c)
{
	bool two_passes = r->output->needs & NEEDS_TWO_PASSES;
	// An input that cannot be read twice (a pipe, a FIFO) is kept in a file for the second pass.
	if (two_passes)
		for (Input &input : c->files) {
			if (input.fd == -1)
				continue;
			int kept = make_rereadable(input.fd);
			if (kept == -1)
				return EXIT_FAILED;
			if (kept != input.fd && input.fd != 0)
				close(input.fd);
			input.fd = kept;
		}
	for (int pass = 1; pass <= (two_passes ? 2 : 1); pass++) {
		int status = read_pass(r, pass);
		if (status != 0)
			return status;
	}
	return 0;
}

// Ready the passes: the output opened, and with --save the day files and
// summaries that the records are kept in. 0, or the status to end with.
int
start_reading(Reading *r, Command *c)
{
	r->command = c;
	r->files = c->files.data();
	r->output = c->output;
	open_output(&r->out, 1);
	r->run = { .output = c->output,
		.out = &r->out,
		.options = &c->options,
		.range = &c->range,
		.pass = 1,
		.live = false,
		.records = 0 };
	if (c->save != NULL) {
		open_day_writer(&r->day_writer, c->save, &c->options);
		on_day_end(&r->saver, day_summary_at_day_end, &r->day_writer);
	}
	if (c->save != NULL &&
	    open_saver(&r->saver, c->save, c->keep_days,
		c->keep_summary_days > 0 ? c->keep_summary_days : KEEP_SUMMARIES_DEFAULT, &c->options) == -1)
		return r->saver.busy ? EXIT_USAGE : EXIT_FAILED;
	open_pattern_watch(&r->watch, &c->options);
	return 0;
}

// End the reading whose passes ended with status: the saved days closed, the
// output's finish written, the patterns that matched nothing said. The status to end with.
int
finish_reading(Reading *r, Command *c, int status)
{
	if (c->save != NULL && close_saver(&r->saver) == -1 && status == 0)
		status = EXIT_FAILED;
	if (status != 0)
		return status;
	if (r->output->finish != NULL)
		status = r->output->finish(&r->run, r->count > 0 ? &r->last : NULL);
	if (flush_output(&r->out, true) == -1)
		return fail_output(&r->out);
	// A pattern that chose or left out nothing is said once, at the end; the screen says those of
	// --interface as it goes, and --check counts the records that name a chosen interface.
	if (r->output != &check_output && r->output->record != NULL && !r->unread_days)
		tell_unmatched_patterns(&r->watch, &c->options, r->output != &screen_output, "sample-view");
	if (status != 0)
		return status;
	return r->status_error ? EXIT_FAILED : EXIT_DONE;
}
