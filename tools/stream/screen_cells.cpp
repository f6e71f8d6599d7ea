// The live view's quantities in their cells: format_quantity's general way and the
// forms of the screen's usual cells (see screen_cells.h).
#include "screen_cells.h"

#include <math.h>
#include <string.h>

// The halfway cases of format_tenths, the exact way, kept out of its frame.
__attribute__((noinline)) static char *
format_tenths_exactly(char *end, double value)
{
	char text[FIXED_SIZE];
	size_t n = format_fixed(text, value, 1);
	end -= n;
	memcpy(end, text, n);
	return end;
}

// Written by hand from the end, which the callgrind counts of bench/view-cost.py's day
// show a third cheaper than format_fixed and a string append each. The rounding is
// format_fixed's, which also takes the halfway cases.
char *
format_tenths(char *end, double value, int width)
{
	if (!(value >= 0) || value > 1e17)
		value = 0;
	double scaled = value * 10;
	uint64_t tenths = (uint64_t)scaled;
	double fraction = scaled - (double)tenths;
	char *p = end;
	if (fraction == 0.5 || scaled >= 1e15) {
		p = format_tenths_exactly(end, value);
	} else {
		// The blanks of the usual widths laid first, in one piece of fixed size.
		__builtin_memset(end - 24, ' ', 24);
		tenths += fraction > 0.5;
		*--p = (char)('0' + tenths % 10);
		*--p = '.';
		p = format_digits_before(p, tenths / 10);
		if (end - p < width && width <= 24)
			return end - width;
	}
	while (end - p < width)
		*--p = ' ';
	return p;
}

// Where each unit prefix but the first begins: 0.05 below the base times each
// power, so that 999.95 shows as 1.0 k. Worked out once, at compile time, with
// the same product as the search made at each value.
struct PrefixSteps {
	double at[UNIT_PREFIXES - 1];
};
static constexpr PrefixSteps
make_prefix_steps(const UnitScale *scale)
{
	PrefixSteps steps = {};
	for (int p = 0; p < UNIT_PREFIXES - 1; p++)
		steps.at[p] = (scale->power[1] - 0.05) * scale->power[p];
	return steps;
}
static constexpr PrefixSteps si_steps = make_prefix_steps(&si_scale), iec_steps = make_prefix_steps(&iec_scale);

// The unit prefix a value is shown with: an index into the scale's powers.
static inline int
find_prefix(const UnitScale *scale, double value)
{
	const double *at = scale->binary ? iec_steps.at : si_steps.at;
	int p = 0;
	while (p < UNIT_PREFIXES - 1 && value >= at[p])
		p++;
	return p;
}

// In a scratch cell first and then copied to o.
__attribute__((noinline)) char *
format_any_quantity(char *o, const UnitScale *scale, double value, Quantity kind, int width, const char *unit, int tail)
{
	// Powers of the base, so that the prefix is found without dividing in a loop.
	const double *power = scale->power;
	int p = find_prefix(scale, value);
	char cell[QUANTITY_SIZE + 64];
	char *end = cell + 48;
	char *start;
	if (kind != QUANTITY_RATE && p == 0) {
		// Whole bytes and counts: a tenth of a byte means nothing. Below 1 k they are at most four digits.
		uint64_t whole = value >= 0 ? (uint64_t)(value + 0.5) : 0;
		// The blanks of the usual widths laid first, in one piece of fixed size.
		__builtin_memset(end - 24, ' ', 24);
		start = format_digits_before(end, whole);
		int cells = width - tail;
		if (end - start < cells && cells <= 24)
			start = end - cells;
		while (end - start < cells)
			*--start = ' ';
	} else {
		// A division by 1 is the value itself.
		start = format_tenths(end, p > 0 ? value / power[p] : value, width - tail);
	}
	char *tail_end = end + tail;
	// The blanks of the usual tails laid first, in one piece of fixed size.
	__builtin_memset(end, ' ', 16);
	*end++ = ' ';
	if (unit[0] == '\0' || p > 0)
		*end++ = scale->letter[p];
	if (scale->binary && p > 0)
		*end++ = 'i';
	for (; *unit != '\0' && end < cell + 80; unit++)
		*end++ = *unit;
	if (end < tail_end && tail <= 16)
		end = tail_end;
	while (end < tail_end)
		*end++ = ' ';
	// The usual cell in one copy of fixed size: the room is the caller's, QUANTITY_SIZE.
	size_t n = (size_t)(end - start);
	if (n <= 64)
		__builtin_memcpy(o, start, 64);
	else
		memcpy(o, start, n);
	return o + n;
}

// A quantity as format_quantity writes it, at o. The usual cell of the screen
// (a number of at most six cells that fits its column, a short tail and unit)
// is written in place, its blanks laid in one piece of fixed size and its
// digits from its end, inline in the screen's rows: a call, a scratch cell and
// a copy for each of the six cells of a row made up most of the screen's cost
// (callgrind on bench/view-cost.py's day). Anything else goes the general way.
static inline __attribute__((always_inline)) char *
format_quantity_at(char *o, const ViewOptions *options, double value, Quantity kind, int width, const char *unit,
    int tail)
{
	const UnitScale *scale = unit_scale(options, kind);
	int p = find_prefix(scale, value);
	int cells = width - tail;
	size_t unit_length = strlen(unit);
	if (!(value >= 0) || cells < 6 || cells > 24 || tail < 0 || tail > 4 || unit_length > 3)
		return format_any_quantity(o, scale, value, kind, width, unit, tail);
	// Below 10^5 either way: converted and written in 32 bits.
	uint32_t tenths = 0;
	bool whole = kind != QUANTITY_RATE && p == 0;
	if (whole) {
		// Whole bytes and counts below 1 k: at most four digits.
		tenths = (uint32_t)(int32_t)(value + 0.5);
	} else {
		double scaled = (p > 0 ? value / scale->power[p] : value) * 10;
		// Past six cells the column widens: the general way.
		if (!(scaled < 99999.5))
			return format_any_quantity(o, scale, value, kind, width, unit, tail);
		tenths = (uint32_t)(int32_t)scaled;
		double fraction = scaled - (double)tenths;
		// A halfway case is format_fixed's, the exact way.
		if (fraction == 0.5)
			return format_any_quantity(o, scale, value, kind, width, unit, tail);
		tenths += fraction > 0.5;
	}
	__builtin_memset(o, ' ', 32);
	char *end = o + cells;
	if (whole) {
		format_digits_before(end, tenths);
	} else {
		end[-1] = (char)('0' + tenths % 10);
		end[-2] = '.';
		format_digits_before(end - 2, tenths / 10);
	}
	// The tail: a blank, the prefix (or its blank where there is no unit), the unit.
	char *t = end + 1;
	if (unit[0] == '\0' || p > 0)
		*t++ = scale->letter[p];
	if (scale->binary && p > 0)
		*t++ = 'i';
	for (size_t i = 0; i < unit_length; i++)
		*t++ = unit[i];
	return t > end + tail ? t : end + tail;
}

char *
format_quantity(char *o, const ViewOptions *options, double value, Quantity kind, int width, const char *unit, int tail)
{
	return format_quantity_at(o, options, value, kind, width, unit, tail);
}

void
put_quantity(Output *out, const ViewOptions *options, double value, Quantity kind, int width, const char *unit,
    int tail)
{
	char cell[QUANTITY_SIZE];
	out->text.append(cell, (size_t)(format_quantity(cell, options, value, kind, width, unit, tail) - cell));
}

void
make_cell_form(CellForm *form, const UnitScale *scale, Quantity kind, int width, const char *unit, int tail)
{
	*form = {};
	form->scale = scale;
	form->kind = kind;
	form->width = width;
	form->unit = unit;
	form->tail = tail;
	form->cells = width - tail;
	form->whole = kind != QUANTITY_RATE;
	form->at = scale->binary ? iec_steps.at : si_steps.at;
	size_t unit_length = strlen(unit);
	form->usable = form->cells >= 6 && form->cells <= 16 && tail >= 0 && tail <= 8 && unit_length <= 3;
	for (int p = 0; p < UNIT_PREFIXES; p++) {
		form->tenths[p] = 10 / scale->power[p];
		// The tail as format_quantity_at lays it: a blank, the prefix (or its blank where there
		// is no unit), 'i' after a binary prefix, the unit; blanks up to tail cells.
		char *t = form->tails[p];
		memset(t, ' ', sizeof form->tails[p]);
		size_t n = 1;
		if (unit[0] == '\0' || p > 0)
			t[n++] = scale->letter[p];
		if (scale->binary && p > 0)
			t[n++] = 'i';
		for (size_t i = 0; i < unit_length && n < sizeof form->tails[p]; i++)
			t[n++] = unit[i];
		form->tail_size[p] = (unsigned char)(n > (size_t)tail ? n : (size_t)tail);
		size_t text = n;
		while (text > 0 && t[text - 1] == ' ')
			text--;
		form->tail_text[p] = (unsigned char)text;
	}
	// A whole value v reaches a prefix where v >= at, that is v >= the first whole value at or
	// past at.
	for (int p = 0; p < 3; p++)
		form->whole_at[p] = (uint64_t)ceil(form->at[p]);
#if defined(__SIZEOF_INT128__)
	for (int p = 1; p < 4; p++) {
		form->whole_power[p] = (uint64_t)scale->power[p];
		unsigned __int128 two_to_shift = (unsigned __int128)1 << DIVIDE_SHIFT;
		form->divide_by[p] = (uint64_t)((two_to_shift + form->whole_power[p] - 1) / form->whole_power[p]);
	}
#endif
}

uint64_t
last_alike(const CellForm *form, uint64_t value, int p, uint32_t number)
{
	// Whole numbers below the first prefix change at each value.
	if (p == 0 && form->whole)
		return value;
	// Each value up to the edge has the same prefix (the next begins past the last tenth's
	// rounding up) and a tenth no nearer a half than the thousandth.
	double edge = ((double)number + 0.5 - 1e-3) / form->tenths[p];
	if (!(edge < 1.8e19) || edge < (double)value)
		return value;
	uint64_t last = (uint64_t)edge;
	return last > value ? last : value;
}

char *
format_share_exactly(char *o, double percent)
{
	char cell[48];
	char *end = cell + 40;
	char *start = format_tenths(end, percent, 5);
	*end++ = '%';
	memcpy(o, start, (size_t)(end - start));
	return o + (end - start);
}

uint64_t
last_whole_alike(const CellForm *form, uint64_t value, int p, uint32_t number)
{
	// Whole numbers below the first prefix change at each value.
	if (p == 0)
		return value;
	// Ten times v rounds down to number while 20 v < (2 number + 1) power; the half itself
	// (where that is equal) goes the exact way and may round either way, so it is left out.
	uint64_t last = ((2 * (uint64_t)number + 1) * form->whole_power[p] - 1) / 20;
	return last > value ? last : value;
}

char *
make_kept_cell(char *o, const CellForm *form, KeptCell *kept, uint64_t value)
{
	int p;
	uint32_t number;
	bool whole = find_whole_cell_number(form, value, &p, &number);
	if (!whole && (!form->usable || !find_cell_number(form, (double)value, &p, &number))) {
		*kept = no_kept_cell;
		return format_any_quantity(o, form->scale, (double)value, form->kind, form->width, form->unit,
		    form->tail);
	}
	char *end = put_cell_number(o, form, p, number);
	kept->size = (unsigned)(end - o);
	if (kept->size > sizeof kept->text) {
		*kept = no_kept_cell;
		return end;
	}
	__builtin_memcpy(kept->text, o, 16);
	// The number ends at the cell's cells, its tail's text after it.
	kept->text_size = (unsigned char)(form->cells + form->tail_text[p]);
	kept->low = value;
	kept->high = whole ? last_whole_alike(form, value, p, number) : last_alike(form, value, p, number);
	return end;
}

uint32_t
round_whole_half(const CellForm *form, uint64_t value, int p, uint32_t number)
{
#if defined(__SIZEOF_INT128__)
	// The quotient the general way divides, and where it lies beside the exact half: q = m 2^e,
	// so q power against value is m power against value 2^-e, both in 128 bits (value below
	// 2^36, -e below 90, m power below 2^83).
	double q = (double)value / form->scale->power[p];
	uint64_t bits;
	memcpy(&bits, &q, sizeof bits);
	int exponent = (int)((bits >> 52) & 0x7ff) - 1075;
	uint64_t mantissa = (bits & ((1ull << 52) - 1)) | (1ull << 52);
	if (exponent >= 0 || exponent < -90)
		return UINT32_MAX;
	unsigned __int128 above = (unsigned __int128)mantissa * form->whole_power[p];
	unsigned __int128 exact = (unsigned __int128)value << -exponent;
	if (above == exact)
		return number + (number & 1);
	return number + (above > exact);
#else
	(void)form, (void)value, (void)p, (void)number;
	return UINT32_MAX;
#endif
}
