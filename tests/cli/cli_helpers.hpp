// Shared helpers of the command-line tests: running the built program or the driver with a test
// pipeline in a temporary working directory, and looking at the files a run leaves.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace veltrosan::testing {

// The built program (its pipeline is not there yet).
inline ProcessResult run_program(std::vector<std::string> args, const std::string& cwd = "",
                                 std::vector<std::string> env = {"TZ=UTC"}) {
    args.insert(args.begin(), VELTROSAN_PROGRAM);
    ProcessOptions opt;
    opt.cwd = cwd;
    opt.env = std::move(env);
    return run_process(args, opt);
}

// The program with the test pipeline, which writes "<outfile>_0.bvx" for every call; TZ is UTC
// unless `env` sets it.
inline ProcessResult run_driver(std::vector<std::string> args, const std::string& cwd,
                                std::vector<std::string> env = {}) {
    args.insert(args.begin(), driver_path("brenvoll_driver"));
    ProcessOptions opt;
    opt.cwd = cwd;
    opt.env = std::move(env);
    const bool zone_given = std::any_of(opt.env.begin(), opt.env.end(),
                                        [](const std::string& e) { return e.rfind("TZ=", 0) == 0; });
    if (!zone_given) opt.env.push_back("TZ=UTC");
    return run_process(args, opt);
}

// Names in a directory, sorted.
inline std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The value of "key=" in a result written by the test pipeline.
inline std::string result_field(const std::string& result, const std::string& key) {
    std::istringstream in(result);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    }
    return "<missing " + key + ">";
}

}  // namespace veltrosan::testing
