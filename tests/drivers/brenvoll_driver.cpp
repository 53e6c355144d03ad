// The brenvoll program with a test pipeline in place of call processing: for every call it writes
// "<outfile>_0.bvx" holding what it was handed and the run-wide values it can read.
// VELTROSAN_TEST_FAIL_AT=N makes the N-th call fail with exit code 4.
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "cli/brenvoll.hpp"
#include "cli/runvalues.hpp"
#include "console/error.hpp"
#include "pipeline/pipeline.hpp"

using namespace veltrosan;

int main(int argc, char** argv) {
    int calls = 0;
    const char* fail_at = std::getenv("VELTROSAN_TEST_FAIL_AT");
    pipeline::set_audiotranscription([&](const std::string& infile, const std::string& outfile,
                                         const Value& maindata, const std::string& command) {
        ++calls;
        if (fail_at && std::atoi(fail_at) == calls) failexit(4, Value("test pipeline failed on " + infile));
        const cli::RunValues& run = cli::run_values();
        std::ofstream out(outfile + "_0.bvx", std::ios::binary);
        if (!out) throw std::runtime_error("cannot write " + outfile + "_0.bvx");
        const char* dispatcher = std::getenv("TORCHAUDIO_USE_BACKEND_DISPATCHER");
        out << "infile=" << infile << "\n"
            << "outfile=" << outfile << "\n"
            << "filein=" << run.filein << "\n"
            << "main=" << maindata.str() << "\n"
            << "command=" << command << "\n"
            << "project=" << run.project.repr() << "\n"
            << "tag=" << run.args["tag"].str() << "\n"
            << "operation=" << cli::version_text() << "\n"
            << "dispatcher=" << (dispatcher ? dispatcher : "<unset>") << "\n";
    });
    return run_guarded("brenvoll", [&] { return cli::brenvoll_main(argc, argv); });
}
