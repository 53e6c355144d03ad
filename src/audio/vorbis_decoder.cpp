#include <vorbis/vorbisfile.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "audio/decoder.hpp"

namespace veltrosan::audio::decoding {
namespace {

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

}  // namespace

std::unique_ptr<Decoder> open_vorbis(const std::string& path) {
    return std::make_unique<VorbisDecoder>(path);
}

}  // namespace veltrosan::audio::decoding
