// Summaries' three forms: the screen's periods and --top, CSV's and JSON's rows, and --summary's options and output rows; a new answer is written here by put_row (its key in row_keys) and as a column of summary_screen.cpp, a new period is named in set_period and period_names.
#include "safe_text.h"
#include "day_summary.h"
#include "outputs.h"
#include "summary.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

// A rate as the screen writes it, "12.5 MB/s"; bits where --bits says.
static std::string
rate_text(const ViewOptions *options, double bytes_per_second)
{
	Output text = { -1, 0, {} };
	put_quantity(&text, options, options->bits ? bytes_per_second * 8 : bytes_per_second, QUANTITY_BYTES, 0,
	    options->bits ? "bit/s" : "B/s", 0);
	return text.text;
}

// What the counts of --commit count, for the heading of a table: "" where it shows none.
static std::string
commit_note(const Summary *s, const ScreenTable *t)
{
	if (!s->choices.has_commit || !shows_commit(t))
		return "";
	return ">commit: 5-minute intervals above " + rate_text(s->options, s->choices.commit);
}

// A rate for CSV and JSON: a number, or nothing (CSV) or null (JSON) where there is none.
static void
put_optional(Output *out, bool has, double value, bool json)
{
	if (has)
		put_decimal(out, value, 3);
	else if (json)
		put(out, "null");
}

// The peak's time: ISO 8601 with its offset, quoted in JSON; nothing or null where there is no peak.
static void
put_optional_time(Output *out, const ViewOptions *options, bool has, uint64_t ms, bool json)
{
	if (!has) {
		if (json)
			put(out, "null");
		return;
	}
	if (json)
		put_char(out, '"');
	put_iso_time(out, options, ms, true);
	if (json)
		put_char(out, '"');
}

// The mean CPU shares of the period in percent: false where no ticks were counted.
static bool
mean_shares(const SummaryPeriodRows *p, double shares[CPU_COUNTERS])
{
	double ticks = sum_ticks(p->cpu);
	if (!(ticks > 0))
		return false;
	for (int i = 0; i < CPU_COUNTERS; i++)
		shares[i] = 100.0 * (double)p->cpu[i] / ticks;
	return true;
}

static const char *const period_names[] = { "", "hour", "day", "week", "month", "year" };

// "N things", or "1 thing".
static std::string
counted(uint64_t n, const char *one, const char *many)
{
	return with_thousands(n) + " " + (n == 1 ? one : many);
}

// The period's heading and CPU line.
static void
put_screen_heading(Output *screen, const Summary *s, const SummaryPeriodRows *p, const ScreenTable *t)
{
	const ViewOptions *o = s->options;
	// Each of its two lines is written within the terminal's width.
	static Output line;
	Output *out = &line;
	line.text.clear();
	if (s->choices.period == PERIOD_ALL) {
		put(out, "from ");
		put_iso_time(out, o, p->first_ms, true);
	} else {
		put(out, period_names[s->choices.period]);
		put(out, " ");
		if (s->choices.period != PERIOD_DAY && s->choices.period != PERIOD_HOUR) {
			put(out, p->label);
			put(out, " ");
		}
		put(out, "from ");
		put_iso_time(out, o, (uint64_t)p->start * 1000, false);
		put(out, ", records from ");
		put_iso_time(out, o, p->first_ms, true);
	}
	put(out, " to ");
	put_iso_time(out, o, p->last_ms, true);
	put(out, ": ");
	put(out, counted(p->records, "record", "records"));
	if (p->gaps > 0)
		put(out, ", " + counted(p->gaps, "gap", "gaps"));
	if (p->cpu_resets > 0)
		put(out, ", " + counted(p->cpu_resets, "CPU reset", "CPU resets"));
	put_screen_line(screen, o, line.text);
	if (!commit_note(s, t).empty())
		put_screen_line(screen, o, "  " + commit_note(s, t));
	line.text.clear();
	put(out, "cpu  ");
	double shares[CPU_COUNTERS];
	if (mean_shares(p, shares)) {
		for (int i = 0; i < CPU_COUNTERS; i++) {
			char text[48];
			snprintf(text, sizeof text, "\t  %s %5.1f%%", cpu_counters[i], shares[i]);
			put(out, text);
		}
	} else {
		put(out, "  no ticks counted");
	}
	put_screen_line(screen, o, line.text);
}

// The basis of the estimate column of an unfinished period, as a line under its table, after
// the text before.
static void
put_screen_estimate_note(Output *screen, const Summary *s, const SummaryPeriodRows *p, const char *before)
{
	double length_ms = ((double)p->next_start - (double)p->start) * 1000;
	double passed = ((double)s->last_ms - (double)p->start * 1000) / length_ms;
	char text[160];
	snprintf(text, sizeof text, "%s estimate: the bytes so far scaled to the whole %s, %d%% of it passed", before,
	    period_names[s->choices.period], (int)(passed * 100));
	put_screen_line(screen, s->options, text);
}

// A period on the screen: its heading, its table of interfaces, the estimate column only where
// the period is unfinished, and the estimate's basis.
static void
put_screen_period(Output *out, const Summary *s, const SummaryPeriodRows *p, const ScreenTable *plan)
{
	put_screen_heading(out, s, p, plan);
	std::vector<RowAnswers> answers(p->rows.size());
	bool estimated = false;
	for (size_t k = 0; k < p->rows.size(); k++) {
		answer_row(s, p, &p->rows[k], &answers[k]);
		estimated = estimated || answers[k].has_estimate;
	}
	ScreenTable t = *plan;
	t.shown[SCREEN_COLUMN_ESTIMATE] = plan->shown[SCREEN_COLUMN_ESTIMATE] && estimated;
	put_screen_table_heading(out, &t);
	for (size_t k = 0; k < p->rows.size(); k++)
		put_screen_table_row(out, &t, p->rows[k].name, &p->rows[k], &answers[k]);
	if (t.shown[SCREEN_COLUMN_ESTIMATE])
		put_screen_estimate_note(out, s, p, " ");
	put_char(out, '\n');
}

static const char *const row_keys[] = { "rx_bytes", "tx_bytes", "total_bytes", "rx_packets", "tx_packets",
	"rx_bytes_per_s", "tx_bytes_per_s", "rx_p95_bytes_per_s", "tx_p95_bytes_per_s", "rx_peak_bytes_per_s",
	"rx_peak_time", "tx_peak_bytes_per_s", "tx_peak_time", "seconds", "records", "gaps", "resets" };
enum { ROW_KEYS = sizeof row_keys / sizeof row_keys[0] };

// CSV's heading row: the columns of --commit only where it is given.
static void
put_csv_heading(Output *out, const Summary *s)
{
	put(out, "period,label,interface");
	for (const char *key : row_keys) {
		put_char(out, ',');
		put(out, key);
	}
	for (const char *counter : cpu_counters) {
		put(out, ",cpu_");
		put(out, counter);
	}
	put(out, ",estimate_rx_bytes,estimate_tx_bytes,estimate_total_bytes");
	// Last, so that the other columns keep their places with and without it.
	if (s->choices.has_commit)
		put(out, ",rx_over_commit,tx_over_commit");
	put(out, "\r\n");
}

// The key of a field in JSON, or the comma before it in CSV.
static void
put_key(Output *out, const char *key, bool json)
{
	if (!json) {
		put_char(out, ',');
		return;
	}
	put(out, ",\"");
	put(out, key);
	put(out, "\":");
}

// A total in decimal, all its digits: it may lie past 2^64.
static void
put_total(Output *out, Total value)
{
	char digits[TOTAL_DIGITS];
	size_t n = put_total_digits(digits, value);
	out->text.append(digits + n, sizeof digits - n);
}

// One row as CSV or as a JSON object on a line.
static void
put_row(Output *out, const Summary *s, const SummaryPeriodRows *p, const SummaryRow *row, bool json)
{
	const ViewOptions *o = s->options;
	uint64_t start_ms = s->choices.period == PERIOD_ALL ? p->first_ms : (uint64_t)p->start * 1000;
	RowAnswers a;
	answer_row(s, p, row, &a);
	if (json) {
		put(out, "{\"period\":\"");
		put_iso_time(out, o, start_ms, false);
		put(out, "\",\"label\":");
		put_json_string(out, p->label);
		put(out, ",\"interface\":");
		put_json_name(out, row->name);
	} else {
		put_iso_time(out, o, start_ms, false);
		put_char(out, ',');
		put_csv_field(out, p->label);
		put_char(out, ',');
		put_csv_field(out, row->name);
	}
	double seconds = (double)row->ms / 1000;
	const Total counts[5] = { row->bytes[0], row->bytes[1], row->bytes[0] + row->bytes[1], row->packets[0],
		row->packets[1] };
	for (int i = 0; i < ROW_KEYS; i++) {
		put_key(out, row_keys[i], json);
		if (i < 5)
			put_total(out, counts[i]);
		else if (i == 5 || i == 6)
			put_optional(out, row->ms > 0, row->ms > 0 ? (double)row->bytes[i - 5] / seconds : 0, json);
		else if (i == 7 || i == 8)
			put_optional(out, a.has_p95[i - 7], a.p95[i - 7], json);
		else if (i == 9 || i == 11)
			put_optional(out, row->has_peak[(i - 9) / 2], row->peak[(i - 9) / 2], json);
		else if (i == 10 || i == 12) // a peak of nothing has no time, as on the screen
			put_optional_time(out, o, row->has_peak[(i - 10) / 2] && row->peak[(i - 10) / 2] > 0,
			    row->peak_ms[(i - 10) / 2], json);
		else if (i == 13)
			put_decimal(out, seconds, 3);
		else if (i == 14)
			put_u64(out, p->records);
		else if (i == 15)
			put_u64(out, p->gaps);
		else
			put_u64(out, row->resets + p->cpu_resets);
	}
	double shares[CPU_COUNTERS];
	bool counted_ticks = mean_shares(p, shares);
	for (int i = 0; i < CPU_COUNTERS; i++) {
		std::string key = std::string("cpu_") + cpu_counters[i];
		put_key(out, key.c_str(), json);
		put_optional(out, counted_ticks, counted_ticks ? shares[i] : 0, json);
	}
	// The estimate of an unfinished last period, in fields of its own: nothing (null) where there is none.
	static const char *const estimate_keys[] = { "estimate_rx_bytes", "estimate_tx_bytes", "estimate_total_bytes" };
	const uint64_t estimate[3] = { a.estimate[0], a.estimate[1], a.estimate[0] + a.estimate[1] };
	for (int i = 0; i < 3; i++) {
		put_key(out, estimate_keys[i], json);
		if (a.has_estimate)
			put_u64(out, estimate[i]);
		else if (json)
			put(out, "null");
	}
	if (s->choices.has_commit) {
		put_key(out, "rx_over_commit", json);
		put_u64(out, a.over_commit[0]);
		put_key(out, "tx_over_commit", json);
		put_u64(out, a.over_commit[1]);
	}
	put(out, json ? "}\n" : "\r\n");
}

// A row with its period, for --top.
struct RankedRow {
	const SummaryPeriodRows *period;
	const SummaryRow *row;
};

// For each interface in the order it first came, its N periods of the most bytes, largest first.
static void
put_top(Output *out, Summary *s)
{
	// A period's start with its offset, and a star where it is unfinished: 26 cells.
	static ScreenTable table;
	if (s->choices.format == SUMMARY_SCREEN)
		plan_screen_table(&table, s, "period", 26, 26);
	std::vector<std::string> order;
	std::unordered_map<std::string, std::vector<RankedRow>> by_name;
	for (const auto &[start, p] : s->periods)
		for (const SummaryRow &row : p.rows) {
			auto [found, made] = by_name.try_emplace(row.name);
			if (made)
				order.push_back(row.name);
			found->second.push_back({ &p, &row });
		}
	for (const std::string &name : order) {
		std::vector<RankedRow> &ranked = by_name[name];
		std::stable_sort(ranked.begin(), ranked.end(), [](const RankedRow &a, const RankedRow &b) {
			return a.row->bytes[0] + a.row->bytes[1] > b.row->bytes[0] + b.row->bytes[1];
		});
		if (ranked.size() > (size_t)s->choices.top)
			ranked.resize((size_t)s->choices.top);
		if (s->choices.format != SUMMARY_SCREEN) {
			for (const RankedRow &r : ranked)
				put_row(out, s, r.period, r.row, s->choices.format == SUMMARY_JSON);
			continue;
		}
		Output heading = { -1, 0, {} };
		put(&heading,
		    "the " + with_thousands(ranked.size()) + " " + period_names[s->choices.period] +
			(ranked.size() == 1 ? "" : "s") + " of the most bytes of ");
		put_terminal_name(&heading, name, 64);
		put_screen_line(out, s->options, heading.text);
		if (!commit_note(s, &table).empty())
			put_screen_line(out, s->options, "  " + commit_note(s, &table));
		// The estimate column where one of the interface's periods is unfinished.
		bool estimated = false;
		for (const RankedRow &r : ranked) {
			RowAnswers a;
			answer_row(s, r.period, r.row, &a);
			estimated = estimated || a.has_estimate;
		}
		ScreenTable t = table;
		t.shown[SCREEN_COLUMN_ESTIMATE] = table.shown[SCREEN_COLUMN_ESTIMATE] && estimated;
		put_screen_table_heading(out, &t);
		for (const RankedRow &r : ranked) {
			RowAnswers a;
			answer_row(s, r.period, r.row, &a);
			char start[ISO_TIME_SIZE];
			std::string text(start,
			    format_iso_time(start, s->options, (uint64_t)r.period->start * 1000, false));
			if (a.has_estimate)
				text += "*";
			put_screen_table_row(out, &t, text, r.row, &a);
		}
		for (const RankedRow &r : ranked) {
			RowAnswers a;
			answer_row(s, r.period, r.row, &a);
			if (a.has_estimate && t.shown[SCREEN_COLUMN_ESTIMATE]) {
				put_screen_estimate_note(out, s, r.period, "  * unfinished;");
				break;
			}
			if (a.has_estimate) {
				put_screen_line(out, s->options, "  * unfinished");
				break;
			}
		}
		put_char(out, '\n');
	}
}

void
finish_summary(Output *out, Summary *s)
{
	fold_open_days(s);
	if (s->choices.format == SUMMARY_CSV) {
		put_csv_heading(out, s);
		s->heading_done = true;
	}
	if (s->choices.top > 0 && s->choices.period != PERIOD_ALL) {
		put_top(out, s);
		return;
	}
	static ScreenTable table;
	if (s->choices.format == SUMMARY_SCREEN)
		plan_screen_table(&table, s, "interface", 16, 8);
	for (const auto &[start, p] : s->periods) {
		if (s->choices.format == SUMMARY_SCREEN)
			put_screen_period(out, s, &p, &table);
		else
			for (const SummaryRow &row : p.rows)
				put_row(out, s, &p, &row, s->choices.format == SUMMARY_JSON);
		if (flush_output(out, false) == -1)
			return;
	}
}

// The output's own: the choices of --summary and its options, and a summary in each form.
static struct {
	SummaryChoices choices;
	bool cycle_given; // --cycle-start
	Summary of[3];	  // by SummaryFormat
} summaries;

static const char *
set_period(ViewOptions *, const char *value)
{
	static const struct {
		const char *name;
		SummaryPeriod period;
	} periods[] = { { "hour", PERIOD_HOUR }, { "day", PERIOD_DAY }, { "week", PERIOD_WEEK },
		{ "month", PERIOD_MONTH }, { "year", PERIOD_YEAR } };
	summaries.choices.period = PERIOD_ALL;
	if (value == NULL)
		return NULL;
	for (const auto &p : periods)
		if (strcmp(value, p.name) == 0) {
			summaries.choices.period = p.period;
			return NULL;
		}
	return "hour, day, week, month or year";
}

static const char *
set_commit(ViewOptions *, const char *value)
{
	if (!parse_rate(value, &summaries.choices.commit))
		return "a rate such as 100Mbit, 12.5MB or 2000000";
	summaries.choices.has_commit = true;
	return NULL;
}

static const char *
set_cycle_start(ViewOptions *, const char *value)
{
	long day = parse_whole(value, 1, 28);
	if (day == -1)
		return "a day from 1 to 28";
	summaries.choices.cycle_start = (int)day;
	summaries.cycle_given = true;
	return NULL;
}

static const char *
set_top(ViewOptions *, const char *value)
{
	long n = parse_whole(value, 1, 1000000);
	if (n == -1)
		return "a number of periods from 1 on";
	summaries.choices.top = (int)n;
	return NULL;
}

static const char *
add_alert(ViewOptions *, const char *value)
{
	SummaryAlert alert;
	const char *why = parse_alert(value, &alert);
	if (why != NULL)
		return why;
	summaries.choices.alerts.push_back(alert);
	return NULL;
}

static const char *
check_summary(void)
{
	for (const SummaryAlert &alert : summaries.choices.alerts)
		if (alert.needs_commit && !summaries.choices.has_commit)
			return "--alert on commit counts the buckets above --commit RATE: give it";
	if (summaries.choices.top > 0 && summaries.choices.period == PERIOD_ALL)
		return "--top needs a period: --summary=day, for one";
	if (summaries.cycle_given && summaries.choices.period != PERIOD_MONTH)
		return "--cycle-start is for --summary=month";
	return NULL;
}

// The form of the summary that a run writes, by its row.
static SummaryFormat
form_of(const OutputRun *run)
{
	return run->output == &summary_csv_output ? SUMMARY_CSV
	    : run->output == &summary_json_output ? SUMMARY_JSON
						  : SUMMARY_SCREEN;
}

static int
start_summary(OutputRun *run)
{
	summaries.choices.format = form_of(run);
	init_summary(&summaries.of[form_of(run)], run->options, &summaries.choices);
	return 0;
}

static int
take_day(OutputRun *run, const std::string &path, const std::string *next, Tracker *tracker, const Record *before,
    Record *last)
{
	return take_day_summary(&summaries.of[form_of(run)], path, next, run->range, tracker, before, last);
}

static int
record_summary(OutputRun *run, const RecordStep *step)
{
	add_to_summary(run->out, &summaries.of[form_of(run)], step->now, step->change);
	return 0;
}

static int
finish_any_summary(OutputRun *run, const RecordStep *)
{
	finish_summary(run->out, &summaries.of[form_of(run)]);
	return tell_alerts(&summaries.of[form_of(run)]) ? 3 : 0;
}

// The options of every form of the summary.
static const OptionRow summary_options[] = {
	{ .name = "--summary",
	    .value = VALUE_OPTIONAL,
	    .value_name = "[=hour|day|week|month|year]",
	    .set = set_period,
	    .help = "totals, mean, 95th percentile and peak rates, mean CPU shares, for the whole range or each local "
		    "period; with --csv or --json as rows" },
	{ .name = "--commit",
	    .value = VALUE_NEEDED,
	    .value_name = "RATE",
	    .set = set_commit,
	    .help = "count the 5-minute buckets above RATE (such as 100Mbit, 12.5MB)" },
	{ .name = "--cycle-start",
	    .value = VALUE_NEEDED,
	    .value_name = "DAY",
	    .set = set_cycle_start,
	    .help = "months begin on this day (1-28) at local midnight" },
	{ .name = "--top",
	    .value = VALUE_NEEDED,
	    .value_name = "N",
	    .set = set_top,
	    .help = "with a period: for each interface the N periods of the most bytes" },
	{ .name = "--alert",
	    .value = VALUE_NEEDED,
	    .value_name = "EXPR",
	    .set = add_alert,
	    .help = "a condition on each interface's last period, such as total>500GB, estimate>1TB, "
		    "rx_p95>100Mbit or commit>36: exit status 3 and a line on stderr where one holds; repeatable" },
	{},
};

const OutputRow summary_screen_output = {
	.name = "--summary",
	.chosen_by = { "--summary" },
	.needs = NEEDS_CHANGES | TRACKS_BEFORE_RANGE,
	.check = check_summary,
	.add_inputs = add_day_summaries,
	.take_input = take_day,
	.start = start_summary,
	.record = record_summary,
	.finish = finish_any_summary,
	.options = summary_options,
};

const OutputRow summary_csv_output = {
	.name = "--summary --csv",
	.chosen_by = { "--summary", "--csv" },
	.needs = NEEDS_CHANGES | TRACKS_BEFORE_RANGE,
	.check = check_summary,
	.add_inputs = add_day_summaries,
	.take_input = take_day,
	.start = start_summary,
	.record = record_summary,
	.finish = finish_any_summary,
	.options = summary_options,
};

const OutputRow summary_json_output = {
	.name = "--summary --json",
	.chosen_by = { "--summary", "--json" },
	.needs = NEEDS_CHANGES | TRACKS_BEFORE_RANGE,
	.check = check_summary,
	.add_inputs = add_day_summaries,
	.take_input = take_day,
	.start = start_summary,
	.record = record_summary,
	.finish = finish_any_summary,
	.options = summary_options,
};
