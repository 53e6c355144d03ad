// The brenvoll program with the full per-call pipeline and one test hook: after the first call it
// replaces veltrosan.yaml in the working directory by the file VELTROSAN_TEST_NEXT_CONFIG names, so
// that a test can change the configuration between two input files of one run.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cli/brenvoll.hpp"
#include "console/error.hpp"
#include "pipeline/pipeline.hpp"

using namespace veltrosan;

int main(int argc, char** argv) {
    const char* next_config = std::getenv("VELTROSAN_TEST_NEXT_CONFIG");
    int calls = 0;
    pipeline::set_audiotranscription([&](const std::string& infile, const std::string& outfile,
                                         const Value& maindata, const std::string& command) {
        pipeline::processcall(infile, outfile, maindata, command);
        if (++calls == 1 && next_config) {
            std::filesystem::copy_file(next_config, "veltrosan.yaml",
                                       std::filesystem::copy_options::overwrite_existing);
        }
    });
    return run_guarded("brenvoll", [&] { return cli::brenvoll_main(argc, argv); });
}
