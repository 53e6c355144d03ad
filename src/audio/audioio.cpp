#include "audio/audioio.hpp"

#include <FLAC/stream_decoder.h>
#include <sndfile.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// FLAC through libFLAC, to the end of the stream whatever STREAMINFO's total says: the total may be
// unknown (0), too small or too large, while every frame carries its own size and checksum.
// libFLAC itself stops at the total, so the decoder is handed the file with the total hidden.
class FlacDecoder final : public Decoder {
public:
    explicit FlacDecoder(const std::string& path)
        : path_(path), size_(size_of(path)), decoder_(FLAC__stream_decoder_new()) {
        if (!decoder_) throw std::bad_alloc();
        file_.reset(std::fopen(path.c_str(), "rb"));
        if (!file_) fail(path, std::strerror(errno));
        unsigned char head[kTotalEnd];
        // STREAMINFO, the block a stream must open with, holds the total in the low 4 bits of byte
        // 21 and in bytes 22 to 25.
        if (std::fread(head, 1, sizeof head, file_.get()) == sizeof head && (head[4] & 0x7f) == 0) {
            hide_total_ = true;
            std::int64_t total = head[kTotalFirst] & 0x0f;
            for (std::size_t i = kTotalFirst + 1; i < kTotalEnd; ++i) total = total << 8 | head[i];
            if (total != 0) announced = total;
        }
        std::rewind(file_.get());
        const FLAC__StreamDecoderInitStatus init =
            FLAC__stream_decoder_init_stream(decoder_.get(), on_read, nullptr, on_tell, nullptr, nullptr,
                                             on_write, on_metadata, on_error, this);
        if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK)
            fail(path, FLAC__StreamDecoderInitStatusString[init]);
        settle(FLAC__stream_decoder_process_until_end_of_metadata(decoder_.get()));
        if (channels == 0) fail(path, "it has no FLAC stream information");
        FLAC__stream_decoder_get_decode_position(decoder_.get(), &good_end_);
    }

    std::size_t read(std::span<float> block) override {
        while (taken_ == pending_.size()) {
            if (ended_) return 0;
            pending_.clear();
            taken_ = 0;
            settle(FLAC__stream_decoder_process_single(decoder_.get()));
        }
        const std::size_t n = std::min(block.size(), pending_.size() - taken_);
        std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(taken_), n, block.begin());
        taken_ += n;
        return n / channels;
    }

private:
    static constexpr std::size_t kTotalFirst = 21, kTotalEnd = 26;

    // After a step of the decoder: a frame after an error is a break; the end of the data is the end
    // of the stream, also after an error that no frame followed (a tag appended to the file), and a
    // frame cut off by it is dropped; any other stop is a failure.
    void settle(bool ok) {
        if (frame_after_error_) broken(path_, decoded_, size_ - good_end_, *error_);
        const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(decoder_.get());
        if (state == FLAC__STREAM_DECODER_END_OF_STREAM) {
            ended_ = true;
        } else if (!ok) {
            fail(path_,
                 read_error_ != 0 ? std::strerror(read_error_) : FLAC__StreamDecoderStateString[state]);
        }
    }

    static FLAC__StreamDecoderReadStatus on_read(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                                 std::size_t* bytes, void* self) {
        auto& me = *static_cast<FlacDecoder*>(self);
        const std::size_t got = std::fread(buffer, 1, *bytes, me.file_.get());
        *bytes = got;
        if (got == 0) {
            if (!std::ferror(me.file_.get())) return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
            me.read_error_ = errno;
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        }
        if (me.hide_total_) {
            const std::uint64_t end = std::min<std::uint64_t>(me.offset_ + got, kTotalEnd);
            for (std::uint64_t at = std::max<std::uint64_t>(me.offset_, kTotalFirst); at < end; ++at) {
                buffer[at - me.offset_] &= at == kTotalFirst ? 0xf0 : 0x00;
            }
        }
        me.offset_ += got;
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
        me.decoded_ += head.blocksize;
        FLAC__stream_decoder_get_decode_position(decoder, &me.good_end_);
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
    std::unique_ptr<std::FILE, FileCloser> file_;
    std::unique_ptr<FLAC__StreamDecoder, FlacDecoderDeleter> decoder_;
    bool hide_total_ = false;
    std::uint64_t offset_ = 0;  // of the next byte the decoder reads
    int read_error_ = 0;
    std::vector<float> pending_;  // the last decoded frame, interleaved
    std::size_t taken_ = 0;       // of pending_
    std::int64_t decoded_ = 0;
    FLAC__uint64 good_end_ = 0;  // the byte after the last frame decoded whole
    std::optional<std::string> error_;
    bool frame_after_error_ = false;
    bool ended_ = false;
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

// The decoder for a file by its first bytes, never by its name: FLAC and Ogg Vorbis go to their own
// libraries; every other file (an Ogg of Opus or FLAC among them) to libsndfile, which also names
// what it cannot open.
std::unique_ptr<Decoder> open_decoder(const std::string& path) {
    char head[27 + 255 + 7];  // an Ogg page header with the longest segment table, and 7 bytes more
    std::ifstream in(path, std::ios::binary);
    in.read(head, sizeof head);
    const std::string_view bytes(head, static_cast<std::size_t>(in.gcount()));
    if (bytes.starts_with("fLaC")) return std::make_unique<FlacDecoder>(path);
    if (bytes.starts_with("OggS") && bytes.size() > 26) {
        // The first packet of an Ogg Vorbis stream is its identification header.
        const std::size_t packet = 27 + static_cast<unsigned char>(bytes[26]);
        if (bytes.substr(std::min(packet, bytes.size())).starts_with("\x01vorbis")) {
            return std::make_unique<VorbisDecoder>(path);
        }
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
