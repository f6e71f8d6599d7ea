// The live view's quantities in their cells: the general way of format_quantity, and the
// screen's usual cells written from a form worked out once a column, in a few stores.
#ifndef SAMPLE_SCREEN_CELLS_H
#define SAMPLE_SCREEN_CELLS_H

#include "output.h"
#include "view.h"

#include <stdint.h>
#include <string.h>

// A number of at most 1e17 with one decimal, right-aligned in width cells that
// end at end; returns where it begins (at most 24 cells before end).
char *format_tenths(char *end, double value, int width);

// Any quantity, as format_quantity writes it with that scale, at o (QUANTITY_SIZE free); returns its end.
char *format_any_quantity(char *o, const UnitScale *scale, double value, Quantity kind, int width, const char *unit,
    int tail);

// The cells of each value below 10,000, right-aligned in four: "   7", "  42", "9999".
struct FourCells {
	char text[10000][4];
};
constexpr FourCells
make_four_cells()
{
	FourCells cells = {};
	for (int v = 0; v < 10000; v++) {
		int n = v;
		for (int i = 3; i >= 0; i--) {
			cells.text[v][i] = i < 3 && n == 0 ? ' ' : (char)('0' + n % 10);
			n /= 10;
		}
	}
	return cells;
}
inline constexpr FourCells four_cells = make_four_cells();

// The last six cells of a usual number, eight bytes a piece (the two after them are the
// tail's): each number of tenths below TENTH_CELLS as "9999.9" ("  42.0", "1023.9"), then
// each whole number up to WHOLE_CELLS as "  1024". One copy from here writes the number.
enum { TENTH_CELLS = 10240, WHOLE_CELLS = 1024 };
struct SixCells {
	char text[TENTH_CELLS + WHOLE_CELLS + 1][8];
};
constexpr SixCells
make_six_cells()
{
	SixCells cells = {};
	for (int v = 0; v < TENTH_CELLS + WHOLE_CELLS + 1; v++) {
		char *t = cells.text[v];
		for (int i = 0; i < 8; i++)
			t[i] = ' ';
		if (v < TENTH_CELLS) {
			t[4] = '.';
			t[5] = (char)('0' + v % 10);
			for (int i = 0; i < 4; i++)
				t[i] = four_cells.text[v / 10][i];
		} else {
			for (int i = 0; i < 4; i++)
				t[2 + i] = four_cells.text[v - TENTH_CELLS][i];
		}
	}
	return cells;
}
inline constexpr SixCells six_cells = make_six_cells();

// How one column's quantities are written, worked out once for the column: where each
// prefix begins, what turns a value into tenths of it, and each prefix's tail already laid
// out, so that the usual cell takes a multiply, a table's four digits and three stores.
struct CellForm {
	const UnitScale *scale;
	Quantity kind;
	int width;
	const char *unit;
	int tail;
	bool usable;				// the usual cells apply: a number of 6 to 16 cells, a short tail
	bool whole;				// below the first prefix whole numbers (bytes, counts), not tenths
	int cells;				// the number's cells
	const double *at;			// where each prefix but the first begins
	double tenths[UNIT_PREFIXES];		// 10 over each prefix's power
	char tails[UNIT_PREFIXES][8];		// a blank, the prefix (or a blank), the unit, blanks after
	unsigned char tail_size[UNIT_PREFIXES]; // the tail's cells: at least tail
	unsigned char tail_text[UNIT_PREFIXES]; // of those, the ones up to its last that is not a blank
	// For whole values below WHOLE_CELL_LIMIT (totals, and the rates of a one-second step): the
	// first whole value of each of the first prefixes, each power as a whole number, and the
	// multiplier that divides by it (2^DIVIDE_SHIFT over the power, rounded up).
	uint64_t whole_at[3];
	uint64_t whole_power[4];
	uint64_t divide_by[4];
};

// The form of a column of width cells whose number ends tail cells before its end, as
// format_quantity lays it out.
void make_cell_form(CellForm *form, const UnitScale *scale, Quantity kind, int width, const char *unit, int tail);

// Within this of a half, a tenth's rounding goes the exact way: the multiply by the
// reciprocal may differ from format_fixed's division by a few units in the last place.
constexpr double HALFWAY_BAND = 1e-9;

// The prefix and the tenths (or the whole number) of a usual cell; false where the value
// must go the general way: below zero or not a number, past six cells, or near a half.
inline bool
find_cell_number(const CellForm *form, double value, int *prefix, uint32_t *number)
{
	if (!(value >= 0))
		return false;
	// The first two prefixes told without a branch (values of a column cross them often), the
	// rest in a loop.
	const double *at = form->at;
	int p = (value >= at[0]) + (value >= at[1]);
	while (p >= 2 && p < UNIT_PREFIXES - 1 && value >= at[p])
		p++;
	*prefix = p;
	if (p == 0 && form->whole) {
		// Below the first prefix, at most 1024: rounded as format_quantity rounds it.
		*number = (uint32_t)(int32_t)(value + 0.5);
		return true;
	}
	double scaled = value * form->tenths[p];
	if (!(scaled < 99999.5))
		return false;
	uint32_t tenths = (uint32_t)(int32_t)scaled;
	double fraction = scaled - (double)tenths;
	if (__builtin_fabs(fraction - 0.5) < HALFWAY_BAND)
		return false;
	*number = tenths + (fraction > 0.5);
	return true;
}

// A usual cell at o from its prefix and number: the blanks in one store, the digits from the
// table, the tail in one store. Writes at most 24 bytes; returns the cell's end.
inline char *
put_cell_number(char *o, const CellForm *form, int p, uint32_t number)
{
	char *end = o + form->cells;
	__builtin_memset(o, ' ', 16);
	bool whole = p == 0 && form->whole;
	// The usual numbers in one copy from the table; the two bytes past the number are the tail's.
	if (number < (whole ? (uint32_t)WHOLE_CELLS + 1 : (uint32_t)TENTH_CELLS)) {
		__builtin_memcpy(end - 6, six_cells.text[whole ? TENTH_CELLS + number : number], 8);
		__builtin_memcpy(end, form->tails[p], 8);
		return end + form->tail_size[p];
	}
	// The point and the tenth first, then the four cells before them, or for a whole number
	// over them: no branch on which of the two it is.
	end[-2] = '.';
	end[-1] = (char)('0' + number % 10);
	__builtin_memcpy(end - (whole ? 4 : 6), four_cells.text[whole ? number : number / 10], 4);
	__builtin_memcpy(end, form->tails[p], 8);
	return end + form->tail_size[p];
}

// A usual cell below the first prefix (value below form->whole_at[0], at most 1023): the
// number straight from the table, whole or with a tenth of 0, and the first tail.
inline char *
put_small_cell(char *o, const CellForm *form, uint64_t value)
{
	char *end = o + form->cells;
	__builtin_memset(o, ' ', 16);
	__builtin_memcpy(end - 6, six_cells.text[form->whole ? TENTH_CELLS + value : 10 * value], 8);
	__builtin_memcpy(end, form->tails[0], 8);
	return end + form->tail_size[0];
}

// A share as "%5.1f%%" prints it, at o (32 bytes free), as format_tenths writes it; returns its end.
__attribute__((noinline)) char *format_share_exactly(char *o, double percent);

// The same below 1000 and away from a half, from the table of four cells.
inline char *
format_share(char *o, double percent)
{
	double scaled = percent * 10;
	if (!(scaled >= 0 && scaled < 9999.5))
		return format_share_exactly(o, percent);
	uint32_t tenths = (uint32_t)(int32_t)scaled;
	double fraction = scaled - (double)tenths;
	if (__builtin_fabs(fraction - 0.5) < HALFWAY_BAND)
		return format_share_exactly(o, percent);
	tenths += fraction > 0.5;
	// The last five of the table's six cells, then the sign over the first of the two after them.
	__builtin_memcpy(o, six_cells.text[tenths] + 1, 7);
	o[5] = '%';
	return o + 6;
}

// A quantity in its column, as format_quantity writes it, at o (QUANTITY_SIZE free); returns its end.
inline char *
format_cell(char *o, const CellForm *form, double value)
{
	int p;
	uint32_t number;
	if (!form->usable || !find_cell_number(form, value, &p, &number))
		return format_any_quantity(o, form->scale, value, form->kind, form->width, form->unit, form->tail);
	return put_cell_number(o, form, p, number);
}

// Whole values below this take the whole way: their tenths are below 2^40 and their prefix
// one of the first four (a power below 2^31), so that a multiply of 128 bits by 2^71 over the
// power, rounded up, and a shift divide by the power exactly.
constexpr uint64_t WHOLE_CELL_LIMIT = 1ull << 36;
constexpr int DIVIDE_SHIFT = 71;

// The prefix and the tenths (or the whole number) of a usual cell for a whole value, as
// find_cell_number finds them for the same value as a double, with integers only; false
// where the value must go another way: past the limit, or not in the usual cells.
inline bool find_whole_cell_number(const CellForm *form, uint64_t value, int *prefix, uint32_t *number);

// The tenths of a whole value exactly halfway between number and the next, as the general
// way rounds them: the value over the prefix's power as a double, rounded to a tenth as
// printf rounds that double (a tie, where it is exact, to the even tenth); UINT32_MAX where
// that double is out of the reach of the comparison.
__attribute__((noinline)) uint32_t round_whole_half(const CellForm *form, uint64_t value, int p, uint32_t number);

// The tenths of a whole value below WHOLE_CELL_LIMIT shown with prefix p, one of the first
// three after none (the value at least form->whole_at[p - 1] and below the next), in a usable
// form, unchecked: false where the value must go another way. Inline with a constant p, the
// form's fields of that prefix are read at their places.
inline bool
find_prefixed_tenths(const CellForm *form, uint64_t value, int p, uint32_t *number)
{
#if defined(__SIZEOF_INT128__)
	// The tenths rounded half up: ten times the value and half the power, over the power (an
	// even number). Where that divides exactly, the value lies halfway.
	uint64_t power = form->whole_power[p];
	uint64_t rounded = value * 10 + power / 2;
	uint64_t tenths = (uint64_t)(((unsigned __int128)rounded * form->divide_by[p]) >> DIVIDE_SHIFT);
	if (tenths * power == rounded) {
		*number = round_whole_half(form, value, p, (uint32_t)tenths - 1);
		return *number != UINT32_MAX;
	}
	*number = (uint32_t)tenths;
	return true;
#else
	(void)form, (void)value, (void)p, (void)number;
	return false;
#endif
}

// The same for a value below WHOLE_CELL_LIMIT in a usable form, unchecked.
inline bool
find_whole_number(const CellForm *form, uint64_t value, int *prefix, uint32_t *number)
{
#if defined(__SIZEOF_INT128__)
	const uint64_t *at = form->whole_at;
	int p = (value >= at[0]) + (value >= at[1]) + (value >= at[2]);
	*prefix = p;
	if (p == 0) {
		*number = (uint32_t)(form->whole ? value : value * 10);
		return true;
	}
	return find_prefixed_tenths(form, value, p, number);
#else
	(void)form, (void)value, (void)prefix, (void)number;
	return false;
#endif
}

inline bool
find_whole_cell_number(const CellForm *form, uint64_t value, int *prefix, uint32_t *number)
{
	return form->usable && value < WHOLE_CELL_LIMIT && find_whole_number(form, value, prefix, number);
}

// A whole quantity in its column (the rate of a one-second step, whose divisor is exactly 1),
// as format_cell writes it for the same value as a double.
inline char *
format_whole_cell(char *o, const CellForm *form, uint64_t value)
{
	int p;
	uint32_t number;
	if (!find_whole_cell_number(form, value, &p, &number))
		return format_cell(o, form, (double)value);
	return put_cell_number(o, form, p, number);
}

// A cell kept with the values that write it alike, from low to high: a total that grows
// slowly is written again only once it leaves them. Empty, low is above high.
struct KeptCell {
	uint64_t low, high;
	unsigned size;
	char text[16];
	unsigned char text_size; // the cell without the blanks after its text, as a row's last cell ends
};
constexpr KeptCell no_kept_cell = { 1, 0, 0, {}, 0 };

// The highest value that writes the same cell as value, written with that prefix and number:
// a thousandth of a tenth short of the next rounding up, so that no value up to it lies near a half.
uint64_t last_alike(const CellForm *form, uint64_t value, int p, uint32_t number);
// The same for a value find_whole_cell_number took, exactly: the last value whose tenths
// round down to number, short of the half.
uint64_t last_whole_alike(const CellForm *form, uint64_t value, int p, uint32_t number);

// A count of bytes in its column as format_cell writes it, made anew and kept with the values
// that write it alike; returns the cell's end.
char *make_kept_cell(char *o, const CellForm *form, KeptCell *kept, uint64_t value);

// The same, copied from the kept cell while the value stays in it: a comparison and a copy.
inline char *
format_kept_cell(char *o, const CellForm *form, KeptCell *kept, uint64_t value)
{
	if (value >= kept->low && value <= kept->high) {
		__builtin_memcpy(o, kept->text, 16);
		return o + kept->size;
	}
	return make_kept_cell(o, form, kept, value);
}

#endif
