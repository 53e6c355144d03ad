// Small program for tests that watch a whole process end while a structure printer fails.
// Usage: printers_driver empty-level   (printr with an empty level list)
#include <string>

#include "console/error.hpp"
#include "console/printplus.hpp"

using namespace veltrosan;

int main(int argc, char** argv) {
    return run_guarded("printers_driver", [&]() -> int {
        std::string what = argc > 1 ? argv[1] : "";
        if (what == "empty-level") {
            printr(Value::map({{"a", 1}}), 0, Value::list());
            return 0;
        }
        return 2;
    });
}
