#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/decoder.hpp"
#include "audio/ogg_flac_packets.hpp"

namespace veltrosan::audio::decoding {
namespace {

constexpr const char* kMetadataPastEnd = "a FLAC metadata block runs past its end";

struct FlacDecoderDeleter {
    void operator()(FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete(d); }
};

// A frame header: the sync code with the blocking-strategy bit, the block size and rate codes, the
// channel and sample size codes, the number in a UTF-8-like form, the block size and the rate where
// their codes say they follow, and a CRC-8 of the bytes before it; 16 bytes at most.
constexpr std::size_t kLongestFrameHeader = 16;

bool begins_with_sync_code(std::span<const unsigned char> bytes) {
    return bytes.size() >= 2 && bytes[0] == 0xff && (bytes[1] & 0xfe) == 0xf8;
}

// The bytes of the frame header `bytes` begin with, as its codes count them (its first 5 bytes
// tell), 0 where they begin none.
std::size_t frame_header_length(std::span<const unsigned char> bytes) {
    if (!begins_with_sync_code(bytes) || bytes.size() < 5) return 0;
    const unsigned block_code = bytes[2] >> 4, rate_code = bytes[2] & 0x0f;
    const int number_bytes = std::countl_one(bytes[4]);  // 0 for one byte, else 2 to 7
    if (block_code == 0 || rate_code == 15 || number_bytes == 1 || number_bytes == 8) return 0;
    const std::size_t block_bytes = block_code == 6 ? 1 : block_code == 7 ? 2 : 0;
    const std::size_t rate_bytes = rate_code == 12 ? 1 : rate_code == 13 || rate_code == 14 ? 2 : 0;
    return 4 + static_cast<std::size_t>(std::max(number_bytes, 1)) + block_bytes + rate_bytes + 1;
}

unsigned char crc8(std::span<const unsigned char> bytes) {
    unsigned crc = 0;
    for (const unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = ((crc << 1) ^ ((crc & 0x80) != 0 ? 0x07 : 0x00)) & 0xff;
    }
    return static_cast<unsigned char>(crc);
}

// How a frame is placed in its stream: by the number of the frame (a stream of fixed block size) or
// by that of its first sample (variable block size), as the blocking-strategy bit of its own header
// says, whatever STREAMINFO's smallest and largest block sizes are (some encoders set the smallest
// to the last block's size in a stream of fixed block size).
struct FrameNumber {
    bool by_sample = false;
    std::uint64_t number = 0;
};

// The number of the whole frame header `bytes` begin with; none where they begin none.
std::optional<FrameNumber> frame_number(std::span<const unsigned char> bytes) {
    const std::size_t length = frame_header_length(bytes);
    if (length == 0 || bytes.size() < length || crc8(bytes.first(length - 1)) != bytes[length - 1]) {
        return std::nullopt;
    }
    const int ones = std::countl_one(bytes[4]);
    std::uint64_t number = bytes[4] & (0xffu >> (ones + 1));
    for (int i = 1; i < ones; ++i) {
        const unsigned char byte = bytes[4 + static_cast<std::size_t>(i)];
        if ((byte & 0xc0) != 0x80) return std::nullopt;
        number = number << 6 | (byte & 0x3f);
    }
    return FrameNumber{(bytes[1] & 0x01) != 0, number};
}

// FLAC through libFLAC, to the end of the stream whatever STREAMINFO's total says: the total may be
// unknown (0), too small or too large, while every frame carries its own size, checksum and number.
// libFLAC itself stops at the total, so the decoder is handed the stream with the total hidden.
// It is handed STREAMINFO's smallest block size hidden too (0): libFLAC then reads every frame's
// number as a sample number. Where it counts a gap between two frames' sample numbers it makes up
// silent frames in the same step, and decodes the frame after them to silence as well; read as
// sample numbers, the numbers of frames that follow one another never show such a gap, while a
// gap it counts is one by the frames' own numbers too, and refused.
// The stream is the file itself, from the byte after the ID3v2 tags some taggers and recorders put
// before it, or the packets of an Ogg FLAC file.
//
// Frames numbered on from the first one are a whole stream, wherever that first one begins (a file
// cut from a longer one without decoding), and a number that starts again at 0 begins another
// stream joined on (files joined without decoding); both are read with a warning. Any other step in
// the numbers is a break: the frames after it cannot be placed in time.
class FlacDecoder final : public Decoder {
public:
    FlacDecoder(const std::string& path, FlacContainer container, std::uint64_t start, Pass pass)
        : path_(path), size_(size_of(path)), start_(start), decoder_(FLAC__stream_decoder_new()) {
        if (!decoder_) throw std::bad_alloc();
        if (container == FlacContainer::ogg) {
            ogg_ = std::make_unique<OggFlacPackets>(path, start);
        } else {
            file_.reset(std::fopen(path.c_str(), "rb"));
            if (!file_ || std::fseek(file_.get(), static_cast<long>(start), SEEK_SET) != 0) {
                fail(path, std::strerror(errno));
            }
        }
        // The signature takes a digest of every sample: the first pass's check is the one reported.
        FLAC__stream_decoder_set_md5_checking(decoder_.get(), pass == Pass::first);
        const FLAC__StreamDecoderInitStatus init =
            FLAC__stream_decoder_init_stream(decoder_.get(), on_read, nullptr, on_tell, nullptr, nullptr,
                                             on_write, on_metadata, on_error, this);
        if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK)
            fail(path, FLAC__StreamDecoderInitStatusString[init]);
        const bool metadata_read = FLAC__stream_decoder_process_until_end_of_metadata(decoder_.get());
        if (failure_) std::rethrow_exception(failure_);
        if (channels == 0) fail(path, "it has no FLAC stream information");
        // The metadata of a stream without frames ends where the frames would begin; the end of the
        // data before that is a block whose length runs past it.
        const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(decoder_.get());
        // libFLAC sizes its memory for some metadata blocks (a seek table) by the length their header
        // states before it reads them.
        if (state == FLAC__STREAM_DECODER_MEMORY_ALLOCATION_ERROR) {
            fail(path, metadata_runs_past_end() ? kMetadataPastEnd
                                                : "its FLAC metadata blocks do not fit in the memory left");
        }
        if (state == FLAC__STREAM_DECODER_END_OF_STREAM) fail(path, kMetadataPastEnd);
        if (!metadata_read) fail(path, "its FLAC metadata blocks are damaged");
        if (hides_total()) {
            std::int64_t total = head_[kTotalFirst] & 0x0f;
            for (std::size_t i = kTotalFirst + 1; i < kTotalEnd; ++i) total = total << 8 | head_[i];
            if (total != 0) announced = total;
        }
        FLAC__uint64 position = 0;
        FLAC__stream_decoder_get_decode_position(decoder_.get(), &position);
        good_end_ = file_offset(position);
        drop_read_before(position);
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
                follow_numbers();
                decoded_ += static_cast<std::int64_t>(pending_.size() / channels);
                good_end_ = file_offset(frame_end_);
                drop_read_before(frame_end_);
            }
        }
        const std::size_t n = std::min(block.size(), pending_.size() - taken_);
        std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(taken_), n, block.begin());
        taken_ += n;
        return n / channels;
    }

private:
    // Whether a metadata block of a native FLAC stream states a length that runs past the file.
    bool metadata_runs_past_end() {
        constexpr std::uint64_t kBlockHeader = 4;
        if (!file_) return false;
        for (std::uint64_t at = start_ + 4; at + kBlockHeader <= size_;) {
            unsigned char header[kBlockHeader];
            if (fseeko(file_.get(), static_cast<off_t>(at), SEEK_SET) != 0 ||
                std::fread(header, 1, kBlockHeader, file_.get()) != kBlockHeader) {
                return false;
            }
            at += kBlockHeader + (std::uint64_t{header[1]} << 16 | std::uint64_t{header[2]} << 8 | header[3]);
            if (at > size_) return true;
            if ((header[0] & 0x80) != 0) return false;
        }
        return false;
    }

    // STREAMINFO, the block a stream must open with, holds the smallest block size in bytes 8 and 9
    // of the stream and the total in the low 4 bits of byte 21 and in bytes 22 to 25.
    static constexpr std::size_t kSmallestBlockFirst = 8, kTotalFirst = 21, kTotalEnd = 26;

    bool hides_total() const { return offset_ >= kTotalEnd && (head_[4] & 0x7f) == 0; }

    // Forgets the stream's bytes before `position`, the end of what has been decoded whole.
    void drop_read_before(std::uint64_t position) {
        const std::uint64_t count = std::min<std::uint64_t>(position - read_start_, read_.size());
        read_.erase(read_.begin(), read_.begin() + static_cast<std::ptrdiff_t>(count));
        read_start_ = position;
    }

    // Judges the number of the frame just decoded, whose header begins the bytes kept, against the
    // number the frame before it leads to.
    void follow_numbers() {
        const std::optional<FrameNumber> number = frame_number(read_);
        if (!number) throw std::logic_error("no FLAC frame header where libFLAC decoded a frame");
        if (!next_) {
            if (number->number != 0) {
                const std::uint64_t first =
                    number->by_sample ? number->number : number->number * std::uint64_t{block_size_};
                warnings.push_back("begins " + std::to_string(first) +
                                   " frames into its stream, without the frames before");
            }
        } else if (number->number == 0) {
            warnings.push_back("holds another stream joined on after " + std::to_string(decoded_) +
                               " frames (its frame numbers start again at 0)");
        } else if (number->by_sample != next_->by_sample) {
            broken(path_, decoded_, size_ - good_end_,
                   "a frame numbered otherwise than the frames before it");
        } else if (number->number > next_->number) {
            broken(path_, decoded_, size_ - good_end_, "a gap in the frame numbers");
        } else if (number->number < next_->number) {
            broken(path_, decoded_, size_ - good_end_, "a frame number that goes back");
        }
        next_ = FrameNumber{number->by_sample,
                            number->number + (number->by_sample ? pending_.size() / channels : 1)};
    }

    // The offset in the file just after the stream's bytes up to `position`.
    std::uint64_t file_offset(std::uint64_t position) {
        return ogg_ ? ogg_->file_end(position) : start_ + position;
    }

    // After a step of the decoder: a frame after an error is a break; the end of the data is the end
    // of the stream, also after an error that no frame followed (a tag appended to the file), and a
    // frame cut off by it is dropped. libFLAC also gives up inside some damaged frames without naming
    // the damage: that is a break too, as the bytes after it cannot be placed in time.
    void settle(bool ok) {
        if (failure_) std::rethrow_exception(failure_);
        if (frame_after_error_) broken(path_, decoded_, size_ - good_end_, *error_);
        const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(decoder_.get());
        if (state == FLAC__STREAM_DECODER_END_OF_STREAM) {
            ended_ = true;
        } else if (state == FLAC__STREAM_DECODER_MEMORY_ALLOCATION_ERROR) {
            throw std::bad_alloc();
        } else if (!ok) {
            broken(path_, decoded_, size_ - good_end_, error_.value_or("a frame that cannot be decoded"));
        }
    }

    // At the end of the stream, what only the whole stream tells: whether the audio matches the MD5
    // signature in STREAMINFO (libFLAC checks it as the decoder finishes), whether a native stream,
    // read to the end of its file, ended before the size the file had when it was opened (a stream
    // without a total cut where a frame ends shows no other sign), and what the Ogg walk found at its
    // end (an Ogg stream cut rather than ended by its end-of-stream page, a break).
    void conclude() {
        if (concluded_) return;
        concluded_ = true;
        if (!FLAC__stream_decoder_finish(decoder_.get())) {
            warnings.push_back("decodes to audio whose MD5 signature does not match its STREAMINFO block");
        }
        if (ends_inside_frame()) {
            warnings.push_back(ending_inside_frame(decoded_));
        }
        if (file_ && start_ + offset_ < size_)
            warnings.push_back(cut_while_read(decoded_, start_ + offset_, size_));
        if (ogg_) ogg_->conclude(decoded_, good_end_, warnings);
    }

    // Whether the bytes after the last frame decoded whole begin a frame the stream's end cuts off:
    // the sync code, and the header's checksum where the header is whole. A tag appended to the
    // file begins otherwise.
    bool ends_inside_frame() const {
        if (!begins_with_sync_code(read_)) return false;
        const std::size_t length = frame_header_length(read_);
        return read_.size() < std::max<std::size_t>(length, 5) || frame_number(read_).has_value();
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
            if ((me.head_[4] & 0x7f) != 0) continue;  // no STREAMINFO first: nothing to hide
            if (at == kSmallestBlockFirst || at == kSmallestBlockFirst + 1) {
                byte = 0;
            } else if (at >= kTotalFirst) {
                byte &= at == kTotalFirst ? 0xf0 : 0x00;
            }
        }
        // After an error only the bytes that begin the rest are looked at (ends_inside_frame), so
        // that a long stretch of damage is not held in memory.
        if (!me.error_ || me.read_.size() < kLongestFrameHeader) {
            me.read_.insert(me.read_.end(), buffer, buffer + *bytes);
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
        me.block_size_ = block->data.stream_info.max_blocksize;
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
        // The silent frames libFLAC makes up for a gap come in the same step ahead of the frame
        // after it, which is refused by its number (follow_numbers): the last one written is kept.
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
            case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM:
                me.error_ = "a frame using codes the FLAC format reserves";
                break;
            case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_METADATA:
                me.error_ = "a damaged metadata block";
                break;
            default:
                me.error_ = "damage libFLAC cannot name";
        }
    }

    std::string path_;
    std::uintmax_t size_;
    std::uint64_t start_;                          // of the native stream in the file
    std::unique_ptr<std::FILE, FileCloser> file_;  // for a native stream
    std::unique_ptr<OggFlacPackets> ogg_;          // for an Ogg FLAC file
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
    std::vector<unsigned char> read_;     // the stream's bytes read, from the end of the last whole frame
    std::uint64_t read_start_ = 0;        // in the stream, of read_'s first byte
    std::uint32_t block_size_ = 0;        // STREAMINFO's largest: every fixed-size block's but the last
    std::optional<FrameNumber> next_;     // the number the next frame takes, once a frame is decoded
    std::optional<std::string> error_;
    bool frame_after_error_ = false;
    bool ended_ = false;
    bool concluded_ = false;
};

}  // namespace

std::unique_ptr<Decoder> open_flac(const std::string& path, FlacContainer container, std::uint64_t start,
                                   Pass pass) {
    return std::make_unique<FlacDecoder>(path, container, start, pass);
}

}  // namespace veltrosan::audio::decoding
