// Text forms of numbers: the shortest round-trip float text, decimal rounding half to even on the
// exact binary value, and the lenient integer and float grammars behind toint and tonum.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/value.hpp"

namespace veltrosan {

// Shortest digits that read back as the same double, positional for decimal exponents -4..15
// ("4.0", "0.0001", "1000000000000000.0"), otherwise exponent form ("1e-05", "1e+16");
// "nan", "inf", "-inf".
std::string format_float(double x);

// Rounds to `ndigits` decimals (negative: tens, hundreds, ...) half to even on the exact binary value:
// 0.0625 -> 0.062 and 2.675 -> 2.67 at 3 and 2 decimals, 15 -> 20 at -1.
double round_half_even(double x, int ndigits);
// The same for an integer; empty when the rounded value does not fit in 64 bits.
std::optional<std::int64_t> round_half_even(std::int64_t x, int ndigits);
// Rounds an integer or float Value, keeping its kind; other kinds are returned unchanged. An integer
// whose rounded value does not fit in 64 bits throws std::overflow_error.
Value round_value(const Value& v, int ndigits);

// Running float sum with Neumaier's compensation, so that [1e16, 1.0, -1e16] sums to 1.0. The
// compensation is left out when it is not finite (a sum that reached infinity stays infinite).
class CompensatedSum {
public:
    void add(double v);
    // Adds without compensation, as a scripting language adds an integer to a float total.
    void add_plain(double v) { sum_ += v; }
    void reset(double start) {
        sum_ = start;
        comp_ = 0.0;
    }
    double value() const;

private:
    double sum_ = 0.0;
    double comp_ = 0.0;
};

// Integer text: optional white space, optional sign, decimal digits of any script with single
// underscores between digits, optional white space. Empty when the text does not match or the
// number does not fit in 64 bits.
std::optional<std::int64_t> parse_integer_text(std::string_view text);
// Float text: optional white space and sign, a decimal number (digits, optional point and
// fraction, optional exponent; underscores between digits) or inf/infinity/nan in any case.
// Too large a number gives infinity.
std::optional<double> parse_float_text(std::string_view text);

// An integer read leniently: a text of integer or whole float form, an integer, a boolean
// (unchanged), a whole finite float; false when the value is no whole number; null for other kinds.
Value toint(const Value& val);
// A configuration text read as true/false (true, yes, false, no), an integer, a float, or the
// trimmed text; numbers and booleans as toint; null for other kinds.
Value tonum(const Value& val);

}  // namespace veltrosan
