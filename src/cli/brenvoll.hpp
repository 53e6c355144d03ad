// The brenvoll program: command line, input naming and the run loop over the input files.
#pragma once

namespace veltrosan::cli {

// Runs the program with its command line; returns the exit status.
int brenvoll_main(int argc, char** argv);

}  // namespace veltrosan::cli
