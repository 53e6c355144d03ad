// The brenvoll program: command line, path checks, input naming from file names and options, the
// run loop that hands every input file to the per-call pipeline, and the move of processed files.
// Run-wide values (options, program identity, command, project, file in hand) are in runvalues.hpp.
#pragma once

#include <string>
#include <vector>

#include "core/value.hpp"

namespace veltrosan::cli {

// Runs the program with its command line; returns the exit status (fatal errors end the process
// through failexit).
int brenvoll_main(int argc, char** argv);

// A call's audio lives in buffers of hundreds of megabytes, and touching a fresh buffer costs one
// page fault per 4 KiB page; on some virtual machines that is the largest single cost of a call.
// glibc puts its large blocks on transparent huge pages (512 times fewer faults) only when asked in
// the environment at start-up, so the program restarts itself once (same arguments) with
// "glibc.malloc.hugetlb=1" added to GLIBC_TUNABLES. Returns only when no restart was needed or the
// restart failed; the run then goes on as it is.
void restart_with_huge_pages(char** argv);

// A file name cut into its naming parts.
struct FileSplit {
    std::vector<std::string> filesplit;  // the parts of the name without its extension
    std::string fileext;                 // the text after the last point ("" when there is none)
    int filesplitlen = 0;                // number of parts, within the accepted range
};

// Splits `filenamec` at the -s separator, or at the first candidate separator that gives from
// `splitmin` to `splitmax` parts; ends the run with code 6 when no split fits.
FileSplit dofilesplit(const std::string& filenamec, int splitmin, int splitmax);

// The naming of one input file. The paths keep the bytes of the names they are made of, so that
// they name the files; the fields are text for the result, each byte of the name or option that is
// not part of valid UTF-8 shown as U+FFFD.
struct Naming {
    std::string filein;   // parent directory, "/", file name
    std::string fileout;  // output directory, "/", line_agent_customer_date (no suffix)
    std::string line;
    std::string agent;
    std::string customer;
    std::string date;  // ISO 8601 with offset
};

// Derives line, agent, customer and date of the file at `pathin` from the forcing options, the
// format option or the default rules, reports them and builds the output base path in `pathout`.
// Every naming problem ends the run with code 6.
Naming formatfiles(const std::string& pathin, const std::string& pathout);

// Reports the four naming fields on the console.
void printpar(const Value& line, const Value& agent, const Value& customer, const Value& date);

// Moves `file` into the directory `move` under its own name; nothing when `move` is empty. A
// missing move directory, or another file of that name already there, ends the run with code 3.
void filemove(const std::string& move, const std::string& file);

}  // namespace veltrosan::cli
