#include <mpg123.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/decoder.hpp"

namespace veltrosan::audio::decoding {
namespace {

// What the 4 bytes of an MPEG audio frame header say of the frame.
struct FrameHeader {
    int layer = 0;           // 1 to 3
    bool low_rates = false;  // MPEG 2 or 2.5: the lower rates, and half the samples in a layer III frame
    bool mono = false;
    bool crc = false;  // two bytes of a checksum follow the header
    // In bytes, the header's included; 0 in free format (bit rate index 0), whose frames do not state
    // their length: the stream gives it (see run_of_frames).
    std::size_t length = 0;
    std::size_t padding = 0;  // the bytes the padding bit adds to the frame: none, or a slot
    std::size_t samples = 0;  // in each channel
    // The version, layer and rate bits and whether the frame is mono: what the frames of one stream
    // share, as libmpg123 compares them; and whether it is in free format, which a stream keeps.
    std::uint32_t stream = 0;
};

// Bit rates in kbit/s by the header's index: MPEG 1 for layers I, II and III, then MPEG 2 and 2.5.
constexpr int kBitRates[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};
constexpr int kMpeg1Rates[3] = {44100, 48000, 32000};  // halved in MPEG 2, quartered in MPEG 2.5

// The header `bits` are, where the sync code, version, layer, bit rate and rate are no reserved
// values; free format (bit rate index 0) among them.
std::optional<FrameHeader> frame_header(std::uint32_t bits) {
    const std::uint32_t version = bits >> 19 & 3, layer_code = bits >> 17 & 3;  // version 3 is MPEG 1
    const std::uint32_t bit_rate_index = bits >> 12 & 15, rate_index = bits >> 10 & 3;
    if ((bits & 0xffe00000) != 0xffe00000 || version == 1 || layer_code == 0 || bit_rate_index == 15 ||
        rate_index == 3) {
        return std::nullopt;
    }
    FrameHeader header;
    header.layer = 4 - static_cast<int>(layer_code);
    header.low_rates = version != 3;
    header.mono = (bits >> 6 & 3) == 3;
    header.crc = (bits >> 16 & 1) == 0;
    const std::size_t bit_rate =
        1000 * static_cast<std::size_t>(kBitRates[header.low_rates][header.layer - 1][bit_rate_index]);
    const std::size_t rate = static_cast<std::size_t>(kMpeg1Rates[rate_index]) >> (version == 3   ? 0
                                                                                   : version == 2 ? 1
                                                                                                  : 2);
    const std::size_t padding = bits >> 9 & 1;
    const bool free_format = bit_rate_index == 0;
    if (header.layer == 1) {
        header.padding = 4 * padding;
        header.length = free_format ? 0 : (12 * bit_rate / rate + padding) * 4;
        header.samples = 384;
    } else {
        const bool half = header.layer == 3 && header.low_rates;
        header.padding = padding;
        header.length = free_format ? 0 : (half ? 72 : 144) * bit_rate / rate + padding;
        header.samples = half ? 576 : 1152;
    }
    header.stream = (bits & 0xfffe0c00) | (header.mono ? 1 : 0) | (free_format ? 2 : 0);
    return header;
}

std::uint32_t big_endian(std::string_view bytes) {
    std::uint32_t n = 0;
    for (const char byte : bytes) n = n << 8 | static_cast<unsigned char>(byte);
    return n;
}

std::optional<FrameHeader> frame_header(std::string_view bytes) {
    if (bytes.size() < 4) return std::nullopt;
    return frame_header(big_endian(bytes.substr(0, 4)));
}

// The bytes of side information after the header (and its checksum) of a layer III frame.
std::size_t side_information(const FrameHeader& header) {
    if (header.layer != 3) return 0;
    return header.low_rates ? (header.mono ? 9 : 17) : (header.mono ? 17 : 32);
}

// Where `bytes` begin with `frames` frame headers of the stream of `first` (the header they begin
// with), each where the frame before ends, free-format frames `free_length` bytes long but for their
// padding, or, where `to_end`, with fewer whole frames that end where `bytes` do.
std::optional<MpegRun> frames_at_length(std::string_view bytes, const FrameHeader& first,
                                        std::size_t free_length, std::size_t frames, bool to_end) {
    const auto length = [&](const FrameHeader& frame) {
        return frame.length != 0 ? frame.length : free_length + frame.padding;
    };
    MpegRun run{length(first), 0};
    std::size_t at = 0;
    for (std::size_t count = 1;; ++count) {
        const std::optional<FrameHeader> frame = frame_header(bytes.substr(at));
        if (!frame || frame->stream != first.stream) return std::nullopt;
        run.longest = std::max(run.longest, length(*frame) - frame->padding + (frame->layer == 1 ? 4 : 1));
        at += length(*frame);
        if (count == frames || (to_end && at == bytes.size())) return run;
        if (at > bytes.size()) return std::nullopt;
    }
}

// Where `bytes` begin with `frames` frame headers of one stream, each where the frame before ends,
// or, where `to_end`, with fewer whole frames that end where `bytes` do. A free-format frame lasts to
// the next header of its stream, as MPEG readers find its length from the first two headers, no
// shorter than its header and side information and no longer than the longest frame a bit rate
// states (2880 bytes, as lame writes it at 640 kbit/s and 32 kHz, and a padding byte); the frames
// after it, all of that length but for their padding, confirm it: the run counts one header more
// than `frames`, as the second only gives the length.
std::optional<MpegRun> run_of_frames(std::string_view bytes, std::size_t frames, bool to_end) {
    const std::optional<FrameHeader> first = frame_header(bytes);
    if (!first) return std::nullopt;
    if (first->length != 0) return frames_at_length(bytes, *first, 0, frames, to_end);
    const std::size_t shortest = 4 + (first->crc ? 2 : 0) + side_information(*first) + 1;
    for (std::size_t next = bytes.find('\xff', shortest); next <= kLongestMpegFrame && next < bytes.size();
         next = bytes.find('\xff', next + 1)) {
        const std::optional<FrameHeader> header = frame_header(bytes.substr(next));
        if (header && header->stream == first->stream) {
            return frames_at_length(bytes, *first, next - first->padding, frames + 1, to_end);
        }
    }
    return std::nullopt;
}

// A frame of no audio that an encoder puts before the others: Xing or Info (LAME, ffmpeg and most
// encoders) or VBRI (Fraunhofer's), with the count of the audio frames after it where it gives one.
struct InfoFrame {
    bool vbri = false;
    std::int64_t frames = 0;
};

// The info frame whose header is `header` and whose bytes after the header are `body`, if it is one.
// A Xing or Info frame is known as libmpg123 knows it: in layer III, its tag after side information
// of zeros (the 2 bytes of a CRC aside); VBRI as its tag stands 32 bytes after the header, version 1.
std::optional<InfoFrame> info_frame(const FrameHeader& header, std::string_view body) {
    if (header.layer != 3) return std::nullopt;
    constexpr std::size_t kVbri = 32;
    if (body.size() >= kVbri + 18 && body.substr(kVbri, 4) == "VBRI" &&
        big_endian(body.substr(kVbri + 4, 2)) == 1) {
        return InfoFrame{true, big_endian(body.substr(kVbri + 14, 4))};
    }
    const std::size_t side = side_information(header);
    if (body.size() < side + 8 ||
        body.substr(2, side - 2).find_first_not_of('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view tag = body.substr(side, 4);
    if (tag != "Xing" && tag != "Info") return std::nullopt;
    const bool counts_frames = (big_endian(body.substr(side + 4, 4)) & 1) != 0 && body.size() >= side + 12;
    return InfoFrame{false, counts_frames ? big_endian(body.substr(side + 8, 4)) : 0};
}

// A file that ends before the stream it held when it was opened, where libmpg123 cannot go on.
constexpr const char* kChangedWhileRead = "it changed while it was read";

struct Mpg123Deleter {
    void operator()(mpg123_handle* handle) const { mpg123_delete(handle); }
};

// How libmpg123 is set: gapless decoding trims the encoder delay and padding an info frame's LAME
// tag gives (kept, so that a file reads to exactly what it announces); the info frame's count and
// byte total are read (ignoring them, MPG123_IGNORE_STREAMLENGTH, would turn the trimming off too),
// and as Frankenstein streams are left allowed, frames beyond the count are decoded in full. Every
// ID3v2 tag inside the stream (a file joined on) is skipped unread; no message is printed. Lost
// sync stops the stream rather than being mended by a silent search for the next frame, so that a
// break can be told from the end; the first frame is taken where the stream begins rather than
// confirmed by the next one, which would otherwise send libmpg123 searching past a break there too.
constexpr long kFlags =
    MPG123_GAPLESS | MPG123_SKIP_ID3V2 | MPG123_QUIET | MPG123_NO_RESYNC | MPG123_NO_READAHEAD;

// MPEG audio (MP3 and layers I and II) through libmpg123, frame by frame from byte `start` of the
// file to the stream's end (the file's, or that of the data chunk of a WAVE file of MPEG audio),
// whatever an info frame or an ID3v2 TLEN frame says. libmpg123 reads the first
// frame's info frame and trims the delay and padding its LAME tag gives; the frames after its count
// (a file joined on with cat, whose own info frame is dropped here as no audio) are decoded whole.
// The count it announces is what the trimmed first stream holds, so that a joined file reads with
// the one warning of a count it exceeds. A break in the stream (lost sync, a frame of another
// channel count or rate) with a run of frames after it is refused; bytes after the last frame that
// hold no run of frames end the stream, with a warning naming them unless they are trailers a writer
// appends (tags, zero padding). A free-format stream is read at the frame length its first frames
// confirm.
class Mp3Decoder final : public Decoder {
public:
    Mp3Decoder(const std::string& path, std::uint64_t start, std::uint64_t end, Pass pass)
        : path_(path),
          size_(size_of(path)),
          end_(std::min<std::uint64_t>(end, size_)),
          start_(start),
          good_end_(start),
          pass_(pass),
          file_(std::fopen(path.c_str(), "rb")) {
        if (!file_) fail(path, std::strerror(errno));
        const std::string head = bytes_at(start, mpeg_audio_probe(2));
        const std::optional<FrameHeader> first = frame_header(head);
        if (!first) fail(path, "it does not begin with an MPEG audio frame");
        std::size_t first_length = first->length;
        if (first_length == 0) {
            const std::optional<MpegRun> run = run_of_frames(head, 2, true);
            if (!run) {
                fail(path, "it begins with a free-format MPEG audio frame whose length no frames confirm");
            }
            first_length = run->first;
            free_length_ = run->first - first->padding;
        }
        int error = MPG123_OK;
        handle_.reset(mpg123_new(nullptr, &error));
        if (!handle_) fail(path, mpg123_plain_strerror(error));
        mpg123_handle* handle = handle_.get();
        mpg123_param(handle, MPG123_FLAGS, kFlags, 0);
        // Float samples at the stream's own rate and channel count, whatever they are.
        mpg123_format_none(handle);
        const long* rates = nullptr;
        std::size_t rate_count = 0;
        mpg123_rates(&rates, &rate_count);
        for (const long r : std::span(rates, rate_count)) {
            mpg123_format(handle, r, MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
        }
        mpg123_replace_reader_handle(handle, on_read, on_seek, nullptr);
        // Without looking ahead libmpg123 cannot find the length of free-format frames itself: it is
        // given the length the first frames confirm, without the header.
        if (free_length_ != 0) {
            mpg123_param(handle, MPG123_FREEFORMAT_SIZE, static_cast<long>(free_length_ - 4), 0);
        }
        // Learning the format, libmpg123 reads up to the first frame it gives: a break before it (among
        // the frames the encoder's delay takes whole) leaves no frame before the break.
        long stream_rate = 0;
        int stream_channels = 0, encoding = 0;
        if (mpg123_open_handle(handle, this) != MPG123_OK ||
            mpg123_getformat(handle, &stream_rate, &stream_channels, &encoding) != MPG123_OK) {
            if (read_error_ != 0) fail(path, std::strerror(read_error_));
            // libmpg123 reads what ends the file as it opens it (an ID3v1 tag's place), and fails
            // where that is gone.
            if (cut_at_) fail(path, kChangedWhileRead);
            if (mpg123_errcode(handle) == MPG123_OUT_OF_SYNC) broken(path, 0, end_ - start, "lost sync");
            fail(path, mpg123_strerror(handle));
        }
        rate = static_cast<int>(stream_rate);
        channels = static_cast<std::size_t>(stream_channels);
        const std::optional<InfoFrame> info =
            info_frame(*first, std::string_view(head).substr(4, first_length - 4));
        if (!info || info->frames == 0) return;
        // libmpg123 reads a Xing or Info frame itself and gives the frames its count and LAME tag trim
        // the stream to; it decodes a VBRI frame as audio (dropped in step()) and trims nothing.
        if (info->vbri) {
            announced = info->frames * static_cast<std::int64_t>(first->samples);
        } else if (const off_t trimmed = mpg123_length(handle); trimmed >= 0) {
            announced = trimmed;
        }
    }
    Mp3Decoder(const Mp3Decoder&) = delete;
    Mp3Decoder& operator=(const Mp3Decoder&) = delete;

    std::size_t read(std::span<float> block) override {
        while (taken_ == pending_.size()) {
            if (ended_) return 0;
            step();
        }
        const std::size_t n = std::min(block.size(), pending_.size() - taken_);
        std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(taken_), n, block.begin());
        taken_ += n;
        return n / channels;
    }

private:
    // Decodes the frame libmpg123 has read (after opening, the first one), unless it is an info
    // frame, and reads the next; the end of the frames is the end of the stream unless a frame
    // follows it.
    void step() {
        pending_.clear();
        taken_ = 0;
        mpg123_handle* handle = handle_.get();
        unsigned long header = 0;
        unsigned char* body = nullptr;
        std::size_t body_bytes = 0;
        if (mpg123_framedata(handle, &header, &body, &body_bytes) == MPG123_OK) {
            const std::uint64_t frame_end =
                start_ + static_cast<std::uint64_t>(mpg123_framepos(handle)) + 4 + body_bytes;
            unsigned char* audio = nullptr;
            std::size_t bytes = 0;
            if (mpg123_framebyframe_decode(handle, nullptr, &audio, &bytes) != MPG123_OK) {
                fail(path_, mpg123_strerror(handle));
            }
            const std::optional<FrameHeader> fields = frame_header(static_cast<std::uint32_t>(header));
            const std::string_view body_view(reinterpret_cast<const char*>(body), body_bytes);
            if (!fields || !info_frame(*fields, body_view)) {
                const auto* samples = reinterpret_cast<const float*>(audio);
                pending_.assign(samples, samples + bytes / sizeof(float));
                decoded_ += static_cast<std::int64_t>(pending_.size() / channels);
            }
            good_end_ = frame_end;
        }
        const int next = mpg123_framebyframe_next(handle);
        if (next == MPG123_OK) return;
        if (next == MPG123_NEW_FORMAT) {
            broken(path_, decoded_, end_ - good_end_,
                   "a frame of another channel count or rate than the stream's");
        }
        if (read_error_ != 0) fail(path_, std::strerror(read_error_));
        if (next != MPG123_DONE && mpg123_errcode(handle) != MPG123_OUT_OF_SYNC)
            fail(path_, cut_at_ ? kChangedWhileRead : mpg123_strerror(handle));
        // The first pass has found whether frames follow; a later one only reads to the same end.
        if (pass_ == Pass::first) {
            const bool lost_sync = next != MPG123_DONE;
            if (lost_sync && frames_after(good_end_)) broken(path_, decoded_, end_ - good_end_, "lost sync");
            if (ends_inside_frame()) {
                warnings.push_back(ending_inside_frame(decoded_));
            } else if (lost_sync && !only_trailers_from(good_end_)) {
                warnings.push_back("loses sync after " + std::to_string(decoded_) + " frames; the " +
                                   std::to_string(end_ - good_end_) + " bytes after them are not processed");
            }
            // A stream without an info frame cut where a frame ends shows no other sign.
            if (cut_at_) warnings.push_back(cut_while_read(decoded_, *cut_at_, size_));
        }
        ended_ = true;
    }

    // Whether a frame followed by the next frame of its stream lies in the file from `from` on.
    bool frames_after(std::uint64_t from) {
        constexpr std::size_t kChunk = 1 << 16;
        for (std::uint64_t at = from; at < end_; at += kChunk) {
            const std::string chunk = bytes_at(at, kChunk + mpeg_audio_probe(2));
            const std::string_view view(chunk);
            for (std::size_t i = view.find('\xff'); i < kChunk && i < view.size();
                 i = view.find('\xff', i + 1)) {
                if (run_of_frames(view.substr(i), 2, false)) return true;
            }
        }
        return false;
    }

    // Whether the bytes after the last frame begin a frame the file's end cuts off: its sync code, and
    // its header where that is whole. A tag appended to the file begins otherwise.
    bool ends_inside_frame() {
        const std::string rest = bytes_at(good_end_, kLongestMpegFrame);
        if (rest.size() < 4) {
            return !rest.empty() && rest[0] == '\xff' && (rest.size() < 2 || (rest[1] & 0xe0) == 0xe0);
        }
        const std::optional<FrameHeader> header = frame_header(rest);
        return header &&
               (header->length != 0 ? header->length : free_length_ + header->padding) > rest.size();
    }

    // Whether the stream's bytes from `from` on are what writers leave after the last frame rather
    // than frames that lost sync (see trailers_begin).
    bool only_trailers_from(std::uint64_t from) {
        return trailers_begin(from, end_, [this](std::uint64_t at, std::size_t count) {
                   return bytes_at(at, count);
               }) == from;
    }

    // Up to `count` bytes of the stream from `at` (in the file) on, fewer at its end.
    std::string bytes_at(std::uint64_t at, std::size_t count) {
        return read_at(file_.get(), path_, at,
                       static_cast<std::size_t>(std::min<std::uint64_t>(count, end_ - std::min(at, end_))));
    }

    // libmpg123's reader: the file as if it began at `start_` and ended at `end_`.
    static mpg123_ssize_t on_read(void* self, void* buffer, std::size_t count) {
        auto& me = *static_cast<Mp3Decoder*>(self);
        const off_t at = ftello(me.file_.get());
        if (at < 0) {
            me.read_error_ = errno;
            return -1;
        }
        count = static_cast<std::size_t>(std::min<std::uint64_t>(
            count, me.end_ - std::min<std::uint64_t>(static_cast<std::uint64_t>(at), me.end_)));
        const std::size_t got = std::fread(buffer, 1, count, me.file_.get());
        if (got < count && std::ferror(me.file_.get())) {
            me.read_error_ = errno;
            return -1;
        }
        // Short of the stream's end, which lies within the size the file had when it was opened.
        if (got < count) me.cut_at_ = static_cast<std::uint64_t>(at) + got;
        return static_cast<mpg123_ssize_t>(got);
    }

    static off_t on_seek(void* self, off_t offset, int whence) {
        auto& me = *static_cast<Mp3Decoder*>(self);
        const auto start = static_cast<off_t>(me.start_);
        const off_t to = whence == SEEK_SET   ? start + offset
                         : whence == SEEK_END ? static_cast<off_t>(me.end_) + offset
                                              : ftello(me.file_.get()) + offset;
        if (to < start || fseeko(me.file_.get(), to, SEEK_SET) != 0) return -1;
        return ftello(me.file_.get()) - start;
    }

    std::string path_;
    std::uintmax_t size_;  // of the file, when it was opened
    std::uint64_t end_;    // in the file, of the stream: the file's end, or a WAVE file's data chunk's
    std::uint64_t start_;
    std::uint64_t good_end_;       // the byte after the last frame decoded
    std::size_t free_length_ = 0;  // in free format, the length of the stream's frames but for padding
    Pass pass_;
    std::unique_ptr<std::FILE, FileCloser> file_;
    std::unique_ptr<mpg123_handle, Mpg123Deleter> handle_;  // after file_, which it reads until deleted
    int read_error_ = 0;                                    // errno of a failed read
    std::vector<float> pending_;                            // the samples of the frame decoded last
    std::size_t taken_ = 0;
    std::int64_t decoded_ = 0;
    bool ended_ = false;
    std::optional<std::uint64_t> cut_at_;  // in the file, where it ended before the stream's end
};

}  // namespace

std::optional<MpegRun> mpeg_audio_at(std::string_view head, std::size_t frames) {
    return run_of_frames(head, frames, true);
}

std::unique_ptr<Decoder> open_mp3(const std::string& path, std::uint64_t start, std::uint64_t end,
                                  Pass pass) {
    return std::make_unique<Mp3Decoder>(path, start, end, pass);
}

}  // namespace veltrosan::audio::decoding
