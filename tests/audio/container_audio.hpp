// Test support: a call written by libsndfile as WAV, RIFX, RF64, AIFF, AU, CAF, Wave64 and Ogg
// Vorbis and by libopus as Ogg Opus, and copies of it in containers whose headers are unusual or
// damaged, by
// tests/audio/make_container_audio.py (which lists the files it makes).
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/ogg_opus.hpp"
#include "audio/wav_writer.hpp"
#include "core/json.hpp"
#include "core/value.hpp"
#include "support/process.hpp"

namespace veltrosan::testing {

// Writes `call` (two channels on the 16-bit grid) at `rate` into `folder` as call.wav,
// call_rifx.wav, call_rf64.wav, call.aiff, call.au, call.caf, call.w64, call.ogg and call.opus, as
// call_ima.wav, call_ms.wav and call_ima.aiff compressed in blocks (its first channel alone as
// call_gsm.wav), and
// its channels alone as call_mono.ogg, call_second.ogg, call_mono.opus and call_second.opus, then the
// script's files next to them. Returns what the script says a reader must find.
inline Value make_container_audio(const std::string& folder, const std::vector<std::vector<float>>& call,
                                  int rate) {
    write_wav(folder + "/call.wav", call, rate, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_wav(folder + "/call_rifx.wav", call, rate, SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG);
    write_wav(folder + "/call_rf64.wav", call, rate, SF_FORMAT_RF64 | SF_FORMAT_PCM_16);
    write_wav(folder + "/call.aiff", call, rate, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    write_wav(folder + "/call.au", call, rate, SF_FORMAT_AU | SF_FORMAT_PCM_16);
    write_wav(folder + "/call.caf", call, rate, SF_FORMAT_CAF | SF_FORMAT_PCM_16);
    write_wav(folder + "/call.w64", call, rate, SF_FORMAT_W64 | SF_FORMAT_PCM_16);
    write_wav(folder + "/call_ima.wav", call, rate, SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM);
    write_wav(folder + "/call_ms.wav", call, rate, SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM);
    write_wav(folder + "/call_gsm.wav", {call[0]}, rate, SF_FORMAT_WAV | SF_FORMAT_GSM610);
    write_wav(folder + "/call_ima.aiff", call, rate, SF_FORMAT_AIFF | SF_FORMAT_IMA_ADPCM);
    write_wav(folder + "/call.ogg", call, rate, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    write_wav(folder + "/call_mono.ogg", {call[0]}, rate, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    write_wav(folder + "/call_second.ogg", {call[1]}, rate, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    write_ogg_opus(folder + "/call.opus", call, rate, 0x0905);
    write_ogg_opus(folder + "/call_mono.opus", {call[0]}, rate, 0x0906);
    write_ogg_opus(folder + "/call_second.opus", {call[1]}, rate, 0x0907);
    const ProcessResult made = run_process(
        {"/usr/bin/python3", VELTROSAN_SOURCE_DIR "/tests/audio/make_container_audio.py", folder});
    if (made.status != 0) throw std::runtime_error("make_container_audio.py failed: " + made.err);
    return json::parse(made.out);
}

// Writes `call` (two channels on the 16-bit grid) at `rate` into `folder` as call.wav, call_ima.wav,
// call.aiff, call.caf and call.w64, and as Wave64 in the other encodings sox writes it in
// (call_<encoding>.w64), then the files of tests/audio/make_chunked_audio.py next to them (studio WAV
// files whole and with a chunk size damaged, headers followed by zero bytes, the headers writers leave
// on a pipe). Returns what the script says a reader must find.
inline Value make_chunked_audio(const std::string& folder, const std::vector<std::vector<float>>& call,
                                int rate) {
    write_wav(folder + "/call.wav", call, rate, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_wav(folder + "/call_ima.wav", call, rate, SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM);
    write_wav(folder + "/call.aiff", call, rate, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    write_wav(folder + "/call.caf", call, rate, SF_FORMAT_CAF | SF_FORMAT_PCM_16);
    write_wav(folder + "/call.w64", call, rate, SF_FORMAT_W64 | SF_FORMAT_PCM_16);
    for (const auto& [encoding, format] : {std::pair{"u8", SF_FORMAT_PCM_U8},
                                           {"ulaw", SF_FORMAT_ULAW},
                                           {"alaw", SF_FORMAT_ALAW},
                                           {"float", SF_FORMAT_FLOAT},
                                           {"ima", SF_FORMAT_IMA_ADPCM},
                                           {"ms", SF_FORMAT_MS_ADPCM}}) {
        write_wav(folder + "/call_" + encoding + ".w64", call, rate, SF_FORMAT_W64 | format);
    }
    const ProcessResult made =
        run_process({"/usr/bin/python3", VELTROSAN_SOURCE_DIR "/tests/audio/make_chunked_audio.py", folder});
    if (made.status != 0) throw std::runtime_error("make_chunked_audio.py failed: " + made.err);
    return json::parse(made.out);
}

// A file the script writes with a header too damaged to read, and the reason a reader refuses it
// for: a sample rate of 0 Hz in every container libsndfile reads, or one beyond any decoder's, a file
// that ends inside its header, a chunk or a chunk's header, a description chunk too short, no
// channels, an encoding no decoder knows, a chunk the audio needs missing.
struct DamagedHeader {
    std::string file, reason;
};

inline std::vector<DamagedHeader> damaged_headers() {
    const std::string rate_0 = "its sample rate of 0 Hz is below 1000 Hz";
    const std::string ulaw_float =
        "its fmt chunk names the subformat 00000007-0000-0010-8000-00AA00389B71 at 32 bits a sample, which "
        "is "
        "not read";
    return {
        {"rate_0.wav", rate_0},
        {"rate_0_rifx.wav", rate_0},
        {"rate_0_rf64.wav", rate_0},
        {"rate_0.aiff", rate_0},
        {"rate_0.au", rate_0},
        {"rate_0.caf", rate_0},
        {"rate_0.w64", rate_0},
        {"rate_ffffffff.wav", "its sample rate of 4294967295 Hz is above 2147483647 Hz"},
        {"cut_in_fmt.wav", "it ends inside its fmt chunk"},
        {"format_1234.wav", "its audio is in WAVE format 0x1234, which libsndfile does not decode"},
        {"cut_in_comm_header.aiff", "it ends inside the header of its COMM chunk"},
        {"encoding_99.au", "its audio is in AU encoding 99, which libsndfile does not decode"},
        {"cut_in_header.au", "it ends inside its header"},
        {"cut_edit_count.caf", "it ends inside the header of its data chunk"},
        {"desc_short.caf", "its desc chunk of 16 bytes is shorter than 32 bytes"},
        {"channels_0.w64", "its header gives it no channels"},
        {"no_data.wav", "it has no data chunk"},
        {"no_comm.aiff", "it has an SSND chunk but no COMM chunk"},
        {"no_fmt.w64", "it has a data chunk but no fmt chunk"},
        {"float_as_ulaw.wav", ulaw_float},
        {"float_as_ulaw.w64", ulaw_float},
        {"float_as_04.wav",
         "its fmt chunk names the subformat 00000004-0000-0010-8000-00AA00389B71 at 32 bits a sample, which "
         "is not read"},
    };
}

// How the reader names the streams of a file the script made, from its facts: "serial number N:
// Opus, 1 channel; serial number M: Vorbis, 2 channels".
inline std::string streams_described(const Value& made_of) {
    std::string described;
    for (std::size_t i = 0; i < made_of.at("serials").size(); ++i) {
        const std::int64_t channels = made_of.at("channels")[i].as_int();
        described += std::string(i == 0 ? "" : "; ") + "serial number " +
                     std::to_string(made_of.at("serials")[i].as_int()) + ": " +
                     made_of.at("codecs")[i].as_text();
        if (channels > 0) {
            described += ", " + std::to_string(channels) + (channels == 1 ? " channel" : " channels");
        }
    }
    return described;
}

}  // namespace veltrosan::testing
