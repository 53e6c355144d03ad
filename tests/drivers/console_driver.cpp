// Small program for tests that must watch a whole process: console printing and fatal exits.
// Usage: console_driver failexit CODE DETAIL [VERBOSITY]
//        console_driver progress       (a \r progress line, a pause, then a normal line)
//        console_driver throw TEXT     (an unforeseen failure described by TEXT)
//        console_driver refuse TEXT    (a refusal of input described by TEXT)
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "console/error.hpp"
#include "console/printplus.hpp"

using namespace veltrosan;

int main(int argc, char** argv) {
    return run_guarded("console_driver", [&]() -> int {
        std::string what = argc > 1 ? argv[1] : "";
        if (what == "failexit" && argc >= 4) {
            if (argc >= 5) printplus(std::atoi(argv[4]));
            printft({"before"}, {.level = 1});
            std::string detail = argv[3];
            if (detail == "#int") {
                failexit(std::atoi(argv[2]), Value(42));
            }
            failexit(std::atoi(argv[2]), Value(detail));
        }
        if (what == "progress") {
            printvb({"\r    50%"}, {.level = 1, .end = ""});
            usleep(300000);
            printvb({"done"});
            return 0;
        }
        if (what == "throw" && argc == 3) throw std::runtime_error(argv[2]);
        if (what == "refuse" && argc == 3) {
            printft({"before"}, {.level = 1});
            throw Refusal(argv[2]);
        }
        return 2;
    });
}
