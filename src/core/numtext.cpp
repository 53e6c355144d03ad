/*
 * Converts between doubles, integers and their decimal text. format_float lays out the shortest
 * scientific digits from std::to_chars in positional or exponent form. round_half_even rounds at
 * decimal places through printf-style formatting, and at tens and above on the exact decimal
 * expansion from exact_decimal. CompensatedSum keeps a Neumaier error term beside its running sum.
 * The text readers decode UTF-8, trim white space, take one sign, fold digits of any script to
 * ASCII while dropping underscores, and then check the grammar; toint and tonum build on them and
 * use whole_float_to_int when a float is whole.
 */
#include "core/numtext.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/unicode.hpp"

namespace veltrosan {
namespace {

// 2^63 is exact in binary, so comparisons against it are exact. It is the exclusive upper bound of
// int64_t and the magnitude of its minimum.
constexpr double kTwo63 = 9223372036854775808.0;

// Decimal digits of the exact binary value of x (no sign), with the position of the point.
struct ExactDecimal {
    std::string digits;  // without leading zeros, except a lone "0"
    // The count of integer characters printed, which include the "0" before the point when |x| <
    // 1: 0.25 gives point 1 and digits starting "025", and 1234.5 gives point 4 and "12345"
    // followed by zeros.
    int point;           // number of integer digits
};

ExactDecimal exact_decimal(double x) {
    // 1100 decimals hold every binary fraction of a double (1074 at most), and up to 309 integer
    // digits come before them.
    std::vector<char> buf(1100 + 309 + 8);
    // The sign is dropped here; round_half_even restores it with copysign.
    int n = std::snprintf(buf.data(), buf.size(), "%.1100f", std::fabs(x));
    std::string s(buf.data(), static_cast<std::size_t>(n));
    // Fixed notation with 1100 decimals always prints a point, so find cannot miss.
    std::size_t dot = s.find('.');
    ExactDecimal d{s.substr(0, dot) + s.substr(dot + 1), static_cast<int>(dot)};
    return d;
}

// Keeps the ASCII digits of a number text after removing single underscores between digits;
// empty when an underscore is misplaced.
bool strip_underscores(std::u32string_view in, std::string& out) {
    // An underscore is dropped only when both neighbours are digits of some script: "1_000" gives
    // "1000", while "_1", "1_", "1__0" and "1_." fail. The return value is the verdict; on failure
    // out may already hold characters, and callers discard them.
    for (std::size_t i = 0; i < in.size(); ++i) {
        char32_t cp = in[i];
        if (cp == U'_') {
            if (i == 0 || i + 1 >= in.size() || unicode::digit_value(in[i - 1]) < 0 ||
                unicode::digit_value(in[i + 1]) < 0) {
                return false;
            }
            continue;
        }
        // Digits of other scripts fold to their ASCII digit. Other ASCII passes through for the
        // caller's grammar check, and any other non-ASCII character rejects the text.
        int dv = unicode::digit_value(cp);
        if (dv >= 0) {
            out.push_back(static_cast<char>('0' + dv));
        } else if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else {
            return false;
        }
    }
    return true;
}

// Trims the same ends as unicode::strip, but as a view into the caller's decoded string, which
// must outlive the result.
std::u32string_view trim(std::u32string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && unicode::is_space(s[b])) ++b;
    while (e > b && unicode::is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool equals_ascii_nocase(std::string_view a, std::string_view lower_b) {
    // Only ASCII letters are folded, so lower_b must already be lowercase to match.
    return unicode::lower(a) == lower_b;
}

bool is_digit_run(std::string_view s) {
    // Empty text is no run, so a bare sign or an empty exponent fails.
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Float from a whole finite value, as an integer Value when it fits.
Value whole_float_to_int(double d, const Value& otherwise) {
    // The range is [-2^63, 2^63), so -2^63 converts and 2^63 stays out. NaN, infinities and 2.5
    // all fall to otherwise.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -kTwo63 && d < kTwo63) {
        return Value(static_cast<std::int64_t>(d));
    }
    return otherwise;
}

}  // namespace

std::string format_float(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string sign;
    // to_chars writes '-' for -0.0 too, so -0.0 formats as "-0.0".
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    std::size_t epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp = std::atoi(sci.c_str() + epos + 1);
    std::string digits;
    for (char c : mant) {
        if (c != '.') digits.push_back(c);
    }
    // Positional case. 1.5e+02 has digits "15" and exp 2, so one zero is padded to "150.0".
    // 1.25e+00 splits after one digit to "1.25". 1e-04 gets three zeros after the point: "0.0001".
    if (exp >= -4 && exp < 16) {
        std::string out;
        if (exp < 0) {
            out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
        } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
            out = digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." +
                  digits.substr(static_cast<std::size_t>(exp) + 1);
        }
        return sign + out;
    }
    // One digit goes before the point, and the exponent gets a sign and at least two digits, as in
    // 1.5e+16.
    std::string out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return sign + out + ebuf;
}

double round_half_even(double x, int ndigits) {
    // Zero, NaN and infinities pass through as they are, so -0.0 keeps its sign.
    if (!std::isfinite(x) || x == 0.0) return x;
    if (ndigits > 330) return x;
    if (ndigits >= 0) {
        // The 400 spare characters cover up to 309 integer digits, the sign, the point and the
        // terminator. strtod reads back the nearest double of the rounded text.
        std::vector<char> buf(static_cast<std::size_t>(ndigits) + 400);
        std::snprintf(buf.data(), buf.size(), "%.*f", ndigits, x);
        return std::strtod(buf.data(), nullptr);
    }
    // Round at a power of ten above the units digit, on the exact value.
    ExactDecimal d = exact_decimal(x);
    // With x = 1250 and ndigits = -2: point is 4, keep is 2, head is "12" and tail is "50...".
    int keep = d.point + ndigits;  // integer digits kept
    // Fewer integer digits than the rounding unit needs means x is below a tenth of that unit, so
    // the result is a zero carrying x's sign.
    if (keep < 0) return std::copysign(0.0, x);
    std::string head = d.digits.substr(0, static_cast<std::size_t>(keep));
    std::string tail = d.digits.substr(static_cast<std::size_t>(keep));
    bool round_up = false;
    if (!tail.empty()) {
        char first = tail[0];
        // Only digits after the first decide between above and exactly half. For 1250 at -2 the
        // tail "50..." is an exact tie, and the last kept digit 2 is even, so the result is 1200.
        bool rest_zero = tail.find_first_not_of('0', 1) == std::string::npos;
        if (first > '5' || (first == '5' && !rest_zero)) {
            round_up = true;
        } else if (first == '5') {
            // An empty head is a kept value of zero, which is even, so 500 at -3 rounds down to 0.
            int last = head.empty() ? 0 : head.back() - '0';
            round_up = last % 2 == 1;
        }
    }
    std::string number = head.empty() ? "0" : head;
    if (round_up) {
        // The carry runs through trailing nines: 995 at -1 has head "99" with an odd tie, which
        // becomes "100" and then 100e1 = 1000.
        int i = static_cast<int>(number.size()) - 1;
        while (i >= 0 && number[static_cast<std::size_t>(i)] == '9') number[static_cast<std::size_t>(i--)] = '0';
        if (i < 0) {
            number.insert(number.begin(), '1');
        } else {
            ++number[static_cast<std::size_t>(i)];
        }
    }
    // The kept digits are scaled back by the exponent -ndigits.
    number.push_back('e');
    number += std::to_string(-ndigits);
    return std::copysign(std::strtod(number.c_str(), nullptr), x);
}

std::optional<std::int64_t> round_half_even(std::int64_t x, int ndigits) {
    if (ndigits >= 0) return x;
    // |x| < 2^63 < 5 * 10^19, so rounding at 10^20 or above always gives 0.
    if (ndigits < -19) return 0;
    // 10^19 and the product q * pow both fit in 128 bits.
    __int128 pow = 1;
    for (int i = 0; i < -ndigits; ++i) pow *= 10;
    const __int128 v = x;
    __int128 q = v / pow;
    __int128 r = v % pow;
    // C++ division truncates toward zero, so for negatives the remainder is moved into [0, pow)
    // and the quotient floored. For -15 at -1, q goes from -1 to -2 and r from -5 to 5.
    if (r < 0) {
        r += pow;
        q -= 1;
    }
    // Ties go to the even quotient: -15 gives -20 and 25 gives 20.
    if (2 * r > pow || (2 * r == pow && (q % 2 != 0))) q += 1;
    const __int128 rounded = q * pow;
    // Rounding near the limits can leave the range. INT64_MAX at -1 rounds up to
    // 9223372036854775810, so the result is checked before narrowing.
    if (rounded > std::numeric_limits<std::int64_t>::max() || rounded < std::numeric_limits<std::int64_t>::min()) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(rounded);
}

void CompensatedSum::add(double v) {
    const double t = sum_ + v;
    // t is the rounded sum; subtracting the larger-magnitude addend back out of t first recovers
    // the bits lost to rounding. 1e16 plus 1.0 gives t = 1e16 and adds 1.0 to comp_, and a later
    // -1e16 adds 0.
    if (std::fabs(sum_) >= std::fabs(v)) {
        comp_ += (sum_ - t) + v;
    } else {
        comp_ += (v - t) + sum_;
    }
    sum_ = t;
}

double CompensatedSum::value() const {
    // Skipping a zero compensation keeps a -0.0 sum as -0.0, since -0.0 + 0.0 is +0.0.
    return (comp_ != 0.0 && std::isfinite(comp_)) ? sum_ + comp_ : sum_;
}

Value round_value(const Value& v, int ndigits) {
    if (v.is_int()) {
        const auto rounded = round_half_even(v.as_int(), ndigits);
        // An integer that cannot stay in range throws rather than turning into a float.
        if (!rounded) throw std::overflow_error("rounding " + v.str() + " leaves the integer range");
        return Value(*rounded);
    }
    if (v.is_float()) return Value(round_half_even(v.as_float(), ndigits));
    return v;
}

std::optional<std::int64_t> parse_integer_text(std::string_view text) {
    // Ill-formed bytes decode to U+FFFD, which strip_underscores rejects as non-ASCII.
    std::u32string all = unicode::decode(text);
    std::u32string_view s = trim(all);
    bool negative = false;
    // Only one sign is taken, so "+-5" leaves "-5" and fails the digit check.
    if (!s.empty() && (s[0] == U'+' || s[0] == U'-')) {
        negative = s[0] == U'-';
        s.remove_prefix(1);
    }
    std::string digits;
    // is_digit_run rejects empty text, inner spaces, a point or a second sign.
    if (!strip_underscores(s, digits) || !is_digit_run(digits)) return std::nullopt;
    // Stopping as soon as the value passes 2^63 keeps acc from wrapping on long runs. 2^63 itself
    // still passes here, because -2^63 is in range.
    unsigned __int128 acc = 0;
    for (char c : digits) {
        acc = acc * 10 + static_cast<unsigned>(c - '0');
        if (acc > static_cast<unsigned __int128>(kTwo63)) return std::nullopt;
    }
    // A positive 9223372036854775808 is one past INT64_MAX.
    if (!negative && acc == static_cast<unsigned __int128>(kTwo63)) return std::nullopt;
    __int128 signed_acc = negative ? -static_cast<__int128>(acc) : static_cast<__int128>(acc);
    return static_cast<std::int64_t>(signed_acc);
}

std::optional<double> parse_float_text(std::string_view text) {
    std::u32string all = unicode::decode(text);
    std::u32string_view s = trim(all);
    bool negative = false;
    if (!s.empty() && (s[0] == U'+' || s[0] == U'-')) {
        negative = s[0] == U'-';
        s.remove_prefix(1);
    }
    std::string body;
    if (!strip_underscores(s, body)) return std::nullopt;
    double value;
    // Case is folded, so "INF", "Infinity" and "nAn" match, and the sign taken above still
    // applies, giving -inf.
    if (equals_ascii_nocase(body, "inf") || equals_ascii_nocase(body, "infinity")) {
        value = INFINITY;
    } else if (equals_ascii_nocase(body, "nan")) {
        value = NAN;
    } else {
        // mantissa: digits [. digits] with at least one digit; then optional exponent
        std::size_t epos = body.find_first_of("eE");
        std::string mant = body.substr(0, epos);
        std::size_t dot = mant.find('.');
        std::string ip = mant.substr(0, dot);
        std::string fp = dot == std::string::npos ? "" : mant.substr(dot + 1);
        // Each side of the point must be empty or all digits, and at least one side must hold
        // digits. "5.", ".5" and "5.5" pass; "." fails, and "1.2.3" fails because its fraction
        // "2.3" is not all digits.
        if ((!ip.empty() && !is_digit_run(ip)) || (!fp.empty() && !is_digit_run(fp)) || (ip.empty() && fp.empty())) {
            return std::nullopt;
        }
        if (epos != std::string::npos) {
            std::string ex = body.substr(epos + 1);
            // The exponent may carry one sign and needs at least one digit, so "1e" and "1e+"
            // fail.
            if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.erase(0, 1);
            if (!is_digit_run(ex)) return std::nullopt;
        }
        // Only text that passed the checks reaches strtod, and all of it is ASCII by now. Overflow
        // yields HUGE_VAL.
        value = std::strtod(body.c_str(), nullptr);
    }
    // The sign is applied last, so "-0" gives -0.0.
    return negative ? -value : value;
}

Value toint(const Value& val) {
    if (val.is_text()) {
        // Integer form is tried first so values beyond 2^53 keep every digit. The float grammar
        // comes after: "1e3" gives 1000 and "2.5" gives false.
        if (auto i = parse_integer_text(val.as_text())) return Value(*i);
        if (auto f = parse_float_text(val.as_text())) return whole_float_to_int(*f, Value(false));
        return Value(false);
    }
    // Booleans stay booleans rather than becoming 0 or 1.
    if (val.is_int() || val.is_bool()) return val;
    if (val.is_float()) return whole_float_to_int(val.as_float(), Value(false));
    return Value();
}

Value tonum(const Value& val) {
    if (val.is_text()) {
        const std::string lowered = unicode::lower(val.as_text());
        // The words are matched on untrimmed text, so " yes" falls through both parsers and comes
        // back as the text "yes".
        if (lowered == "true" || lowered == "yes") return Value(true);
        if (lowered == "false" || lowered == "no") return Value(false);
        if (auto i = parse_integer_text(val.as_text())) return Value(*i);
        // A whole float text becomes an integer ("2.0" gives 2); "2.5" and "inf" stay floats.
        if (auto f = parse_float_text(val.as_text())) return whole_float_to_int(*f, Value(*f));
        return Value(unicode::strip(val.as_text()));
    }
    if (val.is_int() || val.is_bool()) return val;
    // A whole finite float such as 3.0 becomes the integer 3.
    if (val.is_float()) return whole_float_to_int(val.as_float(), val);
    return Value();
}

}  // namespace veltrosan
