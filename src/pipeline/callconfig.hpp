// The configuration of one call: keys.yaml, veltrosan.yaml and the tag file read afresh from the
// working directory, every configuration group validated against a schema built anew for the call,
// the option copies the speech model and the transcriptions take, and the signing keys when signing
// is on. Nothing is kept from one call to the next.
#pragma once

#include <string>

#include "core/value.hpp"
#include "crypto/crypto.hpp"
#include "pipeline/device.hpp"

namespace veltrosan::pipeline {

// Everything the later stages of one call read from its configuration. The groups are the validated
// maps, each held once: the result records the ones it names (after masking) as they stand here.
struct CallConfig {
    Value config;     // veltrosan.yaml, its "$key:" values replaced from keys.yaml
    Value tagconfig;  // the tag document: a map, or null for an empty tag file

    Value diarizationconfig;        // DIARIZATION
    Value diarization_onnxconfig;   // DIARIZATION_ONNX
    Value signatureconfig;          // SIGNATURE
    Value whispermodelconfig;       // WHISPER_MODEL, with the device defaults and the thread rule applied
    Value multiplechannelconfig;    // MULTIPLE_CHANNEL
    Value levelnormalizeconfig;     // LEVEL_NORMALIZE
    Value overlapconfig;            // OVERLAP_CORRECTION
    Value whispertranscribeconfig;  // WHISPER_TRANSCRIBE, still holding `excludenotext` when given
    Value whisperpromptconfig;      // WHISPER_PROMPT
    Value whisperredoconfig;        // WHISPER_REDO, as written less RESET

    // A deep copy of `whispermodelconfig`: the speech model's options (loadspeechmodel consumes it).
    Value whispermodelconfig2;
    // A deep copy of `whispertranscribeconfig` without `excludenotext`: every transcription's options.
    Value whispertranscribeconfig2;
    // The truth of the `excludenotext` taken out of the copy; false when it was not given.
    bool excludenotext = false;

    // The signing keys, loaded only when SIGNATURE.dosignature is true (empty otherwise).
    crypto::Key publickey;
    crypto::Key privatekey;
};

// Reads the three files and validates every group, in the order the stages use them:
// "Loading Veltrosan.yaml Config File..", the files, DIARIZATION, DIARIZATION_ONNX, SIGNATURE, the
// public and private keys when signing is on, the device choice with WHISPER_MODEL, MULTIPLE_CHANNEL,
// LEVEL_NORMALIZE, OVERLAP_CORRECTION, WHISPER_TRANSCRIBE, WHISPER_PROMPT, WHISPER_REDO, "..Done". The tag
// file is "<tag option>.yaml" when the run's tag option is a non-empty text, else "tag.yaml".
//
// Ends the run with code 2 for a keys or main file that is missing or no valid YAML, an unknown
// "$key:" name, an integer value beyond 64 bits in any of the three files (readyaml's message, which
// does not show the integer of keys.yaml), and a tag file that is missing, no valid YAML, or whose
// document or TAG_CALL, TAG_SPEAKER or TAG_DIALOG block is present but no map, and a key file that is
// missing, a wrong password or a key that cannot make or check the signature (the key loaders'
// messages); with code 7 for a value that does not fit its group. A number option of WHISPER_MODEL
// that the speech model would refuse when loaded, and any WHISPER_TRANSCRIBE option it would refuse
// when transcribing without looking at the model (initial_prompt aside, which every piece replaces),
// throw its std::invalid_argument here already; so do the WHISPER_REDO equations that the redo
// would refuse whatever the call holds, when the group asks for a redo (code 9, or the
// std::invalid_argument of an equation that is no text). Warns when keys.yaml or the private key
// file can be read by group or others.
CallConfig loadcallconfig(const DeviceQueries& queries = {});

}  // namespace veltrosan::pipeline
