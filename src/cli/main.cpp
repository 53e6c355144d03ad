#include "cli/brenvoll.hpp"
#include "console/error.hpp"

int main(int argc, char** argv) {
    veltrosan::cli::restart_with_huge_pages(argv);
    return veltrosan::run_guarded("brenvoll", [&] { return veltrosan::cli::brenvoll_main(argc, argv); });
}
