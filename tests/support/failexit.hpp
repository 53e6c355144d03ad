// Test support: failexit throws instead of ending the process, so a test can assert the exit code
// and the exact detail text of a refused value, equation, path or change.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "console/error.hpp"
#include "support/process.hpp"

namespace veltrosan::testing {

struct Failure {
    int code;
    std::string detail;
};

// Installs the throwing hook for the lifetime of the object.
class ThrowOnFailexit {
public:
    ThrowOnFailexit() {
        set_failexit_hook([](int code, const std::string& detail) { throw Failure{code, detail}; });
    }
    ~ThrowOnFailexit() { set_failexit_hook(nullptr); }
    ThrowOnFailexit(const ThrowOnFailexit&) = delete;
    ThrowOnFailexit& operator=(const ThrowOnFailexit&) = delete;
};

// Runs `body` with the hook installed and the console captured; returns the failure, if any.
inline std::optional<Failure> failure_of(const std::function<void()>& body) {
    ThrowOnFailexit hook;
    CaptureStdout quiet;
    try {
        body();
    } catch (const Failure& f) {
        return f;
    }
    return std::nullopt;
}

}  // namespace veltrosan::testing
