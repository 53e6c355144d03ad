#include <ogg/ogg.h>
#include <opus/opus_multistream.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/decoder.hpp"
#include "audio/ogg_walk.hpp"

namespace veltrosan::audio::decoding {
namespace {

// Granule positions and the pre-skip count samples at this rate, whatever rate a stream is decoded
// at; libopus decodes at it and at the rates that divide it below.
constexpr int kGranuleRate = 48000;
constexpr int kDecodedRates[] = {8000, 12000, 16000, 24000, kGranuleRate};
// The longest a packet lasts, in samples at kGranuleRate (120 ms).
constexpr int kLongestPacket = 5760;

constexpr const char* kDamagedHeader = "a damaged header";
constexpr const char* kDamagedPacket = "a damaged packet";
constexpr const char* kDamagedGranule = "a damaged granule position";

// The rate a stream made from audio at `input_rate` decodes at: that rate where libopus decodes at
// it, else 48000 Hz, so that a call made from telephone audio is not decoded at three or six times
// its rate.
int decoding_rate(std::uint32_t input_rate) {
    const auto* rate = std::ranges::find(kDecodedRates, static_cast<int>(input_rate));
    return rate != std::end(kDecodedRates) ? *rate : kGranuleRate;
}

// What a link's OpusHead packet says.
struct Head {
    int channels = 0;
    int pre_skip = 0;  // samples at kGranuleRate
    std::uint32_t input_rate = 0;
    int gain = 0;  // in 1/256 dB
    int streams = 0;
    int coupled = 0;
    std::array<unsigned char, 255> mapping{};
};

// Reads an OpusHead packet into `head`, as the Ogg Opus mapping lays it out: channel mapping family
// 0 (mono or stereo) or 1 (up to eight channels in several streams). Returns why it cannot be
// decoded, where it cannot.
std::optional<std::string> read_head(std::span<const unsigned char> p, Head& head) {
    constexpr std::size_t kFamilyZero = 19, kMapping = 21;
    if (p.size() < 8 || std::memcmp(p.data(), "OpusHead", 8) != 0) return "no Opus data";
    if (p.size() > 8 && p[8] > 15) return "a header of an Opus version it does not read";
    if (p.size() < kFamilyZero) return kDamagedHeader;
    head.channels = p[9];
    head.pre_skip = p[10] | p[11] << 8;
    head.input_rate = p[12] | p[13] << 8 | p[14] << 16 | static_cast<std::uint32_t>(p[15]) << 24;
    head.gain = static_cast<std::int16_t>(p[16] | p[17] << 8);
    const int family = p[18];
    if (family == 0) {
        if (head.channels < 1 || head.channels > 2) return kDamagedHeader;
        head.streams = 1;
        head.coupled = head.channels - 1;
        head.mapping[0] = 0;
        head.mapping[1] = 1;
        return std::nullopt;
    }
    if (family != 1) return "channel mapping family " + std::to_string(family) + ", which is not read";
    if (head.channels < 1 || head.channels > 8 || p.size() < kMapping + head.channels) return kDamagedHeader;
    head.streams = p[19];
    head.coupled = p[20];
    if (head.streams < 1 || head.coupled > head.streams || head.streams + head.coupled > 255) {
        return kDamagedHeader;
    }
    for (int c = 0; c < head.channels; ++c) {
        head.mapping[c] = p[kMapping + c];
        if (head.mapping[c] >= head.streams + head.coupled && head.mapping[c] != 255) return kDamagedHeader;
    }
    return std::nullopt;
}

// The samples a packet lasts at kGranuleRate, from its table of contents; 0 for a packet that gives
// none it can tell.
int packet_duration(const ogg_packet& packet) {
    const int frames = opus_packet_get_nb_frames(packet.packet, static_cast<opus_int32>(packet.bytes));
    if (frames <= 0) return 0;
    const int duration = frames * opus_packet_get_samples_per_frame(packet.packet, kGranuleRate);
    return duration <= kLongestPacket ? duration : 0;
}

struct MultistreamDecoderCloser {
    void operator()(OpusMSDecoder* decoder) const { opus_multistream_decoder_destroy(decoder); }
};

struct StreamState {
    StreamState() { ogg_stream_init(&state, 0); }
    ~StreamState() { ogg_stream_clear(&state); }
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;
    ogg_stream_state state{};
};

// Ogg Opus decoded by libopus from the packets of the walk's pages, at the rate the first link's
// OpusHead names where libopus decodes at it (8, 12, 16 or 24 kHz), else at 48000 Hz; every later
// link of a chained file at that rate. As libopusfile reads a stream from its front, each link's
// pre-skip is dropped, the audio of its end-of-stream page trimmed to that page's granule
// position, and the output gain its OpusHead names applied; pre-skip and granule positions count
// samples at 48000 Hz, and are scaled to the rate decoded at.
class OggOpusDecoder final : public WalkedDecoder {
public:
    OggOpusDecoder(const std::string& path, std::uint64_t start) : WalkedDecoder(path, start) {
        const std::optional<std::string> failure = read_first_headers();
        walk_.opened(!failure, "its Opus headers cannot be read (" + failure.value_or("") + ")");
        decode(std::span(packets_).subspan(at_));
    }

    std::size_t read(std::span<float> block) override {
        while (given_ == kept_) {
            if (!take_page()) return took(0, "", channels, rate, page_end_);
            for (; at_ < packets_.size() && headers_due_ > 0; ++at_) {
                if (const std::optional<std::string> failure = read_header(packets_[at_]))
                    break_off(*failure);
            }
            decode(std::span(packets_).subspan(at_));
        }
        const std::size_t frames = took(static_cast<long>(std::min(block.size() / channels, kept_ - given_)),
                                        "", channels, rate, page_end_);
        std::copy_n(pcm_.begin() + static_cast<std::ptrdiff_t>(given_ * channels), frames * channels,
                    block.begin());
        given_ += frames;
        return frames;
    }

private:
    // Reads the first link's headers, which set the rate and channels of the stream; returns why they
    // cannot be read, where they cannot.
    std::optional<std::string> read_first_headers() {
        while (channels == 0) {
            if (at_ < packets_.size()) {
                if (std::optional<std::string> failure = read_header(packets_[at_++])) return failure;
            } else if (!take_page()) {
                return "its stream ends before its OpusTags packet";
            }
        }
        return std::nullopt;
    }

    // Pages in the next page of the stream and takes the packets it completes; false at the end of
    // the pages. A page that begins a link begins the stream state afresh.
    bool take_page() {
        OggWalk::Piece* piece = walk_.next();
        if (piece == nullptr) return false;
        ogg_page page = piece->page();
        if (ogg_page_bos(&page)) {
            ogg_stream_reset_serialno(&stream_.state, ogg_page_serialno(&page));
            headers_due_ = 2;
        }
        if (ogg_stream_pagein(&stream_.state, &page) != 0) break_off("a gap in the data");
        page_end_ = piece->file_end;
        packets_.clear();
        at_ = 0;
        ogg_packet packet;
        for (int got; (got = ogg_stream_packetout(&stream_.state, &packet)) != 0;) {
            if (got < 0) break_off("a gap in the data");
            packets_.push_back(packet);
        }
        return true;
    }

    // Reads the next header packet of a link, its OpusHead and then its OpusTags, and with both read
    // begins the link; returns why it cannot, where it cannot.
    std::optional<std::string> read_header(const ogg_packet& packet) {
        const std::span<const unsigned char> bytes(packet.packet, static_cast<std::size_t>(packet.bytes));
        if (headers_due_-- == 2) return read_head(bytes, head_);
        if (bytes.size() < 8 || std::memcmp(bytes.data(), "OpusTags", 8) != 0) return kDamagedHeader;
        return begin_link();
    }

    // The first link sets the rate and channels of the stream; a later link of another channel count
    // is a break.
    std::optional<std::string> begin_link() {
        if (channels == 0) {
            rate = decoding_rate(head_.input_rate);
            channels = static_cast<std::size_t>(head_.channels);
            scale_ = kGranuleRate / rate;
        } else if (static_cast<std::size_t>(head_.channels) != channels) {
            break_off("a chained stream of another channel count or rate");
        }
        int error = 0;
        decoder_.reset(opus_multistream_decoder_create(rate, head_.channels, head_.streams, head_.coupled,
                                                       head_.mapping.data(), &error));
        if (error == OPUS_ALLOC_FAIL) throw std::bad_alloc();
        if (!decoder_) return kDamagedHeader;
        opus_multistream_decoder_ctl(decoder_.get(), OPUS_SET_GAIN(head_.gain));
        packet_pcm_.resize(static_cast<std::size_t>(kLongestPacket / scale_) * channels);
        discard_ = static_cast<std::size_t>(head_.pre_skip / scale_);
        previous_.reset();
        return std::nullopt;
    }

    // Decodes the audio packets a page completes, trimmed as the granule positions say.
    void decode(std::span<const ogg_packet> audio) {
        pcm_.clear();
        given_ = kept_ = 0;
        if (audio.empty()) return;
        std::int64_t total = 0;
        for (const ogg_packet& packet : audio) {
            const int duration = packet_duration(packet);
            if (duration == 0) break_off(kDamagedPacket);
            total += duration;
        }
        const std::int64_t keep = kept_of(total, audio.back().granulepos, audio.back().e_o_s != 0);
        for (const ogg_packet& packet : audio) {
            const int got = opus_multistream_decode_float(decoder_.get(), packet.packet,
                                                          static_cast<opus_int32>(packet.bytes),
                                                          packet_pcm_.data(), kLongestPacket / scale_, 0);
            if (got < 0) break_off(kDamagedPacket);
            pcm_.insert(pcm_.end(), packet_pcm_.begin(),
                        packet_pcm_.begin() + static_cast<std::ptrdiff_t>(got * channels));
        }
        kept_ = std::min(pcm_.size() / channels, static_cast<std::size_t>(keep / scale_));
        given_ = std::min(discard_, kept_);
        discard_ -= given_;
    }

    // Of the `total` samples (at 48000 Hz) of a page whose last packet has `granule` as its granule
    // position, those kept: all but on the end-of-stream page, whose audio ends at its granule
    // position. The first page with audio of a link places the link: its granule position less the
    // audio on it, which cannot be below 0 but where the end-of-stream page trims the link's only
    // page (not beyond its pre-skip). A later page without a granule position goes on from the one
    // before.
    std::int64_t kept_of(std::int64_t total, std::int64_t granule, bool end_of_stream) {
        if (!previous_) {
            if (granule >= total) {
                previous_ = granule - total;
            } else if (end_of_stream && granule >= head_.pre_skip) {
                previous_ = 0;
            } else {
                break_off(kDamagedGranule);
            }
        } else if (granule < 0) {
            granule = *previous_ > std::numeric_limits<std::int64_t>::max() - total ? *previous_
                                                                                    : *previous_ + total;
        }
        const std::int64_t room = granule > *previous_ ? granule - *previous_ : 0;
        previous_ = granule;
        return end_of_stream ? std::min(total, room) : total;
    }

    StreamState stream_;
    std::uint64_t page_end_ = 0;       // in the file, after the last page taken
    std::vector<ogg_packet> packets_;  // completed on that page, valid until the next is paged in
    std::size_t at_ = 0;               // of packets_, the next to read
    int headers_due_ = 0;              // of the link being read, before its audio
    Head head_;                        // of the link being read
    std::unique_ptr<OpusMSDecoder, MultistreamDecoderCloser> decoder_;
    int scale_ = 1;                         // 48000 Hz over the rate decoded at
    std::size_t discard_ = 0;               // frames of the link's pre-skip still to drop
    std::optional<std::int64_t> previous_;  // the granule position the link's audio so far ends at
    std::vector<float> packet_pcm_;         // one packet decoded
    std::vector<float> pcm_;                // the page decoded, interleaved
    std::size_t given_ = 0, kept_ = 0;      // frames of pcm_: handed on or dropped, and kept
};

}  // namespace

std::unique_ptr<Decoder> open_opus(const std::string& path, std::uint64_t start) {
    return std::make_unique<OggOpusDecoder>(path, start);
}

}  // namespace veltrosan::audio::decoding
