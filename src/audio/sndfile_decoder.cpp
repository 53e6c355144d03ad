#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "audio/decoder.hpp"
#include "audio/header_frames.hpp"

namespace veltrosan::audio::decoding {
namespace {

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

// A file shown to libsndfile through its virtual I/O as a View: its spans one after the other with
// the mends laid over them.
class ViewedFile {
public:
    ViewedFile(const std::string& path, View view)
        : view_(std::move(view)), file_(std::fopen(path.c_str(), "rb")), size_at_open_(size_of(path)) {
        if (!file_) fail(path, std::strerror(errno));
        if (view_.spans.empty()) view_.spans.push_back({0, size_at_open_});
        for (const View::Span& span : view_.spans) length_ += span.length;
    }

    SF_VIRTUAL_IO io{length, seek, read, write, tell};
    int read_error = 0;  // errno of a failed read
    // Whether the file held fewer bytes than a span of the view, laid out from its size when it was
    // opened: it was cut or rewritten while it is read.
    bool ended_early = false;

    // Where the file ended, where that came before the size it had when it was opened. A span laid
    // out past the end of a file that was never longer is no cut.
    std::optional<std::uint64_t> cut_at() const {
        if (!ended_early || ended_at_ >= size_at_open_) return std::nullopt;
        return ended_at_;
    }
    std::uintmax_t size_at_open() const { return size_at_open_; }

private:
    static ViewedFile& of(void* self) { return *static_cast<ViewedFile*>(self); }

    static sf_count_t length(void* self) { return static_cast<sf_count_t>(of(self).length_); }

    static sf_count_t seek(sf_count_t offset, int whence, void* self) {
        ViewedFile& me = of(self);
        const sf_count_t from = whence == SEEK_SET   ? 0
                                : whence == SEEK_CUR ? static_cast<sf_count_t>(me.position_)
                                                     : static_cast<sf_count_t>(me.length_);
        if (offset < -from) return -1;
        me.position_ = static_cast<std::uint64_t>(from + offset);
        return static_cast<sf_count_t>(me.position_);
    }

    static sf_count_t read(void* buffer, sf_count_t count, void* self) {
        ViewedFile& me = of(self);
        auto* out = static_cast<unsigned char*>(buffer);
        const auto wanted = static_cast<std::uint64_t>(count);
        std::uint64_t done = 0, span_start = 0;
        for (const View::Span& span : me.view_.spans) {
            const std::uint64_t span_end = span_start + span.length;
            if (done < wanted && me.position_ >= span_start && me.position_ < span_end) {
                const std::uint64_t n = std::min(wanted - done, span_end - me.position_);
                const std::uint64_t got = me.read_file(out + done, span.at + (me.position_ - span_start), n);
                done += got;
                me.position_ += got;
                if (got < n) {  // the file ends early, or a read failed
                    if (me.read_error == 0) {
                        me.ended_early = true;
                        me.ended_at_ = span.at + (me.position_ - span_start);
                    }
                    break;
                }
            }
            span_start = span_end;
        }
        return static_cast<sf_count_t>(done);
    }

    static sf_count_t write(const void*, sf_count_t, void*) { return 0; }

    static sf_count_t tell(void* self) { return static_cast<sf_count_t>(of(self).position_); }

    // Reads `count` bytes at `at` in the file into `out` with the mends laid over them, and returns
    // how many it read.
    std::uint64_t read_file(unsigned char* out, std::uint64_t at, std::uint64_t count) {
        std::FILE* f = file_.get();
        if (at != file_at_ && fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0) {
            read_error = errno;
            return 0;
        }
        const std::size_t got = std::fread(out, 1, static_cast<std::size_t>(count), f);
        if (got < count && std::ferror(f)) read_error = errno;
        file_at_ = at + got;
        for (const Mend& mend : view_.mends) {
            const std::uint64_t end = std::min<std::uint64_t>(at + got, mend.at + mend.bytes.size());
            for (std::uint64_t i = std::max(at, mend.at); i < end; ++i) out[i - at] = mend.bytes[i - mend.at];
        }
        return got;
    }

    View view_;
    std::unique_ptr<std::FILE, FileCloser> file_;
    std::uintmax_t size_at_open_;
    std::uint64_t ended_at_ = 0;  // in the file, where it ended early
    std::uint64_t length_ = 0;
    std::uint64_t position_ = 0;  // in the view
    std::uint64_t file_at_ = 0;   // where the next read of the file begins
};

// Every other format through libsndfile, which reads no frame beyond the count it takes from the
// header and the file's size; the count a WAVE, AIFF, CAF, AU or Wave64 header announces is read
// here, a header libsndfile would misread is shown to it mended, and one it cannot open is named for
// what is wrong with it.
class SndfileDecoder final : public Decoder {
public:
    SndfileDecoder(const std::string& path, HeaderFrames header) : path_(path) {
        SF_INFO info{};
        if (header.view) {
            viewed_.emplace(path, std::move(*header.view));
            file_.reset(sf_open_virtual(&viewed_->io, SFM_READ, &info, &*viewed_));
        } else {
            file_.reset(sf_open(path.c_str(), SFM_READ, &info));
        }
        if (!file_) fail(path, header.cause.value_or(sf_strerror(nullptr)));
        sf_command(file_.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
        rate = info.samplerate;
        channels = static_cast<std::size_t>(info.channels);
        if (header.announced) {
            announced = header.announced;
        } else if (info.frames != SF_COUNT_MAX) {
            announced = info.frames;
        }
        warnings = std::move(header.warnings);
        if (header.shown_frames) left_ = *header.shown_frames;
        frames_per_block_ = header.frames_per_block;
    }
    SndfileDecoder(const SndfileDecoder&) = delete;
    SndfileDecoder& operator=(const SndfileDecoder&) = delete;

    std::size_t read(std::span<float> block) override {
        const auto wanted = std::min<std::int64_t>(static_cast<std::int64_t>(block.size() / channels), left_);
        if (wanted == 0) return 0;
        const sf_count_t got = sf_readf_float(file_.get(), block.data(), wanted);
        // A frame is read only where its bytes are; but a block of many frames that the file's end
        // cuts short, which libsndfile decodes whole, is no samples of the file.
        if (viewed_ && viewed_->ended_early && frames_per_block_ > 1)
            fail(path_, "it changed while it was read");
        if (got > 0) {
            left_ -= got;
            decoded_ += got;
            return static_cast<std::size_t>(got);
        }
        if (sf_error(file_.get()) != SF_ERR_NO_ERROR) fail(path_, sf_strerror(file_.get()));
        if (viewed_ && viewed_->read_error != 0) fail(path_, std::strerror(viewed_->read_error));
        // Where the size is unknown, a cut where a frame ends leaves audio that looks whole.
        if (const std::optional<std::uint64_t> cut = viewed_ ? viewed_->cut_at() : std::nullopt) {
            warnings.push_back(cut_while_read(decoded_, *cut, viewed_->size_at_open()));
        }
        return 0;
    }

private:
    std::string path_;
    std::optional<ViewedFile> viewed_;  // before file_, which reads through it until it is closed
    std::unique_ptr<SNDFILE, SndfileCloser> file_;
    std::int64_t left_ = std::numeric_limits<std::int64_t>::max();  // frames it may still give
    std::int64_t decoded_ = 0;
    std::uint64_t frames_per_block_ = 1;
};

// A data chunk that holds no byte, of the rate and channels its header gives.
class NoFrames final : public Decoder {
public:
    NoFrames(std::int64_t header_rate, std::uint64_t header_channels) {
        rate = static_cast<int>(header_rate);
        channels = static_cast<std::size_t>(header_channels);
    }

    std::size_t read(std::span<float>) override { return 0; }
};

// MPEG audio in a WAVE file, read by the program's MPEG decoder within the data chunk the header's
// sizes give; what the header shows unusual comes first among the warnings.
std::unique_ptr<Decoder> open_mpeg_audio(const std::string& path, const HeaderFrames& header, Pass pass) {
    const MpegAudio& mpeg = *header.mpeg_audio;
    std::unique_ptr<Decoder> decoder;
    if (mpeg.data.length == 0) {
        decoder = std::make_unique<NoFrames>(mpeg.rate, mpeg.channels);
    } else {
        decoder = open_mp3(path, mpeg.data.at, mpeg.data.at + mpeg.data.length, pass);
    }
    if (!decoder->announced) decoder->announced = header.announced;
    decoder->warnings.insert(decoder->warnings.begin(), header.warnings.begin(), header.warnings.end());
    return decoder;
}

}  // namespace

std::unique_ptr<Decoder> open_sndfile(const std::string& path, std::uint64_t start, Pass pass) {
    HeaderFrames header = header_frames(path, start);
    if (header.refusal) fail(path, *header.refusal);
    if (header.mpeg_audio) return open_mpeg_audio(path, header, pass);
    return std::make_unique<SndfileDecoder>(path, std::move(header));
}

}  // namespace veltrosan::audio::decoding
