// sample-ship: sends the records of a saved folder to a time-series server, each once, whatever fails in between.
#include "command_line.h"
#include "ship.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

// The state file where none is given: systemd's state folder for the service, else the user's.
static bool
default_state(std::string *path)
{
	const char *folder = getenv("STATE_DIRECTORY");
	if (folder != NULL && folder[0] == '/') {
		std::string first(folder, strcspn(folder, ":")); // the first of several
		*path = first + "/state";
		return true;
	}
	const char *xdg = getenv("XDG_STATE_HOME");
	const char *home = getenv("HOME");
	if (xdg != NULL && xdg[0] == '/')
		*path = std::string(xdg) + "/sample-ship/state";
	else if (home != NULL && home[0] == '/')
		*path = std::string(home) + "/.local/state/sample-ship/state";
	else
		return false;
	return true;
}

// Make the folders of a path where they are missing: 0, or -1 with errno.
static int
make_folders(const std::string &path)
{
	for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
		std::string folder = path.substr(0, slash);
		if (mkdir(folder.c_str(), 0700) == -1 && errno != EEXIST)
			return -1;
	}
	return 0;
}

// Take the lock beside the state file, held while the program runs: -1 after saying why.
static int
lock_state(const std::string &path)
{
	std::string lock = path + ".lock";
	pid_t holder;
	int fd = lock_file(AT_FDCWD, lock.c_str(), 0600, &holder);
	if (fd == -1) {
		if (errno == EWOULDBLOCK)
			warn("%s: another sample-ship uses it (it holds %s)\n", path.c_str(), lock.c_str());
		else
			warn("%s: %s\n", lock.c_str(), errno == EINVAL ? "not a regular file" : strerror(errno));
		return -1;
	}
	return 0; // the descriptor stays open, and the lock held, until the program ends
}

// Everything before the first record: destination, token, folder, state, lock, client. The status to end with, or 0.
static int
prepare(Shipper *s, Command *c)
{
	std::string why;
	if (choose_destination(c->url, c->format, &s->destination, &why) == -1) {
		warn("%s: %s\n", c->url, why.c_str());
		return EXIT_USAGE;
	}
	std::string token;
	bool readable_by_others = false;
	if (c->token_file != NULL && read_token(c->token_file, &token, &readable_by_others, &why) == -1) {
		warn("--token-file %s: %s\n", c->token_file, why.c_str());
		return EXIT_USAGE;
	}
	if (readable_by_others)
		warn("warning: --token-file %s can be read by every user (chmod o-r)\n", c->token_file);
	if (!token.empty() && sends_in_clear(&s->destination))
		warn("warning: the token goes unencrypted to %s over http://: give an https:// "
		     "URL\n",
		    s->destination.shown.c_str());
	char folder[PATH_MAX];
	struct stat st;
	if (realpath(c->folder, folder) == NULL || stat(folder, &st) == -1) {
		warn("%s: %s\n", c->folder, strerror(errno));
		return EXIT_USAGE;
	}
	if (!S_ISDIR(st.st_mode)) {
		warn("%s: not a folder\n", c->folder);
		return EXIT_USAGE;
	}
	if (strchr(folder, '\n') != NULL) {
		warn("%s: a folder whose name holds a line end\n", c->folder);
		return EXIT_USAGE;
	}
	if (c->state.empty() && !default_state(&c->state)) {
		warn("no state folder is known (HOME is not set): give --state FILE\n");
		return EXIT_USAGE;
	}
	s->state_path = c->state;
	s->rejects_path = c->state + ".rejected";
	if (make_folders(s->state_path) == -1) {
		warn("%s: %s\n", s->state_path.c_str(), strerror(errno));
		return EXIT_FAILED;
	}
	if (lock_state(s->state_path) == -1)
		return EXIT_FAILED;
	remove_scratch_states(s->state_path);
	int got = read_state(s->state_path, &s->state, &why);
	if (got == -1) {
		warn("%s: %s; remove it to ship everything again\n", s->state_path.c_str(), why.c_str());
		return EXIT_FAILED;
	}
	s->have_state = got == 1;
	const char *format = wire_formats[s->destination.format].name;
	if (s->have_state &&
	    (s->state.destination != s->destination.shown || s->state.folder != folder || s->state.format != format)) {
		warn("%s is the state of shipping %s to %s as %s: give another --state for "
		     "%s to %s, or remove it to ship everything again\n",
		    s->state_path.c_str(), s->state.folder.c_str(), s->state.destination.c_str(),
		    s->state.format.c_str(), folder, s->destination.shown.c_str());
		return EXIT_USAGE;
	}
	s->state.destination = s->destination.shown;
	s->state.folder = folder;
	s->state.format = format;
	c->folder = strdup(folder);
	s->options.host_label = !put_host_in_url(&s->destination, c->options.host);
	if (open_server(&s->server, &s->destination, token, c->ca, c->timeout, &why) == -1) {
		explicit_bzero(token.data(), token.size());
		warn("%s\n", why.c_str());
		return EXIT_FAILED;
	}
	explicit_bzero(token.data(), token.size());
	s->options.host = c->options.host;
	s->options.patterns = c->options.patterns;
	s->options.excludes = c->options.excludes;
	s->options.sample_times = true;
	s->options.help_lines = false;
	s->watch = -1;
	if (c->follow) {
		s->watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
		if (s->watch != -1 &&
		    inotify_add_watch(s->watch, folder,
			IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE) == -1) {
			close(s->watch);
			s->watch = -1;
		}
	}
	open_batch(&s->batch);
	open_tally(&s->tally, isatty(STDERR_FILENO) == 1);
	open_pattern_watch(&s->watch_names, &s->options);
	s->batch_limit = c->batch_bytes;
	return 0;
}

int
main(int argc, char **argv)
{
	Command &c = command;
	set_program_name("sample-ship");
	// A batch's buffers (megabytes each) go back to the system once freed, rather than staying in
	// the heap beside the next ones: a host of 50,000 interfaces stays within 64 MiB.
	mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
	mallopt(M_TRIM_THRESHOLD, MMAP_THRESHOLD);
	if (!parse_command_line(argc, argv, &c))
		return EXIT_USAGE;
	if (c.help)
		return usage(stdout);
	if (c.version)
		return print_version();
	// The token stays in this process: no core dump, no tracing by others of the same user.
	prctl(PR_SET_DUMPABLE, 0);
	signal(SIGPIPE, SIG_IGN);
	if (c.options.host.empty()) {
		char name[HOST_NAME_MAX + 1] = {};
		if (gethostname(name, sizeof name - 1) == -1 || name[0] == '\0') {
			warn("the host name is not known: give --host NAME\n");
			return EXIT_USAGE;
		}
		c.options.host = name;
	}
	static Shipper s;
	s.command = &c;
	int status = prepare(&s, &c);
	if (status != 0)
		return status;
	Resender resender = { &s.destination, &s.server, &s.options, c.folder, c.batch_bytes, c.retry_max_time,
		&s.tally, c.ca };
	if (c.resend_rejected)
		status = resend_rejected(&resender, s.rejects_path);
	else if (c.verify || c.repair)
		status = verify_history(&resender, c.query_url, c.repair, c.settle);
	else
		status = ship(&s);
	close_server(&s.server);
	remove_scratch_states(s.state_path);
	// A run that ends by itself says what it sent; one refused as a mistake says only why.
	if (!c.follow && !c.verify && status != EXIT_USAGE && print_result(&s.tally, stdout, s.rejects_path) == -1) {
		warn("the result line could not be written: %s\n", strerror(errno));
		status = EXIT_FAILED;
	}
	return status;
}
