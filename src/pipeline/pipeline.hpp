// The per-call pipeline's entry: one recorded call in, its result file "<outfile>_0.bvx" out.
// The run loop calls audiotranscription for every input file; the implementation behind it is
// installed with set_audiotranscription (the full pipeline, or a test pipeline).
#pragma once

#include <functional>
#include <string>

#include "core/value.hpp"

namespace veltrosan::pipeline {

using AudioTranscription = std::function<void(const std::string& infile, const std::string& outfile,
                                              const Value& maindata, const std::string& command)>;

// Processes one call and returns once its result is written; a failure ends the run inside the
// call. Until an implementation is installed it ends the run as an unexpected failure.
void audiotranscription(const std::string& infile, const std::string& outfile, const Value& maindata,
                        const std::string& command);

// Installs the implementation; an empty function restores the default.
void set_audiotranscription(AudioTranscription impl);

}  // namespace veltrosan::pipeline
