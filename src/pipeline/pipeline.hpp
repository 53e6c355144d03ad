// The per-call pipeline: one recorded call in, its result file "<outfile>_0.bvx" out. The run loop
// calls audiotranscription for every input file; it runs the full pipeline unless another
// implementation is installed with set_audiotranscription (the run loop's own tests do that).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/value.hpp"
#include "pipeline/device.hpp"
#include "pipeline/diarize_channel.hpp"

namespace veltrosan::pipeline {

// What the pipeline asks of the machine and of the two engines. The defaults ask the real ones;
// tests put fakes in their place.
struct PipelineServices {
    DeviceQueries queries;
    ModelLoader loader;  // empty: the Whisper front end's loader
    ChannelDiarizer diarize = diarization::diarization_onnx;
    // Called as each stage starts, with its name, and with "done" at the end (a benchmark times
    // the stages with it): "configuration", "speech model", "audio", "channels", then per output
    // channel "levels", "diarization" and "overlaps", then "transcription", "redo gate", "call
    // record", "redo" (only when one is asked for), "tags", "result".
    std::function<void(std::string_view stage)> stage_started;
};

// Processes one call in its fifteen stages: configuration files and groups, device and speech
// model, audio, channel grouping with crosstalk removal, per output channel the level
// pre-normalisation, diarization and overlap correction, the transcription loop, the redo gate with
// the first statistics pass, the call record `base`, the redo, masking and tags, and the result
// file. Everything is read, chosen and built anew for every call. A failure ends the run before the
// result file is written, so a failed call leaves no result of its own.
void processcall(const std::string& infile, const std::string& outfile, const Value& maindata,
                 const std::string& command, const PipelineServices& services = {});

using AudioTranscription = std::function<void(const std::string& infile, const std::string& outfile,
                                              const Value& maindata, const std::string& command)>;

// Processes one call and returns once its result is written; a failure ends the run inside the
// call. Runs processcall unless another implementation is installed.
void audiotranscription(const std::string& infile, const std::string& outfile, const Value& maindata,
                        const std::string& command);

// Installs the implementation; an empty function restores the full pipeline.
void set_audiotranscription(AudioTranscription impl);

}  // namespace veltrosan::pipeline
