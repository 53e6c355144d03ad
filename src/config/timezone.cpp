#include "config/timezone.hpp"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace veltrosan::config {
namespace {

struct DateTime {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0, micro = 0;
    std::optional<int> offset;  // seconds east of UTC, when the text gives one
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A cursor over the date text. Every reader either consumes what it recognises and returns true,
// or leaves the position where it was.
class Scanner {
public:
    explicit Scanner(std::string_view text) : s_(text) {}

    bool at_end() const { return i_ >= s_.size(); }
    char peek(std::size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
    std::size_t pos() const { return i_; }
    void reset(std::size_t p) { i_ = p; }

    std::size_t digit_run() const {
        std::size_t n = 0;
        while (is_digit(peek(n))) ++n;
        return n;
    }
    std::size_t alpha_run() const {
        std::size_t n = 0;
        while (is_alpha(peek(n))) ++n;
        return n;
    }
    // Reads exactly n digits (the caller has checked they are there).
    int number(std::size_t n) {
        int v = 0;
        for (std::size_t k = 0; k < n; ++k) v = v * 10 + (s_[i_++] - '0');
        return v;
    }
    std::string word(std::size_t n) {
        std::string w;
        for (std::size_t k = 0; k < n; ++k) w.push_back(lower(s_[i_++]));
        return w;
    }
    bool accept(char c) {
        if (peek() != c || at_end()) return false;
        ++i_;
        return true;
    }
    std::size_t skip_blanks() {
        std::size_t n = 0;
        while (!at_end() && is_blank(peek())) ++i_, ++n;
        return n;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// Month by English name or three-letter abbreviation ("jan", "january", "sept"); 0 when unknown.
int month_by_name(const std::string& w) {
    static const std::array<const char*, 12> names = {"january",   "february", "march",    "april",
                                                      "may",       "june",     "july",     "august",
                                                      "september", "october",  "november", "december"};
    for (int m = 0; m < 12; ++m) {
        std::string_view full = names[static_cast<std::size_t>(m)];
        if (w == full || (w.size() == 3 && full.substr(0, 3) == w)) return m + 1;
    }
    return w == "sept" ? 9 : 0;
}

bool parse_month_name(Scanner& sc, int& month) {
    std::size_t n = sc.alpha_run();
    if (n < 3) return false;
    std::size_t start = sc.pos();
    int m = month_by_name(sc.word(n));
    if (m == 0) {
        sc.reset(start);
        return false;
    }
    month = m;
    return true;
}

// A year of four digits, or of two as recorders write it: 00-68 are 2000-2068, 69-99 are 1969-1999.
bool parse_year(Scanner& sc, int& year) {
    const std::size_t n = sc.digit_run();
    if (n == 4) {
        year = sc.number(4);
        return true;
    }
    if (n != 2) return false;
    const int yy = sc.number(2);
    year = yy <= 68 ? 2000 + yy : 1900 + yy;
    return true;
}

// The calendar date at the start of the text. Forms: 2024-01-15 (also with / or .), 20240115,
// and the compact 202401151020 / 20240115102030 with the time joined on; 01/15/2024 and 01/15/24
// read month first (day first when the first number cannot be a month), so 15.01.24 is
// 2024-01-15; 15 Jan 2024, 15-Jan-2024, 15Jan2024, 15-Jan-24, Jan 15 2024, January 15, 2024.
// Sets `with_time` when the compact form carried the time.
bool parse_date(Scanner& sc, DateTime& dt, bool& with_time) {
    with_time = false;
    std::size_t n = sc.digit_run();
    if (n == 4) {
        dt.year = sc.number(4);
        char sep = sc.peek();
        if (sep != '-' && sep != '/' && sep != '.') return false;
        sc.accept(sep);
        std::size_t m = sc.digit_run();
        if (m >= 1 && m <= 2) {
            dt.month = sc.number(m);
        } else if (sep != '-' || !parse_month_name(sc, dt.month)) {
            return false;
        }
        if (!sc.accept(sep)) return false;
        std::size_t d = sc.digit_run();
        if (d < 1 || d > 2) return false;
        dt.day = sc.number(d);
        return true;
    }
    if (n == 8 || n == 12 || n == 14) {
        dt.year = sc.number(4);
        dt.month = sc.number(2);
        dt.day = sc.number(2);
        if (n >= 12) {
            dt.hour = sc.number(2);
            dt.minute = sc.number(2);
            if (n == 14) dt.second = sc.number(2);
            with_time = true;
        }
        return true;
    }
    if (n == 1 || n == 2) {
        int first = sc.number(n);
        char sep = sc.peek();
        if (sep == '-' || sep == '/' || sep == '.') {
            sc.accept(sep);
            std::size_t m = sc.digit_run();
            if (m >= 1 && m <= 2) {
                int second = sc.number(m);
                if (!sc.accept(sep) || !parse_year(sc, dt.year)) return false;
                // Ambiguous numeric dates read month first; a first number above 12 is the day.
                dt.month = first;
                dt.day = second;
                if (first > 12 && second <= 12) std::swap(dt.month, dt.day);
                return true;
            }
        } else if (sep == ' ') {
            sc.skip_blanks();
        } else if (is_alpha(sep)) {
            sep = '\0';  // the month name follows the day directly, and the year the month
        } else {
            return false;
        }
        // Day, month name, year.
        if (!parse_month_name(sc, dt.month)) return false;
        if (sep != '\0' && !sc.accept(sep)) return false;
        if (sep == ' ') sc.skip_blanks();
        dt.day = first;
        return parse_year(sc, dt.year);
    }
    if (n == 0 && parse_month_name(sc, dt.month)) {
        // Month name, day, optional comma, year.
        if (sc.skip_blanks() == 0) return false;
        std::size_t d = sc.digit_run();
        if (d < 1 || d > 2) return false;
        dt.day = sc.number(d);
        sc.accept(',');
        if (sc.skip_blanks() == 0 || sc.digit_run() != 4) return false;
        dt.year = sc.number(4);
        return true;
    }
    return false;
}

// Fraction of a second after '.' or ',': the first six digits, as microseconds.
bool parse_fraction(Scanner& sc, DateTime& dt) {
    std::size_t start = sc.pos();
    if (!sc.accept('.') && !sc.accept(',')) return true;
    std::size_t f = sc.digit_run();
    if (f == 0) {
        sc.reset(start);
        return false;
    }
    int micro = 0;
    for (std::size_t k = 0; k < 6; ++k) micro = micro * 10 + (k < f ? sc.peek(k) - '0' : 0);
    sc.reset(sc.pos() + f);
    dt.micro = micro;
    return true;
}

// 10:20, 9:05:30, 10:20:30.5, the compact 1020 and 102030, with an optional am/pm; after a 'T' also
// the hour alone.
bool parse_time(Scanner& sc, DateTime& dt, bool after_t) {
    std::size_t n = sc.digit_run();
    if (n >= 1 && n <= 2 && sc.peek(n) == ':') {
        dt.hour = sc.number(n);
        sc.accept(':');
        if (sc.digit_run() != 2) return false;
        dt.minute = sc.number(2);
        if (sc.accept(':')) {
            if (sc.digit_run() != 2) return false;
            dt.second = sc.number(2);
            if (!parse_fraction(sc, dt)) return false;
        }
    } else if (n == 4 || n == 6) {
        dt.hour = sc.number(2);
        dt.minute = sc.number(2);
        if (n == 6) {
            dt.second = sc.number(2);
            if (!parse_fraction(sc, dt)) return false;
        }
    } else if (after_t && n == 2) {
        dt.hour = sc.number(2);
    } else {
        return false;
    }
    std::size_t before = sc.pos();
    sc.skip_blanks();
    std::size_t w = sc.alpha_run();
    if (w == 2) {
        std::size_t at = sc.pos();
        std::string ampm = sc.word(2);
        if (ampm == "am" || ampm == "pm") {
            if (dt.hour < 1 || dt.hour > 12) return false;
            dt.hour = dt.hour % 12 + (ampm == "pm" ? 12 : 0);
            return true;
        }
        sc.reset(at);
    }
    sc.reset(before);
    return true;
}

// Z, UTC, GMT, +02, +0200, +02:00, -03:30:15.
bool parse_offset(Scanner& sc, DateTime& dt) {
    if (sc.accept('Z') || sc.accept('z')) {
        dt.offset = 0;
        return true;
    }
    if (sc.alpha_run() == 3) {
        std::size_t at = sc.pos();
        std::string w = sc.word(3);
        if (w == "utc" || w == "gmt") {
            dt.offset = 0;
            return true;
        }
        sc.reset(at);
        return false;
    }
    char sign = sc.peek();
    if (sign != '+' && sign != '-') return false;
    sc.accept(sign);
    int h = 0, m = 0, s = 0;
    std::size_t n = sc.digit_run();
    if (n == 2) {
        h = sc.number(2);
        if (sc.accept(':')) {
            if (sc.digit_run() != 2) return false;
            m = sc.number(2);
            if (sc.accept(':')) {
                if (sc.digit_run() != 2) return false;
                s = sc.number(2);
            }
        }
    } else if (n == 4) {
        h = sc.number(2);
        m = sc.number(2);
    } else {
        return false;
    }
    if (h > 23 || m > 59 || s > 59) return false;
    int total = h * 3600 + m * 60 + s;
    dt.offset = sign == '-' ? -total : total;
    return true;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static const std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[static_cast<std::size_t>(m - 1)];
}

bool valid(const DateTime& dt) {
    return dt.year >= 1 && dt.month >= 1 && dt.month <= 12 && dt.day >= 1 &&
           dt.day <= days_in_month(dt.year, dt.month) && dt.hour <= 23 && dt.minute <= 59 && dt.second <= 59;
}

// The whole text as one complete date; nothing may be left over.
std::optional<DateTime> parse_datetime(std::string_view text) {
    Scanner sc(text);
    sc.skip_blanks();
    DateTime dt;
    bool with_time = false;
    if (!parse_date(sc, dt, with_time)) return std::nullopt;
    bool time_given = with_time;
    if (!with_time && (sc.peek() == 'T' || sc.peek() == 't') && is_digit(sc.peek(1))) {
        sc.accept(sc.peek());
        if (!parse_time(sc, dt, true)) return std::nullopt;
        time_given = true;
    }
    // 20240115-102030: six digits after a hyphen are a time (an offset has two or four).
    if (!time_given && sc.peek() == '-') {
        const std::size_t dash = sc.pos();
        sc.accept('-');
        if (sc.digit_run() == 6) {
            if (!parse_time(sc, dt, false)) return std::nullopt;
            time_given = true;
        } else {
            sc.reset(dash);
        }
    }
    std::size_t blanks = sc.skip_blanks();
    if (!time_given && blanks > 0 && is_digit(sc.peek())) {
        if (!parse_time(sc, dt, false)) return std::nullopt;
        time_given = true;
        blanks = sc.skip_blanks();
    }
    // An offset follows a time directly, or stands apart after blanks.
    if (!sc.at_end() && (time_given || blanks > 0)) {
        if (!parse_offset(sc, dt)) return std::nullopt;
        sc.skip_blanks();
    }
    if (!sc.at_end() || !valid(dt)) return std::nullopt;
    return dt;
}

// An IANA key: components of letters, digits and . _ + - joined by single slashes; no component
// is empty, "." or "..", or begins with '-'. Anything else could name a file outside the zone
// database.
bool well_formed_zone_key(std::string_view key) {
    if (key.empty() || key.size() > 255) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t end = key.find('/', start);
        std::string_view part = key.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty() || part == "." || part == ".." || part.front() == '-') return false;
        for (char c : part) {
            if (!is_alpha(c) && !is_digit(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
        }
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

std::string iso_text(const DateTime& dt, int offset) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", dt.year, dt.month, dt.day, dt.hour,
                  dt.minute, dt.second);
    std::string out = buf;
    if (dt.micro != 0) {
        std::snprintf(buf, sizeof buf, ".%06d", dt.micro);
        out += buf;
    }
    const int a = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    out += buf;
    if (a % 60 != 0) {
        std::snprintf(buf, sizeof buf, ":%02d", a % 60);
        out += buf;
    }
    return out;
}

// The offset that `zone` gives the wall-clock time; for a skipped or repeated time, the offset
// in force before the change.
int zone_offset(const cctz::time_zone& zone, const DateTime& dt) {
    const cctz::civil_second civil(dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second);
    const auto lookup = zone.lookup(civil);
    const std::int64_t wall = civil - cctz::civil_second(1970, 1, 1, 0, 0, 0);
    const std::int64_t instant = lookup.pre.time_since_epoch().count();
    return static_cast<int>(wall - instant);
}

}  // namespace

UnknownTimeZone::UnknownTimeZone(const std::string& key) : std::runtime_error("unknown time zone: " + key) {}

Value isdate(std::string_view datestr, std::string_view timezone) {
    cctz::time_zone zone;
    if (timezone.empty()) {
        zone = cctz::local_time_zone();
    } else {
        if (!well_formed_zone_key(timezone)) return Value(false);
        if (!cctz::load_time_zone(std::string(timezone), &zone)) throw UnknownTimeZone(std::string(timezone));
    }
    auto dt = parse_datetime(datestr);
    if (!dt) return Value(false);
    const int offset = dt->offset ? *dt->offset : zone_offset(zone, *dt);
    return Value(iso_text(*dt, offset));
}

}  // namespace veltrosan::config
