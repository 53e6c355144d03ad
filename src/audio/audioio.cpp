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
#include <iterator>
#include <limits>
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

// The warning for an Ogg stream that ends where the file was cut rather than with its end-of-stream
// page.
std::string without_end_of_stream(std::int64_t frames) {
    return "ends without its end-of-stream page after " + std::to_string(frames) + " frames";
}

// A file is decoded once to count its frames and find what is wrong with it, then again for each
// column asked for; what only the first pass reports need not be worked out again.
enum class Pass { first, again };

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

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Bytes of a file that a library is shown other than they are stored.
struct Mend {
    std::uint64_t at = 0;
    std::vector<unsigned char> bytes;
};

// What a file's header says of its frames, where the header keeps a count that libsndfile does not
// pass on: libsndfile takes no more frames than the file holds, so a file cut short would never show.
struct HeaderFrames {
    std::optional<std::int64_t> announced;
    std::optional<Mend> mend;  // the data size a recorder left unwritten, as the rest of the file
};

std::uint64_t number(const unsigned char* bytes, std::size_t width, bool big_endian) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= std::uint64_t{bytes[big_endian ? width - 1 - i : i]} << (8 * i);
    }
    return value;
}

std::optional<std::int64_t> frames_of(std::uint64_t bytes, std::uint64_t per_frame) {
    const std::uint64_t frames = bytes / per_frame;
    if (frames > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(frames);
}

// The chunks of an IFF-like file (RIFF, RIFX, RF64, AIFF) from byte 12 on, each an identifier, a
// 32-bit size and a body padded to an even length: visit(id, offset, body size, first bytes of the
// chunk) returns true to stop. Stops by itself at the end of the file.
template <typename Visit>
void walk_chunks(std::istream& in, std::uint64_t file_size, bool big_endian, Visit&& visit) {
    for (std::uint64_t at = 12; at + 8 <= file_size;) {
        unsigned char chunk[8 + 26]{};  // the header and the body's fields that are read here
        in.clear();
        in.seekg(static_cast<std::streamoff>(at));
        in.read(reinterpret_cast<char*>(chunk), sizeof chunk);
        if (in.gcount() < 8) return;
        const std::uint64_t size = number(chunk + 4, 4, big_endian);
        if (visit(std::string_view(reinterpret_cast<const char*>(chunk), 4), at, size, chunk)) return;
        at += 8 + size + (size & 1);
    }
}

// RIFF and RIFX (its big-endian form) WAVE files announce their frames as the data chunk's size over
// the block align, RF64 files with the data size of their ds64 chunk; counted so for the sample
// formats of one frame per block (PCM, float, A-law, µ-law, also inside WAVE_FORMAT_EXTENSIBLE),
// while libsndfile's count stands for formats of many frames per block. A recorder that stops before
// closing its file leaves a data size of 0 with a RIFF size of 0, 0xFFFFFFFF or one that ends with
// the data chunk's header: its frames run to the end of the file, and libsndfile is shown that data
// size. A RIFF size that holds more than the data chunk's header makes a data size of 0 an empty
// data chunk, whatever follows it.
HeaderFrames wave_frames(std::istream& in, std::uint64_t file_size, std::string_view kind) {
    const bool big_endian = kind == "RIFX", rf64 = kind == "RF64";
    unsigned char head[8];
    in.read(reinterpret_cast<char*>(head), sizeof head);
    std::uint64_t riff_size = number(head + 4, 4, big_endian);
    std::optional<std::uint64_t> format, ds64_data;
    std::uint64_t align = 0, ds64_at = 0;
    std::optional<std::uint64_t> data_at;  // of the data chunk
    std::uint64_t data_size = 0;
    const auto visit = [&](std::string_view id, std::uint64_t at, std::uint64_t size,
                           const unsigned char* chunk) {
        if (rf64 && id == "ds64" && size >= 16) {
            riff_size = number(chunk + 8, 8, false);
            ds64_data = number(chunk + 16, 8, false);
            ds64_at = at;
        } else if (id == "fmt " && size >= 16) {
            format = number(chunk + 8, 2, big_endian);
            align = number(chunk + 20, 2, big_endian);
            if (format == 0xfffe && size >= 26) format = number(chunk + 32, 2, big_endian);
        } else if (id == "data") {
            data_at = at;
            data_size = size;
            return true;
        }
        return false;
    };
    walk_chunks(in, file_size, big_endian, visit);
    if (!data_at) return {};

    // The data size's field: in the chunk's header, or for RF64 in the ds64 chunk when the header
    // holds 0xFFFFFFFF.
    const bool in_ds64 = ds64_data && data_size == 0xffffffff;
    if (in_ds64) data_size = *ds64_data;
    const std::uint64_t field = in_ds64 ? ds64_at + 16 : *data_at + 4, width = in_ds64 ? 8 : 4;
    const std::uint64_t start = *data_at + 8;

    HeaderFrames out;
    constexpr std::uint64_t kPcm = 1, kFloat = 3, kAlaw = 6, kUlaw = 7;
    if (data_size == 0) {
        out.announced = 0;
    } else if (align != 0 && (format == kPcm || format == kFloat || format == kAlaw || format == kUlaw)) {
        out.announced = frames_of(data_size, align);
    }
    const bool riff_unwritten = riff_size == 0 || riff_size == 0xffffffff || riff_size <= start - 8;
    if (data_size == 0 && riff_unwritten && file_size > start) {
        const std::uint64_t rest =
            width == 8 ? file_size - start : std::min<std::uint64_t>(file_size - start, 0xffffffff);
        Mend mend{field, std::vector<unsigned char>(width)};
        for (std::size_t i = 0; i < width; ++i) {
            mend.bytes[big_endian ? width - 1 - i : i] = static_cast<unsigned char>(rest >> (8 * i));
        }
        out.mend = std::move(mend);
    }
    return out;
}

// AIFF and AIFC files keep their frame count itself in their COMM chunk; taken for AIFF and the AIFC
// compression types of one frame per fixed number of bytes, whose frames libsndfile counts alike.
HeaderFrames aiff_frames(std::istream& in, std::uint64_t file_size, bool aifc) {
    static constexpr std::string_view kFrameTypes[] = {"NONE", "sowt", "twos", "raw ", "in24",
                                                       "in32", "fl32", "FL32", "fl64", "FL64",
                                                       "ulaw", "ULAW", "alaw", "ALAW"};
    HeaderFrames out;
    walk_chunks(in, file_size, true,
                [&](std::string_view id, std::uint64_t, std::uint64_t size, const unsigned char* chunk) {
                    if (id != "COMM") return false;
                    const std::string_view type(reinterpret_cast<const char*>(chunk) + 8 + 18, 4);
                    if (size >= 18 && (!aifc || (size >= 22 && std::ranges::find(kFrameTypes, type) !=
                                                                   std::end(kFrameTypes)))) {
                        out.announced = static_cast<std::int64_t>(number(chunk + 8 + 2, 4, true));
                    }
                    return true;
                });
    return out;
}

// What the header of a WAVE or AIFF file says of its frames; nothing for other files, and nothing for
// a file that cannot be read, which libsndfile then names.
HeaderFrames header_frames(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    std::ifstream in(path, std::ios::binary);
    char head[12];
    if (error || !in.read(head, sizeof head)) return {};
    const std::string_view kind(head, 4), form(head + 8, 4);
    in.seekg(0);
    if ((kind == "RIFF" || kind == "RIFX" || kind == "RF64") && form == "WAVE")
        return wave_frames(in, size, kind);
    if (kind == "FORM" && (form == "AIFF" || form == "AIFC")) return aiff_frames(in, size, form == "AIFC");
    return {};
}

// A file shown to libsndfile through its virtual I/O with a mend laid over its bytes.
class MendedFile {
public:
    MendedFile(const std::string& path, Mend mend)
        : mend_(std::move(mend)), file_(std::fopen(path.c_str(), "rb")) {
        if (!file_) fail(path, std::strerror(errno));
    }

    SF_VIRTUAL_IO io{length, seek, read, write, tell};
    int read_error = 0;  // errno of a failed read

private:
    static MendedFile& of(void* self) { return *static_cast<MendedFile*>(self); }

    static sf_count_t length(void* self) {
        std::FILE* f = of(self).file_.get();
        const off_t here = ftello(f);
        if (here < 0 || fseeko(f, 0, SEEK_END) != 0) return -1;
        const off_t end = ftello(f);
        return fseeko(f, here, SEEK_SET) == 0 ? end : -1;
    }

    static sf_count_t seek(sf_count_t offset, int whence, void* self) {
        std::FILE* f = of(self).file_.get();
        return fseeko(f, offset, whence) == 0 ? ftello(f) : -1;
    }

    static sf_count_t read(void* buffer, sf_count_t count, void* self) {
        MendedFile& me = of(self);
        const off_t at = ftello(me.file_.get());
        if (at < 0) return 0;
        const std::size_t got = std::fread(buffer, 1, static_cast<std::size_t>(count), me.file_.get());
        if (got < static_cast<std::size_t>(count) && std::ferror(me.file_.get())) me.read_error = errno;
        const auto from = static_cast<std::uint64_t>(at);
        auto* bytes = static_cast<unsigned char*>(buffer);
        const std::uint64_t end = std::min<std::uint64_t>(from + got, me.mend_.at + me.mend_.bytes.size());
        for (std::uint64_t i = std::max(from, me.mend_.at); i < end; ++i) {
            bytes[i - from] = me.mend_.bytes[i - me.mend_.at];
        }
        return static_cast<sf_count_t>(got);
    }

    static sf_count_t write(const void*, sf_count_t, void*) { return 0; }

    static sf_count_t tell(void* self) { return ftello(of(self).file_.get()); }

    Mend mend_;
    std::unique_ptr<std::FILE, FileCloser> file_;
};

// Every other format through libsndfile, which reads no frame beyond the count it takes from the
// header and the file's size; the count a WAVE or AIFF header announces is read here.
class SndfileDecoder final : public Decoder {
public:
    explicit SndfileDecoder(const std::string& path) : path_(path) {
        HeaderFrames header = header_frames(path);
        SF_INFO info{};
        if (header.mend) {
            mended_.emplace(path, std::move(*header.mend));
            file_.reset(sf_open_virtual(&mended_->io, SFM_READ, &info, &*mended_));
        } else {
            file_.reset(sf_open(path.c_str(), SFM_READ, &info));
        }
        if (!file_) fail(path, sf_strerror(nullptr));
        sf_command(file_.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
        rate = info.samplerate;
        channels = static_cast<std::size_t>(info.channels);
        if (header.announced) {
            announced = header.announced;
        } else if (info.frames != SF_COUNT_MAX) {
            announced = info.frames;
        }
    }
    SndfileDecoder(const SndfileDecoder&) = delete;
    SndfileDecoder& operator=(const SndfileDecoder&) = delete;

    std::size_t read(std::span<float> block) override {
        const sf_count_t got =
            sf_readf_float(file_.get(), block.data(), static_cast<sf_count_t>(block.size() / channels));
        if (got > 0) return static_cast<std::size_t>(got);
        if (sf_error(file_.get()) != SF_ERR_NO_ERROR) fail(path_, sf_strerror(file_.get()));
        if (mended_ && mended_->read_error != 0) fail(path_, std::strerror(mended_->read_error));
        return 0;
    }

private:
    std::string path_;
    std::optional<MendedFile> mended_;  // before file_, which reads through it until it is closed
    std::unique_ptr<SNDFILE, SndfileCloser> file_;
};

struct FlacDecoderDeleter {
    void operator()(FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete(d); }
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

    FlacDecoder(const std::string& path, Container container, std::uint64_t start, Pass pass)
        : path_(path), size_(size_of(path)), start_(start), decoder_(FLAC__stream_decoder_new()) {
        if (!decoder_) throw std::bad_alloc();
        file_.reset(std::fopen(path.c_str(), "rb"));
        if (!file_) fail(path, std::strerror(errno));
        if (container == Container::ogg) {
            ogg_ = std::make_unique<OggFlacPackets>(path, file_.get());
        } else if (std::fseek(file_.get(), static_cast<long>(start), SEEK_SET) != 0) {
            fail(path, std::strerror(errno));
        }
        // The signature takes a digest of every sample: the first pass's check is the one reported.
        FLAC__stream_decoder_set_md5_checking(decoder_.get(), pass == Pass::first);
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
        if (ogg_ && !ogg_->ended()) warnings.push_back(without_end_of_stream(decoded_));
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
// missing or damaged page shows as a hole. Links one after the other (a chained file) are one
// stream while their channel count and rate stay the same. A stream ends with a page that says
// so; one that ends without it was cut short, and is read for its whole pages with a warning.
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
        long got = 0;
        for (;;) {
            // libvorbisfile goes on from a link's end-of-stream page into the next link and reports a
            // hole as it starts that link; after a link that ended without that page the hole is
            // one indeed.
            const int link = vorbis_.current_link;
            const bool link_ended = vorbis_.os.e_o_s != 0;
            got = ov_read_float(&vorbis_, &pcm, static_cast<int>(block.size() / channels), nullptr);
            if (got != OV_HOLE || vorbis_.current_link == link || !link_ended) break;
        }
        if (got < 0) broken(path_, decoded_, size_ - good_end_, reason(static_cast<int>(got)));
        if (got == 0) {
            if (vorbis_.os.e_o_s == 0 && !ended_) warnings.push_back(without_end_of_stream(decoded_));
            ended_ = true;
            return 0;
        }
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
    bool ended_ = false;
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
std::unique_ptr<Decoder> open_decoder(const std::string& path, Pass pass) {
    char head[27 + 255 + 7];  // an Ogg page header with the longest segment table, and 7 bytes more
    std::ifstream in(path, std::ios::binary);
    in.read(head, sizeof head);
    const std::string_view bytes(head, static_cast<std::size_t>(in.gcount()));
    using Container = FlacDecoder::Container;
    if (bytes.starts_with("fLaC")) return std::make_unique<FlacDecoder>(path, Container::native, 0, pass);
    if (const std::uint64_t tag = id3v2_length(bytes); tag > 0) {
        char magic[4];
        in.clear();
        if (in.seekg(static_cast<std::streamoff>(tag)).read(magic, sizeof magic) &&
            std::string_view(magic, sizeof magic) == "fLaC") {
            return std::make_unique<FlacDecoder>(path, Container::native, tag, pass);
        }
    }
    if (bytes.starts_with("OggS") && bytes.size() > 26) {
        // The first packet of an Ogg Vorbis stream is its identification header; that of an Ogg
        // FLAC stream begins with 0x7F "FLAC".
        const std::size_t packet = 27 + static_cast<unsigned char>(bytes[26]);
        const std::string_view first = bytes.substr(std::min(packet, bytes.size()));
        if (first.starts_with("\x01vorbis")) return std::make_unique<VorbisDecoder>(path);
        if (first.starts_with("\177FLAC"))
            return std::make_unique<FlacDecoder>(path, Container::ogg, 0, pass);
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
    const std::unique_ptr<Decoder> decoder = open_decoder(path_, Pass::first);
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
    const std::unique_ptr<Decoder> decoder = open_decoder(path_, Pass::again);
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
