#include <vorbis/vorbisfile.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "audio/decoder.hpp"
#include "audio/ogg_walk.hpp"

namespace veltrosan::audio::decoding {
namespace {

// libvorbisfile's read callback.
std::size_t read_walk(void* buffer, std::size_t size, std::size_t count, void* walk) {
    return static_cast<OggWalk*>(walk)->read({static_cast<unsigned char*>(buffer), size * count}) / size;
}

struct VorbisFile {
    VorbisFile() = default;
    VorbisFile(const VorbisFile&) = delete;
    VorbisFile& operator=(const VorbisFile&) = delete;
    ~VorbisFile() {
        if (open) ov_clear(&file);
    }
    OggVorbis_File file{};
    bool open = false;
};

std::string reason(long code) {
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

// Ogg Vorbis through libvorbisfile, read as a stream from the front: the granule positions of the
// pages, which give the length when a file is opened for seeking, are never consulted, and a
// missing or damaged page shows as a hole.
class VorbisDecoder final : public WalkedDecoder {
public:
    VorbisDecoder(const std::string& path, std::uint64_t start) : WalkedDecoder(path, start) {
        const ov_callbacks callbacks{read_walk, nullptr, nullptr, nullptr};
        const int opened = ov_open_callbacks(&walk_, &vorbis_.file, nullptr, 0, callbacks);
        vorbis_.open = opened == 0;
        walk_.opened(vorbis_.open, "its Vorbis headers cannot be read (" + reason(opened) + ")");
        const vorbis_info* info = ov_info(&vorbis_.file, -1);
        rate = static_cast<int>(info->rate);
        channels = static_cast<std::size_t>(info->channels);
    }

    std::size_t read(std::span<float> block) override {
        OggVorbis_File& vorbis = vorbis_.file;
        float** pcm = nullptr;
        long got = 0;
        for (;;) {
            // libvorbisfile goes on from a link's end-of-stream page into the next link and reports
            // a hole as it starts that link; the walk breaks off a link that ends otherwise.
            const int link = vorbis.current_link;
            got = ov_read_float(&vorbis, &pcm, static_cast<int>(block.size() / channels), nullptr);
            if (got != OV_HOLE || vorbis.current_link == link) break;
        }
        const vorbis_info* info = ov_info(&vorbis, -1);
        const std::size_t frames =
            took(got, got < 0 ? reason(got) : "", static_cast<std::size_t>(info->channels),
                 static_cast<int>(info->rate),
                 walk_.file_offset(static_cast<std::uint64_t>(ov_raw_tell(&vorbis))));
        for (std::size_t c = 0; c < channels; ++c) {
            for (std::size_t f = 0; f < frames; ++f) block[f * channels + c] = pcm[c][f];
        }
        return frames;
    }

private:
    VorbisFile vorbis_;  // after the walk, which it reads from until it is cleared
};

}  // namespace

std::unique_ptr<Decoder> open_vorbis(const std::string& path, std::uint64_t start) {
    return std::make_unique<VorbisDecoder>(path, start);
}

}  // namespace veltrosan::audio::decoding
