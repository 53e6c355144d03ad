// The last two stages of one call: masking the configuration groups that go into the result, and
// the result itself: the processing record, the signature when signing is on, and the result file
// "<outfile>_0.bvx", written so that a failure never leaves half a file.
#pragma once

#include <chrono>
#include <string>

#include "core/value.hpp"
#include "crypto/crypto.hpp"

namespace veltrosan::pipeline {

// The validated configuration groups a result records under "CONFIG", in that order. Each is the
// live group map itself; masking changes it in place.
struct RecordedGroups {
    Value diarization;         // DIARIZATION
    Value signature;           // SIGNATURE
    Value level_normalize;     // LEVEL_NORMALIZE
    Value overlap_correction;  // OVERLAP_CORRECTION
    Value multiple_channel;    // MULTIPLE_CHANNEL
    Value whisper_model;       // WHISPER_MODEL
    Value whisper_transcribe;  // WHISPER_TRANSCRIBE
};

// Masks every recorded group in place (config::scramble: any key holding "token" or "password",
// any letter case, any depth, becomes "+++++SCRAMBLED+++++"). The private-key password must have
// been used before: masking replaces it in the SIGNATURE group.
void maskrecordedgroups(const RecordedGroups& groups);

// The keys loaded for signing; both empty when signing is off.
struct SigningKeys {
    crypto::Key privatekey;
    crypto::Key publickey;
};

// Writes the result of one call. `base` is the live call record {uuid, tool, project, origin,
// main, call, speaker, dialog}; `groups` the masked groups; `infile`, `outfile` and `command` the
// pipeline's arguments; `operation` the program and version text ("brenvoll 0.1.1"). Builds the
// processing record (a new uuid, the UTC time, the list of the parts it created); when
// `dosignature`, signs the call's records with that record, checks the signature with the public
// key (printing "Sucessfull signed data" or "Warning, Unsucessfull signed data") and adds it as
// "signature"; then writes "<outfile>_0.bvx", replacing an earlier file of that name. The file is
// written beside its final name and renamed into place, so after a failure there is either no file
// or the earlier one. Failures (signing, writing) throw and end the run as unexpected failures; a
// write that fails names the result file, never the temporary one, which is gone by then. The
// record holds `infile` and `outfile` as text, each byte that is not part of valid UTF-8 as U+FFFD;
// the file's own name keeps the bytes of `outfile`, so that it sits beside its input.
void writeresult(const Value& base, const RecordedGroups& groups, const std::string& infile,
                 const std::string& outfile, const std::string& command, const std::string& operation,
                 bool dosignature, const SigningKeys& keys);

// "YYYY-MM-DD hh:mm:ss.ffffff+00:00" in UTC; the point and the microseconds are left out when the
// microseconds are zero.
std::string processdate_text(std::chrono::system_clock::time_point when);

}  // namespace veltrosan::pipeline
