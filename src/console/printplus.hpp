// Console output: verbosity-filtered printing wrapped to the terminal width and indented in steps
// of four blanks (printft), plain progress printing (printvb), and the column listing of short
// cells (printld, printfl). Everything the program prints for the user goes through one buffered
// standard output stream.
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

// Raw writes to the shared standard output stream; text holding a carriage return is flushed at
// once so that progress lines show on a terminal.
void console_write(std::string_view text);
void console_flush();

}  // namespace veltrosan
