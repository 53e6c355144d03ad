/*
 * Holds the run's values in one static record; set_run_values replaces the whole record, so it
 * also discards any filein set before it.
 */
#include "cli/runvalues.hpp"

#include <utility>

namespace veltrosan::cli {
namespace {

// The record is built on first use, so anything read before set_run_values sees RunValues'
// defaults.
RunValues& current() {
    static RunValues values;
    return values;
}

}  // namespace

const RunValues& run_values() { return current(); }

void set_run_values(RunValues values) { current() = std::move(values); }

void set_current_filein(std::string filein) { current().filein = std::move(filein); }

std::string version_text() {
    const RunValues& v = current();
    return v.program + " " + v.programversion + "." + v.programpatch;
}

std::string option_text(const std::string& name) {
    // A name not in the map, or an option left null because it was absent, gives empty text.
    const Value* v = current().args.find(name);
    return v && v->is_text() ? v->as_text() : std::string();
}

}  // namespace veltrosan::cli
