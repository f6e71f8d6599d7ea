// --verify and --repair: what the engine holds of each day, asked by its query API and
// compared with the day's records; the missing records sent again.
#define JSON_NOEXCEPTION
#include "command_line.h"
#include "safe_text.h"
#include "ship.h"

#include <curl/curl.h>
#include <errno.h>
#include <nlohmann/json.hpp>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

// The two query languages: InfluxDB's /query, and the Prometheus API of Prometheus and VictoriaMetrics.
enum QueryKind { QUERY_INFLUXQL, QUERY_PROMQL };

// Where and how the engine is asked.
struct Query {
	QueryKind kind;
	std::string url;		// as posted to, the parameters it carries (db, u, p) included
	std::string host;		// the host's value as the engine holds it
	std::string idle;		// the series every record has: its name, or its measurement and field
	std::vector<std::string> names; // the names of the series the format writes, as the engine holds them
	std::string token;		// the writes' token, sent with the queries and cleaned out of their answers
	void *curl;
	struct curl_slist *headers;
	char error[CURL_ERROR_SIZE];
};

// True when a text ends with another.
static bool
ends_with(std::string_view text, std::string_view end)
{
	return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// A URL's parameters without precision, which only writes take.
static std::string
query_parameters(const char *query)
{
	std::string kept;
	for (std::string_view q = query != NULL ? query : ""; !q.empty();) {
		size_t amp = q.find('&');
		std::string_view pair = q.substr(0, amp);
		if (pair.substr(0, pair.find('=')) != "precision") {
			if (!kept.empty())
				kept.push_back('&');
			kept.append(pair.data(), pair.size());
		}
		if (amp == std::string_view::npos)
			break;
		q.remove_prefix(amp + 1);
	}
	return kept;
}

// The query URL: the one given (its path names the language), or the one beside the URL written
// to: InfluxDB's /query for line protocol to a /write with a database, else /api/v1/query.
// 0, or -1 with the reason in *why.
static int
choose_query(const Destination *d, const char *given, Query *q, std::string *why)
{
	CURLU *u = curl_url();
	char *path = NULL, *query = NULL, *full = NULL;
	int result = -1;
	if (u == NULL || curl_url_set(u, CURLUPART_URL, given != NULL ? given : d->url.c_str(), 0) != CURLUE_OK ||
	    curl_url_get(u, CURLUPART_PATH, &path, 0) != CURLUE_OK) {
		*why = "not a URL";
	} else {
		if (curl_url_get(u, CURLUPART_QUERY, &query, 0) != CURLUE_OK)
			query = NULL;
		std::string p = path;
		while (p.size() > 1 && p.back() == '/')
			p.pop_back();
		std::string params = query_parameters(query);
		bool ok = true;
		if (given != NULL) {
			if (ends_with(p, "/api/v1/query"))
				q->kind = QUERY_PROMQL;
			else if (ends_with(p, "/query"))
				q->kind = QUERY_INFLUXQL;
			else
				ok = false,
				*why = "its path names no query API (/query for InfluxQL, /api/v1/query for PromQL)";
		} else if (d->format == FORMAT_INFLUX && ends_with(p, "/write") && !ends_with(p, "/api/v2/write") &&
		    (params.find("db=") == 0 || params.find("&db=") != std::string::npos)) {
			q->kind = QUERY_INFLUXQL;
			p = p.substr(0, p.size() - 5) + "query";
		} else {
			q->kind = QUERY_PROMQL;
			const char *writes[] = { "/api/v1/import/prometheus", "/api/v1/write", "/api/v2/write",
				"/influx/write", "/write" };
			for (const char *w : writes)
				if (ends_with(p, w)) {
					p = p.substr(0, p.size() - strlen(w));
					break;
				}
			p += "/api/v1/query";
			params.clear();
		}
		if (ok &&
		    (curl_url_set(u, CURLUPART_PATH, p.c_str(), 0) != CURLUE_OK ||
			curl_url_set(u, CURLUPART_QUERY, params.empty() ? NULL : params.c_str(), 0) != CURLUE_OK ||
			curl_url_get(u, CURLUPART_URL, &full, 0) != CURLUE_OK))
			ok = false, *why = "not a URL";
		if (ok) {
			q->url = full;
			result = 0;
		}
	}
	curl_free(path);
	curl_free(query);
	curl_free(full);
	curl_url_cleanup(u);
	return result;
}

// The whole answer of a query, up to a limit.
static size_t
keep_body(char *data, size_t size, size_t count, void *user)
{
	std::string *text = (std::string *)user;
	size_t n = size * count;
	if (text->size() + n > (512u << 20))
		return 0; // more than any day's answer: the transfer fails
	text->append(data, n);
	return n;
}

// A client for the queries, with the token of the writes (their Authorization header): 0, or -1 with the reason.
static int
open_query(Query *q, const Server *s, const char *ca, std::string *why)
{
	CURL *curl = curl_easy_init();
	if (curl == NULL) {
		*why = "libcurl did not start";
		return -1;
	}
	q->curl = curl;
	q->token = s->token;
	q->headers = curl_slist_append(NULL, "Accept: application/json");
	q->headers = curl_slist_append(q->headers, "Expect:");
	for (const struct curl_slist *h = (const struct curl_slist *)s->headers; h != NULL; h = h->next)
		if (strncmp(h->data, "Authorization:", 14) == 0)
			q->headers = curl_slist_append(q->headers, h->data);
	curl_easy_setopt(curl, CURLOPT_URL, q->url.c_str());
	curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
	curl_easy_setopt(curl, CURLOPT_HTTPHEADER, q->headers);
	curl_easy_setopt(curl, CURLOPT_USERAGENT, "sample-ship/" SAMPLER_VERSION);
	curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
	curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, q->error);
	curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
	curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
	curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
	curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
	curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
	curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
	if (ca != NULL && curl_easy_setopt(curl, CURLOPT_CAINFO, ca) != CURLE_OK) {
		*why = "libcurl takes no CA file";
		return -1;
	}
	return 0;
}

static void
close_query(Query *q)
{
	curl_easy_cleanup((CURL *)q->curl);
	curl_slist_free_all(q->headers);
	explicit_bzero(q->token.data(), q->token.size());
}

// One row of an answer: its time in ms, and the sum and count of its values.
struct Row {
	uint64_t ms;
	double sum;
};

// A reader of the answers of both APIs, as they stream past: each array under "values"
// holds rows, an array under "value" is one; a row's first element is its time (seconds in
// PromQL's answers, ms in InfluxQL's with epoch=ms), the others its values (numbers, or
// numbers in strings). An "error" is kept.
struct AnswerReader {
	using json = nlohmann::json;
	QueryKind kind;
	std::vector<Row> *rows;
	std::string error;
	std::string last_key;	// the last key of an object
	std::vector<int> roles; // for each array open: 0 other, 1 rows, 2 a row
	size_t element = 0;	// of the row open
	Row row = {};

	bool in_row() const { return !roles.empty() && roles.back() == 2; }
	void take(double v, bool is_time)
	{
		if (!in_row())
			return;
		if (element++ == 0 && is_time)
			row.ms = kind == QUERY_PROMQL ? (uint64_t)(v * 1000 + 0.5) : (uint64_t)v;
		else
			row.sum += v;
	}
	bool null()
	{
		element += in_row();
		return true;
	}
	bool boolean(bool)
	{
		element += in_row();
		return true;
	}
	bool number_integer(json::number_integer_t v)
	{
		take((double)v, true);
		return true;
	}
	bool number_unsigned(json::number_unsigned_t v)
	{
		take((double)v, true);
		return true;
	}
	bool number_float(json::number_float_t v, const json::string_t &)
	{
		take(v, true);
		return true;
	}
	bool string(json::string_t &v)
	{
		if (in_row())
			take(strtod(v.c_str(), NULL), element == 0);
		else if (last_key == "error")
			error = v;
		return true;
	}
	bool binary(json::binary_t &) { return true; }
	bool start_object(std::size_t)
	{
		roles.push_back(0);
		return true;
	}
	bool key(json::string_t &k)
	{
		last_key = k;
		return true;
	}
	bool end_object()
	{
		roles.pop_back();
		return true;
	}
	bool start_array(std::size_t)
	{
		int role = !roles.empty() && roles.back() == 1 ? 2
		    : last_key == "values"		       ? 1
		    : last_key == "value"		       ? 2
							       : 0;
		last_key.clear();
		roles.push_back(role);
		if (role == 2)
			element = 0, row = Row{};
		return true;
	}
	bool end_array()
	{
		if (in_row())
			rows->push_back(row);
		roles.pop_back();
		return true;
	}
	bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &)
	{
		error = "an answer that is not JSON";
		return false;
	}
};

// Ask the engine: the rows of its answer. 0, or -1 with the reason in *why.
static int
ask(Query *q, const std::string &form, std::vector<Row> *rows, std::string *why)
{
	CURL *curl = (CURL *)q->curl;
	std::string body;
	curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
	curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)form.size());
	curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
	q->error[0] = '\0';
	CURLcode code = curl_easy_perform(curl);
	if (code != CURLE_OK) {
		*why = safe_message(q->error[0] != '\0' ? q->error : curl_easy_strerror(code));
		return -1;
	}
	long status = 0;
	curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
	AnswerReader reader;
	reader.kind = q->kind;
	reader.rows = rows;
	rows->clear();
	bool parsed = nlohmann::json::sax_parse(body, &reader);
	if (status != 200 || !parsed || !reader.error.empty()) {
		std::string text = !reader.error.empty() ? reader.error : body;
		clean_answer(&text, q->token); // an answer that echoes the request holds no token
		*why = "HTTP " + std::to_string(status) + ": " + safe_message(text);
		return -1;
	}
	return 0;
}

// A form field, escaped.
static std::string
form_field(Query *q, const char *name, const std::string &value)
{
	char *escaped = curl_easy_escape((CURL *)q->curl, value.c_str(), (int)value.size());
	std::string field = std::string(name) + "=" + (escaped != NULL ? escaped : "");
	curl_free(escaped);
	return field;
}

// A text as a string literal of the query language: quoted, its quote and backslashes escaped.
static std::string
literal(const std::string &text, char quote)
{
	std::string out(1, quote);
	for (char c : text) {
		if (c == quote || c == '\\')
			out.push_back('\\');
		out.push_back(c);
	}
	out.push_back(quote);
	return out;
}

// The query of [from_ms, to_ms]: the times of the series every record has (count false), or
// the count of every point of the host (count true).
static std::string
make_query(Query *q, uint64_t from_ms, uint64_t to_ms, bool count)
{
	char window[128];
	if (q->kind == QUERY_INFLUXQL) {
		snprintf(window, sizeof window, " AND time >= %llums AND time <= %llums", (unsigned long long)from_ms,
		    (unsigned long long)to_ms);
		std::string where = " WHERE \"host\" = " + literal(q->host, '\'') + window;
		std::string text = count ? "SELECT count(*) FROM /^sampler_/" + where
					 : "SELECT \"idle\" FROM \"sampler_cpu\"" + where;
		return form_field(q, "q", text) + "&epoch=ms";
	}
	// An instant query at the window's end over the window's length, without the engine's cache.
	// Prometheus refuses to count series of several names in one count_over_time (their names
	// dropped, their labels alike): each name is counted alone, kept apart by a label of its own.
	snprintf(window, sizeof window, "[%llums]", (unsigned long long)(to_ms - from_ms + 1));
	std::string host = "host=" + literal(q->host, '"');
	std::string text;
	if (!count)
		text = q->idle + "{" + host + (q->idle == "sampler_cpu_seconds_total" ? ",mode=\"idle\"" : "") + "}" +
		    window;
	for (size_t i = 0; count && i < q->names.size(); i++) {
		const std::string &name = q->names[i];
		text += (i > 0 ? " or " : "") + std::string("label_replace(sum(count_over_time({__name__=\"") + name +
		    "\"," + host + "}" + window + ")), \"series\", \"" + name + "\", \"\", \"\")";
	}
	char at[64];
	snprintf(at, sizeof at, "%llu.%03llu", (unsigned long long)(to_ms / 1000), (unsigned long long)(to_ms % 1000));
	return form_field(q, "query", text) + "&time=" + at + "&nocache=1";
}

// One record of a day, as the check needs it.
struct Kept {
	uint64_t ms, at, end;
	uint32_t points;
	bool missing;
};

// A check under way: the query, the day being gathered, the table's totals and the ranges missing.
struct Check {
	Resender *r;
	Query *q;
	std::string day;
	std::vector<Kept> kept;
	uint64_t records, found;
	size_t days;
	std::vector<RecordRange> *missing;
	std::string table; // its text, written once the check is final
};

// A time of day for the table, in the run's zone.
static std::string
time_of_day(const ViewOptions *options, uint64_t ms)
{
	struct tm tm;
	split_time(options, (int64_t)(ms / 1000), &tm);
	char text[16];
	snprintf(text, sizeof text, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
	return text;
}

// Mark the records the engine does not hold: those whose time it lacks, and those of each hour
// that lacks points. 0, or -1 after saying why.
static int
find_missing(Check *k)
{
	std::vector<Row> rows;
	std::string why;
	std::vector<Kept> &kept = k->kept;
	if (ask(k->q, make_query(k->q, kept.front().ms, kept.back().ms, false), &rows, &why) == -1) {
		warn("the query of %s failed: %s\n", k->day.c_str(), why.c_str());
		return -1;
	}
	std::vector<uint64_t> times;
	for (const Row &row : rows)
		times.push_back(row.ms);
	std::sort(times.begin(), times.end());
	for (Kept &e : kept)
		e.missing = !std::binary_search(times.begin(), times.end(), e.ms);
	// The points, an hour at a time.
	for (size_t i = 0; i < kept.size();) {
		uint64_t hour = kept[i].ms / 3600000;
		size_t j = i;
		uint64_t want = 0;
		// Records already missing add nothing to the hour's points.
		for (; j < kept.size() && kept[j].ms / 3600000 == hour; j++)
			want += kept[j].missing ? 0 : kept[j].points;
		if (ask(k->q, make_query(k->q, kept[i].ms, kept[j - 1].ms, true), &rows, &why) == -1) {
			warn("the query of %s failed: %s\n", k->day.c_str(), why.c_str());
			return -1;
		}
		double held = 0;
		for (const Row &row : rows)
			held += row.sum;
		if (held + 0.5 < (double)want) // some records of the hour lack points: the hour is sent again
			for (size_t m = i; m < j; m++)
				kept[m].missing = true;
		i = j;
	}
	return 0;
}

// Check the day gathered and write its row of the table: -1 after saying why.
static int
check_day(Check *k)
{
	if (k->kept.empty())
		return 0;
	if (find_missing(k) == -1)
		return -1;
	std::vector<Kept> &kept = k->kept;
	std::vector<std::string> ranges;
	uint64_t found = 0;
	for (size_t i = 0; i < kept.size();) {
		if (!kept[i].missing) {
			found++, i++;
			continue;
		}
		size_t j = i;
		while (j < kept.size() && kept[j].missing)
			j++;
		char text[80];
		snprintf(text, sizeof text, "%s to %s (%zu %s)", time_of_day(k->r->options, kept[i].ms).c_str(),
		    time_of_day(k->r->options, kept[j - 1].ms).c_str(), j - i, j - i == 1 ? "record" : "records");
		ranges.push_back(text);
		k->missing->push_back(RecordRange{ k->day, kept[i].at, k->day, kept[j - 1].end, false });
		i = j;
	}
	char row[160];
	snprintf(row, sizeof row, "%-11s %8zu %8llu  %s\n", k->day.c_str(), kept.size(), (unsigned long long)found,
	    ranges.empty() ? "none" : ranges[0].c_str());
	k->table += row;
	for (size_t i = 1; i < ranges.size(); i++) {
		snprintf(row, sizeof row, "%-11s %8s %8s  %s\n", "", "", "", ranges[i].c_str());
		k->table += row;
	}
	k->records += kept.size();
	k->found += found;
	k->days++;
	kept.clear();
	return 0;
}

// One record of the walk: gathered into its day, the day before checked once it is whole.
static int
gather_record(void *context, const WalkStep *step)
{
	Check *k = (Check *)context;
	if (step->day->day != k->day) {
		if (check_day(k) == -1)
			return -1;
		k->day = step->day->day;
	}
	uint32_t points = count_points(k->r->destination->format, k->r->options, step->record);
	if (points > 0)
		k->kept.push_back(Kept{ step->record->timestamp_ms, step->at, step->end, points, false });
	return 0;
}

// Check every day once, the table kept in *table: 0 where nothing is missing, 1 where
// records are, -1 after saying why.
static int
check_history(Resender *r, Query *q, std::vector<RecordRange> *missing, std::string *table)
{
	static Check k;
	k = Check{ r, q, "", {}, 0, 0, 0, missing, "" };
	missing->clear();
	char line[200];
	snprintf(line, sizeof line, "%-11s %8s %8s  %s\n", "day", "records", "found", "missing");
	k.table = line;
	if (walk_history(r->folder, gather_record, &k) == -1 || check_day(&k) == -1)
		return -1;
	snprintf(line, sizeof line, "sample-ship: %llu records in %zu days; %llu missing in %zu %s\n",
	    (unsigned long long)k.records, k.days, (unsigned long long)(k.records - k.found), missing->size(),
	    missing->size() == 1 ? "range" : "ranges");
	*table = k.table + line;
	return missing->empty() ? 0 : 1;
}

// An engine answers queries with what it took some seconds after it acknowledged it
// (VictoriaMetrics: up to about ten): where records are missing, the check is made again after
// 1, 2, 4, 8 s and so on, until settle seconds have passed, before they are called missing. The
// final table on standard output: 0, 1 where records are missing, -1 after saying why.
static int
check_settled(Resender *r, Query *q, std::vector<RecordRange> *missing, long settle)
{
	std::string table;
	int got = check_history(r, q, missing, &table);
	for (long waited = 0, wait = 1; got == 1 && waited < settle; wait *= 2) {
		struct timespec pause = { (time_t)(wait < settle - waited ? wait : settle - waited), 0 };
		waited += pause.tv_sec;
		while (nanosleep(&pause, &pause) == -1 && errno == EINTR)
			;
		got = check_history(r, q, missing, &table);
	}
	if (got == -1)
		return -1;
	fputs(table.c_str(), stdout);
	if (fflush(stdout) == EOF) {
		warn("%s\n", strerror(errno));
		return -1;
	}
	return got;
}

// The host's value as the engine holds it, and the series every record has, for the format.
static void
name_series(Query *q, const Destination *d, const ViewOptions *options)
{
	Output out;
	open_output(&out, -1);
	put_safe(&out, options->host, d->format == FORMAT_INFLUX ? &tag_value_rule : &label_value_rule);
	q->host = out.text;
	// Line protocol into VictoriaMetrics: each field a series of its own, measurement_field.
	q->idle = d->format == FORMAT_INFLUX ? "sampler_cpu_idle" : "sampler_cpu_seconds_total";
	q->names.clear();
	if (d->format == FORMAT_INFLUX) {
		for (const char *c : cpu_counters)
			q->names.push_back(std::string("sampler_cpu_") + c);
		for (const char *c : interface_columns)
			q->names.push_back(std::string("sampler_net_") + c);
		q->names.push_back("sampler_isdn_state");
		q->names.push_back("sampler_isdn_state_number");
		return;
	}
	q->names.push_back("sampler_cpu_seconds_total");
	for (int k = 0; k < INTERFACE_COLUMNS; k++)
		q->names.push_back(prometheus_network_metric(k));
	q->names.push_back("sampler_isdn_channel_state");
	q->names.push_back("sampler_last_record_timestamp_seconds");
	q->names.push_back("sampler_records_total");
}

int
verify_history(Resender *r, const char *query_url, bool repair, long settle)
{
	static Query q;
	std::string why;
	if (choose_query(r->destination, query_url, &q, &why) == -1) {
		warn("--query-url %s: %s\n", query_url != NULL ? query_url : "", why.c_str());
		return EXIT_USAGE;
	}
	if (open_query(&q, r->server, r->ca, &why) == -1) {
		warn("%s\n", why.c_str());
		return EXIT_FAILED;
	}
	name_series(&q, r->destination, r->options);
	std::vector<RecordRange> missing;
	// Before a repair, records not searchable yet are sent again too, which does no harm: a point
	// sent twice replaces itself.
	int got = check_settled(r, &q, &missing, repair ? 0 : settle);
	if (got == 1 && repair) {
		if (resend_ranges(r, &missing) == -1) {
			close_query(&q);
			return EXIT_FAILED;
		}
		clear_progress(r->tally);
		printf("after sending the missing records again:\n");
		got = check_settled(r, &q, &missing, settle);
	}
	close_query(&q);
	return got == 0 ? EXIT_DONE : EXIT_FAILED;
}
