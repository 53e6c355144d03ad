// Test support: a call written as Ogg Opus through libopus and libogg, as opusenc lays it out: the
// OpusHead and OpusTags packets on pages of their own, then 20 ms packets ten to a page, the last
// page's granule position trimming the encoder's look-ahead and padding off the end.
#pragma once

#include <ogg/ogg.h>
#include <opus/opus_multistream.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltrosan::testing {

// The rate granule positions and the pre-skip count at, and libopus decodes any stream at.
constexpr int kOpusRate = 48000;

// What an OpusHead says beside the channels and the pre-skip: the rate of the audio it was made from
// (0: the rate it is encoded at) and the gain to apply, in 1/256 dB.
struct OpusHeadFields {
    std::uint32_t input_rate = 0;
    std::int16_t output_gain = 0;
};

// Writes `call` (one column per channel) encoded at `rate` (one that divides 48000) to `path` as
// Ogg Opus with serial number `serial`: mono or stereo in one stream (channel mapping family 0), more
// channels in stereo pairs and a mono stream (family 1).
inline void write_ogg_opus(const std::string& path, const std::vector<std::vector<float>>& call, int rate,
                           int serial, OpusHeadFields fields = {}) {
    const int channels = static_cast<int>(call.size());
    const int coupled = channels / 2, streams = channels - coupled;
    std::vector<unsigned char> mapping(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c) mapping[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c);
    int error = 0;
    const std::unique_ptr<OpusMSEncoder, void (*)(OpusMSEncoder*)> encoder(
        opus_multistream_encoder_create(rate, channels, streams, coupled, mapping.data(),
                                        OPUS_APPLICATION_AUDIO, &error),
        opus_multistream_encoder_destroy);
    opus_int32 lookahead = 0;
    if (!encoder || opus_multistream_encoder_ctl(encoder.get(), OPUS_GET_LOOKAHEAD(&lookahead)) != OPUS_OK) {
        throw std::runtime_error("libopus cannot encode for " + path);
    }
    const std::int64_t scale = kOpusRate / rate;
    const auto le = [](std::string& bytes, std::uint64_t value, int count) {
        for (int i = 0; i < count; ++i) bytes += static_cast<char>(value >> (8 * i) & 0xff);
    };
    std::string head = "OpusHead";
    head += '\x01';
    head += static_cast<char>(channels);
    le(head, static_cast<std::uint64_t>(lookahead * scale), 2);  // the pre-skip, at 48000 Hz
    le(head, fields.input_rate != 0 ? fields.input_rate : static_cast<std::uint32_t>(rate), 4);
    le(head, static_cast<std::uint16_t>(fields.output_gain), 2);
    if (channels <= 2) {
        head += '\0';  // mapping family 0: mono or stereo
    } else {
        head += '\1';
        head += static_cast<char>(streams);
        head += static_cast<char>(coupled);
        head.append(mapping.begin(), mapping.end());
    }
    const std::string vendor = "veltrosan test";
    std::string tags = "OpusTags";
    le(tags, vendor.size(), 4);
    tags += vendor;
    le(tags, 0, 4);

    ogg_stream_state stream;
    ogg_stream_init(&stream, serial);
    const std::unique_ptr<ogg_stream_state, int (*)(ogg_stream_state*)> cleared(&stream, ogg_stream_clear);
    std::ofstream out(path, std::ios::binary);
    const auto flush = [&] {
        ogg_page page;
        while (ogg_stream_flush(&stream, &page) != 0) {
            out.write(reinterpret_cast<const char*>(page.header), page.header_len);
            out.write(reinterpret_cast<const char*>(page.body), page.body_len);
        }
    };
    std::int64_t packet_number = 0;
    const auto put = [&](const unsigned char* bytes, std::size_t size, std::int64_t granule, bool last) {
        ogg_packet packet{const_cast<unsigned char*>(bytes),
                          static_cast<long>(size),
                          packet_number == 0,
                          last,
                          granule,
                          packet_number};
        ++packet_number;
        ogg_stream_packetin(&stream, &packet);
    };
    put(reinterpret_cast<const unsigned char*>(head.data()), head.size(), 0, false);
    flush();
    put(reinterpret_cast<const unsigned char*>(tags.data()), tags.size(), 0, false);
    flush();

    const std::size_t frames = call[0].size(), frame_size = static_cast<std::size_t>(rate / 50);
    const std::size_t packets = (frames + static_cast<std::size_t>(lookahead) + frame_size - 1) / frame_size;
    const std::int64_t end = lookahead * scale + static_cast<std::int64_t>(frames) * scale;
    std::vector<float> pcm(frame_size * call.size());
    std::vector<unsigned char> packet(1500 * static_cast<std::size_t>(streams));
    for (std::size_t p = 0; p < packets; ++p) {
        for (std::size_t i = 0; i < frame_size; ++i) {
            const std::size_t at = p * frame_size + i;
            for (std::size_t c = 0; c < call.size(); ++c)
                pcm[i * call.size() + c] = at < frames ? call[c][at] : 0.0f;
        }
        const opus_int32 size =
            opus_multistream_encode_float(encoder.get(), pcm.data(), static_cast<int>(frame_size),
                                          packet.data(), static_cast<opus_int32>(packet.size()));
        if (size < 0) throw std::runtime_error("libopus cannot encode a packet for " + path);
        const bool last = p + 1 == packets;
        const std::int64_t granule = last ? end : static_cast<std::int64_t>((p + 1) * frame_size) * scale;
        put(packet.data(), static_cast<std::size_t>(size), granule, last);
        if (last || (p + 1) % 10 == 0) flush();
    }
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace veltrosan::testing
