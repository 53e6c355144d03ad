#include "cli/brenvoll.hpp"

#include <string_view>

#include "console/printplus.hpp"

namespace veltrosan::cli {

int brenvoll_main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        console_write("brenvoll 0.1.1\n");
        return 0;
    }
    console_write("brenvoll: call processing is not built yet\n");
    return 1;
}

}  // namespace veltrosan::cli
