// sample-ship's command line: the options, each once with its help, the usage written from them.
#include "command_line.h"
#include "ship.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

// The options, each once, with its help; the usage is written from them.
enum OptionId {
	OPT_FOLLOW,
	OPT_STATE,
	OPT_FORMAT,
	OPT_HOST,
	OPT_TOKEN_FILE,
	OPT_CA,
	OPT_BATCH_BYTES,
	OPT_INTERFACE,
	OPT_EXCLUDE,
	OPT_RETRY_MAX_TIME,
	OPT_TIMEOUT,
	OPT_RESEND_REJECTED,
	OPT_VERIFY,
	OPT_REPAIR,
	OPT_QUERY_URL,
	OPT_SETTLE,
	OPT_HELP,
	OPT_VERSION
};

struct OptionEntry {
	const char *name;
	OptionId id;
	const char *value; // the value's name, or NULL for none
	const char *help;
};

static const OptionEntry option_table[] = {
	{ "--follow", OPT_FOLLOW, NULL, "keep shipping as records are appended, the next days' files too" },
	{ "--state", OPT_STATE, "FILE",
	    "where delivery stands (default $STATE_DIRECTORY/state, else ~/.local/state/sample-ship/state)" },
	{ "--format", OPT_FORMAT, "FORMAT", "influx, prometheus or remote-write (default: told by the URL)" },
	{ "--host", OPT_HOST, "NAME", "the host label of every point (default: the host name)" },
	{ "--token-file", OPT_TOKEN_FILE, "FILE", "send the token in FILE as Authorization: Bearer" },
	{ "--ca", OPT_CA, "FILE", "https: trust the certificates in FILE instead of the system's" },
	{ "--batch-bytes", OPT_BATCH_BYTES, "N",
	    "at most N bytes a request before compression (default 4Mi; k, M and G are powers of 1000, "
	    "Ki, Mi and Gi of 1024, with or without B)" },
	{ "--interface", OPT_INTERFACE, "NAME",
	    "only this interface; a shell pattern such as 'eth*'; repeatable (sample-view's rule)" },
	{ "--exclude", OPT_EXCLUDE, "NAME",
	    "leave out this interface, or those a shell pattern matches, after --interface chose; repeatable" },
	{ "--retry-max-time", OPT_RETRY_MAX_TIME, "SECONDS",
	    "give up, with status 1 and the state kept, once a batch has been retried that long "
	    "(default: retry without end)" },
	{ "--timeout", OPT_TIMEOUT, "SECONDS",
	    "give up a request that the server takes and answers nothing of for SECONDS, and send it "
	    "again (default 30)" },
	{ "--resend-rejected", OPT_RESEND_REJECTED, NULL,
	    "send the ranges of STATE.rejected again, and take out each one the server acknowledges" },
	{ "--verify", OPT_VERIFY, NULL,
	    "ask the server what it holds of each day and compare with the records: a table per day, "
	    "status 1 where any are missing" },
	{ "--repair", OPT_REPAIR, NULL, "--verify, the missing records sent again, then --verify once more" },
	{ "--query-url", OPT_QUERY_URL, "URL",
	    "--verify's queries go to URL: /query for InfluxQL, /api/v1/query for PromQL (default: beside "
	    "the URL written to)" },
	{ "--settle", OPT_SETTLE, "SECONDS",
	    "--verify: where records are missing, ask again for this long before they are called "
	    "missing (default 30)" },
	{ "--help", OPT_HELP, NULL, "this text" },
	{ "--version", OPT_VERSION, NULL, "the version, and -V" },
};

// Print the usage, written from the option table, for --help: 0, or 1 where it cannot be written.
int
usage(FILE *to)
{
	std::string text;
	put_wrapped(&text, "usage: sample-ship ",
	    "[--follow] [--state FILE] [--format influx|prometheus|remote-write] [--host NAME] "
	    "[--token-file FILE] [--ca FILE] [--batch-bytes N] [--interface NAME]... [--exclude NAME]... "
	    "[--retry-max-time SECONDS] [--timeout SECONDS] [--resend-rejected | --verify | --repair] "
	    "[--query-url URL] [--settle SECONDS] URL DIR",
	    19);
	put_wrapped(&text, "",
	    "Sends every whole record of DIR's day files (as sample-view --save writes them), in time order, "
	    "to URL, and keeps in the state file how far the server acknowledged them.",
	    0);
	put_wrapped(&text, "",
	    "The format follows the URL's path where --format is not given: /write or /api/v2/write "
	    "line protocol, /api/v1/import/prometheus the text format, /api/v1/write remote write.",
	    0);
	text += "options:\n";
	for (const OptionEntry &e : option_table)
		put_help_option(&text, std::string(e.name) + (e.value != NULL ? std::string(" ") + e.value : ""),
		    e.help);
	fputs(text.c_str(), to);
	if (fflush(to) == EOF) {
		warn("%s\n", strerror(errno));
		return 1;
	}
	return 0;
}

// Read the command line; false when it is wrong, with the reason on stderr.
bool
parse_command_line(int argc, char **argv, Command *c)
{
	std::vector<const char *> operands;
	bool options_end = false;
	for (int i = 1; i < argc; i++) {
		const char *a = argv[i];
		if (options_end || a[0] != '-' || strcmp(a, "-") == 0) {
			operands.push_back(a);
			continue;
		}
		if (strcmp(a, "--") == 0) {
			options_end = true;
			continue;
		}
		const OptionEntry *entry = NULL;
		const char *v = NULL;
		for (const OptionEntry &e : option_table) {
			size_t n = strlen(e.name);
			if (strncmp(a, e.name, n) != 0 || (a[n] != '\0' && a[n] != '='))
				continue;
			if (e.value == NULL && a[n] == '=')
				break;
			entry = &e;
			if (e.value != NULL && a[n] == '=')
				v = a + n + 1;
			else if (e.value != NULL && i + 1 < argc)
				v = argv[++i];
			else if (e.value != NULL) {
				return usage_error("%s needs a value", a);
			}
			break;
		}
		if (entry == NULL && strcmp(a, "-h") == 0)
			entry = &option_table[OPT_HELP];
		else if (entry == NULL && strcmp(a, "-V") == 0)
			entry = &option_table[OPT_VERSION];
		if (entry == NULL) {
			return usage_error("unknown option %s", a);
		}
		switch (entry->id) {
		case OPT_FOLLOW:
			c->follow = true;
			break;
		case OPT_STATE:
			c->state = v;
			break;
		case OPT_FORMAT:
			for (int f = FORMAT_INFLUX; f <= FORMAT_REMOTE_WRITE; f++)
				if (strcmp(v, wire_formats[f].name) == 0)
					c->format = (Format)f;
			if (c->format == FORMAT_NONE)
				return usage_error("--format: influx, prometheus or remote-write");
			break;
		case OPT_HOST:
			if (v[0] == '\0') {
				return usage_error("--host: a name that is not empty");
			}
			c->host = v;
			c->host_given = true;
			break;
		case OPT_TOKEN_FILE:
			c->token_file = v;
			break;
		case OPT_CA:
			c->ca = v;
			break;
		case OPT_BATCH_BYTES:
			if (!parse_size(v, 1024, 1u << 30, &c->batch_bytes))
				return usage_error("--batch-bytes: a number of bytes from 1Ki to 1Gi");
			break;
		case OPT_INTERFACE:
			c->patterns.push_back(v);
			break;
		case OPT_EXCLUDE:
			c->excludes.push_back(v);
			break;
		case OPT_RETRY_MAX_TIME:
			if ((c->retry_max_time = parse_whole(v, 0, 100L * 365 * 86400)) == -1) {
				return usage_error("--retry-max-time: a whole number of seconds");
			}
			break;
		case OPT_TIMEOUT:
			if ((c->timeout = parse_whole(v, 1, 3600)) == -1) {
				return usage_error("--timeout: a whole number of seconds from 1 to 3600");
			}
			break;
		case OPT_RESEND_REJECTED:
			c->resend_rejected = true;
			break;
		case OPT_VERIFY:
			c->verify = true;
			break;
		case OPT_REPAIR:
			c->repair = true;
			break;
		case OPT_QUERY_URL:
			c->query_url = v;
			break;
		case OPT_SETTLE:
			if ((c->settle = parse_whole(v, 0, 3600)) == -1) {
				return usage_error("--settle: a whole number of seconds from 0 to 3600");
			}
			break;
		case OPT_HELP:
			c->help = true;
			break;
		case OPT_VERSION:
			c->version = true;
			break;
		}
	}
	if (c->help || c->version)
		return true;
	if (c->resend_rejected + c->verify + c->repair > 1 ||
	    (c->follow && (c->resend_rejected || c->verify || c->repair))) {
		return usage_error("--follow, --resend-rejected, --verify and --repair go alone");
	}
	if (operands.size() != 2) {
		return usage_error("give a URL and a DIR");
	}
	c->url = operands[0];
	c->folder = operands[1];
	return true;
}
