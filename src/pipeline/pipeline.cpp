#include "pipeline/pipeline.hpp"

#include <stdexcept>
#include <utility>

namespace veltrosan::pipeline {
namespace {

AudioTranscription& installed() {
    static AudioTranscription impl;
    return impl;
}

}  // namespace

void audiotranscription(const std::string& infile, const std::string& outfile, const Value& maindata,
                        const std::string& command) {
    if (!installed()) throw std::runtime_error("call processing is not built yet");
    installed()(infile, outfile, maindata, command);
}

void set_audiotranscription(AudioTranscription impl) { installed() = std::move(impl); }

}  // namespace veltrosan::pipeline
