#include "pipeline/pipeline.hpp"

#include <memory>
#include <utility>

#include "cli/runvalues.hpp"
#include "pipeline/audio_stages.hpp"
#include "pipeline/callconfig.hpp"
#include "pipeline/overlap.hpp"
#include "pipeline/redo.hpp"
#include "pipeline/result.hpp"
#include "pipeline/transcription.hpp"
#include "rules/tag.hpp"

namespace veltrosan::pipeline {
namespace {

AudioTranscription& installed() {
    static AudioTranscription impl;
    return impl;
}

}  // namespace

void processcall(const std::string& infile, const std::string& outfile, const Value& maindata,
                 const std::string& command, const PipelineServices& services) {
    const auto stage = [&services](std::string_view name) {
        if (services.stage_started) services.stage_started(name);
    };

    // Stages 1 to 4: the three files, every group, the device choice and the signing keys.
    stage("configuration");
    CallConfig cfg = loadcallconfig(services.queries);

    // Stage 5: one speech model for every transcription of the call, the redo included.
    stage("speech model");
    const std::unique_ptr<speech::SpeechModel> whisper =
        services.loader ? loadspeechmodel(cfg.whispermodelconfig2, services.loader)
                        : loadspeechmodel(cfg.whispermodelconfig2);
    // What only the loaded model can judge of the transcription options (its language codes) ends
    // the run here, as the first transcription would, before the audio work.
    whisper->check_options(options_without_prompt(cfg.whispertranscribeconfig2));

    // Stage 6: the audio at 16 kHz, `data` from its template and `origin`.
    stage("audio");
    LoadedAudio audio = loadaudio(infile);
    Channels& waveform = audio.waveform;
    const Value data = audio.data;
    const Value origin = audio.origin;

    // Stages 7 and 8: output channels from correlated input channels, crosstalk removed.
    stage("channels");
    groupchannels(waveform, audio.sample_rate, cfg.multiplechannelconfig, data);

    // Stage 9: each output channel normalised, diarized and corrected before the next one.
    Channels waveform2 = waveform;
    const Value turn2 = Value::list();
    const Value voiceprint = Value::map();
    for (std::size_t cn = 0; cn < waveform.size(); ++cn) {
        stage("levels");
        prenormalize(waveform, waveform2, cn, cfg.levelnormalizeconfig, data);
        stage("diarization");
        const auto channel = static_cast<std::int64_t>(cn);
        const Value dziter = diarize_output_channel(channel, waveform2[cn], cfg.diarization_onnxconfig,
                                                    voiceprint, data, services.diarize);
        stage("overlaps");
        overlap_correction(channel, dziter, cfg.overlapconfig, turn2);
    }
    sort_turns(turn2);

    // Stage 10: the transcription loop.
    stage("transcription");
    TranscriptionContext ctx{*whisper, waveform2, waveform, cfg.whispertranscribeconfig2,
                             cfg.levelnormalizeconfig};
    const Value speakerdata = Value::map();
    const Value dialog =
        transcribe_turns(ctx, turn2, cfg.whisperpromptconfig, cfg.excludenotext, cfg.overlapconfig, data);

    // Stage 11: the redo gate and the first statistics pass.
    stage("redo gate");
    const RedoGate gate = redo_gate(cfg.config, data, speakerdata, dialog, voiceprint);

    // Stage 12: the call record, holding the live records the rules read and tag.
    stage("call record");
    const Value base = callrecord({origin, maindata, data, speakerdata, dialog});

    // Stage 13: the redo, when one is asked for.
    if (!gate.scd) {
        stage("redo");
        redo(ctx, base, gate.whisperredoconfig, voiceprint);
    }

    // Stage 14: masking of the recorded groups, then the tags.
    stage("tags");
    const bool dosignature = cfg.signatureconfig.at("dosignature").truthy();
    const RecordedGroups groups{
        cfg.diarizationconfig,     cfg.signatureconfig,    cfg.levelnormalizeconfig,   cfg.overlapconfig,
        cfg.multiplechannelconfig, cfg.whispermodelconfig, cfg.whispertranscribeconfig};
    maskrecordedgroups(groups);
    rules::tagcalculate(cfg.tagconfig, base);

    // Stage 15: the processing record, the signature and the result file.
    stage("result");
    writeresult(base, groups, infile, outfile, command, cli::version_text(), dosignature,
                SigningKeys{cfg.privatekey, cfg.publickey});
    stage("done");
}

void audiotranscription(const std::string& infile, const std::string& outfile, const Value& maindata,
                        const std::string& command) {
    if (installed()) {
        installed()(infile, outfile, maindata, command);
    } else {
        processcall(infile, outfile, maindata, command);
    }
}

void set_audiotranscription(AudioTranscription impl) { installed() = std::move(impl); }

}  // namespace veltrosan::pipeline
