// Warnings to the system log.
#include "sampler.h"

#include <errno.h>
#include <stdarg.h>
#include <syslog.h>

const char *invocation_name;

// Log one warning to the system log; "%m" stands for the current errno text.
void
report_warning(const char *format, ...)
{
	int saved = errno;
	va_list ap;

	openlog(invocation_name, LOG_PID, LOG_USER);
	errno = saved;
	va_start(ap, format);
	vsyslog(LOG_WARNING, format, ap);
	va_end(ap);
	closelog();
	errno = saved;
}
