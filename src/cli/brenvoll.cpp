/*
 * Implements the command-line front end of brenvoll. It parses the words after the program name
 * against a fixed option table and prints usage, help or version text. Otherwise it checks the
 * input and output paths and processes each input file. For every file, the line, agent, customer
 * and date fields come from one of three sources: forced options, a user-given format, or a
 * default rule over the parts of the file name split at a separator. The result name is built from
 * those fields. Most helpers read options through option_text instead of parameters, and
 * brenvoll_main calls set_run_values after parsing and before any of them run.
 */
#include "cli/brenvoll.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "cli/runvalues.hpp"
#include "config/timezone.hpp"
#include "console/error.hpp"
#include "console/printplus.hpp"
#include "core/numtext.hpp"
#include "core/unicode.hpp"
#include "pipeline/pipeline.hpp"

namespace veltrosan::cli {
namespace {

// ---- command line ----

enum class OptKind { Help, Version, Value };

// One row of the option table. Help and Version rows have no field and take no value. Every Value
// row takes exactly one argument and is stored in args under its field.
struct OptSpec {
    std::string short_name;  // "-l", or empty
    std::string long_name;   // "--line"
    std::string field;       // key in args
    std::string help;
    OptKind kind;
};

// A function-local static, so the table is built once and the OptSpec pointers kept in Word stay
// valid for the whole run.
const std::vector<OptSpec>& option_specs() {
    static const std::vector<OptSpec> specs = {
        {"-h", "--help", "", "show this help message and exit", OptKind::Help},
        {"-l", "--line", "line", "Force Receive Line (optional)", OptKind::Value},
        {"-a", "--agent", "agent", "Force agent (optional)", OptKind::Value},
        {"-r", "--customer", "customer", "Force Customer (optional)", OptKind::Value},
        {"-d", "--date", "date", "Force Date of Contact (optional)", OptKind::Value},
        {"-t", "--timezone", "timezone", "Timezone only if naive Date (optional)", OptKind::Value},
        {"-s", "--separator", "separator", "Define Separator (optional)", OptKind::Value},
        {"-f", "--format", "format", "Define Format (optional)", OptKind::Value},
        {"-e", "--move", "move", "Move source file to Path (optional)", OptKind::Value},
        {"-v", "--verbose", "verbose", "Verbose level (optional)", OptKind::Value},
        {"-p", "--project", "project", "Project name (optional)", OptKind::Value},
        {"-g", "--tag", "tag", "Alternative to tag.yaml file (optional)", OptKind::Value},
        {"", "--version", "", "show program's version number and exit", OptKind::Version},
    };
    return specs;
}

struct Positional {
    std::string name;
    std::string help;
};

// The two required positionals in order. parse_command_line fills them by index: the first plain
// word is filein, the second is pathout.
const std::array<Positional, 2> kPositionals = {
    {{"filein", "Input File or Path"}, {"pathout", "Output Path"}}};

// ASCII-only uppercasing; every other byte is left unchanged, so "timezone" becomes "TIMEZONE".
std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// Only meaningful for Value options; for help and version the field is empty, so the metavar is
// empty too.
std::string metavar(const OptSpec& o) { return upper(o.field); }

// Gives "-l/--line" for options with a short form and just "--version" otherwise; used in usage
// error messages.
std::string display_names(const OptSpec& o) {
    return o.short_name.empty() ? o.long_name : o.short_name + "/" + o.long_name;
}

// "usage: brenvoll [-h] [-l LINE] ... filein pathout", wrapped like a standard argument parser
// does at 78 columns: options first, the positionals on lines of their own when it wraps.
std::string usage_text(const std::string& prog) {
    const std::size_t text_width = 78;
    const std::string prefix = "usage: ";
    std::vector<std::string> opt_parts;
    for (const OptSpec& o : option_specs()) {
        std::string first = o.short_name.empty() ? o.long_name : o.short_name;
        opt_parts.push_back("[" + first + (o.kind == OptKind::Value ? " " + metavar(o) : "") + "]");
    }
    std::vector<std::string> pos_parts;
    for (const Positional& p : kPositionals) pos_parts.push_back(p.name);

    std::string one_line = prog;
    for (const auto& part : opt_parts) one_line += " " + part;
    for (const auto& part : pos_parts) one_line += " " + part;
    // The single-line form is used only when "usage: " plus the whole line fits in 78 columns.
    // With thirteen bracketed options this is exceeded, so the wrapped form is the normal output.
    if (prefix.size() + one_line.size() <= text_width) return prefix + one_line + "\n";

    // Continuation lines line up under the first option: "usage: " (7) plus a program name such as
    // "brenvoll" (8) plus one space gives 16 columns.
    const std::string indent(prefix.size() + prog.size() + 1, ' ');
    std::vector<std::string> lines;
    auto add_lines = [&](const std::vector<std::string>& parts, bool first_group) {
        std::string line;
        // Each part adds its size plus one for its leading space, so the count starts one column
        // short. For example, 6 + ("brenvoll" 8 + 1) = 15, which is where "usage: brenvoll" really
        // ends.
        std::size_t line_len = first_group ? prefix.size() - 1 : indent.size() - 1;
        for (const auto& part : parts) {
            // The wrap is decided before a part is added. The non-empty test keeps a part wider
            // than the whole width from producing an empty line; such a part goes on a line by
            // itself.
            if (line_len + 1 + part.size() > text_width && !line.empty()) {
                lines.push_back(indent + line);
                line.clear();
                line_len = indent.size() - 1;
            }
            line += (line.empty() ? "" : " ") + part;
            line_len += part.size() + 1;
        }
        if (!line.empty()) lines.push_back(indent + line);
        // The first group always holds the program name, so lines is never empty here. Its first
        // line follows "usage: " directly, so the indent that add_lines put in front of it is
        // taken off again.
        if (first_group) lines.front() = lines.front().substr(indent.size());
    };
    std::vector<std::string> first = {prog};
    first.insert(first.end(), opt_parts.begin(), opt_parts.end());
    add_lines(first, true);
    // A separate call, so once the text wraps the positionals start on a fresh line and never
    // share one with the options.
    add_lines(pos_parts, false);
    std::string out = prefix;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out + "\n";
}

// Help text starts at column 24. An invocation that leaves at least two spaces before that column
// is padded; a longer one puts the help on the next line, indented 24. For example, "  -l LINE,
// --line LINE" is 22 characters, and 22 + 2 = 24, so it stays on one line. "  -t TIMEZONE,
// --timezone TIMEZONE" is too long and wraps.
std::string help_entry(const std::string& invocation, const std::string& help) {
    const std::size_t help_position = 24;
    std::string line = "  " + invocation;
    if (line.size() + 2 <= help_position) {
        line.append(help_position - line.size(), ' ');
    } else {
        line += "\n" + std::string(help_position, ' ');
    }
    return line + help + "\n";
}

std::string help_text(const std::string& prog) {
    std::string out = usage_text(prog) + "\n" + version_text() + "\n\npositional arguments:\n";
    for (const Positional& p : kPositionals) out += help_entry(p.name, p.help);
    out += "\noptions:\n";
    for (const OptSpec& o : option_specs()) {
        std::string invocation;
        if (o.kind == OptKind::Value) {
            invocation = o.short_name + " " + metavar(o) + ", " + o.long_name + " " + metavar(o);
        } else {
            invocation = o.short_name.empty() ? o.long_name : o.short_name + ", " + o.long_name;
        }
        out += help_entry(invocation, o.help);
    }
    return out;
}

// A type of its own, so brenvoll_main catches only command-line mistakes and answers them with the
// usage text and exit code 2; other exceptions pass through.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One word of the command line as the parser sees it.
struct Word {
    std::string text;
    const OptSpec* option = nullptr;    // the option it names, if any
    std::optional<std::string> joined;  // a value joined to the option (-v3, -v=3, --verbose=3)
    bool short_group = false;           // joined without "=" to a short option: -v3, or -hv for -h -v
    bool unknown_option = false;        // looks like an option the parser does not know
};

// Matches "-5", "-5.25" and "-.5", but not "-", "-5." or "-x". A word matched here is kept as a
// value word instead of being reported as an unknown option, so "-v -1" works.
bool looks_like_negative_number(std::string_view s) {
    if (s.size() < 2 || s[0] != '-') return false;
    std::size_t i = 1, digits_before = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits_before;
    if (i == s.size()) return digits_before > 0;
    if (s[i] != '.') return false;
    ++i;
    std::size_t digits_after = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits_after;
    return i == s.size() && digits_after > 0;
}

// Exact match on the long name or, where one exists, the short name; an empty short name never
// matches.
const OptSpec* exact_option(std::string_view s) {
    for (const OptSpec& o : option_specs()) {
        if (s == o.long_name || (!o.short_name.empty() && s == o.short_name)) return &o;
    }
    return nullptr;
}

// Tries, in order: a plain word, an exact option, an option with "=value", an unambiguous prefix
// of a long option, then a short option with text attached. For example, "--verb=3" becomes
// --verbose with "3", "--ver" throws as ambiguous (verbose and version), "-v3" becomes -v with "3"
// as a short group, and "-x" becomes an unknown option.
Word classify(const std::string& text) {
    Word w;
    w.text = text;
    // A single "-" and any word not starting with "-" are plain words.
    if (text.size() < 2 || text[0] != '-') return w;
    if ((w.option = exact_option(text))) return w;
    std::size_t eq = text.find('=');
    if (eq != std::string::npos) {
        // Catches "-v=3" and "--line=x". Here the joined text may be empty, as in "--line=", which
        // gives an empty value rather than an error.
        if ((w.option = exact_option(std::string_view(text).substr(0, eq)))) {
            w.joined = text.substr(eq + 1);
            return w;
        }
    }
    if (text.compare(0, 2, "--") == 0) {
        // Without "=" (eq is npos), the whole word is the name being matched.
        std::string_view name = std::string_view(text).substr(0, eq);
        std::vector<const OptSpec*> matches;
        for (const OptSpec& o : option_specs()) {
            // A longer name never matches a shorter long_name, because the comparison covers the
            // whole of name. Exact long names already returned above, so only true abbreviations
            // reach this point.
            if (o.long_name.compare(0, name.size(), name) == 0) matches.push_back(&o);
        }
        if (matches.size() > 1) {
            std::string list;
            for (const OptSpec* m : matches) list += (list.empty() ? "" : ", ") + m->long_name;
            throw UsageError("ambiguous option: " + std::string(name) + " could match " + list);
        }
        if (matches.size() == 1) {
            w.option = matches.front();
            if (eq != std::string::npos) w.joined = text.substr(eq + 1);
            return w;
        }
    } else if (const OptSpec* o = exact_option(std::string_view(text).substr(0, 2))) {
        w.option = o;
        w.joined = text.substr(2);
        w.short_group = true;
        return w;
    }
    // Words containing a space, and negative numbers, stay plain so they can serve as option
    // values or positionals.
    if (looks_like_negative_number(text) || text.find(' ') != std::string::npos) return w;
    w.unknown_option = true;
    return w;
}

enum class Outcome { Run, Help, Version };

// Parses the words after the program name into `args`. Help and version act as soon as they are
// met; usage errors throw UsageError.
Outcome parse_command_line(const std::vector<std::string>& words, Value& args) {
    std::vector<Word> classified;
    // Equal to words.size() when there is no "--" on the line.
    std::size_t end_of_options = words.size();
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Only the first "--" counts. It is not kept itself, and every word after it is stored as
        // plain text without classification, so "-- -x" passes "-x" as a positional.
        if (words[i] == "--") {
            end_of_options = i;
            break;
        }
        classified.push_back(classify(words[i]));
    }
    // The words after "--" land in classified starting at index end_of_options, because the "--"
    // itself was dropped.
    for (std::size_t i = end_of_options + 1; i < words.size(); ++i) {
        Word w;
        w.text = words[i];
        classified.push_back(w);
    }
    // An option just before "--" cannot take the first word after it as its value: "-l -- x" fails
    // with "expected one argument" for -l.
    auto is_value_word = [&](std::size_t i) {
        return i < classified.size() && !classified[i].option && !classified[i].unknown_option &&
               !(i == end_of_options && end_of_options < words.size());
    };

    // Every positional and value option gets a key up front, so later lookups find an entry even
    // when the option was not given.
    args = Value::map({{"filein", Value()}, {"pathout", Value()}});
    for (const OptSpec& o : option_specs()) {
        if (o.kind == OptKind::Value) args[o.field] = Value();
    }
    std::vector<std::string> positionals, extras;
    for (std::size_t i = 0; i < classified.size(); ++i) {
        const Word& w = classified[i];
        // Unknown options are gathered and reported together with surplus positionals, but only
        // after the required positionals are found to be present.
        if (w.unknown_option) {
            extras.push_back(w.text);
            continue;
        }
        if (!w.option) {
            positionals.push_back(w.text);
            continue;
        }
        const OptSpec& o = *w.option;
        // Help and version end the parse at once, so later mistakes are not seen: "-h --bogus"
        // prints help. An ambiguous prefix anywhere still throws, since classification ran first.
        if (o.kind != OptKind::Value) {
            // A flag at the head of a group of short options ("-hv 3") acts like the flag alone.
            if (w.joined && !w.short_group) {
                throw UsageError("argument " + display_names(o) + ": ignored explicit argument '" +
                                 *w.joined + "'");
            }
            return o.kind == OptKind::Help ? Outcome::Help : Outcome::Version;
        }
        // A repeated option simply overwrites its earlier value, so the last one given wins.
        if (w.joined) {
            args[o.field] = Value(*w.joined);
        } else if (is_value_word(i + 1)) {
            args[o.field] = Value(classified[++i].text);
        } else {
            throw UsageError("argument " + display_names(o) + ": expected one argument");
        }
    }
    // The missing names are listed in positional order, for example "pathout" alone when one word
    // was given.
    if (positionals.size() < kPositionals.size()) {
        std::string missing;
        for (std::size_t k = positionals.size(); k < kPositionals.size(); ++k) {
            missing += (missing.empty() ? "" : ", ") + kPositionals[k].name;
        }
        throw UsageError("the following arguments are required: " + missing);
    }
    // Every positional beyond the second is reported as unrecognized.
    for (std::size_t k = kPositionals.size(); k < positionals.size(); ++k) extras.push_back(positionals[k]);
    if (!extras.empty()) {
        std::string list;
        for (const auto& e : extras) list += (list.empty() ? "" : " ") + e;
        throw UsageError("unrecognized arguments: " + list);
    }
    args["filein"] = Value(positionals[0]);
    args["pathout"] = Value(positionals[1]);
    return Outcome::Run;
}

// Decimal integer text with optional sign and surrounding blanks, as the -v and -p values need.
std::int64_t integer_option(const std::string& name, const std::string& text) {
    // A failure here is std::invalid_argument, not UsageError, so brenvoll_main's usage handler
    // does not catch it.
    auto v = parse_integer_text(text);
    if (!v) throw std::invalid_argument("the " + name + " value '" + text + "' is no integer");
    return *v;
}

std::string make_command(int argc, char** argv) {
    std::error_code ec;
    // Takes the running executable's full path from the /proc link rather than from argv[0].
    std::string command = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) throw std::runtime_error("cannot find the running program's path: " + ec.message());
    // Arguments are joined by single spaces without quoting, so an argument that contains spaces
    // cannot be told apart from several arguments.
    for (int i = 1; i < argc; ++i) command += std::string(" ") + argv[i];
    // The command goes into every result as text; file names among its words may hold any bytes.
    return unicode::replace_invalid_bytes(command);
}

// ---- paths ----

// The path text with repeated and trailing slashes and "." components removed, the way paths are
// shown to the user and joined ("out/" is "out", "./x.wav" is "x.wav", "" is ".").
std::string path_text(std::string_view p) {
    const bool absolute = !p.empty() && p.front() == '/';
    std::string out = absolute ? "/" : "";
    std::size_t i = 0;
    // The loop runs up to and including p.size(), so the text after the last slash is processed;
    // empty input runs once and yields ".". For example, "a//b/./c/" becomes "a/b/c", and "/"
    // stays "/".
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view part = p.substr(i, j - i);
        if (!part.empty() && part != ".") {
            // No slash is added right after the root "/", so "/x" is not turned into "//x".
            if (!out.empty() && out.back() != '/') out += '/';
            out += part;
        }
        i = j + 1;
    }
    return out.empty() ? "." : out;
}

// A "." directory is left out, so entries listed from the current directory come out bare, like
// "x.wav". The directory must not be empty; path_text never returns empty text.
std::string join_path(const std::string& dir, const std::string& name) {
    if (dir == ".") return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A directory and a name joined for display: "." stays ("./x.wav"), a final slash is not doubled.
std::string in_directory(const std::string& dir, const std::string& name) {
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Expects path_text output: "a/b" gives "a", "/x" gives "/", and "x" gives ".".
std::string parent_of(const std::string& normalized) {
    std::size_t slash = normalized.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : normalized.substr(0, slash);
}

// "a/b" gives "b"; "/" gives an empty name, which brenvoll_main checks for when naming the
// program.
std::string name_of(const std::string& normalized) {
    std::size_t slash = normalized.rfind('/');
    return slash == std::string::npos ? normalized : normalized.substr(slash + 1);
}

// File type after following symbolic links; nothing when the path does not exist or cannot be
// looked at.
std::optional<mode_t> file_type(const std::string& path) {
    struct stat st {};
    // An empty path is answered without calling stat. stat follows symbolic links, so a link to a
    // directory counts as a directory.
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Only the file-type bits are kept, so the result can be compared with S_IFDIR and S_IFREG
    // directly.
    return st.st_mode & S_IFMT;
}

// A path with no type (missing or unreadable) is neither a directory nor a regular file.
bool is_dir(const std::optional<mode_t>& t) { return t && *t == S_IFDIR; }
bool is_regular(const std::optional<mode_t>& t) { return t && *t == S_IFREG; }

// The input must be a regular file or a directory, and a directory input may not be combined with
// a forced date. The output must be an existing directory; a regular file and any other type each
// get their own message. Every failure is reported through failexit with code 3.
void check_paths(const std::string& filein, const std::string& pathout) {
    const auto in = file_type(filein);
    if (!in) failexit(3, Value("Error, FileIn " + filein + " is not a valide Path or File!"));
    if (is_dir(in)) {
        if (!option_text("date").empty()) failexit(3, Value("Error, Input path found, no -date allowed!"));
    } else if (!is_regular(in)) {
        failexit(3, Value("Error, Input File or Path Error"));
    }
    const auto out = file_type(pathout);
    if (!out) failexit(3, Value("Error, PathOut " + pathout + " is not a valide Path!"));
    if (is_regular(out)) failexit(3, Value("Error, PathOut " + pathout + " must be a Path, not a File!"));
    if (!is_dir(out)) failexit(3, Value("Error, PathOut " + pathout + " must be a Path!"));
}

// ---- naming ----

// Splits at every occurrence of `sep` from left to right; empty pieces are kept.
std::vector<std::string> split_at(const std::string& text, const std::string& sep) {
    // "a__b" split at "_" gives "a", "" and "b"; text without the separator gives one part holding
    // all of it.
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(sep, start);
        if (at == std::string::npos) break;
        parts.push_back(text.substr(start, at - start));
        start = at + sep.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

// The order in which dofilesplit tries separators; the first one giving an acceptable number of
// parts wins. "_" comes before "-", so "a_b_c_d-e" splits into four parts and keeps "d-e" whole.
constexpr std::array<const char*, 11> kSeparators = {"_", "#", "|", "&", "+", "*", ",", "-", "/", ".", ";"};

// The timezone option is passed along. is_date counts only a boolean result as "not a date", and
// formatfiles puts the text form of the result, not the raw field, into the result name.
Value date_check(const std::string& text) { return config::isdate(text, option_text("timezone")); }

bool is_date(const std::string& text) { return !date_check(text).is_bool(); }

// A forced field becomes part of the result file's name: it must not lead out of the output
// directory.
void check_forced_field(const char* option, const char* label) {
    const std::string text = option_text(option);
    if (text.find('/') != std::string::npos || text.find('\0') != std::string::npos) {
        failexit(6, Value(std::string("Error, Wrong ") + label + " parameter " + text + "!"));
    }
}

struct Fields {
    std::string line, agent, customer, date;
};

// Format letters come from l, a, c and d, each at most once, and the leading name parts are
// assigned to them in order. For example, format "dl" with "x_y_z" sets date to "x" and line to
// "y"; the leftover "z" is handled below.
Fields format_mode(const std::string& filename, const std::string& format) {
    // Decoded as UTF-8, so a multi-byte character is reported whole in the error message.
    const std::u32string letters = unicode::decode(format);
    for (char32_t c : letters) {
        std::string ch;
        unicode::append_utf8(ch, c);
        if (c != U'l' && c != U'a' && c != U'c' && c != U'd') {
            failexit(6, Value("Error, Wrong format caracter " + ch + "!"));
        }
        if (std::count(letters.begin(), letters.end(), c) > 1) {
            failexit(6, Value("Error, Wrong Format duplication " + ch));
        }
    }
    // The name must split into at least as many parts as there are format letters, and at most
    // four.
    const FileSplit split = dofilesplit(filename, static_cast<int>(letters.size()), 4);
    const auto& parts = split.filesplit;
    Fields f;
    auto field_of = [&f](char32_t letter) -> std::string& {
        switch (letter) {
            case U'l':
                return f.line;
            case U'a':
                return f.agent;
            case U'c':
                return f.customer;
            default:
                return f.date;
        }
    };
    std::size_t index = 0;
    // Safe indexing: the split yields at least as many parts as there are letters.
    for (char32_t c : letters) field_of(c) = parts[index++];

    const std::array<std::pair<const char*, std::string*>, 4> forced = {
        {{"line", &f.line}, {"agent", &f.agent}, {"customer", &f.customer}, {"date", &f.date}}};
    // A forced option replaces whatever the format placed in that field, but the name part it took
    // stays used up.
    for (const auto& [option, field] : forced) {
        if (!option_text(option).empty()) *field = option_text(option);
    }
    // Parts not claimed by the format fill the still-empty fields in the order line, agent,
    // customer, date. For example, format "a" with "bob_l1_cust_dd" gives agent "bob", line "l1",
    // customer "cust" and date "dd".
    for (const auto& [option, field] : forced) {
        if (index < parts.size() && field->empty()) {
            *field = parts[index++];
            // A date part that is no date gives way to the part after it.
            if (field == &f.date && index < parts.size() && !is_date(f.date)) f.date = parts[index];
        }
    }
    // All four fields must end up non-empty; the first empty one found, in this order, is the one
    // reported.
    if (f.line.empty()) failexit(6, Value("Error, no Line parameter given!"));
    if (f.agent.empty()) failexit(6, Value("Error, no agent parameter given!"));
    if (f.customer.empty()) failexit(6, Value("Error, no Customer parameter given!"));
    if (f.date.empty()) failexit(6, Value("Error, no Date parameter given!"));
    return f;
}

Fields default_mode(const std::string& filename) {
    const std::string fl = option_text("line"), fa = option_text("agent"), fc = option_text("customer"),
                      fd = option_text("date");
    // Each forced field lowers the number of name parts required: with agent forced the name must
    // split into three or four parts.
    const int forced = !fl.empty() + !fa.empty() + !fc.empty() + !fd.empty();
    const int formatmin = 4 - forced;
    const FileSplit split = dofilesplit(filename, formatmin, 4);
    const auto& p = split.filesplit;
    const std::size_t n = p.size();

    // The part each field takes when it is not forced.
    std::string line, agent, customer, date;
    // With four parts, each field takes its own position whatever is forced; forced values still
    // win in the return below.
    if (n == 4) {
        line = p[0], agent = p[1], customer = p[2], date = p[3];
    } else if (static_cast<int>(n) == formatmin) {
        std::size_t index = 0;
        if (fl.empty()) line = p[index++];
        if (fa.empty()) agent = p[index++];
        if (fc.empty()) customer = p[index++];
        if (fd.empty()) date = p[index++];
    } else if (n == 3) {
        line = p[0];
        if (!fd.empty()) {
            agent = p[1], customer = p[2];
        } else {
            agent = !fl.empty() ? p[0] : p[1], customer = p[1], date = p[2];
        }
    } else {
        // Two parts: the split gives at least formatmin parts, so only this case is left.
        line = p[0];
        if (!fd.empty()) {
            agent = !fl.empty() ? p[0] : p[1], customer = p[1];
        } else {
            agent = p[0], customer = p[0], date = p[1];
        }
    }
    // Every forced option overrides the part chosen above.
    return Fields{fl.empty() ? line : fl, fa.empty() ? agent : fa, fc.empty() ? customer : fc,
                  fd.empty() ? date : fd};
}

// Names every input file, hands it to the pipeline and moves it afterwards. A directory is listed
// once, before the first file: results written into it during the run are not picked up.
void run_loop(const std::string& pathin, const std::string& pathout) {
    const bool from_directory = is_dir(file_type(pathin));
    std::vector<std::string> files;
    if (from_directory) {
        const std::string dir = path_text(pathin);
        // Entries come in the directory iterator's own order, which is unspecified; "." and ".."
        // are not listed.
        for (const auto& entry : std::filesystem::directory_iterator(pathin)) {
            files.push_back(join_path(dir, entry.path().filename().string()));
        }
    } else {
        files.push_back(pathin);
    }

    std::set<std::string> results;
    const std::string move = option_text("move");
    for (const std::string& file : files) {
        // Subdirectories and other non-regular entries of a directory are skipped silently; a
        // single input file was already checked by check_paths.
        if (from_directory && !is_regular(file_type(file))) continue;
        // An input name that is not valid UTF-8 only triggers a warning; the file is still
        // processed.
        if (unicode::invalid_utf8_at(file) != std::string::npos) {
            printft({Value("Warning, name of input " + visible(file) +
                           " is not valid UTF-8, the result shows each invalid byte as U+FFFD!")},
                    {.ident = 0, .level = 1});
        }
        const Naming naming = formatfiles(file, pathout);
        // Two inputs with one result name would overwrite the first result.
        if (!results.insert(naming.fileout).second) {
            failexit(3, Value("Error, FileOut " + naming.fileout + " is already a result of this run!"));
        }
        set_current_filein(naming.filein);
        const Value maindata = Value::map({{"date", Value(naming.date)},
                                           {"line", Value(naming.line)},
                                           {"agent", Value(naming.agent)},
                                           {"customer", Value(naming.customer)}});
        // maindata carries the fields with invalid bytes replaced and the date in its normalized
        // text form.
        pipeline::audiotranscription(naming.filein, naming.fileout, maindata, run_values().command);
        // Each file is moved right after its own processing, and only when the move option was
        // given.
        filemove(move, file);
    }
}

}  // namespace

// The extension is everything after the last dot of the whole name, and a name without a dot has
// an empty extension. For example, "L_A_C_D.wav" gives stem "L_A_C_D", extension "wav" and four
// parts. The part count must lie between splitmin and splitmax.
FileSplit dofilesplit(const std::string& filenamec, int splitmin, int splitmax) {
    FileSplit result;
    std::string stem = filenamec;
    const std::size_t dot = filenamec.rfind('.');
    if (dot != std::string::npos) {
        stem = filenamec.substr(0, dot);
        result.fileext = filenamec.substr(dot + 1);
    }
    auto fits = [&](const std::vector<std::string>& parts) {
        const auto n = static_cast<int>(parts.size());
        return n >= splitmin && n <= splitmax;
    };
    const std::string separator = option_text("separator");
    // A given separator is used alone; if it gives the wrong count there is no fallback to the
    // table.
    if (!separator.empty()) {
        result.filesplit = split_at(stem, separator);
        if (!fits(result.filesplit))
            failexit(6, Value("Error, Filename has incorrect number of parameters!"));
    } else {
        bool found = false;
        // Each table separator is tried in turn, and the loop stops at the first whose part count
        // lies in range.
        for (const char* sep : kSeparators) {
            result.filesplit = split_at(stem, sep);
            if ((found = fits(result.filesplit))) break;
        }
        if (!found) failexit(6, Value("Error, Filename has incorrect number of parameters!"));
    }
    result.filesplitlen = static_cast<int>(result.filesplit.size());
    return result;
}

Naming formatfiles(const std::string& pathin, const std::string& pathout) {
    // Checked before any mode is chosen, so a bad forced field is refused even when the file name
    // alone would have served.
    check_forced_field("line", "Line");
    check_forced_field("agent", "agent");
    check_forced_field("customer", "Customer");

    const std::string in = path_text(pathin);
    const std::string filename = name_of(in);
    const bool all_forced = !option_text("line").empty() && !option_text("agent").empty() &&
                            !option_text("customer").empty() && !option_text("date").empty();
    const std::string format = option_text("format");

    Fields f;
    std::string date_message_end;
    // With all four fields forced, the file name is not split at all, so it needs no separator.
    if (all_forced) {
        f = Fields{option_text("line"), option_text("agent"), option_text("customer"), option_text("date")};
    } else if (!format.empty()) {
        f = format_mode(filename, format);
    } else {
        f = default_mode(filename);
        // Only in default mode does the wrong-date message end with "!".
        date_message_end = "!";
    }

    // Whatever the mode, the date field must satisfy date_check.
    if (!is_date(f.date)) failexit(6, Value("Error, Wrong Date parameter " + f.date + date_message_end));
    printpar(Value(f.line), Value(f.agent), Value(f.customer), Value(f.date));
    const std::string iso = date_check(f.date).as_text();

    Naming naming;
    // The input is rebuilt as parent plus name, so "x.wav" becomes "./x.wav", because in_directory
    // keeps ".".
    naming.filein = in_directory(parent_of(in), filename);
    // The result name joins line, agent, customer and the normalized date with "_" and adds no
    // extension. Unlike the naming fields below, it keeps the raw bytes.
    naming.fileout = in_directory(path_text(pathout), f.line + "_" + f.agent + "_" + f.customer + "_" + iso);
    naming.line = unicode::replace_invalid_bytes(f.line);
    naming.agent = unicode::replace_invalid_bytes(f.agent);
    naming.customer = unicode::replace_invalid_bytes(f.customer);
    naming.date = iso;
    return naming;
}

// The fields come from the file name or the options: shown with their control characters escaped.
void printpar(const Value& line, const Value& agent, const Value& customer, const Value& date) {
    // Each field is passed through visible before printing, and one newline is written after the
    // last of them.
    printft({"Parameters recognized"}, {.ident = 0, .level = 1});
    printft({"Line: " + visible(line.str())}, {.ident = 1, .level = 1, .end = ""});
    printft({"Agent: " + visible(agent.str())}, {.ident = 1, .level = 1, .end = ""});
    printft({"Customer: " + visible(customer.str())}, {.ident = 1, .level = 1, .end = ""});
    printft({"Date: " + visible(date.str())}, {.ident = 1, .level = 1, .end = ""});
    console_write("\n");
}

void filemove(const std::string& move, const std::string& file) {
    // An empty move option means the file stays where it is.
    if (move.empty()) return;
    if (!is_dir(file_type(move))) failexit(3, Value("Error, PathMove " + move + " is not a valide Path!"));
    // The file keeps its own last path component in the move directory.
    const std::string name = name_of(path_text(file));
    const std::string target = join_path(path_text(move), name);
    // Already in the move directory (the move directory is where the file lives): a rename onto
    // itself changes nothing, so there is nothing to do and nothing to refuse.
    struct stat from = {};
    struct stat to = {};
    // lstat does not follow links, so only the very same directory entry target (same device and
    // inode) counts as already in place.
    if (::lstat(file.c_str(), &from) == 0 && ::lstat(target.c_str(), &to) == 0 && from.st_dev == to.st_dev &&
        from.st_ino == to.st_ino) {
        return;
    }
    // Never replace what is already in the move directory: an archived recording must not be lost.
    int rc = ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    // A cross-device move fails with EXDEV, takes no fallback, and reaches the final throw.
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // File systems without the no-replace rename: a hard link cannot replace either.
        rc = ::link(file.c_str(), target.c_str());
        // If the source cannot be removed after linking, the new link is removed again, so the
        // file is not left in both places.
        if (rc == 0 && ::unlink(file.c_str()) != 0) {
            const int err = errno;
            ::unlink(target.c_str());
            throw std::system_error(err, std::generic_category(), "cannot move " + file + " to " + target);
        }
    }
    if (rc == 0) return;
    // An existing target is reported through failexit with code 3, and the source stays where it
    // is.
    if (errno == EEXIST) {
        failexit(3,
                 Value("Error, PathMove " + move + " already holds " + name + ", the file was not moved!"));
    }
    throw std::system_error(errno, std::generic_category(), "cannot move " + file + " to " + target);
}

// Re-executes the program with glibc.malloc.hugetlb=1 added to GLIBC_TUNABLES. execv returns only
// on failure, and in that case the variable is put back the way it was.
void restart_with_huge_pages(char** argv) {
    constexpr const char* kSetting = "glibc.malloc.hugetlb=1";
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    const bool had_tunables = tunables != nullptr;
    const std::string current = had_tunables ? tunables : "";
    // Any existing hugetlb setting is left alone and there is no restart; the restarted process
    // sees the setting and so does not restart again.
    if (current.find("glibc.malloc.hugetlb") != std::string::npos) return;
    const std::string wanted = current.empty() ? kSetting : current + ":" + kSetting;
    // If the variable cannot be set, the program carries on without restarting.
    if (::setenv("GLIBC_TUNABLES", wanted.c_str(), 1) != 0) return;
    ::execv("/proc/self/exe", argv);
    if (had_tunables) {
        ::setenv("GLIBC_TUNABLES", current.c_str(), 1);
    } else {
        ::unsetenv("GLIBC_TUNABLES");
    }
}

int brenvoll_main(int argc, char** argv) {
    ::setenv("TORCHAUDIO_USE_BACKEND_DISPATCHER", "1", 1);
    RunValues run;
    // The command is recorded and stored before parsing, so it is available even when the
    // arguments turn out to be wrong.
    run.command = make_command(argc, argv);
    set_run_values(run);

    // Base name of argv[0]. A missing argv[0], "/" or "." yields an empty name or ".", and then
    // run.program is used instead.
    std::string prog = argc > 0 ? name_of(path_text(argv[0])) : "";
    if (prog.empty() || prog == ".") prog = run.program;
    // Skips the program name; std::min keeps the range empty when argc is 0.
    const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
    Outcome outcome;
    try {
        outcome = parse_command_line(words, run.args);
    } catch (const UsageError& e) {
        // The message may quote the arguments, file names among them.
        std::string text = usage_text(prog) + prog + ": error: " + visible(e.what()) + "\n";
        std::fputs(text.c_str(), stderr);
        return 2;
    }
    // Help and version return before any path is checked.
    if (outcome == Outcome::Help) {
        console_write(help_text(prog));
        return 0;
    }
    if (outcome == Outcome::Version) {
        console_write(version_text() + "\n");
        return 0;
    }
    // Stored again now that run.args is filled; every option_text call below comes after this.
    set_run_values(run);

    // Verbosity defaults to 2. A given value is clamped to int range, so "99999999999" becomes
    // INT_MAX; non-integer text throws std::invalid_argument, which is not caught here.
    int verbose = 2;
    if (const std::string v = option_text("verbose"); !v.empty()) {
        verbose = static_cast<int>(std::clamp<std::int64_t>(integer_option("verbose", v), INT_MIN, INT_MAX));
    }
    printplus(verbose);
    // The project is optional and, when given, must be an integer.
    if (const std::string p = option_text("project"); !p.empty())
        run.project = Value(integer_option("project", p));
    set_run_values(run);

    const std::string filein = run.args["filein"].as_text();
    const std::string pathout = run.args["pathout"].as_text();
    // Paths are checked once for the whole run, before any file is named or processed.
    check_paths(filein, pathout);

    run_loop(filein, pathout);
    return 0;
}

}  // namespace veltrosan::cli
