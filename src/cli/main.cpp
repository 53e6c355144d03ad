#include <csignal>

#include "cli/brenvoll.hpp"
#include "console/error.hpp"

int main(int argc, char** argv) {
    // A write past the file-size limit then fails with EFBIG, which the writers report and clean up
    // after, instead of the signal ending the program silently with a part-written file left behind.
    // The disposition also holds through the restart below, where it is set again.
    std::signal(SIGXFSZ, SIG_IGN);
    veltrosan::cli::restart_with_huge_pages(argv);
    return veltrosan::run_guarded("brenvoll", [&] { return veltrosan::cli::brenvoll_main(argc, argv); });
}
