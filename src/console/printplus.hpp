// Console output: verbosity-filtered printing wrapped to the terminal width and indented in steps
// of four blanks (printft), plain progress printing (printvb), the column listing of short cells
// (printld, printfl), and printers that show nested structures (printr, structmix, printrl,
// printrls). Everything the program prints for the user goes through one buffered stdout stream.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace veltrosan {

struct PrintOptions {
    int ident = 0;           // indent in steps of four blanks (printft only)
    int level = 1;           // written only when level <= verbosity
    std::string end = "\n";  // written after the message
};

// Sets the verbosity; it is 4 until the first call.
void printplus(int verboseaux);
int verbosity();

// Joins the display texts of the values with single blanks, wraps and indents them, writes them.
void printft(const std::vector<Value>& args, const PrintOptions& opt = {});
// Writes the display texts joined by single blanks as they are (no wrapping or indent).
void printvb(const std::vector<Value>& args, const PrintOptions& opt = {});

// Collects one cell for the next column listing.
void printld(std::string str);
// Writes the collected cells in equal-width columns under the indent, then forgets them.
void printfl(int ident, int level);
// Terminal columns a text takes; the number of characters when it holds a control character.
int visuallen(std::string_view text);

// Greedy line wrapping: tabs expanded to 8 columns, line breaks become blanks, long words cut,
// compound words broken after their hyphens. Lines are joined with line feeds.
std::string wraptext(std::string_view text, int width, std::string_view initial_indent,
                     std::string_view subsequent_indent);

// The terminal width read once from standard output (80 when it is no terminal).
int terminal_width();
// Fixes the width, for embedding and tests.
void set_terminal_width(int width);

// Text from outside the program (file names and what is taken from them, paths, messages that
// quote them) made safe for a console line: control characters (U+0000-U+001F, U+007F-U+009F) are
// shown as \t, \n, \r or \xNN and bytes that are no UTF-8 as \xNN, so that such text can neither
// send the terminal escape sequences nor break the line. Everything else stays as it is.
std::string visible(std::string_view text);

// Raw writes to the shared standard output stream; text holding a carriage return is flushed at
// once so that progress lines show on a terminal.
void console_write(std::string_view text);
void console_flush();

// ---- Structure printers ----
//
// They work on the caller's structure in place and remove from it what they print (a caller that
// needs the structure afterwards hands them a deep copy). Per-depth settings (`level`, `keyp`,
// `sep`) are either one value used at every depth, or a non-empty list whose element 0 serves the
// current depth and whose rest serves the deeper ones, the last element serving every depth below;
// the caller's list is never changed. An unusable setting throws std::invalid_argument.

// Prints a value depth by depth: the scalar entries of a map or list as one column listing, then
// each nested map or list under a "key:" heading one indent step further in. `level` is an integer
// or a list of integers per depth. `elem` picks and orders a map's keys (empty: all, in map order).
// With `dopop` each printed entry is removed; without it the structure is left whole. `deep` is
// the number of depths printed as blocks below this one (negative: all); the structures beyond it
// are rendered on one line by structmix.
void printr(const Value& obj1, int ident, const Value& level, const std::vector<std::string>& elem = {},
            bool dopop = true, int deep = -1);

// Renders a value on one line: a scalar as its display text, null as the empty text, a map or list
// as one part per entry (key prefix + rendered value) joined by `sep`. `keyp` is a text or list of
// texts per depth: with one "." the key goes in its place ("[.]: " gives "[name]: "), a prefix
// spelled "false" in any case gives no prefix, any other prefix is followed by the key. Rendered map
// entries and list elements are removed, at every depth; a map keeps the keys `elem` leaves out.
std::string structmix(const Value& obj1, const std::vector<std::string>& elem, const Value& keyp,
                      const Value& sep = " ");

// Prints the fields of a record named by `elem`, in that order: the scalar ones as one column
// listing, then each map or list field under a "key:" heading through printr one step further in.
// Printed fields are removed; null fields and keys the record lacks are passed over.
void printrl(const Value& obj1, const std::vector<std::string>& elem, int ident, const Value& level);

// Prints a structure in few lines: one line per map or list, made of `tx` and a "key: value" piece
// (a bare value for list elements with `nokey`) per scalar, each followed by `sep`; nested maps and
// lists follow depth first with the same prefix, indent and level and without their keys. `elem`
// picks the top map's keys (empty: all, in map order). Map entries printed and nested list elements
// are removed; scalar list elements stay.
void printrls(const Value& obj1, const std::vector<std::string>& elem, int ident, int level,
              bool nokey = false, std::string_view tx = "", std::string_view sep = "  ");

}  // namespace veltrosan
