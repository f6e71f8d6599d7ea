// --alert: conditions on the last period of each interface of a summary, answered by the exit status.
#include "command_line.h"
#include "safe_text.h"
#include "summary.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <unordered_set>

// What a column of --alert counts.
enum AlertKind { ALERT_BYTES, ALERT_RATE, ALERT_COUNT };

// The columns a condition may name, by their number in SummaryAlert.
static const struct {
	// A row's place in this table is the column number that alert_value switches on, so a new or
	// moved row needs its case changed there too.
	const char *name;
	AlertKind kind;
	bool needs_commit;
} alert_columns[] = {
	{ "total", ALERT_BYTES, false },
	{ "rx", ALERT_BYTES, false },
	{ "tx", ALERT_BYTES, false },
	{ "estimate", ALERT_BYTES, false },
	{ "rx_estimate", ALERT_BYTES, false },
	{ "tx_estimate", ALERT_BYTES, false },
	{ "rx_mean", ALERT_RATE, false },
	{ "tx_mean", ALERT_RATE, false },
	{ "rx_p95", ALERT_RATE, false },
	{ "tx_p95", ALERT_RATE, false },
	{ "rx_peak", ALERT_RATE, false },
	{ "tx_peak", ALERT_RATE, false },
	{ "rx_packets", ALERT_COUNT, false },
	{ "tx_packets", ALERT_COUNT, false },
	{ "commit", ALERT_COUNT, true },
	{ "rx_commit", ALERT_COUNT, true },
	{ "tx_commit", ALERT_COUNT, true },
};
enum { ALERT_COLUMNS = sizeof alert_columns / sizeof alert_columns[0] };

// Returns NULL when the condition was read, otherwise a description of what was expected. *alert
// is written only on success.
const char *
parse_alert(const char *text, SummaryAlert *alert)
{
	// The first < or > splits the text: "total>500GB" gives the column "total" and the value
	// "500GB".
	const char *op = strpbrk(text, "<>");
	if (op == NULL)
		return "COLUMN>VALUE, such as total>500GB, estimate>1TB, rx_p95>100Mbit or commit>36";
	std::string column(text, (size_t)(op - text));
	int found = -1;
	for (int c = 0; c < ALERT_COLUMNS; c++)
		if (column == alert_columns[c].name)
			found = c;
	if (found == -1)
		return "a column such as total, estimate, rx_p95 or commit (see sample-view(1))";
	const char *value = op + 1;
	// Stays 0 for a plain "0" in a byte or rate column, which is accepted without asking
	// parse_rate.
	double number = 0;
	if (alert_columns[found].kind == ALERT_COUNT) {
		char *end;
		number = strtod(value, &end);
		// Refuses an empty value and trailing text. The negated comparison also catches NaN, which
		// a plain number < 0 would let through, and infinity fails the upper bound.
		if (end == value || *end != '\0' || !(number >= 0) || number > 1e18)
			return "a count after > or <, such as commit>36";
	} else if (strcmp(value, "0") != 0 && !parse_rate(value, &number)) {
		return alert_columns[found].kind == ALERT_BYTES
		    ? "an amount after > or <, such as 500GB, 1TiB or 2000000"
		    : "a rate after > or <, such as 100Mbit, 12.5MB or 2000000";
	}
	alert->text = text;
	alert->column = found;
	alert->above = *op == '>';
	alert->value = number;
	alert->needs_commit = alert_columns[found].needs_commit;
	return NULL;
}

// The value of a column for a row of a period: false where the row has none
// (no estimate for a finished period, no peak where nothing moved).
static bool
alert_value(const SummaryRow *row, const RowAnswers *a, int column, double *value)
{
	double seconds = (double)row->ms / 1000;
	// The cases are places in alert_columns. Paired columns subtract the first of the pair to get
	// the direction, 0 for rx and 1 for tx: tx_p95 is column 9, so p95[1].
	switch (column) {
	case 0:
		*value = (double)row->bytes[0] + (double)row->bytes[1];
		return true;
	case 1:
	case 2:
		*value = (double)row->bytes[column - 1];
		return true;
	// *value is filled in even when there is no estimate, so a caller may use it only after true.
	case 3:
		*value = (double)a->estimate[0] + (double)a->estimate[1];
		return a->has_estimate;
	case 4:
	case 5:
		*value = (double)a->estimate[column - 4];
		return a->has_estimate;
	// A row that spans no time has no mean. The test on ms also keeps the division from a zero
	// divisor.
	case 6:
	case 7:
		*value = row->ms > 0 ? (double)row->bytes[column - 6] / seconds : 0;
		return row->ms > 0;
	case 8:
	case 9:
		*value = a->p95[column - 8];
		return a->has_p95[column - 8];
	case 10:
	case 11:
		*value = row->peak[column - 10];
		return row->has_peak[column - 10];
	case 12:
	case 13:
		*value = (double)row->packets[column - 12];
		return true;
	// Plain commit takes the worse direction: 12 for rx and 40 for tx give 40.
	case 14:
		*value = (double)std::max(a->over_commit[0], a->over_commit[1]);
		return true;
	// Columns 15 and 16, rx_commit and tx_commit.
	default:
		*value = (double)a->over_commit[column - 15];
		return true;
	}
}

// A value of a column as a person reads it: "612.3 GB", "1.2 Mbit/s", "40".
static std::string
alert_text(const ViewOptions *options, int column, double value)
{
	// Gathers the formatted quantity in memory, to be returned as a string.
	Output text = { -1, 0, {} };
	AlertKind kind = alert_columns[column].kind;
	if (kind == ALERT_COUNT)
		return with_thousands((uint64_t)value);
	// Amounts stay in bytes even with --bits; only rates are multiplied by 8 and shown as bit/s.
	if (kind == ALERT_BYTES)
		put_quantity(&text, options, value, QUANTITY_BYTES, 0, "B", 0);
	else
		put_quantity(&text, options, options->bits ? value * 8 : value, QUANTITY_BYTES, 0,
		    options->bits ? "bit/s" : "B/s", 0);
	return text.text;
}

// True when at least one condition held. The loop does not stop at the first, so each condition
// that holds gets its own warning.
bool
tell_alerts(const Summary *s)
{
	const std::vector<SummaryAlert> &alerts = s->choices.alerts;
	if (alerts.empty())
		return false;
	bool held = false;
	// Each interface in its last period: the periods from the latest back.
	std::unordered_set<std::string> seen;
	// Walking backwards makes the first sight of a name its latest period. An interface with rows
	// in May and June is judged on June alone, while one last seen in May is still judged on May.
	for (auto p = s->periods.rbegin(); p != s->periods.rend(); ++p)
		for (const SummaryRow &row : p->second.rows) {
			if (!seen.insert(row.name).second)
				continue;
			RowAnswers a;
			answer_row(s, &p->second, &row, &a);
			for (const SummaryAlert &alert : alerts) {
				double value;
				// A column without a value raises nothing, whichever way the condition points: a
				// missing estimate does not count as 0 for estimate<1GB.
				if (!alert_value(&row, &a, alert.column, &value))
					continue;
				// Both comparisons are strict, so a value equal to the limit does not raise the
				// alert.
				if (alert.above ? !(value > alert.value) : !(value < alert.value))
					continue;
				held = true;
				Output name = { -1, 0, {} };
				put_terminal_name(&name, row.name, 64);
				// A period without a label is reported as the whole range.
				std::string period = p->second.label.empty() ? "over the whole range"
									     : "in " + p->second.label;
				warn("alert: %s: %s: %s %s\n", name.text.c_str(), alert.text.c_str(),
				    alert_text(s->options, alert.column, value).c_str(), period.c_str());
			}
		}
	return held;
}
