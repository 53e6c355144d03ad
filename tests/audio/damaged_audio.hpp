// Test support: a call written as FLAC and Ogg Vorbis and damaged the ways files arrive from the
// field, by tests/audio/make_damaged_audio.py (which lists the files it makes).
#pragma once

#include <sndfile.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "audio/wav_writer.hpp"
#include "core/json.hpp"
#include "core/value.hpp"
#include "support/process.hpp"

namespace veltrosan::testing {

// Writes `call` (values on the 16-bit grid, sound from its first frame on) at `rate` into `folder`
// as call.flac and call.ogg and damages copies of them there. Returns what the script says a
// reader must find: per file with a break or a cut, frames_before and bytes_left.
inline Value make_damaged_audio(const std::string& folder, const std::vector<std::vector<float>>& call,
                                int rate) {
    write_wav(folder + "/call.flac", call, rate, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    write_wav(folder + "/call.ogg", call, rate, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    const ProcessResult made =
        run_process({"/usr/bin/python3", VELTROSAN_SOURCE_DIR "/tests/audio/make_damaged_audio.py", folder});
    if (made.status != 0) throw std::runtime_error("make_damaged_audio.py failed: " + made.err);
    return json::parse(made.out);
}

}  // namespace veltrosan::testing
