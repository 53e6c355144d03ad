// Test support: a call written as FLAC, Ogg FLAC, Ogg Vorbis, Ogg Opus and WAV and damaged the ways
// files arrive from the field, by tests/audio/make_damaged_audio.py (which lists the files it makes).
#pragma once

#include <FLAC/stream_encoder.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/flac_frames.hpp"
#include "audio/ogg_opus.hpp"
#include "audio/wav_writer.hpp"
#include "core/json.hpp"
#include "core/value.hpp"
#include "support/process.hpp"

namespace veltrosan::testing {

// Writes `call` (values on the 16-bit grid) at `rate` as Ogg FLAC through libFLAC's Ogg encoder, as
// `flac --ogg` writes it: STREAMINFO with the total and the MD5 signature, a VORBIS_COMMENT block,
// frames of the default block size.
inline void write_ogg_flac(const std::string& path, const std::vector<std::vector<float>>& call, int rate) {
    const FlacEncoder encoder = pcm16_flac_encoder(call.size(), rate);
    const std::size_t frames = call[0].size();
    bool ok = encoder && FLAC__stream_encoder_set_ogg_serial_number(encoder.get(), 0x5eed) &&
              FLAC__stream_encoder_init_ogg_file(encoder.get(), path.c_str(), nullptr, nullptr) ==
                  FLAC__STREAM_ENCODER_INIT_STATUS_OK;
    const std::vector<FLAC__int32> interleaved = interleaved_pcm16<FLAC__int32>(call);
    ok = ok && FLAC__stream_encoder_process_interleaved(encoder.get(), interleaved.data(),
                                                        static_cast<std::uint32_t>(frames));
    if (!ok || !FLAC__stream_encoder_finish(encoder.get())) throw std::runtime_error("cannot write " + path);
}

// Writes `call` (values on the 16-bit grid, sound from its first frame on, two channels) at `rate`
// into `folder` as call.flac, call.oga (Ogg FLAC), call.ogg and call.opus, as WAV (call.wav,
// call_rifx.wav, call_rf64.wav) and, for links of other streams, at half the rate
// (call_other_rate.ogg) and its first channel alone (call_mono.ogg, call_mono.opus), and damages
// copies of them there. Returns what the script says a reader must find: per file with a break or a
// cut, frames_before and bytes_left; per WAV file announced.
inline Value make_damaged_audio(const std::string& folder, const std::vector<std::vector<float>>& call,
                                int rate) {
    write_wav(folder + "/call.flac", call, rate, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    write_ogg_flac(folder + "/call.oga", call, rate);
    write_wav(folder + "/call.ogg", call, rate, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    write_wav(folder + "/call.wav", call, rate, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_wav(folder + "/call_rifx.wav", call, rate, SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG);
    write_wav(folder + "/call_rf64.wav", call, rate, SF_FORMAT_RF64 | SF_FORMAT_PCM_16);
    write_wav(folder + "/call_other_rate.ogg", call, rate / 2, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    write_wav(folder + "/call_mono.ogg", {call[0]}, rate, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    write_ogg_opus(folder + "/call.opus", call, rate, 0x0905);
    write_ogg_opus(folder + "/call_mono.opus", {call[0]}, rate, 0x0906);
    const ProcessResult made =
        run_process({"/usr/bin/python3", VELTROSAN_SOURCE_DIR "/tests/audio/make_damaged_audio.py", folder});
    if (made.status != 0) throw std::runtime_error("make_damaged_audio.py failed: " + made.err);
    return json::parse(made.out);
}

}  // namespace veltrosan::testing
