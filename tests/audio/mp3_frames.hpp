// Test support: a call encoded as MP3 by libmp3lame as the lame tool writes it by default, a LAME
// info frame ("Info" at a constant bit rate) before the audio frames, and kept in its parts, so that
// a test can put together what other tools leave: files joined byte for byte with cat, tags before
// and after, frames overwritten or cut off.
#pragma once

#include <lame/lame.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/wav_writer.hpp"

namespace veltrosan::testing {

struct Mp3Parts {
    std::string info;                 // the info frame, empty where none was written
    std::vector<std::string> frames;  // the audio frames, in order, all of one length
    std::size_t frame_samples = 0;    // the samples of a channel in each frame
    // The samples a decoder gives before the call's first: the encoder's delay and the 529 of the
    // decoder's own filters, which the info frame's LAME tag tells a gapless decoder to drop.
    std::size_t delay = 0;

    // The info frame followed by frames [first, last) (to the end by default).
    std::string stream(std::size_t first = 0, std::size_t last = SIZE_MAX) const {
        std::string bytes = info;
        for (std::size_t i = first; i < std::min(last, frames.size()); ++i) bytes += frames[i];
        return bytes;
    }
};

// Encodes `call` (one or two channels of values on the 16-bit grid) at `rate` and a constant `kbps`,
// with the info frame lame writes unless `info_frame` is false, in free format (the frames' headers
// giving bit rate index 0, as `lame --freeformat` writes them) where `free_format`. The bit rate must
// make frames of a whole number of bytes at the rate, so that no frame takes a padding byte, and, for
// the info frame, frames of at least 177 bytes, which it needs (lame leaves it out of smaller ones).
inline Mp3Parts encode_mp3(const std::vector<std::vector<float>>& call, int rate, int kbps,
                           bool info_frame = true, bool free_format = false) {
    const bool low_rates = rate < 32000;  // MPEG 2 and 2.5: frames of 576 samples
    const int frame_bits = (low_rates ? 576 : 1152) * kbps * 1000;
    if (frame_bits % (8 * rate) != 0) throw std::invalid_argument("MP3 frames of a fraction of a byte");
    const auto frame_length = static_cast<std::size_t>(frame_bits / (8 * rate));

    const std::unique_ptr<lame_global_flags, int (*)(lame_global_flags*)> lame(lame_init(), lame_close);
    lame_global_flags* flags = lame.get();
    if (!flags) throw std::bad_alloc();
    const bool mono = call.size() == 1;
    lame_set_write_id3tag_automatic(flags, 0);
    const bool ok = lame_set_num_channels(flags, static_cast<int>(call.size())) == 0 &&
                    lame_set_in_samplerate(flags, rate) == 0 && lame_set_out_samplerate(flags, rate) == 0 &&
                    lame_set_mode(flags, mono ? MONO : JOINT_STEREO) == 0 &&
                    lame_set_VBR(flags, vbr_off) == 0 && lame_set_brate(flags, kbps) == 0 &&
                    lame_set_free_format(flags, free_format) == 0 &&
                    lame_set_bWriteVbrTag(flags, info_frame) == 0 && lame_init_params(flags) == 0;
    if (!ok) throw std::runtime_error("libmp3lame cannot encode at " + std::to_string(rate) + " Hz");

    std::vector<std::vector<short>> channels;
    for (const std::vector<float>& column : call) channels.push_back(interleaved_pcm16<short>({column}));
    const auto samples = static_cast<int>(call[0].size());
    // lame's rule for its output: 1.25 bytes a sample and 7200 bytes, and as much again to flush.
    std::string bytes(2 * (static_cast<std::size_t>(samples) * 5 / 4 + 7200), '\0');
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    const int encoded = lame_encode_buffer(flags, channels[0].data(), channels[mono ? 0 : 1].data(), samples,
                                           out, static_cast<int>(bytes.size()));
    const int flushed =
        encoded < 0 ? -1 : lame_encode_flush(flags, out + encoded, static_cast<int>(bytes.size()) - encoded);
    if (flushed < 0) throw std::runtime_error("libmp3lame failed to encode");
    bytes.resize(static_cast<std::size_t>(encoded + flushed));

    Mp3Parts parts;
    parts.frame_samples = low_rates ? 576 : 1152;
    parts.delay = static_cast<std::size_t>(lame_get_encoder_delay(flags)) + 529;
    if (bytes.size() % frame_length != 0) throw std::runtime_error("MP3 frames of another length");
    for (std::size_t at = 0; at < bytes.size(); at += frame_length) {
        if (static_cast<unsigned char>(bytes[at]) != 0xff ||
            (static_cast<unsigned char>(bytes[at + 1]) & 0xe0) != 0xe0) {
            throw std::runtime_error("no MP3 frame header at byte " + std::to_string(at));
        }
        parts.frames.push_back(bytes.substr(at, frame_length));
    }
    if (info_frame) {
        // lame leaves the first frame for the info frame, which it can only fill in at the end.
        parts.info.resize(frame_length);
        const std::size_t filled =
            lame_get_lametag_frame(flags, reinterpret_cast<unsigned char*>(parts.info.data()), frame_length);
        if (filled != frame_length) throw std::runtime_error("libmp3lame wrote no info frame");
        parts.frames.erase(parts.frames.begin());
    }
    return parts;
}

}  // namespace veltrosan::testing
