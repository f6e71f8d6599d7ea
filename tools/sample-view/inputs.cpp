// sample-view's inputs: the files, the folders' stream files, standard input and the sampler of --connect.
#include "command_line.h"
#include "sample_view.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

// Open a stream file of a folder to read it, never waiting. A writer of the
// folder may have just compressed that day (or made it plain again): where the
// name is gone, the other form of the same stream stands for it, and path is
// set to that. The descriptor, or -1 with errno.
static int
open_folder_stream(std::string *path)
{
	int fd = open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	if (fd != -1 || errno != ENOENT)
		return fd;
	std::string other;
	if (!other_form_name(*path, &other))
		return -1;
	fd = open(other.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	if (fd == -1) {
		errno = ENOENT;
		return -1;
	}
	*path = other;
	return fd;
}

// The stream files of a folder, one for each stream, in name order: regular
// files (or links to them) only, the others skipped with a note; none may be a
// file of save, the folder that --save writes (or NULL). -1 after saying why.
static int
list_folder(int fd, const std::string &input, const char *save, std::vector<Input> *files)
{
	std::string folder = input.back() == '/' ? input : input + "/";
	std::vector<StreamFile> found, others;
	std::string at_fault;
	if (list_stream_files(fd, input, &found, &others, &at_fault) == -1) {
		warn("%s%s: %s\n", at_fault.empty() ? input.c_str() : folder.c_str(), at_fault.c_str(),
		    strerror(errno));
		return -1;
	}
	for (const StreamFile &f : others)
		warn("%s%s: %s, not a stream file; skipped\n", folder.c_str(), f.name.c_str(),
		    entry_kind(f.st.st_mode));
	for (const StreamFile &f : found) {
		// A hard or symbolic link to a file that --save writes.
		std::string path = folder + f.name;
		if (save != NULL && f.st.st_mode != 0 && is_in_save_folder(save, path.c_str(), &f.st)) {
			warn("%s is read from the folder that --save writes (%s)\n", path.c_str(), save);
			return -1;
		}
	}
	for (const StreamFile &f : found) {
		// Checked here, before any output; read when its turn comes.
		std::string path = folder + f.name;
		int opened = open_folder_stream(&path);
		if (opened == -1 && errno == ENOENT) {
			warn("%s: removed since its folder was listed; skipped\n", path.c_str());
			continue;
		}
		if (opened == -1) {
			warn("%s: %s\n", path.c_str(), strerror(errno));
			return -1;
		}
		close(opened);
		files->push_back(Input{ path, -1 });
	}
	return 0;
}

// The local sampler's socket, the package's net-sampler.socket: read where nothing else is given.
static const char LOCAL_HOST[] = "127.0.0.1";
static const char LOCAL_PORT[] = "7120";
// How long a connection may take to be made, in seconds, before the host is said not to answer.
enum { CONNECT_WAIT_S = 10 };

// Split [HOST][:PORT] (an IPv6 host in brackets where a port follows) into its
// parts, the local sampler's where left out: false where the text is malformed.
static bool
split_host_port(const std::string &text, std::string *host, std::string *port)
{
	size_t colon = text.rfind(':');
	if (!text.empty() && text[0] == '[') {
		size_t close = text.find(']');
		if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':'))
			return false;
		*host = text.substr(1, close - 1);
		*port = close + 1 < text.size() ? text.substr(close + 2) : "";
	} else if (colon != std::string::npos && text.find(':') == colon) {
		*host = text.substr(0, colon);
		*port = text.substr(colon + 1);
	} else {
		*host = text; // a name, or an IPv6 address without a port
		port->clear();
	}
	if (host->empty())
		*host = LOCAL_HOST;
	if (port->empty())
		*port = LOCAL_PORT;
	return true;
}

// Wait until a connection begun without waiting is made: 0, or -1 with errno
// (ETIMEDOUT after CONNECT_WAIT_S).
static int
wait_connected(int fd)
{
	if (errno != EINPROGRESS)
		return -1;
	struct pollfd p = { fd, POLLOUT, 0 };
	int ready;
	while ((ready = poll(&p, 1, CONNECT_WAIT_S * 1000)) == -1 && errno == EINTR)
		;
	if (ready == 0)
		errno = ETIMEDOUT;
	if (ready <= 0)
		return -1;
	int error = 0;
	socklen_t size = sizeof error;
	if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == -1)
		return -1;
	errno = error;
	return error == 0 ? 0 : -1;
}

// Connect to a sampler's stream: the descriptor, blocking as any input, or -1
// with errno; *why is set where the host's name cannot be resolved.
static int
open_connection(const std::string &host, const std::string &port, const char **why)
{
	struct addrinfo hints = {};
	hints.ai_socktype = SOCK_STREAM;
	struct addrinfo *found;
	int failed = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
	if (failed != 0) {
		*why = failed == EAI_SYSTEM ? strerror(errno) : gai_strerror(failed);
		return -1;
	}
	int fd = -1, error = ECONNREFUSED;
	for (struct addrinfo *a = found; a != NULL && fd == -1; a = a->ai_next) {
		fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
		if (fd == -1) {
			error = errno;
			continue;
		}
		if (connect(fd, a->ai_addr, a->ai_addrlen) == 0 || wait_connected(fd) == 0)
			break;
		error = errno;
		close(fd);
		fd = -1;
	}
	freeaddrinfo(found);
	if (fd != -1 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == -1) {
		error = errno;
		close(fd);
		fd = -1;
	}
	errno = error;
	return fd;
}

// Read the stream of the sampler that --connect names, or of the local one: false after
// saying why, with the ways to give records where the local sampler does not listen.
static bool
connect_sampler(const char *where, std::vector<Input> *files)
{
	std::string host, port;
	if (!split_host_port(where != NULL ? where : "", &host, &port))
		return usage_error("--connect %s: HOST, HOST:PORT, :PORT or [IPv6]:PORT", where);
	std::string name = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
	const char *why = NULL;
	int fd = open_connection(host, port, &why);
	if (fd != -1) {
		files->push_back(Input{ name, fd });
		return true;
	}
	if (where == NULL && why == NULL && errno == ECONNREFUSED)
		warn("no sampler on %s: systemctl start net-sampler.socket\n", name.c_str());
	else
		warn("%s: %s\n", name.c_str(), why != NULL ? why : strerror(errno));
	return false;
}

// True for an output that writes its answer once the stream has ended: the summaries, the
// picture and --check.
static bool
answers_at_end(const OutputRow *output)
{
	return output == &summary_screen_output || output == &summary_csv_output || output == &summary_json_output ||
	    output == &svg_output || output == &check_output;
}

// True when an input is a period of the summary given as a file of its own, as in --summary day DIR.
static bool
is_period_word(const std::string &input, const Command *c)
{
	static const char *const periods[] = { "hour", "day", "week", "month", "year" };
	bool summary = false;
	for (const char *option : c->output->chosen_by)
		summary = summary || (option != NULL && strcmp(option, "--summary") == 0);
	return summary && std::find(std::begin(periods), std::end(periods), input) != std::end(periods);
}

// True for a file or folder not seen before among the inputs; one seen before is said.
static bool
first_time(std::vector<std::pair<dev_t, ino_t>> *seen, const struct stat *st, const std::string &path)
{
	std::pair<dev_t, ino_t> id = { st->st_dev, st->st_ino };
	if (std::find(seen->begin(), seen->end(), id) == seen->end()) {
		seen->push_back(id);
		return true;
	}
	warn("%s: named before (the same %s); read once\n", path.c_str(), S_ISDIR(st->st_mode) ? "folder" : "file");
	return false;
}

// Open each FILE of the inputs once, and replace each DIR by its stream files,
// before any output; neither may be the folder that --save writes. False after saying why.
bool
resolve_inputs(Command *c)
{
	const std::vector<std::string> inputs = c->inputs;
	std::vector<Input> *files = &c->files;
	struct stat st;
	// Standard input may be a file of the save folder too.
	if (c->save != NULL && (inputs.empty() || std::find(inputs.begin(), inputs.end(), "-") != inputs.end()) &&
	    fstat(0, &st) == 0 && is_in_save_folder(c->save, "-", &st)) {
		warn("standard input is read from the folder that --save writes (%s)\n", c->save);
		return false;
	}
	// A file or folder named twice (by any path) is read once: the identities so far.
	std::vector<std::pair<dev_t, ino_t>> seen;
	std::vector<std::string> once;
	for (const std::string &input : inputs) {
		if (input == "-") {
			files->push_back(Input{ input, 0 });
			once.push_back(input);
			continue;
		}
		// A FIFO is opened once, here: it waits for its writer, and is then read from this descriptor.
		int fd = open(input.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
		if (fd == -1 && errno == ENOENT && is_period_word(input, c)) {
			// --summary day DIR: the period taken for a file.
			warn("%s: No such file or directory; did you mean --summary=%s?\n", input.c_str(),
			    input.c_str());
			return false;
		}
		if (fd == -1 || fstat(fd, &st) == -1) {
			warn("%s: %s\n", input.c_str(), strerror(errno));
			if (fd != -1)
				close(fd);
			return false;
		}
		if (c->save != NULL && is_in_save_folder(c->save, input.c_str(), &st)) {
			warn("%s is read from the folder that --save writes (%s)\n", input.c_str(), c->save);
			close(fd);
			return false;
		}
		if (!first_time(&seen, &st, input)) {
			close(fd);
			continue;
		}
		once.push_back(input);
		if (!S_ISDIR(st.st_mode)) {
			files->push_back(Input{ input, fd });
			continue;
		}
		size_t listed = files->size();
		if (list_folder(fd, input, c->save, files) == -1)
			return false;
		// Of a folder's files, those named already, by themselves or in another folder, are left.
		std::vector<Input> kept(files->begin(), files->begin() + (long)listed);
		for (size_t k = listed; k < files->size(); k++)
			if (stat((*files)[k].path.c_str(), &st) == -1 || first_time(&seen, &st, (*files)[k].path))
				kept.push_back((*files)[k]);
		*files = kept;
	}
	c->inputs = once;
	// Alone on a terminal, or with --connect: the records of a sampler. An output that answers
	// only at the stream's end would wait for it without end: it is given a saved stream instead.
	if (inputs.empty() && c->connect == NULL && isatty(0) && answers_at_end(c->output))
		return usage_error("%s answers at the end of a stream: name a FILE or DIR, or pipe one in",
		    c->output->name);
	if (inputs.empty() && (c->connect != NULL || isatty(0)))
		return connect_sampler(c->connect, files);
	if (inputs.empty())
		files->push_back(Input{ "-", 0 });
	return true;
}

// The inputs an output reads beside the streams (a summary over folders: the
// day summaries whose days have no day file), among the others in their order.
void
add_output_inputs(Command *c)
{
	std::vector<std::string> paths;
	for (const Input &input : c->files)
		paths.push_back(input.path);
	c->output->add_inputs(c->inputs, &paths);
	std::vector<Input> files;
	size_t next = 0;
	for (const std::string &path : paths) {
		// The inputs keep their order among the summaries added, and their descriptors.
		if (next < c->files.size() && c->files[next].path == path)
			files.push_back(c->files[next++]);
		else
			files.push_back(Input{ path, -1 });
	}
	c->files = files;
}

// The descriptor of an input for a pass: the one opened at start (from its
// beginning again in the second pass), or a stream file of a folder opened
// now; -1 after saying why, -2 for a file skipped with a note.
int
open_input(Input *input, int pass)
{
	if (input->fd != -1) {
		if (pass == 2 && lseek(input->fd, 0, SEEK_SET) == -1) {
			warn("reading the stream again: %s\n", strerror(errno));
			return -1;
		}
		return input->fd;
	}
	// Never waits: a folder's entry that became a FIFO since the start is skipped like one, and
	// one that the folder's writer removed since (an old day that --keep no longer keeps) is told.
	int fd = open_folder_stream(&input->path);
	struct stat st;
	if (fd == -1 && errno == ENOENT) {
		warn("%s: removed since its folder was listed; skipped\n", input->path.c_str());
		return -2;
	}
	if (fd == -1 || fstat(fd, &st) == -1) {
		warn("%s: %s\n", input->path.c_str(), strerror(errno));
		if (fd != -1)
			close(fd);
		return -1;
	}
	if (!S_ISREG(st.st_mode)) {
		warn("%s: %s, not a stream file; skipped\n", input->path.c_str(), entry_kind(st.st_mode));
		close(fd);
		return -2;
	}
	return fd;
}
