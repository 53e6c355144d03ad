// Small program for configuration tests that must watch a whole process end.
// Usage: config_driver load FILE                 (no substitution)
//        config_driver subst KEYSFILE FILE       (keys document loaded first, then FILE with it)
// Prints "True <document>" or "False <message>" with the document in its quoted form.
#include <string>

#include "config/aux.hpp"
#include "console/error.hpp"
#include "console/printplus.hpp"

using namespace veltrosan;

int main(int argc, char** argv) {
    return run_guarded("config_driver", [&]() -> int {
        const std::string what = argc > 1 ? argv[1] : "";
        std::pair<bool, Value> result;
        if (what == "load" && argc == 3) {
            result = config::readyaml(argv[2]);
        } else if (what == "subst" && argc == 4) {
            auto keys = config::readyaml(argv[2]);
            if (!keys.first) {
                console_write("keys: " + keys.second.str() + "\n");
                return 3;
            }
            result = config::readyaml(argv[3], keys.second);
        } else {
            return 64;
        }
        console_write(Value(result.first).str() + " " + result.second.repr() + "\n");
        return 0;
    });
}
