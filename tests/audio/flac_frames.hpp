// Test support: a call encoded as FLAC by libFLAC's own encoder and kept in its parts, "fLaC" with
// the metadata blocks and each audio frame by itself, so that a test can put together what other
// tools write without decoding (a stream cut at a frame, streams joined, STREAMINFO as some
// encoders fill it, frames numbered by their first sample) and the ID3v2 tags put before FLAC.
#pragma once

#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "audio/wav_writer.hpp"

namespace veltrosan::testing {

struct FlacParts {
    std::string head;                 // "fLaC" and the metadata blocks, STREAMINFO first
    std::vector<std::string> frames;  // the audio frames, in order

    // The head followed by frames [first, last) (to the end by default).
    std::string stream(std::size_t first = 0, std::size_t last = SIZE_MAX) const {
        std::string bytes = head;
        for (std::size_t i = first; i < std::min(last, frames.size()); ++i) bytes += frames[i];
        return bytes;
    }
};

using FlacEncoder = std::unique_ptr<FLAC__StreamEncoder, void (*)(FLAC__StreamEncoder*)>;

// A libFLAC encoder of 16-bit samples in `channels` channels at `rate`, to be set further and
// initialised; null where libFLAC cannot make one.
inline FlacEncoder pcm16_flac_encoder(std::size_t channels, int rate) {
    FlacEncoder encoder(FLAC__stream_encoder_new(), FLAC__stream_encoder_delete);
    if (encoder && FLAC__stream_encoder_set_channels(encoder.get(), static_cast<std::uint32_t>(channels)) &&
        FLAC__stream_encoder_set_bits_per_sample(encoder.get(), 16) &&
        FLAC__stream_encoder_set_sample_rate(encoder.get(), static_cast<std::uint32_t>(rate))) {
        return encoder;
    }
    return FlacEncoder(nullptr, FLAC__stream_encoder_delete);
}

// Encodes `call` (values on the 16-bit grid) at `rate` in frames of `block_size` samples, numbered by
// frame (a fixed block size) as libFLAC numbers them; STREAMINFO holds the total and the MD5
// signature.
inline FlacParts encode_flac(const std::vector<std::vector<float>>& call, int rate, unsigned block_size) {
    struct Sink {
        std::string bytes;
        std::uint64_t at = 0;
        std::vector<std::pair<std::uint64_t, std::size_t>> frames;  // offset and length
    } sink;
    const auto write = [](const FLAC__StreamEncoder*, const FLAC__byte buffer[], std::size_t bytes,
                          std::uint32_t samples, std::uint32_t, void* data) {
        auto& s = *static_cast<Sink*>(data);
        if (s.bytes.size() < s.at + bytes) s.bytes.resize(s.at + bytes);
        std::memcpy(s.bytes.data() + s.at, buffer, bytes);
        if (samples > 0) s.frames.emplace_back(s.at, bytes);
        s.at += bytes;
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    };
    // With seeking, the encoder writes STREAMINFO's total and signature over the first one as it
    // finishes.
    const auto seek = [](const FLAC__StreamEncoder*, FLAC__uint64 offset, void* data) {
        static_cast<Sink*>(data)->at = offset;
        return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
    };
    const auto tell = [](const FLAC__StreamEncoder*, FLAC__uint64* offset, void* data) {
        *offset = static_cast<Sink*>(data)->at;
        return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
    };
    const FlacEncoder encoder = pcm16_flac_encoder(call.size(), rate);
    const std::size_t frames = call[0].size();
    bool ok = encoder && FLAC__stream_encoder_set_blocksize(encoder.get(), block_size) &&
              FLAC__stream_encoder_init_stream(encoder.get(), write, seek, tell, nullptr, &sink) ==
                  FLAC__STREAM_ENCODER_INIT_STATUS_OK;
    const std::vector<FLAC__int32> interleaved = interleaved_pcm16<FLAC__int32>(call);
    ok = ok && FLAC__stream_encoder_process_interleaved(encoder.get(), interleaved.data(),
                                                        static_cast<std::uint32_t>(frames));
    if (!ok || !FLAC__stream_encoder_finish(encoder.get()) || sink.frames.empty()) {
        throw std::runtime_error("libFLAC cannot encode the call");
    }
    FlacParts parts{sink.bytes.substr(0, sink.frames[0].first), {}};
    for (const auto& [offset, length] : sink.frames)
        parts.frames.push_back(sink.bytes.substr(offset, length));
    if (parts.stream() != sink.bytes) throw std::runtime_error("the encoder wrote more than its frames");
    return parts;
}

// STREAMINFO's fields in the stream's bytes, from its first: the smallest block size (2 bytes at
// 8), the total (the low 4 bits of byte 21 and bytes 22 to 25) and the MD5 signature (26 to 41).
inline void set_flac_min_block_size(std::string& head, unsigned samples) {
    head[8] = static_cast<char>(samples >> 8);
    head[9] = static_cast<char>(samples & 0xff);
}

inline void set_flac_total(std::string& head, std::uint64_t frames) {
    head[21] = static_cast<char>((static_cast<unsigned char>(head[21]) & 0xf0) | ((frames >> 32) & 0x0f));
    for (int i = 0; i < 4; ++i) head[22 + i] = static_cast<char>((frames >> (24 - 8 * i)) & 0xff);
}

inline void clear_flac_md5(std::string& head) { std::fill(head.begin() + 26, head.begin() + 42, '\0'); }

namespace flac_detail {

inline unsigned char crc8(const std::string& bytes) {
    unsigned crc = 0;
    for (const char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) crc = ((crc << 1) ^ ((crc & 0x80) != 0 ? 0x07 : 0)) & 0xff;
    }
    return static_cast<unsigned char>(crc);
}

inline unsigned crc16(const std::string& bytes) {
    unsigned crc = 0;
    for (const char c : bytes) {
        crc ^= static_cast<unsigned>(static_cast<unsigned char>(c)) << 8;
        for (int bit = 0; bit < 8; ++bit) crc = ((crc << 1) ^ ((crc & 0x8000) != 0 ? 0x8005 : 0)) & 0xffff;
    }
    return crc;
}

// `number` in the UTF-8-like form of frame headers (up to 36 bits in 7 bytes).
inline std::string coded_number(std::uint64_t number) {
    if (number < 0x80) return std::string(1, static_cast<char>(number));
    int count = 2;
    while (count < 7 && number >> (5 * count + 1) != 0) ++count;
    std::string bytes(static_cast<std::size_t>(count), '\0');
    for (int i = count - 1; i > 0; --i, number >>= 6)
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(0x80 | (number & 0x3f));
    bytes[0] = static_cast<char>(((0xff00u >> count) & 0xff) | number);
    return bytes;
}

}  // namespace flac_detail

// `frame` numbered `number` by the strategy its blocking-strategy bit names (`by_sample`: the
// number of its first sample, variable block size), its header's CRC-8 and its CRC-16 made anew.
inline std::string renumbered_frame(const std::string& frame, bool by_sample, std::uint64_t number) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(frame[i]); };
    const std::size_t old_number = std::max(std::countl_one(byte(4)), 1);
    const unsigned block_code = byte(2) >> 4, rate_code = byte(2) & 0x0f;
    const std::size_t extra = (block_code == 6   ? 1
                               : block_code == 7 ? 2
                                                 : 0) +
                              (rate_code == 12  ? 1
                               : rate_code > 12 ? 2
                                                : 0);
    std::string head = frame.substr(0, 4);
    head[1] = static_cast<char>((byte(1) & 0xfe) | (by_sample ? 1 : 0));
    head += flac_detail::coded_number(number) + frame.substr(4 + old_number, extra);
    head += static_cast<char>(flac_detail::crc8(head));
    const std::size_t body = 4 + old_number + extra + 1;
    std::string out = head + frame.substr(body, frame.size() - body - 2);
    const unsigned crc = flac_detail::crc16(out);
    return out + static_cast<char>(crc >> 8) + static_cast<char>(crc & 0xff);
}

// An ID3v2 tag of `version` (3 or 4) with `body` bytes after its header (a title frame, then
// padding), its size written in 7-bit bytes or as a plain 32-bit number (`plain_size`); a version 4
// tag may flag a footer, and hold it or not.
struct Id3v2Tag {
    int version = 3;
    std::size_t body = 1024;
    bool plain_size = false;
    bool flags_footer = false;
    bool has_footer = false;
};

inline std::string id3v2_tag(const Id3v2Tag& tag) {
    const std::string title = std::string(1, '\0') + "veltrosan test call";
    std::string body =
        "TIT2" + std::string(3, '\0') + static_cast<char>(title.size()) + std::string(2, '\0') + title;
    body.resize(tag.body, '\0');
    std::string size(4, '\0');
    for (int i = 0; i < 4; ++i) {
        const int shift = (3 - i) * (tag.plain_size ? 8 : 7);
        size[static_cast<std::size_t>(i)] =
            static_cast<char>((tag.body >> shift) & (tag.plain_size ? 0xff : 0x7f));
    }
    const std::string header =
        std::string{static_cast<char>(tag.version), '\0', static_cast<char>(tag.flags_footer ? 0x10 : 0)} +
        size;
    return "ID3" + header + body + (tag.has_footer ? "3DI" + header : "");
}

// An ID3v2.3 tag whose one frame, a GEOB (general encapsulated object), carries `object` of the MIME
// type `mime`, as a tagger stores a clip or any file beside the audio.
inline std::string id3v2_tag_carrying(const std::string& mime, const std::string& object) {
    const std::string body = std::string(1, '\0') + mime + '\0' + "clip" + '\0' + "a clip" + '\0' + object;
    std::string frame = "GEOB" + std::string(6, '\0') + body;  // the frame's size, then its flags
    for (std::size_t i = 0; i < 4; ++i) frame[4 + i] = static_cast<char>(body.size() >> (24 - 8 * i));
    std::string tag = "ID3" + std::string("\x03\x00\x00", 3) + std::string(4, '\0');  // a syncsafe size
    for (std::size_t i = 0; i < 4; ++i) tag[6 + i] = static_cast<char>((frame.size() >> (21 - 7 * i)) & 0x7f);
    return tag + frame;
}

}  // namespace veltrosan::testing
