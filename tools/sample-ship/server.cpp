// The server: the format its URL names, the HTTP client through libcurl, and what its answers mean.
#include "safe_text.h"
#include "ship.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <snappy-c.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// True when a text ends with another.
static bool
ends_with(std::string_view text, std::string_view end)
{
	return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The format a URL's path names: remote write, the import of the text format, or line protocol.
static Format
format_of_path(std::string_view path)
{
	while (path.size() > 1 && path.back() == '/')
		path.remove_suffix(1);
	// The longest end that matches: /api/v1/write is remote write's, though it ends in /write.
	Format named = FORMAT_NONE;
	size_t longest = 0;
	for (int f = FORMAT_INFLUX; f < FORMATS; f++)
		for (const char *const *end = wire_formats[f].paths; *end != NULL; end++)
			if (ends_with(path, *end) && strlen(*end) > longest) {
				named = (Format)f;
				longest = strlen(*end);
			}
	return named;
}

// The value of a parameter of a query, or false where it is not there.
static bool
query_value(std::string_view query, std::string_view key, std::string_view *value)
{
	while (!query.empty()) {
		size_t amp = query.find('&');
		std::string_view pair = query.substr(0, amp);
		if (pair.size() > key.size() && pair.substr(0, key.size()) == key && pair[key.size()] == '=') {
			*value = pair.substr(key.size() + 1);
			return true;
		}
		if (amp == std::string_view::npos)
			break;
		query.remove_prefix(amp + 1);
	}
	return false;
}

// A query without the parameters that carry a secret (InfluxDB's u and p, a token).
static std::string
without_secrets(std::string_view query)
{
	std::string kept;
	while (!query.empty()) {
		size_t amp = query.find('&');
		std::string_view pair = query.substr(0, amp);
		std::string_view key = pair.substr(0, pair.find('='));
		if (key != "u" && key != "p" && key != "password" && key != "token" && key != "access_token") {
			if (!kept.empty())
				kept.push_back('&');
			kept.append(pair.data(), pair.size());
		}
		if (amp == std::string_view::npos)
			break;
		query.remove_prefix(amp + 1);
	}
	return kept;
}

int
choose_destination(const char *url, Format given, Destination *d, std::string *why)
{
	CURLU *u = curl_url();
	if (u == NULL) {
		*why = "out of memory";
		return -1;
	}
	char *scheme = NULL, *path = NULL, *query = NULL, *full = NULL;
	int result = -1;
	if (curl_url_set(u, CURLUPART_URL, url, 0) != CURLUE_OK) {
		*why = "not a URL";
	} else if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
	    (strcmp(scheme, "http") != 0 && strcmp(scheme, "https") != 0)) {
		*why = "not an http:// or https:// URL";
	} else if (curl_url_get(u, CURLUPART_PATH, &path, 0) != CURLUE_OK) {
		*why = "no path";
	} else {
		Format named = format_of_path(path);
		Format format = given != FORMAT_NONE ? given : named;
		if (curl_url_get(u, CURLUPART_QUERY, &query, 0) != CURLUE_OK)
			query = NULL;
		std::string_view precision;
		if (given != FORMAT_NONE && named != FORMAT_NONE && named != given) {
			// Such a server may answer 2xx to a body it cannot read, and keep nothing.
			*why = std::string("its path takes ") + wire_formats[named].name + ", not --format " +
			    wire_formats[given].name + ": give the path of the " + wire_formats[given].name +
			    " import, or leave --format out";
		} else if (format == FORMAT_NONE) {
			*why = "its path names no format (/write or /api/v2/write for line protocol, "
			       "/api/v1/import/prometheus for the text format, /api/v1/write for remote write): "
			       "give --format";
		} else if (format == FORMAT_INFLUX && query != NULL && query_value(query, "precision", &precision) &&
		    precision != "ms") {
			*why = "line protocol goes with precision=ms, not precision=" + std::string(precision);
		} else if (format == FORMAT_INFLUX && (query == NULL || !query_value(query, "precision", &precision)) &&
		    curl_url_set(u, CURLUPART_QUERY, "precision=ms", CURLU_APPENDQUERY) != CURLUE_OK) {
			*why = "out of memory";
		} else if (curl_url_get(u, CURLUPART_URL, &full, 0) != CURLUE_OK) {
			*why = "not a URL";
		} else {
			d->format = format;
			d->named = named;
			d->url = full;
			// Shown without the user and password that it may carry, in its authority or its query.
			curl_url_set(u, CURLUPART_USER, NULL, 0);
			curl_url_set(u, CURLUPART_PASSWORD, NULL, 0);
			curl_free(full);
			full = NULL;
			char *shown_query = NULL;
			if (curl_url_get(u, CURLUPART_QUERY, &shown_query, 0) == CURLUE_OK) {
				std::string kept = without_secrets(shown_query);
				curl_url_set(u, CURLUPART_QUERY, kept.empty() ? NULL : kept.c_str(), 0);
			}
			curl_free(shown_query);
			if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
				d->shown = full;
				result = 0;
			} else {
				*why = "not a URL";
			}
		}
	}
	curl_free(scheme);
	curl_free(path);
	curl_free(query);
	curl_free(full);
	curl_url_cleanup(u);
	return result;
}

bool
put_host_in_url(Destination *d, const std::string &host)
{
	const char *parameter = wire_formats[d->format].label_parameter;
	if (parameter == NULL || host.empty() || d->named != d->format)
		return false;
	// The value as the engine holds it once read from a sample's labels, URL-encoded by libcurl.
	Output value;
	open_output(&value, -1);
	put_safe(&value, host, &label_value_rule);
	std::string pair = std::string(parameter) + "=host=" + value.text;
	CURLU *u = curl_url();
	char *full = NULL;
	bool put = u != NULL && curl_url_set(u, CURLUPART_URL, d->url.c_str(), 0) == CURLUE_OK &&
	    curl_url_set(u, CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE) == CURLUE_OK &&
	    curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK;
	if (put)
		d->url = full;
	curl_free(full);
	curl_url_cleanup(u);
	return put;
}

bool
sends_in_clear(const Destination *d)
{
	CURLU *u = curl_url();
	char *scheme = NULL, *host = NULL;
	bool clear = false;
	if (u != NULL && curl_url_set(u, CURLUPART_URL, d->url.c_str(), 0) == CURLUE_OK &&
	    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
	    curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && strcmp(scheme, "http") == 0) {
		std::string_view h = host;
		bool loopback = h == "localhost" || ends_with(h, ".localhost") || h == "[::1]" ||
		    (h.substr(0, 4) == "127." && h.find_first_not_of("0123456789.") == std::string_view::npos);
		clear = !loopback;
	}
	curl_free(scheme);
	curl_free(host);
	curl_url_cleanup(u);
	return clear;
}

Verdict
judge_answer(const Answer *a)
{
	if (a->status >= 200 && a->status < 300)
		return VERDICT_DONE;
	if (a->untrusted)
		return VERDICT_REFUSED;
	if (a->status == 413)
		return VERDICT_SPLIT;
	// A redirect is not followed: the URL is to be mended, like a wrong token or database.
	if (a->status == 401 || a->status == 403 || a->status == 404 || a->status == 405 ||
	    (a->status >= 300 && a->status < 400))
		return VERDICT_REFUSED;
	if (a->status == 408 || a->status == 429 || a->status < 200 || a->status >= 500)
		return VERDICT_RETRY;
	// Any other 4xx: some record of the batch, or all of them; the halves tell.
	return VERDICT_SPLIT;
}

double
retry_wait(int attempt, long retry_after, double jitter)
{
	if (retry_after >= 0)
		return retry_after < 3600 ? (double)retry_after : 3600.0;
	double wait = 1;
	for (int i = 1; i < attempt && wait < 300; i++)
		wait *= 2;
	if (wait > 300)
		wait = 300;
	return wait * (0.75 + 0.25 * jitter);
}

// A text made safe for a message: controls and bytes that are not UTF-8 escaped, at most a few hundred bytes.
std::string
safe_message(std::string_view text)
{
	while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
		text.remove_suffix(1);
	if (text.size() > 300)
		text = text.substr(0, 300);
	Output out;
	open_output(&out, -1);
	put_safe(&out, text, &terminal_rule);
	return out.text;
}

double
monotonic_seconds(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

bool
retry_time_over(double since, long limit, double wait)
{
	return limit >= 0 && monotonic_seconds() - since + wait > (double)limit;
}

// A random number in [0, 1) for the jitter of the waits.
static double
jitter(void)
{
	uint32_t r = 0;
	if (getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r)
		r = (uint32_t)time(NULL) * 2654435761u;
	return (double)r / 4294967296.0;
}

double
next_retry(Retries *r, long retry_after, long limit)
{
	if (r->attempts++ == 0)
		r->failing_since = monotonic_seconds();
	double wait = retry_wait(r->attempts, retry_after, jitter());
	return retry_time_over(r->failing_since, limit, wait) ? -1 : wait;
}

void
sleep_seconds(double seconds)
{
	struct timespec t = { (time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9) };
	while (nanosleep(&t, &t) == -1 && errno == EINTR)
		;
}

int
read_token(const char *path, std::string *token, bool *readable_by_others, std::string *why)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
	if (fd == -1) {
		*why = strerror(errno);
		return -1;
	}
	struct stat st;
	*readable_by_others = fstat(fd, &st) == 0 && (st.st_mode & S_IROTH) != 0;
	char text[8192];
	size_t n = 0;
	for (;;) {
		ssize_t got = read(fd, text + n, sizeof text - n);
		if (got == -1 && errno == EINTR)
			continue;
		if (got == -1) {
			*why = strerror(errno);
			close(fd);
			return -1;
		}
		if (got == 0 || (n += (size_t)got) == sizeof text)
			break;
	}
	close(fd);
	std::string_view t(text, n);
	size_t end = t.find('\n');
	if (end == std::string_view::npos && n == sizeof text) {
		*why = "longer than 8 KiB";
		return -1;
	}
	t = t.substr(0, end);
	if (!t.empty() && t.back() == '\r')
		t.remove_suffix(1);
	if (t.empty()) {
		*why = "empty";
		return -1;
	}
	for (char c : t)
		if ((unsigned char)c < 0x21 || (unsigned char)c == 0x7f) {
			*why = "holds a blank or a control character";
			return -1;
		}
	token->assign(t.data(), t.size());
	explicit_bzero(text, sizeof text);
	return 0;
}

// The bytes of a server's answer that are kept and shown.
enum { ANSWER_KEPT = 512 };

// The start of the server's answer, kept for a warning: enough beyond what is shown that a token
// that begins within it is there whole, to be cleaned out.
static size_t
keep_answer(char *data, size_t size, size_t count, void *user)
{
	Request *r = (Request *)user;
	std::string *text = &r->answer.text;
	size_t n = size * count, room = ANSWER_KEPT + r->token->size() + 64;
	if (text->size() < room)
		text->append(data, n < room - text->size() ? n : room - text->size());
	return n;
}

void
clean_answer(std::string *text, const std::string &token)
{
	// An Authorization header echoed back, to its line's end.
	static const char HEADER[] = "authorization:";
	for (size_t at = 0; at + sizeof HEADER - 1 <= text->size(); at++) {
		if (strncasecmp(text->c_str() + at, HEADER, sizeof HEADER - 1) != 0)
			continue;
		size_t end = text->find_first_of("\r\n", at);
		if (end == std::string::npos)
			end = text->size();
		text->replace(at, end - at, "Authorization: (left out)");
	}
	// The token's bytes anywhere else.
	if (!token.empty())
		for (size_t at; (at = text->find(token)) != std::string::npos;)
			text->replace(at, token.size(), "(token left out)");
	if (text->size() > ANSWER_KEPT)
		text->resize(ANSWER_KEPT);
}

// One request's handle, with every option of the destination's: 0, or -1 with the reason in *why.
static int
open_request(Request *r, const Server *s, const Destination *d, const char *ca, long timeout_s, std::string *why)
{
	CURL *curl = curl_easy_init();
	if (curl == NULL) {
		*why = "libcurl did not start";
		return -1;
	}
	r->curl = curl;
	r->token = &s->token;
	r->error[0] = '\0';
	curl_easy_setopt(curl, CURLOPT_URL, d->url.c_str());
	curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
	curl_easy_setopt(curl, CURLOPT_HTTPHEADER, (struct curl_slist *)s->headers);
	curl_easy_setopt(curl, CURLOPT_USERAGENT, "sample-ship/" SAMPLER_VERSION);
	curl_easy_setopt(curl, CURLOPT_POST, 1L);
	curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
	curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, r->error);
	curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeout_s < 10 ? timeout_s : 10L);
	// A server that takes nothing and says nothing for the timeout is given up for this attempt;
	// one that goes on taking, however slowly (a batch over a slow link), is given half an hour.
	curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
	curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, timeout_s);
	curl_easy_setopt(curl, CURLOPT_TIMEOUT, 1800L);
	curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
	curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
	curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
	curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
	curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_answer);
	curl_easy_setopt(curl, CURLOPT_WRITEDATA, r);
	curl_easy_setopt(curl, CURLOPT_PRIVATE, r);
	// libcurl copies the body into its upload buffer on the way to the socket. One of 2 MiB was
	// mapped and faulted in page by page for every request (half of the system time of the text
	// format); one of UPLOAD_BUFFER stays in the heap, for a few more sends of the same bytes.
	curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, (long)UPLOAD_BUFFER);
	if (ca != NULL && curl_easy_setopt(curl, CURLOPT_CAINFO, ca) != CURLE_OK) {
		*why = "libcurl takes no CA file";
		return -1;
	}
	return 0;
}

int
open_server(Server *s, const Destination *d, const std::string &token, const char *ca, long timeout_s, std::string *why)
{
	static bool started = false;
	if (!started && curl_global_init(CURL_GLOBAL_DEFAULT) != 0) {
		*why = "libcurl did not start";
		return -1;
	}
	started = true;
	s->format = d->format;
	struct curl_slist *h = NULL;
	for (const char *const *header = wire_formats[d->format].headers; *header != NULL; header++)
		h = curl_slist_append(h, *header);
	h = curl_slist_append(h, "Expect:");
	s->token = token;
	if (!token.empty()) {
		std::string header = "Authorization: Bearer " + token;
		h = curl_slist_append(h, header.c_str());
		explicit_bzero(header.data(), header.size());
	}
	s->headers = h;
	if (h == NULL) {
		*why = "out of memory";
		return -1;
	}
	for (Request &r : s->requests)
		if (open_request(&r, s, d, ca, timeout_s, why) == -1)
			return -1;
	s->multi = curl_multi_init();
	if (s->multi == NULL) {
		*why = "libcurl did not start";
		return -1;
	}
	return 0;
}

// Make the body as sent (framed and compressed where the format asks it) and hand it to the
// request's handle, which reads it in place: 0, or -1 with the reason in the request's answer.
static int
set_body(Request *r, Format format, const char *data, size_t size)
{
	CURL *curl = (CURL *)r->curl;
	Answer *a = &r->answer;
	a->status = 0;
	a->retry_after = -1;
	a->text.clear();
	a->untrusted = false;
	r->error[0] = '\0';
	const WireFormat *wire = &wire_formats[format];
	if (wire->frame != NULL) {
		if (wire->frame(std::string_view(data, size), &r->framed) == -1) {
			a->text = "the batch is not in the format's entries";
			return -1;
		}
		data = r->framed.data();
		size = r->framed.size();
	}
	if (wire->snappy) {
		// The room only grows (a shrink and a growth would write it over with zeros each time).
		size_t room = snappy_max_compressed_length(size);
		if (r->scratch.size() < room)
			r->scratch.resize(room);
		if (snappy_compress(data, size, r->scratch.data(), &room) != SNAPPY_OK) {
			a->text = "snappy could not compress the batch";
			return -1;
		}
		data = r->scratch.data();
		size = room;
	}
	// No copy: the body stays where it is until the transfer ends.
	curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data);
	curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)size);
	return 0;
}

// The request's answer once its transfer ended with code.
static void
take_answer(Request *r, CURLcode code)
{
	CURL *curl = (CURL *)r->curl;
	Answer *a = &r->answer;
	if (code != CURLE_OK) {
		a->text = r->error[0] != '\0' ? r->error : curl_easy_strerror(code);
		a->untrusted = code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
		    code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_ISSUER_ERROR ||
		    code == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
		clean_answer(&a->text, *r->token);
		return;
	}
	clean_answer(&a->text, *r->token);
	curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a->status);
	curl_off_t after = -1;
	if (curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &after) == CURLE_OK && after > 0)
		a->retry_after = (long)after;
}

// Shrink a request's scratch space after a large batch, so that an outage does not hold it.
static void
shrink_request(Request *r)
{
	if (r->scratch.capacity() > (16u << 20))
		std::string().swap(r->scratch);
	if (r->framed.capacity() > (16u << 20))
		std::string().swap(r->framed);
}

void
post_body(Server *s, const char *data, size_t size, Answer *a)
{
	Request *r = &s->requests[0];
	if (set_body(r, s->format, data, size) == 0)
		take_answer(r, curl_easy_perform((CURL *)r->curl));
	*a = std::move(r->answer);
	shrink_request(r);
}

int
start_post(Server *s, const char *data, size_t size)
{
	for (int n = 1; n <= REQUESTS_IN_FLIGHT; n++) {
		Request *r = &s->requests[n];
		if (r->busy)
			continue;
		r->busy = true;
		r->done = set_body(r, s->format, data, size) == -1;
		if (!r->done)
			curl_multi_add_handle((CURLM *)s->multi, (CURL *)r->curl);
		drive_posts(s);
		return n;
	}
	return -1;
}

void
drive_posts(Server *s)
{
	CURLM *multi = (CURLM *)s->multi;
	int running = 0, left = 0;
	curl_multi_perform(multi, &running);
	for (CURLMsg *m; (m = curl_multi_info_read(multi, &left)) != NULL;) {
		if (m->msg != CURLMSG_DONE)
			continue;
		Request *r = NULL;
		curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, (char **)&r);
		CURLcode code = m->data.result;
		curl_multi_remove_handle(multi, m->easy_handle);
		if (r == NULL)
			continue;
		take_answer(r, code);
		r->done = true;
	}
}

void
finish_post(Server *s, int n, Answer *a)
{
	Request *r = &s->requests[n];
	while (!r->done) {
		drive_posts(s);
		if (!r->done)
			curl_multi_poll((CURLM *)s->multi, NULL, 0, 1000, NULL);
	}
	*a = std::move(r->answer);
	r->busy = false;
	r->done = false;
	shrink_request(r);
}

void
cancel_posts(Server *s)
{
	for (int n = 1; n <= REQUESTS_IN_FLIGHT; n++) {
		Request *r = &s->requests[n];
		if (r->busy && !r->done)
			curl_multi_remove_handle((CURLM *)s->multi, (CURL *)r->curl);
		r->busy = false;
		r->done = false;
	}
}

void
close_server(Server *s)
{
	cancel_posts(s);
	for (Request &r : s->requests) {
		if (r.curl != NULL)
			curl_easy_cleanup((CURL *)r.curl);
		r.curl = NULL;
	}
	if (s->multi != NULL)
		curl_multi_cleanup((CURLM *)s->multi);
	s->multi = NULL;
	curl_slist_free_all((struct curl_slist *)s->headers);
	explicit_bzero(s->token.data(), s->token.size());
	s->token.clear();
	s->headers = NULL;
}
