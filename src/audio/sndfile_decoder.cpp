#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

}  // namespace

std::unique_ptr<Decoder> open_sndfile(const std::string& path) {
    return std::make_unique<SndfileDecoder>(path);
}

}  // namespace veltrosan::audio::decoding
