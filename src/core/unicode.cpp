/*
 * Reads UTF-8 through utf8_step, which decode, the two replacing functions and invalid_utf8_at
 * share. They therefore agree on where an ill-formed sequence starts and how many bytes it spans.
 * Outside ASCII, character classes are found by binary search in the sorted range tables of
 * unicode_tables.inc; ASCII is answered directly.
 */
#include "core/unicode.hpp"

#include <algorithm>
#include <iterator>

namespace veltrosan::unicode {
namespace {

// Both ends are inclusive.
struct CodeRange {
    char32_t first;
    char32_t last;
};

#include "core/unicode_tables.inc"

template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t cp) {
    // upper_bound finds the first range starting after cp, so only the range before it can hold
    // cp, and only when cp does not pass its last. This needs each table sorted by first with no
    // overlaps.
    auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                               [](char32_t c, const CodeRange& r) { return c < r.first; });
    if (it == std::begin(table)) return false;
    --it;
    return cp <= it->last;
}

}  // namespace

namespace {

// One step of UTF-8 reading at byte i: a whole well-formed sequence, or the longest prefix of one
// (at least one byte) that is to be replaced as a unit.
struct Utf8Step {
    // The lead byte plus the continuation bytes accepted before the first bad byte or the end of
    // the text.
    std::size_t length;
    bool valid;
    // Meaningful only when valid.
    char32_t cp;
};

Utf8Step utf8_step(std::string_view text, std::size_t i) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const unsigned char c = s[i];
    if (c < 0x80) return {1, true, c};
    std::size_t need = 0;
    // Narrowing the second byte rejects overlong forms (E0 80..9F, F0 80..8F), surrogates (ED
    // A0..BF) and code points above U+10FFFF (F4 90..BF) right there.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // C0, C1, F5..FF and stray continuation bytes are one-byte invalid steps.
        return {1, false, 0};
    }
    std::size_t got = 0;
    while (got < need && i + 1 + got < n) {
        const unsigned char b = s[i + 1 + got];
        // With E2 82 41, E2 needs two more bytes and 82 is accepted, but 41 is not. The step has
        // length 2 and is invalid, and 41 is read next as 'A'.
        const bool ok = got == 0 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) break;
        cp = (cp << 6) | (b & 0x3F);
        ++got;
    }
    // The bad byte itself is never consumed, so it starts the next step.
    return {got + 1, got == need, cp};
}

// The text with its well-formed sequences kept and each ill-formed subsequence replaced by one
// U+FFFD, or by one U+FFFD per byte it holds.
std::string replace_ill_formed(std::string_view text, bool per_byte) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8_step(text, i);
        if (step.valid) {
            out.append(text.substr(i, step.length));
        } else {
            // With per_byte, the cut-short E2 82 gives two U+FFFD; without it, one.
            for (std::size_t b = 0; b < (per_byte ? step.length : 1); ++b) out += "\xEF\xBF\xBD";
        }
        i += step.length;
    }
    return out;
}

}  // namespace

std::u32string decode(std::string_view text) {
    std::u32string out;
    // At most one code point comes from each byte.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8_step(text, i);
        out.push_back(step.valid ? step.cp : char32_t{0xFFFD});
        i += step.length;
    }
    return out;
}

std::string replace_invalid_utf8(std::string_view text) { return replace_ill_formed(text, false); }

std::string replace_invalid_bytes(std::string_view text) { return replace_ill_formed(text, true); }

std::size_t invalid_utf8_at(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8_step(text, i);
        // The offset of the lead byte of the first invalid step.
        if (!step.valid) return i;
        i += step.length;
    }
    return std::string_view::npos;
}

void append_utf8(std::string& out, char32_t cp) {
    // The byte count follows from the value's range: U+00E9 gives C3 A9, from 0xC0 | 0x3 and 0x80
    // | 0x29.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) append_utf8(out, cp);
    return out;
}

bool is_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // The 18 listed cases plus the 11 code points U+2000..U+200A make 29.
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

int digit_value(char32_t cp) {
    if (cp >= U'0' && cp <= U'9') return static_cast<int>(cp - U'0');
    if (cp < 0x80) return -1;
    // kDigitZeros must be sorted, and the last zero at or below cp is taken. With a zero at Z, Z +
    // 5 gives 5, while Z + 12 gives -1.
    auto it = std::upper_bound(std::begin(kDigitZeros), std::end(kDigitZeros), cp);
    if (it == std::begin(kDigitZeros)) return -1;
    char32_t zero = *(it - 1);
    return cp - zero < 10 ? static_cast<int>(cp - zero) : -1;
}

bool is_word(char32_t cp) {
    if (cp < 0x80) {
        return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9') ||
               cp == U'_';
    }
    return in_ranges(kWordRanges, cp);
}

bool is_control(char32_t cp) { return (cp >= 0x01 && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F); }

int char_width(char32_t cp) {
    if (cp == 0) return 0;
    // Zero-width ranges are checked first, so a code point in both tables counts as zero.
    if (in_ranges(kZeroWidthRanges, cp)) return 0;
    if (in_ranges(kWideRanges, cp)) return 2;
    return 1;
}

std::string strip(std::string_view text) {
    // Ill-formed bytes become U+FFFD, so the result is well-formed UTF-8 even when the input is
    // not.
    std::u32string s = decode(text);
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return encode(std::u32string_view(s).substr(b, e - b));
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Bytes of multibyte sequences are never in 'A'..'Z', so they stay untouched.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::size_t length(std::string_view text) {
    std::size_t n = 0;
    // Counts bytes that are not continuation bytes (10xxxxxx); "é" as C3 A9 counts 1.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace veltrosan::unicode
