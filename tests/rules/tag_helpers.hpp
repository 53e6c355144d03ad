// Test support for the tag, template and change-block tests: run a piece of rule work with the
// console captured and failexit turned into an exception.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "console/printplus.hpp"
#include "support/failexit.hpp"

namespace veltrosan::testing {

struct Outcome {
    std::string out;                 // what the work printed on standard output
    std::optional<Failure> failure;  // the coded failure that ended it, if any
};

inline Outcome run_captured(const std::function<void()>& body) {
    ThrowOnFailexit hook;
    CaptureStdout capture;
    Outcome outcome;
    try {
        body();
    } catch (const Failure& f) {
        outcome.failure = f;
    }
    console_flush();
    outcome.out = capture.text();
    return outcome;
}

}  // namespace veltrosan::testing
