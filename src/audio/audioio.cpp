#include "audio/audioio.hpp"

#include <FLAC/stream_decoder.h>
#include <ogg/ogg.h>
#include <sndfile.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/fft.hpp"

namespace veltrosan::audio {
namespace {

[[noreturn]] void fail(const std::string& path, const std::string& reason) {
    throw std::runtime_error("cannot read audio file " + path + ": " + reason);
}

// Data after a break in a stream cannot be placed in time, so the file is refused rather than
// read as a call shorter or longer than it was.
[[noreturn]] void broken(const std::string& path, std::int64_t frames, std::uintmax_t bytes_left,
                         const std::string& reason) {
    throw std::runtime_error("audio file " + path + " breaks off after " + std::to_string(frames) +
                             " frames (" + reason + ") with " + std::to_string(bytes_left) + " bytes left");
}

std::uintmax_t size_of(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) fail(path, error.message());
    return size;
}

// One pass over a file's frames, interleaved, as float32 at full scale 1.0.
class Decoder {
public:
    virtual ~Decoder() = default;
    // Fills `block` (whole frames) from the front with the next frames and returns how many it
    // gave; 0 at the end of the stream. Throws naming the file where the stream breaks.
    virtual std::size_t read(std::span<float> block) = 0;

    int rate = 0;
    std::size_t channels = 0;
    std::optional<std::int64_t> announced;  // the frame count the header gives, if any
    std::vector<std::string> warnings;      // what AudioReader::warnings() reports, once read through
};

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

// Every other format through libsndfile, which reads no frame beyond the count it takes from the
// header.
class SndfileDecoder final : public Decoder {
public:
    explicit SndfileDecoder(const std::string& path) : path_(path) {
        SF_INFO info{};
        file_.reset(sf_open(path.c_str(), SFM_READ, &info));
        if (!file_) fail(path, sf_strerror(nullptr));
        sf_command(file_.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
        rate = info.samplerate;
        channels = static_cast<std::size_t>(info.channels);
        if (info.frames != SF_COUNT_MAX) announced = info.frames;
    }

    std::size_t read(std::span<float> block) override {
        const sf_count_t got =
            sf_readf_float(file_.get(), block.data(), static_cast<sf_count_t>(block.size() / channels));
        if (got > 0) return static_cast<std::size_t>(got);
        if (sf_error(file_.get()) != SF_ERR_NO_ERROR) fail(path_, sf_strerror(file_.get()));
        return 0;
    }

private:
    std::string path_;
    std::unique_ptr<SNDFILE, SndfileCloser> file_;
};

struct FlacDecoderDeleter {
    void operator()(FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete(d); }
};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The native FLAC stream an Ogg FLAC file carries: the packets of its logical stream one after the
// other, the first without the 9 bytes of the mapping's own header, so that the stream begins with
// "fLaC" and STREAMINFO and every later packet is a metadata block or a frame. libogg checks every
// page's capture pattern and checksum; the bytes it skips and a gap in the page sequence are damage,
// reported with the bytes that follow them.
class OggFlacPackets {
public:
    OggFlacPackets(const std::string& path, std::FILE* file) : path_(path), file_(file) {
        ogg_sync_init(&sync_);
    }
    ~OggFlacPackets() {
        if (serial_) ogg_stream_clear(&stream_);
        ogg_sync_clear(&sync_);
    }
    OggFlacPackets(const OggFlacPackets&) = delete;
    OggFlacPackets& operator=(const OggFlacPackets&) = delete;

    // Fills `buffer` from the front with the next bytes of the stream and returns how many it gave,
    // 0 at the end of the file. Damage found ahead of the first byte given goes to `damage`, unless
    // it holds some already; bytes after damage found later are left for the next call. Throws
    // naming the file when it cannot be read or holds another logical stream.
    std::size_t read(std::span<unsigned char> buffer, std::optional<std::string>& damage) {
        std::size_t got = 0;
        while (got < buffer.size()) {
            if (at_ == packet_.size() && !next_packet()) break;
            if (ahead_) {
                if (got > 0) break;
                if (!damage) damage = std::move(ahead_);
                ahead_.reset();
            }
            const std::size_t n = std::min(buffer.size() - got, packet_.size() - at_);
            std::copy_n(packet_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin() + got);
            at_ += n;
            got += n;
        }
        if (got == 0 && ahead_ && !damage) damage = std::move(ahead_);
        return got;
    }

    // The offset in the file just after the page that completed the packet ending at `position` of
    // the stream; positions come in order, each at the end of a packet read.
    std::uint64_t file_end(std::uint64_t position) {
        while (!ends_.empty() && ends_.front().first <= position) {
            last_end_ = ends_.front().second;
            ends_.pop_front();
        }
        return last_end_;
    }

    // Whether the stream's last page read carries the end-of-stream flag.
    bool ended() const { return ended_; }

private:
    static constexpr std::size_t kMappingHeader = 9, kChunk = 1 << 16;

    void note(const char* damage) {
        if (!ahead_) ahead_ = damage;
    }

    bool next_packet() {
        for (;;) {
            if (serial_) {
                ogg_packet packet;
                const int got = ogg_stream_packetout(&stream_, &packet);
                if (got > 0) {
                    take(packet);
                    return true;
                }
                if (got < 0) note("a gap in the data");
                if (got != 0) continue;
            }
            if (!next_page()) return false;
        }
    }

    void take(const ogg_packet& packet) {
        std::span<const unsigned char> bytes(packet.packet, static_cast<std::size_t>(packet.bytes));
        if (first_) {
            first_ = false;
            // 0x7F "FLAC", the mapping's major and minor version, the count of header packets.
            if (bytes.size() < kMappingHeader || bytes[5] != 1) {
                fail(path_, "it uses an Ogg FLAC mapping other than version 1, which is not read");
            }
            bytes = bytes.subspan(kMappingHeader);
        }
        packet_ = bytes;
        at_ = 0;
        stream_end_ += bytes.size();
        ends_.emplace_back(stream_end_, page_end_);
    }

    bool next_page() {
        ogg_page page;
        for (;;) {
            const long seek = ogg_sync_pageseek(&sync_, &page);
            if (seek > 0) {
                offset_ += static_cast<std::uint64_t>(seek);
                break;
            }
            if (seek < 0) {  // bytes that begin no page with a valid checksum
                offset_ += static_cast<std::uint64_t>(-seek);
                note("lost sync");
                continue;
            }
            char* into = ogg_sync_buffer(&sync_, kChunk);
            if (into == nullptr) throw std::bad_alloc();
            const std::size_t got = std::fread(into, 1, kChunk, file_);
            if (got == 0) {
                if (std::ferror(file_)) fail(path_, std::strerror(errno));
                return false;
            }
            ogg_sync_wrote(&sync_, static_cast<long>(got));
        }
        const int serial = ogg_page_serialno(&page);
        if (!serial_) {
            serial_ = serial;
            ogg_stream_init(&stream_, serial);
        } else if (ended_ || serial != *serial_) {
            fail(path_, "it holds more than one Ogg logical stream, which is not read for FLAC");
        }
        if (ogg_stream_pagein(&stream_, &page) != 0) note("lost sync");
        ended_ = ogg_page_eos(&page) != 0;
        page_end_ = offset_;
        return true;
    }

    std::string path_;
    std::FILE* file_;
    ogg_sync_state sync_{};
    ogg_stream_state stream_{};
    std::optional<int> serial_;  // of the stream, from its first page
    bool first_ = true;          // no packet taken yet
    bool ended_ = false;
    std::uint64_t offset_ = 0;    // in the file, after the last page or skipped bytes
    std::uint64_t page_end_ = 0;  // in the file, after the last page read
    std::span<const unsigned char> packet_;
    std::size_t at_ = 0;                                        // of packet_
    std::optional<std::string> ahead_;                          // damage ahead of the next packet given
    std::uint64_t stream_end_ = 0;                              // the stream's bytes in the packets taken
    std::deque<std::pair<std::uint64_t, std::uint64_t>> ends_;  // (stream end, page end) per packet
    std::uint64_t last_end_ = 0;
};

// FLAC through libFLAC, to the end of the stream whatever STREAMINFO's total says: the total may be
// unknown (0), too small or too large, while every frame carries its own size, checksum and number.
// libFLAC itself stops at the total, so the decoder is handed the stream with the total hidden.
// The stream is the file itself, from the byte after an ID3v2 tag some taggers and recorders put
// before it, or the packets of an Ogg FLAC file.
class FlacDecoder final : public Decoder {
public:
    enum class Container { native, ogg };

    FlacDecoder(const std::string& path, Container container, std::uint64_t start)
        : path_(path), size_(size_of(path)), start_(start), decoder_(FLAC__stream_decoder_new()) {
        if (!decoder_) throw std::bad_alloc();
        file_.reset(std::fopen(path.c_str(), "rb"));
        if (!file_) fail(path, std::strerror(errno));
        if (container == Container::ogg) {
            ogg_ = std::make_unique<OggFlacPackets>(path, file_.get());
        } else if (std::fseek(file_.get(), static_cast<long>(start), SEEK_SET) != 0) {
            fail(path, std::strerror(errno));
        }
        FLAC__stream_decoder_set_md5_checking(decoder_.get(), true);
        const FLAC__StreamDecoderInitStatus init =
            FLAC__stream_decoder_init_stream(decoder_.get(), on_read, nullptr, on_tell, nullptr, nullptr,
                                             on_write, on_metadata, on_error, this);
        if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK)
            fail(path, FLAC__StreamDecoderInitStatusString[init]);
        settle(FLAC__stream_decoder_process_until_end_of_metadata(decoder_.get()));
        if (channels == 0) fail(path, "it has no FLAC stream information");
        if (hides_total()) {
            std::int64_t total = head_[kTotalFirst] & 0x0f;
            for (std::size_t i = kTotalFirst + 1; i < kTotalEnd; ++i) total = total << 8 | head_[i];
            if (total != 0) announced = total;
        }
        FLAC__uint64 position = 0;
        FLAC__stream_decoder_get_decode_position(decoder_.get(), &position);
        good_end_ = file_offset(position);
    }

    std::size_t read(std::span<float> block) override {
        while (taken_ == pending_.size()) {
            if (ended_) {
                conclude();
                return 0;
            }
            pending_.clear();
            taken_ = 0;
            wrote_ = false;
            settle(FLAC__stream_decoder_process_single(decoder_.get()));
            if (wrote_) {
                decoded_ += static_cast<std::int64_t>(pending_.size() / channels);
                good_end_ = file_offset(frame_end_);
            }
        }
        const std::size_t n = std::min(block.size(), pending_.size() - taken_);
        std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(taken_), n, block.begin());
        taken_ += n;
        return n / channels;
    }

private:
    // STREAMINFO, the block a stream must open with, holds the total in the low 4 bits of byte 21
    // and in bytes 22 to 25 of the stream.
    static constexpr std::size_t kTotalFirst = 21, kTotalEnd = 26;

    bool hides_total() const { return offset_ >= kTotalEnd && (head_[4] & 0x7f) == 0; }

    // The offset in the file just after the stream's bytes up to `position`.
    std::uint64_t file_offset(std::uint64_t position) {
        return ogg_ ? ogg_->file_end(position) : start_ + position;
    }

    // After a step of the decoder: a frame after an error is a break; the end of the data is the end
    // of the stream, also after an error that no frame followed (a tag appended to the file), and a
    // frame cut off by it is dropped; any other stop is a failure.
    void settle(bool ok) {
        if (failure_) std::rethrow_exception(failure_);
        if (frame_after_error_) broken(path_, decoded_, size_ - good_end_, *error_);
        const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(decoder_.get());
        if (state == FLAC__STREAM_DECODER_END_OF_STREAM) {
            ended_ = true;
        } else if (!ok) {
            fail(path_, FLAC__StreamDecoderStateString[state]);
        }
    }

    // At the end of the stream, what only the whole stream tells: whether the audio matches the MD5
    // signature in STREAMINFO (libFLAC checks it as the decoder finishes), and whether an Ogg stream
    // ends with its end-of-stream page rather than where the file was cut.
    void conclude() {
        if (concluded_) return;
        concluded_ = true;
        if (!FLAC__stream_decoder_finish(decoder_.get())) {
            warnings.push_back("decodes to audio whose MD5 signature does not match its STREAMINFO block");
        }
        if (ogg_ && !ogg_->ended()) {
            warnings.push_back("ends without its end-of-stream page after " + std::to_string(decoded_) +
                               " frames");
        }
    }

    std::size_t read_file(std::span<unsigned char> buffer) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file_.get());
        if (got == 0 && std::ferror(file_.get())) fail(path_, std::strerror(errno));
        return got;
    }

    static FLAC__StreamDecoderReadStatus on_read(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                                 std::size_t* bytes, void* self) {
        auto& me = *static_cast<FlacDecoder*>(self);
        const std::span<unsigned char> into(buffer, *bytes);
        try {
            *bytes = me.ogg_ ? me.ogg_->read(into, me.error_) : me.read_file(into);
        } catch (...) {
            me.failure_ = std::current_exception();  // for settle(), once libFLAC has returned
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        }
        if (*bytes == 0) return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
        const std::uint64_t end = std::min<std::uint64_t>(me.offset_ + *bytes, kTotalEnd);
        for (std::uint64_t at = me.offset_; at < end; ++at) {
            unsigned char& byte = buffer[at - me.offset_];
            me.head_[at] = byte;
            if (at >= kTotalFirst && (me.head_[4] & 0x7f) == 0) byte &= at == kTotalFirst ? 0xf0 : 0x00;
        }
        me.offset_ += *bytes;
        return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }

    static FLAC__StreamDecoderTellStatus on_tell(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                                 void* self) {
        *offset = static_cast<FlacDecoder*>(self)->offset_;
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }

    static void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* self) {
        if (block->type != FLAC__METADATA_TYPE_STREAMINFO) return;
        auto& me = *static_cast<FlacDecoder*>(self);
        me.rate = static_cast<int>(block->data.stream_info.sample_rate);
        me.channels = block->data.stream_info.channels;
    }

    static FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder* decoder,
                                                   const FLAC__Frame* frame,
                                                   const FLAC__int32* const buffer[], void* self) {
        auto& me = *static_cast<FlacDecoder*>(self);
        const FLAC__FrameHeader& head = frame->header;
        if (!me.error_ && (head.channels != me.channels || static_cast<int>(head.sample_rate) != me.rate)) {
            me.error_ = "a frame of another channel count or rate than the stream's";
        }
        // Whole frames cut out of a stream, or repeated, leave every frame sound: only the frames'
        // numbers tell. libFLAC gives each as the number of the frame's first sample, and where
        // frames are missing it makes up silent ones in their place, written in the same step as
        // the frame after them: a second frame in one step is such a gap.
        const auto expected = static_cast<FLAC__uint64>(me.decoded_);
        if (!me.error_ && (me.wrote_ || head.number.sample_number > expected)) {
            me.error_ = "a gap in the frame numbers";
        } else if (!me.error_ && head.number.sample_number < expected) {
            me.error_ = "a frame number that goes back";
        }
        if (me.error_) {
            me.frame_after_error_ = true;
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        // Integer samples scaled by a power of two, as libsndfile scales them for every format.
        const float scale = std::ldexp(1.0f, 1 - static_cast<int>(head.bits_per_sample));
        me.pending_.resize(std::size_t{head.blocksize} * me.channels);
        for (std::size_t c = 0; c < me.channels; ++c) {
            for (std::size_t f = 0; f < head.blocksize; ++f) {
                me.pending_[f * me.channels + c] = static_cast<float>(buffer[c][f]) * scale;
            }
        }
        me.wrote_ = true;
        FLAC__stream_decoder_get_decode_position(decoder, &me.frame_end_);
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    static void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* self) {
        auto& me = *static_cast<FlacDecoder*>(self);
        if (me.error_) return;
        switch (status) {
            case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
                me.error_ = "lost sync";
                break;
            case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
                me.error_ = "a damaged frame header";
                break;
            case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
                me.error_ = "a frame whose checksum does not match";
                break;
            default:
                me.error_ = FLAC__StreamDecoderErrorStatusString[status];
        }
    }

    std::string path_;
    std::uintmax_t size_;
    std::uint64_t start_;  // of the native stream in the file
    std::unique_ptr<std::FILE, FileCloser> file_;
    std::unique_ptr<OggFlacPackets> ogg_;  // for an Ogg FLAC file
    std::unique_ptr<FLAC__StreamDecoder, FlacDecoderDeleter> decoder_;
    unsigned char head_[kTotalEnd] = {};  // the stream's first bytes as read, total included
    std::uint64_t offset_ = 0;            // in the stream, of the next byte the decoder reads
    std::exception_ptr failure_;          // what stopped a read
    std::vector<float> pending_;          // the last decoded frame, interleaved
    std::size_t taken_ = 0;               // of pending_
    bool wrote_ = false;                  // a frame in the current step of the decoder
    FLAC__uint64 frame_end_ = 0;          // in the stream, of that frame
    std::int64_t decoded_ = 0;            // frames, in the steps before
    std::uint64_t good_end_ = 0;          // in the file, the byte after the last frame decoded whole
    std::optional<std::string> error_;
    bool frame_after_error_ = false;
    bool ended_ = false;
    bool concluded_ = false;
};

// Ogg Vorbis through libvorbisfile, read as a stream from the front: the granule positions of the
// pages, which give the length when a file is opened for seeking, are never consulted, and a
// missing or damaged page shows as a hole.
class VorbisDecoder final : public Decoder {
public:
    explicit VorbisDecoder(const std::string& path) : path_(path), size_(size_of(path)) {
        file_.reset(std::fopen(path.c_str(), "rb"));
        if (!file_) fail(path, std::strerror(errno));
        const int opened =
            ov_open_callbacks(file_.get(), &vorbis_, nullptr, 0, OV_CALLBACKS_STREAMONLY_NOCLOSE);
        if (opened != 0) fail(path, "its Vorbis headers cannot be read (" + reason(opened) + ")");
        const vorbis_info* info = ov_info(&vorbis_, -1);
        rate = static_cast<int>(info->rate);
        channels = static_cast<std::size_t>(info->channels);
    }
    ~VorbisDecoder() override { ov_clear(&vorbis_); }
    VorbisDecoder(const VorbisDecoder&) = delete;
    VorbisDecoder& operator=(const VorbisDecoder&) = delete;

    std::size_t read(std::span<float> block) override {
        float** pcm = nullptr;
        int link = 0;
        const long got = ov_read_float(&vorbis_, &pcm, static_cast<int>(block.size() / channels), &link);
        if (got < 0) broken(path_, decoded_, size_ - good_end_, reason(static_cast<int>(got)));
        if (got == 0) return 0;
        const vorbis_info* info = ov_info(&vorbis_, -1);
        if (static_cast<std::size_t>(info->channels) != channels || info->rate != rate) {
            broken(path_, decoded_, size_ - good_end_, "a chained stream of another channel count or rate");
        }
        const auto frames = static_cast<std::size_t>(got);
        for (std::size_t c = 0; c < channels; ++c) {
            for (std::size_t f = 0; f < frames; ++f) block[f * channels + c] = pcm[c][f];
        }
        decoded_ += got;
        good_end_ = static_cast<std::uintmax_t>(ov_raw_tell(&vorbis_));
        return frames;
    }

private:
    static std::string reason(int code) {
        switch (code) {
            case OV_HOLE:
                return "a gap in the data";
            case OV_EBADLINK:
                return "a damaged stream section";
            case OV_EREAD:
                return "a read error";
            case OV_ENOTVORBIS:
                return "no Vorbis data";
            case OV_EBADHEADER:
                return "a damaged header";
            default:
                return "decoder error " + std::to_string(code);
        }
    }

    std::string path_;
    std::uintmax_t size_;
    std::unique_ptr<std::FILE, FileCloser> file_;
    OggVorbis_File vorbis_{};
    std::int64_t decoded_ = 0;
    std::uintmax_t good_end_ = 0;  // the byte after the last page that gave samples
};

// The bytes an ID3v2 tag at the front of `head` takes (header, frames and the footer of version 4),
// 0 when it begins with none.
std::uint64_t id3v2_length(std::string_view head) {
    if (head.size() < 10 || !head.starts_with("ID3")) return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
    if (byte(3) == 0xff || byte(4) == 0xff) return 0;
    std::uint64_t size = 0;  // 28 bits, 7 in each byte
    for (std::size_t i = 6; i < 10; ++i) {
        if ((byte(i) & 0x80) != 0) return 0;
        size = size << 7 | byte(i);
    }
    return 10 + size + (byte(3) == 4 && (byte(5) & 0x10) != 0 ? 10 : 0);
}

// The decoder for a file by its first bytes, never by its name: FLAC (native, behind an ID3v2 tag or
// in Ogg) and Ogg Vorbis go to their own libraries; every other file (an Ogg of Opus among them) to
// libsndfile, which also names what it cannot open.
std::unique_ptr<Decoder> open_decoder(const std::string& path) {
    char head[27 + 255 + 7];  // an Ogg page header with the longest segment table, and 7 bytes more
    std::ifstream in(path, std::ios::binary);
    in.read(head, sizeof head);
    const std::string_view bytes(head, static_cast<std::size_t>(in.gcount()));
    using Container = FlacDecoder::Container;
    if (bytes.starts_with("fLaC")) return std::make_unique<FlacDecoder>(path, Container::native, 0);
    if (const std::uint64_t tag = id3v2_length(bytes); tag > 0) {
        char magic[4];
        in.clear();
        if (in.seekg(static_cast<std::streamoff>(tag)).read(magic, sizeof magic) &&
            std::string_view(magic, sizeof magic) == "fLaC") {
            return std::make_unique<FlacDecoder>(path, Container::native, tag);
        }
    }
    if (bytes.starts_with("OggS") && bytes.size() > 26) {
        // The first packet of an Ogg Vorbis stream is its identification header; that of an Ogg
        // FLAC stream begins with 0x7F "FLAC".
        const std::size_t packet = 27 + static_cast<unsigned char>(bytes[26]);
        const std::string_view first = bytes.substr(std::min(packet, bytes.size()));
        if (first.starts_with("\x01vorbis")) return std::make_unique<VorbisDecoder>(path);
        if (first.starts_with("\177FLAC")) return std::make_unique<FlacDecoder>(path, Container::ogg, 0);
    }
    return std::make_unique<SndfileDecoder>(path);
}

bool finite(float s) { return (std::bit_cast<std::uint32_t>(s) & 0x7f800000u) != 0x7f800000u; }

// Reads the rest of `decoder` a block of interleaved frames at a time; take(block, first frame,
// frames) receives each block whose samples are all finite numbers. Returns the frames read.
template <typename Take>
std::int64_t read_blocks(const std::string& path, Decoder& decoder, Take&& take) {
    const std::size_t channels = decoder.channels;
    // Blocks of a fixed sample count, so that a file of many channels needs no larger buffer.
    const std::size_t block_frames = std::max<std::size_t>(1, (std::size_t{1} << 17) / channels);
    std::vector<float> block(block_frames * channels);
    std::int64_t done = 0;
    for (;;) {
        const std::size_t count = decoder.read(block);
        if (count == 0) break;
        const std::span<const float> samples(block.data(), count * channels);
        bool all_finite = true;
        for (float s : samples) all_finite &= finite(s);
        if (!all_finite) {
            const auto at = static_cast<std::size_t>(
                std::find_if_not(samples.begin(), samples.end(), finite) - samples.begin());
            const std::int64_t frame = done + static_cast<std::int64_t>(at / channels);
            throw std::runtime_error("audio file " + path + " holds a sample that is not a finite number " +
                                     "(NaN or infinite) in channel " + std::to_string(at % channels) +
                                     " at frame " + std::to_string(frame));
        }
        take(samples, static_cast<std::size_t>(done), count);
        done += static_cast<std::int64_t>(count);
    }
    return done;
}

// A column of `frames` samples, advised for huge pages before its first touch.
std::vector<float> new_column(std::int64_t frames) {
    const auto n = static_cast<std::size_t>(frames);
    std::vector<float> column;
    column.reserve(n);
    advise_huge_pages(column.data(), n * sizeof(float));
    column.resize(n);
    return column;
}

}  // namespace

AudioReader::AudioReader(std::string path) : path_(std::move(path)) {
    const std::unique_ptr<Decoder> decoder = open_decoder(path_);
    sample_rate_ = decoder->rate;
    channels_ = decoder->channels;
    announced_frames_ = decoder->announced;
    const auto count_only = [](std::span<const float>, std::size_t, std::size_t) {};
    frames_ = read_blocks(path_, *decoder, count_only);
    warnings_ = std::move(decoder->warnings);
}

std::vector<float> AudioReader::column(std::size_t channel) const {
    if (channel >= channels_) {
        throw std::out_of_range("no channel " + std::to_string(channel) + " in " + path_);
    }
    return std::move(read_channels(channel, 1)[0]);
}

std::vector<std::vector<float>> AudioReader::columns() const { return read_channels(0, channels_); }

std::vector<std::vector<float>> AudioReader::read_channels(std::size_t first, std::size_t count) const {
    std::vector<std::vector<float>> out;
    out.reserve(count);
    for (std::size_t c = 0; c < count; ++c) out.push_back(new_column(frames_));

    // Each pass opens the file afresh rather than seeking back, so that every pass decodes
    // exactly as the first did, whatever seeking means in the file's format.
    const std::unique_ptr<Decoder> decoder = open_decoder(path_);
    const auto changed = [this] { fail(path_, "it changed while it was read"); };
    if (decoder->rate != sample_rate_ || decoder->channels != channels_) changed();
    const auto frames = static_cast<std::size_t>(frames_);
    const auto keep = [&](std::span<const float> block, std::size_t at, std::size_t got) {
        if (got > frames - at) changed();
        for (std::size_t c = 0; c < count; ++c) {
            float* dst = out[c].data() + at;
            const float* src = block.data() + first + c;
            for (std::size_t f = 0; f < got; ++f) dst[f] = src[f * channels_];
        }
    };
    const std::int64_t read = read_blocks(path_, *decoder, keep);
    if (read != frames_) changed();
    return out;
}

}  // namespace veltrosan::audio
