// Fuzz target: blank compaction against a small model of its rule.
#include "sampler.h"

#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

// The rule, stated per line: blanks at the start go, every other run of blanks is one space.
static std::string
model_compaction(const std::string &text)
{
	std::string out;
	size_t start = 0;
	for (;;) {
		size_t end = text.find('\n', start);
		std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
		auto blank = [](char c) { return isspace((unsigned char)c) != 0; };
		size_t i = 0;
		while (i < line.size() && blank(line[i]))
			i++;
		while (i < line.size()) {
			if (blank(line[i])) {
				out += ' ';
				while (i < line.size() && blank(line[i]))
					i++;
			} else {
				out += line[i++];
			}
		}
		if (end == std::string::npos)
			return out;
		out += '\n';
		start = end + 1;
	}
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string input((const char *)data, strnlen((const char *)data, size));
	char *text = (char *)malloc(input.size() + 1); // exactly the text and its terminator
	memcpy(text, input.c_str(), input.size() + 1);
	compact_whitespace(text);
	if (model_compaction(input) != text)
		abort();
	free(text);
	return 0;
}
