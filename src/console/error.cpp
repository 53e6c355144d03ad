/*
 * Maps exit codes 0..16 to their texts and ends coded runs. failexit checks the code, prints two
 * lines, flushes stdout, and then either calls the hook or exits the process. The hook lives in a
 * function-local static that set_failexit_hook replaces, so a test installs it before any
 * failexit. run_guarded wraps the program body and turns any exception that escapes it into status
 * 1 with one line on standard error.
 */
#include "console/error.hpp"

#include <cxxabi.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <typeinfo>

#include "console/printplus.hpp"

namespace veltrosan {
namespace {

// Indexed by exit code: entry 0 is code 0 and entry 16 is code 16. error_text and failexit bound
// their checks by this table's size.
const std::array<std::string, 17> kErrorTexts = {
    "Sucess",
    "Wrong Parameters",
    "Config File Read Error",
    "Process File or Path Access Error",
    "Process File Mal-Formmated",
    "Transcription Wrong Redo Command",
    "Process File Wrong Name",
    "Config Wrong Parameter",
    "Data Change Wrong Attempt",
    "Data Read Wrong Attempt",
    "Repeat Cycle Wrong Attempt",
    "Prompt Wrong Action",
    "Prompt Wrong Generation",
    "LLM Wrong Output",
    "DB Attribution Wrong",
    "DB Wrong Definition",
    "DB Wrong Acess",
};

// Readable name of an exception's type, e.g. "std::invalid_argument".
std::string kind_of(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    // On failure __cxa_demangle returns null or sets a nonzero status, and the mangled name is
    // kept; std::free on null does nothing.
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    return name;
}

FailexitHook& hook() {
    static FailexitHook h;
    return h;
}

}  // namespace

const std::string& error_text(int code) {
    if (code < 0 || code >= static_cast<int>(kErrorTexts.size())) {
        throw std::out_of_range("no exit code " + std::to_string(code));
    }
    return kErrorTexts[static_cast<std::size_t>(code)];
}

void failexit(int code, const Value& data) {
    // Checked before anything is written, so an unknown code leaves no half-printed message.
    if (code < 0 || code >= static_cast<int>(kErrorTexts.size())) {
        throw std::invalid_argument("failexit called with unknown exit code " + std::to_string(code));
    }
    // The detail is rendered once, so the printed line and the text handed to the hook are the
    // same.
    const std::string detail = data.str();
    console_write("Error " + std::to_string(code) + ": " + error_text(code) + "\n");
    // Details quote file names, paths and values from files: shown with control characters escaped.
    console_write("Details:  " + visible(detail) + "\n");
    console_flush();
    if (hook()) {
        hook()(code, detail);
        // Reached only if the hook returns; throwing keeps failexit from returning to callers that
        // rely on [[noreturn]].
        throw std::logic_error("failexit hook returned");
    }
    std::exit(code);
}

void set_failexit_hook(FailexitHook h) { hook() = std::move(h); }

int run_guarded(const std::string& program, const std::function<int()>& body) {
    try {
        int status = body();
        console_flush();
        return status;
    } catch (const Refusal& e) {
        // Stdout is flushed before stderr is written, so buffered program output appears ahead of
        // the error line on a shared terminal.
        console_flush();
        std::fprintf(stderr, "%s: error: %s\n", program.c_str(), visible(e.what()).c_str());
    } catch (const std::exception& e) {
        console_flush();
        // One line, whatever file name or outside text the description quotes.
        const std::string what = visible(e.what());
        std::fprintf(stderr, "%s: unexpected failure: %s: %s\n", program.c_str(), kind_of(e).c_str(),
                     what.c_str());
    } catch (...) {
        console_flush();
        std::fprintf(stderr, "%s: unexpected failure\n", program.c_str());
    }
    std::fflush(stderr);
    return 1;
}

}  // namespace veltrosan
