// The table of exit codes and the one coded way to end a run (failexit), plus the guard that turns
// any unforeseen failure into exit status 1 with a one-line description on standard error.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "core/value.hpp"

namespace veltrosan {

// Text of an exit code 0..16 ("Sucess", "Wrong Parameters", ...); throws std::out_of_range otherwise.
const std::string& error_text(int code);

// Prints "Error <code>: <text>" and "Details:  <detail>" on standard output at any verbosity,
// flushes and ends the process with `code`. An unknown code prints nothing and throws
// std::invalid_argument, which ends the run as an unexpected failure.
[[noreturn]] void failexit(int code, const Value& data);

// Tests install a hook that is called after the two lines are printed, instead of ending the
// process; the hook must not return (it throws). Pass nullptr to remove it.
using FailexitHook = std::function<void(int code, const std::string& detail)>;
void set_failexit_hook(FailexitHook hook);

// Input the program refuses for a documented reason that has no exit code of its own (an audio file
// it cannot read as a whole call): the run ends with status 1 and "<program>: error: <what>" on
// standard error, the form of the program's other refusals there.
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs the program body; a Refusal that escapes it ends the run as above, any other exception with
// status 1 after standard output is flushed and "<program>: unexpected failure: <what>" is written
// to standard error.
int run_guarded(const std::string& program, const std::function<int()>& body);

}  // namespace veltrosan
