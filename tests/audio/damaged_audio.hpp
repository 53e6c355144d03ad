// Test support: a call written as FLAC, Ogg Vorbis and WAV and damaged the ways files arrive from
// the field, by tests/audio/make_damaged_audio.py (which lists the files it makes).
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

// Writes `call` (values on the 16-bit grid, sound from its first frame on, two channels) at `rate`
// into `folder` as call.flac and call.ogg, as WAV (call.wav, call_rifx.wav, call_rf64.wav) and, for
// links of other streams, at half the rate (call_other_rate.ogg) and its first channel alone
// (call_mono.ogg), and damages copies of them there. Returns what the script says a reader must
// find: per file with a break or a cut, frames_before and bytes_left; per WAV file announced.
inline Value make_damaged_audio(const std::string& folder, const std::vector<std::vector<float>>& call,
                                int rate) {
    write_wav(folder + "/call.flac", call, rate, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    write_wav(folder + "/call.ogg", call, rate, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    write_wav(folder + "/call.wav", call, rate, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_wav(folder + "/call_rifx.wav", call, rate, SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG);
    write_wav(folder + "/call_rf64.wav", call, rate, SF_FORMAT_RF64 | SF_FORMAT_PCM_16);
    write_wav(folder + "/call_other_rate.ogg", call, rate / 2, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    write_wav(folder + "/call_mono.ogg", {call[0]}, rate, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    const ProcessResult made =
        run_process({"/usr/bin/python3", VELTROSAN_SOURCE_DIR "/tests/audio/make_damaged_audio.py", folder});
    if (made.status != 0) throw std::runtime_error("make_damaged_audio.py failed: " + made.err);
    return json::parse(made.out);
}

}  // namespace veltrosan::testing
