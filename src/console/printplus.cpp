/*
 * Console output over one process-wide state: the verbosity filter, the terminal width read once
 * and cached, and the cells printld collects until printfl lays them out. wraptext decodes UTF-8
 * to code points, turns tabs and line breaks into blanks, splits the text into chunks and fills
 * lines greedily, cutting any chunk longer than a line. printft and printfl both wrap through it.
 * All writing goes to stdout through console_write. visible escapes control characters and
 * non-UTF-8 bytes in text quoted from outside.
 */
#include "console/printplus.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "core/unicode.hpp"

namespace veltrosan {
namespace {

// The single instance is shared by every printer. pln2 holds the cells printld adds until printfl
// takes them all.
struct ConsoleState {
    int verbose = 4;
    int largura = 0;  // 0 until first read
    std::vector<std::string> pln2;
};

ConsoleState& state() {
    static ConsoleState s;
    return s;
}

int query_terminal_width() {
    winsize ws{};
    // The width is used only when stdout is a terminal, the ioctl succeeds and it reports a
    // nonzero column count; otherwise the result is 80.
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return ws.ws_col;
    }
    return 80;
}

std::string join_display(const std::vector<Value>& args) {
    std::string text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) text.push_back(' ');
        text += args[i].str();
    }
    return text;
}

// ---- wrapping ----

using U32 = std::u32string;

bool is_letter(char32_t c) { return unicode::is_word(c) && unicode::digit_value(c) < 0; }
bool is_word_punct(char32_t c) {
    return unicode::is_word(c) || c == U'!' || c == U'"' || c == U'\'' || c == U'&' || c == U'.' || c == U',' ||
           c == U'?';
}

// Columns count code points from the last \n or \r. A tab pads to the next multiple of 8: in
// "ab\tc" the tab becomes 6 blanks and c lands at column 8. \v and \f advance the column like any
// other character and then become blanks.
U32 munge_whitespace(const U32& text) {
    U32 out;
    out.reserve(text.size());
    std::size_t col = 0;
    for (char32_t c : text) {
        if (c == U'\t') {
            std::size_t spaces = 8 - col % 8;
            out.append(spaces, U' ');
            col += spaces;
            continue;
        }
        if (c == U'\n' || c == U'\r') {
            col = 0;
        } else {
            ++col;
        }
        if (c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r') c = U' ';
        out.push_back(c);
    }
    return out;
}

// Length of a run of two or more hyphens at i that is followed by a word character; 0 otherwise.
std::size_t dash_run_before_word(const U32& s, std::size_t i) {
    std::size_t j = i;
    while (j < s.size() && s[j] == U'-') ++j;
    // Needs at least two hyphens and a word character after them. In "a--b" at i=1 the result is
    // 2; in "a-b" it is 0, so a single hyphen stays inside its word.
    if (j - i >= 2 && j < s.size() && unicode::is_word(s[j])) return j - i;
    return 0;
}

// Splits into chunks: runs of blanks, words, compound-word parts ending in their hyphen, and runs
// of two or more hyphens between words.
// The chunks are views into `s`, so that cutting a long word never copies the rest of it.
std::vector<std::u32string_view> split_chunks(const U32& s) {
    std::vector<std::u32string_view> chunks;
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        std::size_t len = 0;
        if (s[i] == U' ') {
            len = 1;
            while (i + len < n && s[i + len] == U' ') ++len;
        } else if (i > 0 && is_word_punct(s[i - 1]) && (len = dash_run_before_word(s, i)) > 0) {
            // em-dash chunk of its own
        } else {
            // Lazy word: the shortest run of non-blanks after which one of the endings matches.
            for (std::size_t k = 1; i + k <= n; ++k) {
                std::size_t j = i + k;  // position after the consumed part
                if (j < n && s[j] == U'-') {
                    // A compound break needs two letters on each side of the hyphen, or
                    // letter-hyphen-letter. "well-known" gives "well-" and "known". Digits are not
                    // letters, so "12-345" stays one chunk.
                    bool behind = (j >= 2 && is_letter(s[j - 1]) && is_letter(s[j - 2])) ||
                                  (j >= 3 && is_letter(s[j - 1]) && s[j - 2] == U'-' && is_letter(s[j - 3]));
                    bool ahead = j + 2 < n && is_letter(s[j + 1]) &&
                                 (is_letter(s[j + 2]) || (s[j + 2] == U'-' && j + 3 < n && is_letter(s[j + 3])));
                    if (behind && ahead) {
                        len = k + 1;
                        break;
                    }
                }
                if (j == n || s[j] == U' ') {
                    len = k;
                    break;
                }
                if (is_word_punct(s[j - 1]) && dash_run_before_word(s, j) > 0) {
                    len = k;
                    break;
                }
            }
            if (len == 0) len = 1;
        }
        // The views point into `s`, so wraptext keeps the munged text alive for as long as it uses
        // the chunks.
        chunks.push_back(std::u32string_view(s).substr(i, len));
        i += len;
    }
    return chunks;
}

bool is_blank_chunk(std::u32string_view c) {
    return std::all_of(c.begin(), c.end(), [](char32_t x) { return x == U' '; });
}

}  // namespace

std::string wraptext(std::string_view text, int width, std::string_view initial_indent,
                     std::string_view subsequent_indent) {
    const U32 munged = munge_whitespace(unicode::decode(text));
    std::vector<std::u32string_view> chunks = split_chunks(munged);
    // Reversed so that back() is the next chunk and taking it is a cheap pop_back.
    std::reverse(chunks.begin(), chunks.end());
    const U32 first_indent = unicode::decode(initial_indent);
    const U32 next_indent = unicode::decode(subsequent_indent);
    std::vector<U32> lines;
    while (!chunks.empty()) {
        std::vector<std::u32string_view> cur_line;
        long cur_len = 0;
        const U32& indent = lines.empty() ? first_indent : next_indent;
        // Can be zero or negative when the indent is as wide as the line; the cut below still
        // takes one character per pass.
        const long room = static_cast<long>(width) - static_cast<long>(indent.size());
        // A blank chunk at the start of any line after the first is dropped; the first line keeps
        // its leading blanks.
        if (!lines.empty() && is_blank_chunk(chunks.back())) chunks.pop_back();
        while (!chunks.empty()) {
            long l = static_cast<long>(chunks.back().size());
            if (cur_len + l > room) break;
            cur_line.push_back(chunks.back());
            chunks.pop_back();
            cur_len += l;
        }
        // Only a chunk that would not fit even on an empty line is cut. A shorter one waits for
        // the next line.
        if (!chunks.empty() && static_cast<long>(chunks.back().size()) > room) {
            long space_left = room < 1 ? 1 : room - cur_len;
            std::u32string_view& chunk = chunks.back();
            std::size_t end = static_cast<std::size_t>(space_left);
            if (static_cast<long>(chunk.size()) > space_left) {
                // Prefers to cut just after the last hyphen that fits. With room 5, "12-345678901"
                // gives "12-" on this line.
                std::size_t hyphen = chunk.rfind(U'-', end == 0 ? 0 : end - 1);
                if (hyphen != std::u32string_view::npos && hyphen >= end) hyphen = std::u32string_view::npos;
                // A chunk whose text before that hyphen is only hyphens is cut at the room limit
                // instead, so no line piece is made of hyphens alone.
                if (hyphen != std::u32string_view::npos && hyphen > 0 &&
                    std::any_of(chunk.begin(), chunk.begin() + static_cast<long>(hyphen),
                                [](char32_t c) { return c != U'-'; })) {
                    end = hyphen + 1;
                }
            }
            // A full line takes nothing of the word; its trailing blanks must still be dropped below.
            if (end > 0) cur_line.push_back(chunk.substr(0, end));
            chunk.remove_prefix(end);
            // Recounted because the cut piece may have been added to the line.
            cur_len = 0;
            for (const auto& c : cur_line) cur_len += static_cast<long>(c.size());
        }
        if (!cur_line.empty() && is_blank_chunk(cur_line.back())) {
            cur_len -= static_cast<long>(cur_line.back().size());
            cur_line.pop_back();
        }
        // A line left empty, such as one holding only blanks, is not emitted, so text made of
        // blanks wraps to the empty string.
        if (!cur_line.empty()) {
            U32 line = indent;
            for (const auto& c : cur_line) line += c;
            lines.push_back(std::move(line));
        }
        // A chunk that the cut took in full is left as an empty view and is removed here.
        if (!chunks.empty() && chunks.back().empty()) chunks.pop_back();
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out += unicode::encode(lines[i]);
    }
    return out;
}

void printplus(int verboseaux) { state().verbose = verboseaux; }

int verbosity() { return state().verbose; }

int terminal_width() {
    // Zero means not yet read, so set_terminal_width(0) makes the next call ask the terminal
    // again.
    if (state().largura == 0) state().largura = query_terminal_width();
    return state().largura;
}

void set_terminal_width(int width) { state().largura = width; }

void console_write(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Progress lines rewrite themselves with \r and would stay in the buffer without this flush.
    if (text.find('\r') != std::string_view::npos) std::fflush(stdout);
}

void console_flush() { std::fflush(stdout); }

void printft(const std::vector<Value>& args, const PrintOptions& opt) {
    if (opt.level > state().verbose) return;
    // Each indent step is four blanks; a negative ident counts as zero.
    const std::string indent(static_cast<std::size_t>(std::max(0, opt.ident)) * 4, ' ');
    std::string out = wraptext(join_display(args), terminal_width(), indent, indent);
    out += opt.end;
    console_write(out);
}

void printvb(const std::vector<Value>& args, const PrintOptions& opt) {
    if (opt.level > state().verbose) return;
    console_write(join_display(args) + opt.end);
}

void printld(std::string str) { state().pln2.push_back(std::move(str)); }

std::string visible(std::string_view text) {
    const auto plain = [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x7F;
    };
    // Text made only of printable ASCII is returned unchanged without decoding.
    if (std::all_of(text.begin(), text.end(), plain)) return std::string(text);
    const auto escape = [](std::string& out, unsigned value) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\x";
        out += kHex[value >> 4];
        out += kHex[value & 0xF];
    };
    std::string out;
    out.reserve(text.size() + 8);
    while (!text.empty()) {
        // Takes the offset of the first byte that is not valid UTF-8, or npos. The valid part
        // before it is decoded, and the bad byte is shown as \xNN and skipped.
        const std::size_t bad = unicode::invalid_utf8_at(text);
        for (const char32_t cp : unicode::decode(text.substr(0, bad))) {
            if (cp == U'\t') {
                out += "\\t";
            } else if (cp == U'\n') {
                out += "\\n";
            } else if (cp == U'\r') {
                out += "\\r";
            } else if (cp == 0 || unicode::is_control(cp)) {
                // Code points here are at most 0x9F, so the two hex digits of escape are enough;
                // NUL becomes \x00.
                escape(out, static_cast<unsigned>(cp));
            } else {
                unicode::append_utf8(out, cp);
            }
        }
        if (bad == std::string_view::npos) break;
        escape(out, static_cast<unsigned char>(text[bad]));
        text.remove_prefix(bad + 1);
    }
    return out;
}

int visuallen(std::string_view text) {
    std::u32string s = unicode::decode(text);
    int width = 0;
    for (char32_t c : s) {
        // With a control character present the widths are not trusted, and the count of code
        // points is returned: "a\tb" gives 3.
        if (unicode::is_control(c)) return static_cast<int>(s.size());
        width += unicode::char_width(c);
    }
    return width;
}

void printfl(int ident, int level) {
    std::vector<std::string> cells;
    // Swapping empties the collected cells first, so they are forgotten even when the level keeps
    // them from printing.
    cells.swap(state().pln2);
    if (cells.empty() || level > state().verbose) return;
    int maxcol = 0;
    for (const auto& c : cells) maxcol = std::max(maxcol, visuallen(c));
    const std::string indent(static_cast<std::size_t>(std::max(0, ident)) * 4, ' ');
    // An indent as wide as the terminal leaves no room: fall back to one character per column.
    const int aval = std::max(1, terminal_width() - 4 * ident);
    // Each column gets the widest cell plus one blank. With width 80 and ident 1, aval is 76; a
    // widest cell of 11 gives 6 columns of 12.
    int ncol = aval / (maxcol + 1);
    if (ncol == 0) ncol = 1;
    const int valcol = aval / ncol;
    std::string out = indent;
    int ii = 0;
    for (const auto& cell : cells) {
        // After ncol cells a new row starts under the same indent.
        if (++ii > ncol) {
            out += "\n" + indent;
            ii = 1;
        }
        const int nc = visuallen(cell);
        // A cell wider than the column wraps, and its further lines start at the indent instead of
        // its column.
        out += wraptext(cell, valcol, "", indent);
        if (nc < valcol) out.append(static_cast<std::size_t>(valcol - nc), ' ');
    }
    out += "\n";
    console_write(out);
}

}  // namespace veltrosan
