#include "pipeline/callconfig.hpp"

#include <sys/stat.h>

#include <string>
#include <utility>

#include "cli/runvalues.hpp"
#include "config/aux.hpp"
#include "console/error.hpp"
#include "console/printplus.hpp"
#include "diarization/brenvoll_onnx.hpp"
#include "pipeline/redo.hpp"
#include "pipeline/transcription.hpp"
#include "speech/whisper_model.hpp"

namespace veltrosan::pipeline {
namespace {

// ---- schemas, built anew for every validation: checkconfig2 consumes the mode entry ----------------

Value typed(const char* typer, Value def, bool optional = false) {
    return Value::map({{"typer", typer}, {"default", std::move(def)}, {"optional", optional}});
}
// A key the user must give: no default.
Value required(const char* typer) { return Value::map({{"typer", typer}, {"optional", false}}); }
// A key left out unless the user gives it.
Value optional_key(const char* typer) { return Value::map({{"typer", typer}, {"optional", true}}); }

Value diarization_schema() {
    return Value::map({
        {"instruction31", "strict"},
        {"model", typed("str", "pyannote/speaker-diarization-3.1")},
        {"hp_token", required("str")},
        {"segmentation", Value::map({{"min_duration_off", typed("float", 0.1, true)}})},
        {"clustering", Value::map({{"method", typed("str", "centroid", true)},
                                   {"threshold", typed("float", 0.82, true)},
                                   {"min_cluster_size", typed("pos", 15, true)}})},
        {"execution",
         Value::map({{"min_speakers", typed("pos", 1, true)}, {"max_speakers", typed("pos", 10, true)}})},
    });
}

Value signature_schema() {
    return Value::map({
        {"instruction31", "strict"},
        {"dosignature", typed("bool", false)},
        {"publickey_file", typed("str", "")},
        {"privatekey_file", typed("str", "")},
        {"privatekey_password", typed("str", "")},
    });
}

Value multiplechannel_schema() {
    return Value::map({
        {"instruction31", "strict"},
        {"docheck_correlation", typed("bool", true)},
        {"pearsoncorrelation_limit", typed("float01", 0.65)},
        {"correlation_window", typed("floatpos", 5)},
        {"silence_limit", typed("float01", 0.0001)},
        {"crosstalk_limit", typed("float01", 0.15)},
        {"crosstalk_window", typed("int", 100)},
        {"pearsoncorrelation_mix", typed("float01", 0.65)},
        {"docrosstalk_correction", typed("bool", true)},
    });
}

Value levelnormalize_schema() {
    return Value::map({
        {"instruction31", "strict"},
        {"dopre", typed("bool", true)},
        {"pre_gain", typed("floatpos", 0)},
        {"pre_quantile", typed("float01", 0)},
        {"pre_peak", typed("float01", 0.7)},
        {"pre_points", typed("arrfloat01", Value::list({0.95, 0.97, 0.98, 0.99, 0.995, 0.999}))},
        {"pre_change", typed("floatpos", 1.4)},
        {"dotranscription", typed("bool", true)},
        {"transcription_gain", typed("floatpos", 0)},
        {"transcription_quantile", typed("float01", 0.99)},
        {"transcription_peak", typed("float01", 0.9)},
        {"distortion_peak", typed("float01", 0.98)},
        {"distortion_samples", typed("pos", 10)},
    });
}

Value overlap_schema() {
    return Value::map({
        {"instruction31", "strict"},
        {"dooverlap", typed("bool", true)},
        {"allowed", typed("floatpos", 0.2)},
        {"apply", typed("floatpos", 0.1)},
        {"segmentmin", typed("floatpos", 0.5)},
        {"finalallowed", typed("floatpos", 0.2)},
    });
}

// The punctuation the transcription merges into the neighbouring word.
constexpr const char* kPrependPunctuations = "\"'\u00bf([{-";
constexpr const char* kAppendPunctuations = "\"'.\u3002,\uff0c!\uff01?\uff1f:\uff1a\u201d)]}-";

Value whispertranscribe_schema() {
    return Value::map({
        {"instruction31", "total"},
        {"word_timestamps", typed("bool", true)},
        {"prepend_punctuations", typed("str", kPrependPunctuations)},
        {"append_punctuations", typed("str", kAppendPunctuations)},
        {"beam_size", typed("pos", 5)},
        {"language", optional_key("str")},
        {"excludenotext", optional_key("bool")},
    });
}

Value whisperprompt_schema() {
    return Value::map({
        {"instruction31", "strict"},
        {"glossary", optional_key("str")},
        {"style", optional_key("str")},
        {"language", optional_key("str")},
        {"continue", typed("pos", 15)},
        {"contexclude", typed("bool", true)},
    });
}

Value validated(const Value& config, const std::string& group, const Value& schema) {
    return config::checkconfig2(config, group, schema).second;
}

// ---- files --------------------------------------------------------------------------------------

// Secrets sit in files only their owner should read; say so when group or others can.
void warn_if_shared(const std::string& path, const std::string& what) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        printft({Value("Warning, " + what + " can be read by group or others!")}, {.ident = 1, .level = 1});
    }
}

// The tagging expects a map (or nothing) at the top and in each of its blocks. Anything else would
// only fail after all the work of the call, so it is refused before any audio is read.
Value readtagfile() {
    std::string name = cli::option_text("tag");
    if (name.empty()) name = "tag";
    auto [ok, tagconfig] = config::readyaml(name);
    if (!ok) failexit(2, tagconfig);
    if (tagconfig.is_null()) return tagconfig;
    if (!tagconfig.is_map()) failexit(2, Value("Error, Tag file " + name + ".yaml must be a map!"));
    for (const char* block : {"TAG_CALL", "TAG_SPEAKER", "TAG_DIALOG"}) {
        const Value* found = tagconfig.find(block);
        if (found != nullptr && !found->is_map()) {
            failexit(2, Value("Error, Tag file " + name + ".yaml block " + block + " must be a map!"));
        }
    }
    return tagconfig;
}

// The key pair is loaded while the configuration is read, so a missing file, a wrong password or a
// key that cannot make or check the signature ends the run before any audio is read.
void loadkeys(CallConfig& call) {
    const Value& signature = call.signatureconfig;
    if (!signature.at("dosignature").truthy()) return;
    const std::string& public_file = signature.at("publickey_file").as_text();
    crypto::KeyLoad pub = crypto::getpublickey(public_file);
    if (!pub.ok) failexit(2, Value(pub.message));
    if (const std::string refusal = crypto::refusepublickey(pub.key, public_file); !refusal.empty()) {
        failexit(2, Value(refusal));
    }
    const std::string& private_file = signature.at("privatekey_file").as_text();
    crypto::KeyLoad priv = crypto::getprivatekey(private_file, signature.at("privatekey_password").as_text());
    if (!priv.ok) failexit(2, Value(priv.message));
    warn_if_shared(private_file, "Private Key File " + private_file);
    call.publickey = pub.key;
    call.privatekey = priv.key;
}

void readconfigfiles(CallConfig& call) {
    auto [keys_ok, configkeys] = config::readyaml("keys", std::nullopt, ".yaml", true);
    if (!keys_ok) failexit(2, Value("Error, Reading YAML File keys.yaml!"));
    warn_if_shared("keys.yaml", "keys.yaml");

    auto [config_ok, config] = config::readyaml("veltrosan", configkeys);
    if (!config_ok) failexit(2, Value("Error, No Config File veltrosan.yaml Found!"));
    call.config = config;
    call.tagconfig = readtagfile();
}

}  // namespace

CallConfig loadcallconfig(const DeviceQueries& queries) {
    printft({Value("Loading Veltrosan.yaml Config File..")}, {.ident = 0, .level = 2});
    CallConfig call;
    readconfigfiles(call);
    const Value& config = call.config;

    call.diarizationconfig = validated(config, "DIARIZATION", diarization_schema());
    call.diarization_onnxconfig = diarization::getmodeldiarization_onnx(config);
    call.signatureconfig = validated(config, "SIGNATURE", signature_schema());
    loadkeys(call);

    call.whispermodelconfig = choosedevice(config, queries).whispermodelconfig;
    call.whispermodelconfig2 = call.whispermodelconfig.deepcopy();
    // The speech model reads its number options only when it is loaded or transcribes, after the
    // audio work; a bad one ends the run here instead, as it would there.
    speech::check_model_numbers(call.whispermodelconfig2);

    call.multiplechannelconfig = validated(config, "MULTIPLE_CHANNEL", multiplechannel_schema());
    call.levelnormalizeconfig = validated(config, "LEVEL_NORMALIZE", levelnormalize_schema());
    call.overlapconfig = validated(config, "OVERLAP_CORRECTION", overlap_schema());

    call.whispertranscribeconfig = validated(config, "WHISPER_TRANSCRIBE", whispertranscribe_schema());
    call.whispertranscribeconfig2 = call.whispertranscribeconfig.deepcopy();
    if (const Value* flag = call.whispertranscribeconfig2.find("excludenotext")) {
        call.excludenotext = flag->truthy();
        call.whispertranscribeconfig2.as_map().erase("excludenotext");
    }
    // The speech model reads these options only when it transcribes, after the audio work; a bad
    // one ends the run here instead, as it would there.
    speech::check_transcription_options(options_without_prompt(call.whispertranscribeconfig2));

    call.whisperpromptconfig = validated(config, "WHISPER_PROMPT", whisperprompt_schema());
    call.whisperredoconfig = validated(config, "WHISPER_REDO", Value::map());
    // The redo evaluates its equations after all the audio work; one that cannot be read ends the
    // run here instead, as it would there.
    check_redo_equations(call.whisperredoconfig);
    printft({Value("..Done")}, {.ident = 0, .level = 2});
    return call;
}

}  // namespace veltrosan::pipeline
