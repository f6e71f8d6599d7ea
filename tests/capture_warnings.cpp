// A stand-in for the system log in unit tests: warnings are kept in a list.
#include "capture_warnings.h"

#include <stdarg.h>
#include <stdio.h>

const char *invocation_name;
std::vector<std::string> captured_warnings;

void
report_warning(const char *format, ...)
{
	char text[65536];
	va_list ap;
	va_start(ap, format);
	vsnprintf(text, sizeof text, format, ap); // the C library expands %m too
	va_end(ap);
	captured_warnings.push_back(text);
}
