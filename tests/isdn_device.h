// Status blocks in the layout of /dev/isdninfo, for the device stand-in of the tests.
#ifndef ISDN_DEVICE_H
#define ISDN_DEVICE_H

#include <initializer_list>
#include <string>

// One status block, its values as the device writes them. By default no
// channel has a device, none is in use and no device's flags are known.
struct IsdnBlock {
	std::string drmap[64];
	std::string usage[64];
	std::string flags[32];

	IsdnBlock()
	{
		for (int j = 0; j < 64; j++)
			drmap[j] = "-1", usage[j] = "0";
		for (std::string &f : flags)
			f = "?";
	}
};

// A channel's device number and usage value.
struct IsdnChannel {
	int channel;
	int device;
	int usage;
};

// A device's flags entry.
struct IsdnFlags {
	int device;
	const char *value;
};

inline IsdnBlock
make_isdn_block(std::initializer_list<IsdnChannel> channels, std::initializer_list<IsdnFlags> flags = {})
{
	IsdnBlock block;
	for (const IsdnChannel &c : channels) {
		block.drmap[c.channel] = std::to_string(c.device);
		block.usage[c.channel] = std::to_string(c.usage);
	}
	for (const IsdnFlags &f : flags)
		block.flags[f.device] = f.value;
	return block;
}

// Values joined as the device writes them: each followed by one space.
inline std::string
join_values(const std::string *values, int from, int to)
{
	std::string line;
	for (int i = from; i < to; i++)
		line += values[i] + " ";
	return line;
}

// The six lines of a block: a keyword, a tab, then the values.
inline std::string
format_isdn_block(const IsdnBlock &block)
{
	std::string idmap = "idmap:\t", chmap = "chmap:\t", phone = "phone:\t";
	for (int j = 0; j < 64; j++) {
		idmap += block.drmap[j] == "-1" ? "- " : "line0 ";
		chmap += block.drmap[j] == "-1" ? "-1 " : std::to_string(j % 2) + " ";
		phone += "??? ";
	}
	return idmap + "\n" + chmap + "\n" + "drmap:\t" + join_values(block.drmap, 0, 64) + "\n" + "usage:\t" +
	    join_values(block.usage, 0, 64) + "\n" + "flags:\t" + join_values(block.flags, 0, 32) + "\n" + phone + "\n";
}

// Text as a warning quotes it: its first 256 bytes, tabs and newlines
// escaped, and "..." when it goes on.
inline std::string
as_quoted(const std::string &text)
{
	std::string out;
	for (size_t i = 0; i < text.size() && i < 256; i++)
		out += text[i] == '\n' ? "\\n" : text[i] == '\t' ? "\\t" : std::string(1, text[i]);
	return text.size() > 256 ? out + "..." : out;
}

// Line n (from 1) of a text and all after it.
inline std::string
from_line(const std::string &text, int n)
{
	size_t at = 0;
	for (int i = 1; i < n && at != std::string::npos; i++) {
		at = text.find('\n', at);
		if (at != std::string::npos)
			at++;
	}
	return at == std::string::npos ? "" : text.substr(at);
}

#endif
