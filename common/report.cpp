// Warnings: one datagram each to the system log, and a copy on standard error when a person watches it.
#include "sampler.h"

#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

const char *invocation_name;

// The log socket, made once at start so that running out of descriptors
// later cannot silence the warning about it; -1 until then.
static int log_fd = -1;
static bool log_connected;
static bool stderr_is_terminal;

enum { LOG_USER_WARNING = 12 }; // facility user (1) times 8, plus priority warning (4)

static const char log_path[] = "/dev/log";

// Connect the log socket to the system log; a missing log is tried again at the next warning.
static void
connect_log()
{
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	memcpy(addr.sun_path, log_path, sizeof log_path);
	log_connected = connect(log_fd, (struct sockaddr *)&addr, sizeof addr) == 0;
}

// Make the log socket and learn whether standard error is a terminal; call once at start.
int
open_report()
{
	int saved = errno;
	tzset(); // the time zone is read now, while a descriptor can still be had
	stderr_is_terminal = isatty(2) == 1;
	log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (log_fd == -1)
		return -1;
	connect_log();
	errno = saved;
	return 0;
}

// The longest a warning waits for a log that does not read.
enum { LOG_WAIT_MS = 200 };

// Send one formatted line to the system log, reconnecting once if the log went
// away; never blocking for more than a moment. False when the log did not take it.
static bool
send_to_log(const char *message, size_t length)
{
	if (log_fd == -1)
		return false;
	for (int attempt = 0; attempt < 2; attempt++) {
		if (!log_connected)
			connect_log();
		if (!log_connected)
			continue;
		ssize_t sent = send(log_fd, message, length, MSG_NOSIGNAL | MSG_DONTWAIT);
		if (sent == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			// A full log: wait a moment for room, once.
			struct pollfd p = { log_fd, POLLOUT, 0 };
			if (poll(&p, 1, LOG_WAIT_MS) == 1)
				sent = send(log_fd, message, length, MSG_NOSIGNAL | MSG_DONTWAIT);
			if (sent == (ssize_t)length)
				return true;
			return false; // the log is there but does not read: no reconnecting will help
		}
		if (sent == (ssize_t)length)
			return true;
		log_connected = false;
	}
	return false;
}

// Write a line to standard error, waiting a moment at most for room.
static void
write_to_stderr(const char *line, size_t length)
{
	struct pollfd p = { 2, POLLOUT, 0 };
	if (poll(&p, 1, LOG_WAIT_MS) == 1 && (p.revents & POLLOUT) != 0)
		(void)!write(2, line, length);
}

// Log one warning; "%m" stands for the current errno text.
void
report_warning(const char *format, ...)
{
	int saved = errno;
	char text[2048];
	va_list ap;

	va_start(ap, format);
	vsnprintf(text, sizeof text, format, ap); // the C library expands %m
	va_end(ap);

	// "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT", as the system log expects a datagram.
	char message[sizeof text + 256];
	char stamp[32];
	time_t now = time(NULL);
	struct tm tm;
	if (localtime_r(&now, &tm) == NULL || strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm) == 0)
		snprintf(stamp, sizeof stamp, "Jan  1 00:00:00");
	int length = snprintf(message, sizeof message, "<%d>%s %s[%ld]: %s", LOG_USER_WARNING, stamp, invocation_name,
	    (long)getpid(), text);
	bool logged = length > 0 &&
	    send_to_log(message, (size_t)length < sizeof message ? (size_t)length : sizeof message - 1);

	// A person at a terminal sees every warning; where the log could not take one (no
	// /dev/log, a full or a stream socket), it goes to standard error, whatever that is.
	if (stderr_is_terminal || !logged) {
		length = snprintf(message, sizeof message, "%s: %s\n", invocation_name, text);
		if (length > 0)
			write_to_stderr(message, (size_t)length < sizeof message ? (size_t)length : sizeof message - 1);
	}
	errno = saved;
}
