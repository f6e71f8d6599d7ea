// The summary's table on the screen: fitted to the terminal's width, with a bar for each row's total.
#include "safe_text.h"
#include "summary.h"

#include <string.h>

// The table's columns, in the order they are shown.
enum SummaryColumn {
	COLUMN_RECEIVED,
	COLUMN_SENT,
	COLUMN_TOTAL,
	COLUMN_ESTIMATE, // of an unfinished period
	COLUMN_RX_MEAN,
	COLUMN_TX_MEAN,
	COLUMN_RX_P95,
	COLUMN_TX_P95,
	COLUMN_RX_PEAK,
	COLUMN_RX_AT,
	COLUMN_TX_PEAK,
	COLUMN_TX_AT,
	COLUMN_RX_PACKETS,
	COLUMN_TX_PACKETS,
	COLUMN_RX_COMMIT,
	COLUMN_TX_COMMIT,
	COLUMN_BAR,
	SUMMARY_COLUMNS
};
static_assert((int)SUMMARY_COLUMNS == (int)SCREEN_COLUMNS && (int)COLUMN_ESTIMATE == (int)SCREEN_COLUMN_ESTIMATE);

// The columns from the first kept to the first left out where the width is short: the
// figures billing asks for (the estimate, the 95th percentiles) stay longer than the others.
static const SummaryColumn kept_first[SUMMARY_COLUMNS] = { COLUMN_RECEIVED, COLUMN_TOTAL, COLUMN_ESTIMATE, COLUMN_SENT,
	COLUMN_BAR, COLUMN_RX_COMMIT, COLUMN_TX_COMMIT, COLUMN_RX_P95, COLUMN_TX_P95, COLUMN_RX_PEAK, COLUMN_RX_AT,
	COLUMN_TX_PEAK, COLUMN_TX_AT, COLUMN_RX_MEAN, COLUMN_TX_MEAN, COLUMN_RX_PACKETS, COLUMN_TX_PACKETS };

static const char *const column_headings[SUMMARY_COLUMNS] = { "received", "sent", "total", "estimate", "rx mean",
	"tx mean", "rx 95%", "tx 95%", "rx peak", "at", "tx peak", "at", "rx packets", "tx packets", "rx >commit",
	"tx >commit", "" };

enum {
	BAR_NARROWEST = 8, // a bar column of fewer cells tells too little
	BAR_WIDEST = 40,
	BAR_ON_A_PIPE = 20,
};

// Which direction a column shows: 0 receive, 1 transmit.
static int
direction_of(int k)
{
	return k == COLUMN_SENT || k == COLUMN_TX_MEAN || k == COLUMN_TX_P95 || k == COLUMN_TX_PEAK ||
	    k == COLUMN_TX_AT || k == COLUMN_TX_PACKETS || k == COLUMN_TX_COMMIT;
}

// The cells of a quantity's widest number with its prefix and unit; *tail the cells after the number.
static int
quantity_cells(const ViewOptions *options, Quantity kind, const std::string &unit, int *tail)
{
	bool binary = unit_scale(options, kind)->binary;
	*tail = 1 + (binary ? 2 : 1) + (int)unit.size();
	return (binary ? 6 : 5) + *tail; // "1023.9" below 1024 Ki, "999.9" below 1 k
}

// A row's total of bytes, as its bar stands for it.
static Total
row_total(const SummaryRow *row)
{
	return row->bytes[0] + row->bytes[1];
}

// True where a direction has a peak time to show: an interface that moved nothing has none.
static bool
has_peak_time(const SummaryRow *row, int direction)
{
	return row->has_peak[direction] && row->peak[direction] > 0;
}

// Whether the peak times need their year and their zone: where the range
// holds more than one year, or more than one offset from UTC.
static void
choose_time_form(ScreenTable *t, const Summary *s)
{
	int year = 0;
	long offset = 0;
	bool any = false;
	t->year = t->zone = false;
	auto see = [&](uint64_t ms) {
		struct tm tm;
		split_time(t->options, (int64_t)(ms / 1000), &tm);
		long off = zone_offset(t->options, ms);
		if (!any) {
			year = tm.tm_year, offset = off, any = true;
			return;
		}
		t->year |= tm.tm_year != year;
		t->zone |= off != offset;
	};
	for (const auto &[start, p] : s->periods) {
		see(p.first_ms);
		see(p.last_ms);
		for (const SummaryRow &row : p.rows)
			for (int d = 0; d < 2; d++)
				if (has_peak_time(&row, d))
					see(row.peak_ms[d]);
	}
}

// True where a row of the summary has an estimate: the last period is unfinished.
static bool
has_any_estimate(const Summary *s)
{
	if (s->periods.empty())
		return false;
	const SummaryPeriodRows *last = &s->periods.rbegin()->second;
	for (const SummaryRow &row : last->rows) {
		RowAnswers a;
		answer_row(s, last, &row, &a);
		if (a.has_estimate)
			return true;
	}
	return false;
}

// The cells a table takes with the columns shown and the narrowest bar.
static int
table_cells(const ScreenTable *t)
{
	int cells = t->first_width;
	for (int k = 0; k < SUMMARY_COLUMNS; k++)
		if (t->shown[k])
			cells += k == COLUMN_BAR ? 1 + BAR_NARROWEST : t->width[k];
	return cells;
}

// The cells of each column for the units and times of the options.
static void
measure_columns(ScreenTable *t)
{
	const ViewOptions *o = t->options;
	char sample[SHORT_TIME_SIZE];
	// A zone's abbreviation is three to five letters (CET, CEST, +0530).
	int at = (int)format_short_time(sample, o, 0, t->year, false) + (t->zone ? 6 : 0);
	for (int k = 0; k < SUMMARY_COLUMNS; k++) {
		int cells = 0;
		t->tail[k] = 0;
		switch ((SummaryColumn)k) {
		case COLUMN_RECEIVED:
		case COLUMN_SENT:
		case COLUMN_TOTAL:
		case COLUMN_ESTIMATE:
			cells = quantity_cells(o, QUANTITY_BYTES, t->amount, &t->tail[k]);
			break;
		case COLUMN_RX_MEAN:
		case COLUMN_TX_MEAN:
		case COLUMN_RX_P95:
		case COLUMN_TX_P95:
		case COLUMN_RX_PEAK:
		case COLUMN_TX_PEAK:
			cells = quantity_cells(o, QUANTITY_BYTES, t->rate, &t->tail[k]);
			break;
		case COLUMN_RX_PACKETS:
		case COLUMN_TX_PACKETS:
			cells = quantity_cells(o, QUANTITY_COUNT, "", &t->tail[k]);
			break;
		case COLUMN_RX_AT:
		case COLUMN_TX_AT:
			cells = at;
			break;
		case COLUMN_RX_COMMIT:
		case COLUMN_TX_COMMIT:
		case COLUMN_BAR:
		case SUMMARY_COLUMNS:
			break;
		}
		int heading = (int)strlen(column_headings[k]);
		t->width[k] = 1 + (cells > heading ? cells : heading);
		if (k == COLUMN_RX_AT || k == COLUMN_TX_AT)
			t->width[k] = 2 + cells; // two blanks after the peak it belongs to
	}
}

void
plan_screen_table(ScreenTable *t, const Summary *s, const char *first, int widest, int narrowest)
{
	const ViewOptions *o = s->options;
	t->options = o;
	t->first = first;
	t->first_width = widest;
	if (narrowest < (int)strlen(first))
		narrowest = (int)strlen(first); // its heading stays whole
	// Amounts stay in bytes, as the live view's totals do; --bits turns the rates to bits.
	t->amount = "B";
	t->rate = o->bits ? "bit/s" : "B/s";
	choose_time_form(t, s);
	measure_columns(t);
	for (int k = 0; k < SUMMARY_COLUMNS; k++)
		t->shown[k] = s->choices.has_commit || (k != COLUMN_RX_COMMIT && k != COLUMN_TX_COMMIT);
	t->shown[COLUMN_ESTIMATE] = has_any_estimate(s);
	t->largest = 0;
	for (const auto &[start, p] : s->periods)
		for (const SummaryRow &row : p.rows)
			if (row_total(&row) > t->largest)
				t->largest = row_total(&row);
	t->width[COLUMN_BAR] = 1 + BAR_ON_A_PIPE;
	int width = o->terminal_width;
	if (width <= 0)
		return;
	// The first column narrows to 12, then the columns go from the last kept, then
	// the first column narrows to its narrowest; the bar takes what is left.
	while (table_cells(t) > width && t->first_width > 12 && t->first_width > narrowest)
		t->first_width--;
	for (int k = SUMMARY_COLUMNS - 1; k > 0 && table_cells(t) > width; k--)
		t->shown[kept_first[k]] = false;
	while (table_cells(t) > width && t->first_width > narrowest)
		t->first_width--;
	if (t->shown[COLUMN_BAR]) {
		int room = width - table_cells(t) + BAR_NARROWEST;
		t->width[COLUMN_BAR] = 1 + (room < BAR_WIDEST ? room : BAR_WIDEST);
	}
}

void
put_screen_line(Output *out, const ViewOptions *options, std::string_view line)
{
	// A tab marks where the line may break, and stands for nothing; without one, any blank may.
	char breaks = line.find('\t') != std::string_view::npos ? '\t' : ' ';
	int width = options->terminal_width;
	if (width <= 0 || (int)line.size() <= width) {
		for (char c : line)
			if (c != '\t')
				put_char(out, c);
		put_char(out, '\n');
		return;
	}
	// Its indent is kept, and given to the lines it goes on to, two cells deeper.
	size_t indent = line.find_first_not_of(' ');
	if (indent == std::string_view::npos || (int)indent > width / 2)
		indent = 0;
	out->text.append(indent, ' ');
	line.remove_prefix(indent);
	int used = (int)indent;
	bool first = true;
	while (!line.empty()) {
		size_t cut = line.find(breaks);
		std::string_view piece = line.substr(0, cut);
		line = cut == std::string_view::npos ? std::string_view() : line.substr(cut + 1);
		int space = breaks == ' ' && !first ? 1 : 0;
		if (!first && used > (int)indent + 2 && used + space + (int)piece.size() > width) {
			put_char(out, '\n');
			out->text.append(indent + 2, ' ');
			used = (int)indent + 2;
			// A piece begins on its new line without the blanks that parted it from the one before.
			while (!piece.empty() && piece.front() == ' ')
				piece.remove_prefix(1);
		} else if (space > 0) {
			put_char(out, ' ');
			used++;
		}
		put(out, piece);
		used += (int)piece.size();
		first = false;
	}
	put_char(out, '\n');
}

// End a row: the blanks that padded its last column are not kept.
static void
end_row(Output *out)
{
	while (!out->text.empty() && out->text.back() == ' ')
		out->text.pop_back();
	put_char(out, '\n');
}

bool
shows_commit(const ScreenTable *t)
{
	return t->shown[COLUMN_RX_COMMIT] || t->shown[COLUMN_TX_COMMIT];
}

void
put_screen_table_heading(Output *out, const ScreenTable *t)
{
	put(out, t->first);
	int used = (int)strlen(t->first);
	if (used < t->first_width)
		out->text.append((size_t)(t->first_width - used), ' ');
	for (int k = 0; k < SUMMARY_COLUMNS; k++) {
		if (!t->shown[k])
			continue;
		if (k == COLUMN_RX_AT || k == COLUMN_TX_AT) {
			// Over its times, which begin after two blanks.
			put(out, "  at");
			out->text.append((size_t)(t->width[k] - 4), ' ');
		} else {
			put_right(out, column_headings[k], t->width[k]);
		}
	}
	end_row(out);
}

// A column without a value: "-" where the number would end.
static void
put_none(Output *out, const ScreenTable *t, int k)
{
	put_right(out, "-", t->width[k] - t->tail[k]);
	out->text.append((size_t)t->tail[k], ' ');
}

// A bar of eighths of a cell: the largest total fills the column, any other total at least an eighth.
static void
put_bar(Output *out, const ScreenTable *t, Total total)
{
	static const char *const eighths[8] = { "", "\xe2\x96\x8f", "\xe2\x96\x8e", "\xe2\x96\x8d", "\xe2\x96\x8c",
		"\xe2\x96\x8b", "\xe2\x96\x8a", "\xe2\x96\x89" }; // U+258F to U+2589: 1/8 to 7/8 of a block
	int cells = t->width[COLUMN_BAR] - 1;
	put_char(out, ' ');
	if (total == 0 || t->largest == 0)
		return;
	uint64_t length = (uint64_t)((double)total / (double)t->largest * cells * 8 + 0.5);
	if (length == 0)
		length = 1;
	for (uint64_t i = 0; i < length / 8; i++)
		put(out, "\xe2\x96\x88"); // U+2588 FULL BLOCK
	put(out, eighths[length % 8]);
}

// A quantity of bytes in column k: a rate in bits where --bits says.
static void
put_amount(Output *out, const ScreenTable *t, int k, double bytes, const std::string &unit)
{
	double scale = t->options->bits && unit == t->rate ? 8 : 1;
	put_quantity(out, t->options, bytes * scale, QUANTITY_BYTES, t->width[k], unit.c_str(), t->tail[k]);
}

void
put_screen_table_row(Output *out, const ScreenTable *t, std::string_view first, const SummaryRow *row,
    const RowAnswers *a)
{
	const ViewOptions *o = t->options;
	int used = put_terminal_name(out, first, t->first_width);
	if (used < t->first_width)
		out->text.append((size_t)(t->first_width - used), ' ');
	double seconds = (double)row->ms / 1000;
	for (int k = 0; k < SUMMARY_COLUMNS; k++) {
		if (!t->shown[k])
			continue;
		int d = direction_of(k);
		switch ((SummaryColumn)k) {
		case COLUMN_RECEIVED:
		case COLUMN_SENT:
			put_amount(out, t, k, (double)row->bytes[d], t->amount);
			break;
		case COLUMN_TOTAL:
			put_amount(out, t, k, (double)row_total(row), t->amount);
			break;
		case COLUMN_ESTIMATE:
			if (a->has_estimate)
				put_amount(out, t, k, (double)a->estimate[0] + (double)a->estimate[1], t->amount);
			else
				put_none(out, t, k);
			break;
		case COLUMN_RX_MEAN:
		case COLUMN_TX_MEAN:
			if (row->ms > 0)
				put_amount(out, t, k, (double)row->bytes[d] / seconds, t->rate);
			else
				put_none(out, t, k);
			break;
		case COLUMN_RX_P95:
		case COLUMN_TX_P95:
			if (a->has_p95[d])
				put_amount(out, t, k, a->p95[d], t->rate);
			else
				put_none(out, t, k);
			break;
		case COLUMN_RX_PEAK:
		case COLUMN_TX_PEAK:
			if (row->has_peak[d])
				put_amount(out, t, k, row->peak[d], t->rate);
			else
				put_none(out, t, k);
			break;
		case COLUMN_RX_AT:
		case COLUMN_TX_AT:
			if (has_peak_time(row, d)) {
				char text[SHORT_TIME_SIZE];
				size_t n = format_short_time(text, o, row->peak_ms[d], t->year, t->zone);
				put(out, "  ");
				out->text.append(text, n);
				if ((int)n + 2 < t->width[k])
					out->text.append((size_t)(t->width[k] - 2 - (int)n), ' ');
			} else {
				out->text.append((size_t)t->width[k], ' ');
			}
			break;
		case COLUMN_RX_PACKETS:
		case COLUMN_TX_PACKETS:
			put_quantity(out, o, (double)row->packets[d], QUANTITY_COUNT, t->width[k], "", t->tail[k]);
			break;
		case COLUMN_RX_COMMIT:
		case COLUMN_TX_COMMIT:
			put_right(out, with_thousands(a->over_commit[d]), t->width[k]);
			break;
		case COLUMN_BAR:
			put_bar(out, t, row_total(row));
			break;
		case SUMMARY_COLUMNS:
			break;
		}
	}
	end_row(out);
}
