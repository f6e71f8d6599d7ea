// What the outputs share: which interfaces are shown.
#include "view.h"

#include <fnmatch.h>

bool
interface_selected(const ViewOptions *options, std::string_view name)
{
	if (options->patterns.empty())
		return true;
	// A name holds no NUL byte (the reader refuses them); fnmatch wants it terminated.
	static std::string text;
	text.assign(name.data(), name.size());
	for (const std::string &pattern : options->patterns)
		if (fnmatch(pattern.c_str(), text.c_str(), 0) == 0)
			return true;
	return false;
}
