// UTF-8 decoding and the character classes the program needs: white space as a scripting
// language strips it, decimal digits of every script, word characters and terminal display width.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrosan::unicode {

// Decodes UTF-8; each maximal ill-formed subsequence becomes one U+FFFD (as Python's "replace").
std::u32string decode(std::string_view text);
// The same text with every ill-formed subsequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);
// The same text with every byte that is not part of a well-formed sequence replaced by a U+FFFD of
// its own (the Latin-1 byte E9 of "A<E9>B" gives "A<U+FFFD>B", a cut-short three-byte sequence two
// U+FFFD): names taken from the file system or the command line keep one mark per byte they lose.
std::string replace_invalid_bytes(std::string_view text);
// Byte position of the first ill-formed sequence (overlong forms, surrogates and code points above
// U+10FFFF included), or npos when the text is well-formed UTF-8.
std::size_t invalid_utf8_at(std::string_view text);
std::string encode(std::u32string_view text);
void append_utf8(std::string& out, char32_t cp);

// The 29 white-space code points of str.isspace().
bool is_space(char32_t cp);
// Value 0-9 of a Unicode decimal digit (category Nd), or -1.
int digit_value(char32_t cp);
// Letters, digits and underscore (a regular expression's \w).
bool is_word(char32_t cp);
// Control characters: U+0001..U+001F and U+007F..U+009F.
bool is_control(char32_t cp);
// Terminal columns of one character: 2 for wide and fullwidth, 0 for combining and format marks.
int char_width(char32_t cp);

// Removes white space (is_space) from both ends.
std::string strip(std::string_view text);
std::string lower(std::string_view text);  // ASCII letters only
std::size_t length(std::string_view text);  // code points

}  // namespace veltrosan::unicode
