// Run-wide values of one brenvoll run: the parsed command line, the program identity, the command
// text, the project and the input file in hand. The entry point and the run loop set them; the
// per-call pipeline reads them.
#pragma once

#include <string>

#include "core/value.hpp"

namespace veltrosan::cli {

struct RunValues {
    // Every option and positional by its long name ("filein", "pathout", "line", ..., "tag"):
    // the text as given, or null when absent.
    Value args = Value::map();
    std::string program = "brenvoll";
    std::string programversion = "0.1";
    std::string programpatch = "1";
    // The whole command line, words joined by single blanks, first the program's absolute path; a
    // text, with each byte that is not part of valid UTF-8 as U+FFFD.
    std::string command;
    // The empty text, or the integer of -p.
    Value project = Value("");
    // The input file in hand, as the input naming gives it.
    std::string filein;
};

const RunValues& run_values();
void set_run_values(RunValues values);
void set_current_filein(std::string filein);

// "brenvoll 0.1.1": program, version and patch.
std::string version_text();

// The text of an option when it was given with a non-empty text; empty otherwise (an option given
// as an empty text counts as absent).
std::string option_text(const std::string& name);

}  // namespace veltrosan::cli
