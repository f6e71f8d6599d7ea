// The readers' shared rules of the command line: messages with the program's name, the option
// rows' parser and help, amounts and durations, the version.
#include "command_line.h"
#include "view.h"

#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

static const char *program = "sample-view";

// Name the program of every message.
void
set_program_name(const char *name)
{
	program = name;
}

// The program's name, as main set it.
const char *
program_name(void)
{
	return program;
}

// A message on stderr after the program's name: what warn and usage_error write first.
__attribute__((format(printf, 1, 0))) static void
put_message(const char *format, va_list args)
{
	fprintf(stderr, "%s: ", program);
	vfprintf(stderr, format, args);
}

// One message on stderr after the program's name.
void
warn(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	put_message(format, args);
	va_end(args);
}

// One line on what is wrong with the command line, and where the help is.
bool
usage_error(const char *format, ...)
{
	va_list args;
	va_start(args, format);
	put_message(format, args);
	va_end(args);
	fprintf(stderr, "\nTry '%s --help'.\n", program);
	return false;
}

// The version line of --version and -V.
int
print_version(void)
{
	printf("%s %s\n", program, SAMPLER_VERSION);
	if (fflush(stdout) == EOF) {
		warn("%s\n", strerror(errno));
		return EXIT_FAILED;
	}
	return EXIT_DONE;
}

// The units that may follow an amount's number, and what each multiplies it by.
struct AmountUnit {
	AmountKind kind;
	const char *name;
	double scale;
};

static const AmountUnit amount_units[] = {
	{ AMOUNT_BYTES, "", 1 },
	{ AMOUNT_BYTES, "B", 1 },
	{ AMOUNT_RATE, "", 1 },
	{ AMOUNT_RATE, "B", 1 },
	{ AMOUNT_RATE, "B/s", 1 },
	{ AMOUNT_RATE, "bit", 1.0 / 8 },
	{ AMOUNT_RATE, "bit/s", 1.0 / 8 },
};

// A number with its prefix and unit.
bool
parse_amount(const char *text, AmountKind kind, double *value)
{
	char *end;
	errno = 0;
	double number = strtod(text, &end);
	if (end == text || errno != 0 || !isfinite(number) || !(number > 0))
		return false;
	static const char prefixes[] = "kMGTP";
	const char *prefix = *end != '\0' ? strchr(prefixes, *end == 'K' ? 'k' : *end) : nullptr;
	if (prefix != nullptr) {
		bool binary = end[1] == 'i';
		number *= pow(binary ? 1024 : 1000, (double)(prefix - prefixes + 1));
		end += binary ? 2 : 1;
	}
	for (const AmountUnit &unit : amount_units)
		if (unit.kind == kind && strcmp(end, unit.name) == 0) {
			*value = number * unit.scale;
			return isfinite(*value);
		}
	return false;
}

// A whole number of bytes within bounds.
bool
parse_size(const char *text, uint64_t least, uint64_t most, uint64_t *bytes)
{
	double value;
	if (!parse_amount(text, AMOUNT_BYTES, &value) || value != floor(value) || value < (double)least ||
	    value > (double)most)
		return false;
	*bytes = (uint64_t)value;
	return true;
}

// Each argument: an option taken by its row, or an operand.
bool
read_options(int argc, char **argv, FindOption find, ViewOptions *options, std::vector<const OptionRow *> *given,
    std::vector<const char *> *operands)
{
	bool options_end = false;
	for (int i = 1; i < argc; i++) {
		const char *a = argv[i];
		if (options_end || a[0] != '-' || strcmp(a, "-") == 0) {
			operands->push_back(a);
			continue;
		}
		if (strcmp(a, "--") == 0) {
			options_end = true;
			continue;
		}
		const char *equals = strchr(a, '=');
		std::string_view name = equals != NULL ? std::string_view(a, (size_t)(equals - a)) : a;
		if (name == "-h")
			name = "--help";
		else if (name == "-V")
			name = "--version";
		const OptionRow *row = find(name);
		if (row == NULL || (row->value == VALUE_NONE && equals != NULL))
			return usage_error("unknown option %s", a);
		const char *value = NULL;
		if (equals != NULL)
			value = equals + 1;
		else if (row->value == VALUE_NEEDED && i + 1 < argc)
			value = argv[++i];
		else if (row->value == VALUE_NEEDED)
			return usage_error("%s needs a value", a);
		given->push_back(row);
		if (row->flag != nullptr)
			options->*row->flag = true;
		if (row->on != NULL)
			*row->on = true;
		const char *why = row->set != NULL ? row->set(options, value) : NULL;
		if (why != NULL)
			return usage_error("%s: %s", row->name, why);
	}
	return true;
}

// The option and its value's name on the left, the help beside it.
void
put_option_help(std::string *text, const OptionRow *row, const std::string &prefix)
{
	std::string left = row->name;
	if (row->value_name != NULL)
		left += std::string(row->value == VALUE_OPTIONAL ? "" : " ") + row->value_name;
	put_help_option(text, left, prefix + row->help);
}

// The units that may follow a duration's number, and their seconds.
struct DurationUnit {
	const char *name;
	double seconds;
};

static const DurationUnit duration_units[] = {
	{ "", 1 },
	{ "s", 1 },
	{ "m", 60 },
	{ "min", 60 },
	{ "h", 3600 },
	{ "d", 86400 },
};

// A number of seconds, minutes, hours or days, as whole seconds within bounds.
bool
parse_duration(const char *text, long least, long most, long *seconds)
{
	// A plain number of digits and a point: no sign, no blank, no exponent, no hexadecimal.
	size_t digits = strspn(text, "0123456789.");
	std::string number(text, digits);
	char *end;
	errno = 0;
	double value = strtod(number.c_str(), &end);
	if (digits == 0 || *end != '\0' || errno != 0)
		return false;
	for (const DurationUnit &unit : duration_units)
		if (strcmp(text + digits, unit.name) == 0) {
			// Whole seconds, where the product of a fraction lands a hair beside them (0.07h).
			value *= unit.seconds;
			double whole = round(value);
			if (!isfinite(value) || fabs(value - whole) > 1e-6 || whole < (double)least ||
			    whole > (double)most)
				return false;
			*seconds = (long)whole;
			return true;
		}
	return false;
}
