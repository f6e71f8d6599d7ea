// What the outputs share: which interfaces are shown.
#include "view.h"

#include <fnmatch.h>
#include <string.h>

bool
interface_selected(const ViewOptions *options, std::string_view name)
{
	if (options->patterns.empty())
		return true;
	// A name holds no NUL byte (the reader refuses them) and is at most a line long.
	char text[MAX_LINE + 1];
	memcpy(text, name.data(), name.size());
	text[name.size()] = '\0';
	for (const std::string &pattern : options->patterns)
		if (fnmatch(pattern.c_str(), text, 0) == 0)
			return true;
	return false;
}
