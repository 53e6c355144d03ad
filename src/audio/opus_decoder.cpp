#include <opusfile.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "audio/decoder.hpp"
#include "audio/ogg_walk.hpp"

namespace veltrosan::audio::decoding {
namespace {

// libopusfile decodes every Opus stream at this rate, whatever rate its input had.
constexpr int kOpusRate = 48000;

// libopusfile's read callback.
int read_walk(void* walk, unsigned char* buffer, int bytes) {
    return static_cast<int>(static_cast<OggWalk*>(walk)->read({buffer, static_cast<std::size_t>(bytes)}));
}

struct OpusFileCloser {
    void operator()(OggOpusFile* file) const { op_free(file); }
};

std::string reason(int code) {
    switch (code) {
        case OP_HOLE:
            return "a gap in the data";
        case OP_EBADLINK:
            return "a damaged stream section";
        case OP_EREAD:
            return "a read error";
        case OP_ENOTFORMAT:
            return "no Opus data";
        case OP_EBADHEADER:
            return "a damaged header";
        case OP_EVERSION:
            return "a header of an Opus version it does not read";
        case OP_EBADPACKET:
            return "a damaged packet";
        case OP_EBADTIMESTAMP:
            return "a damaged granule position";
        default:
            return "decoder error " + std::to_string(code);
    }
}

// Ogg Opus through libopusfile, read as a stream from the front as Ogg Vorbis is; libopusfile drops
// each link's pre-skip and trims its end to the granule position of its end-of-stream page.
class OggOpusDecoder final : public WalkedDecoder {
public:
    OggOpusDecoder(const std::string& path, std::uint64_t start) : WalkedDecoder(path, start) {
        const OpusFileCallbacks callbacks{read_walk, nullptr, nullptr, nullptr};
        int error = 0;
        opus_.reset(op_open_callbacks(&walk_, &callbacks, nullptr, 0, &error));
        walk_.opened(opus_ != nullptr, "its Opus headers cannot be read (" + reason(error) + ")");
        rate = kOpusRate;
        channels = static_cast<std::size_t>(op_channel_count(opus_.get(), -1));
    }

    std::size_t read(std::span<float> block) override {
        const int got = op_read_float(opus_.get(), block.data(), static_cast<int>(block.size()), nullptr);
        return took(got, got < 0 ? reason(got) : "",
                    static_cast<std::size_t>(op_channel_count(opus_.get(), -1)), kOpusRate,
                    op_raw_tell(opus_.get()));
    }

private:
    std::unique_ptr<OggOpusFile, OpusFileCloser> opus_;  // after the walk, which it reads from
};

}  // namespace

std::unique_ptr<Decoder> open_opus(const std::string& path, std::uint64_t start) {
    return std::make_unique<OggOpusDecoder>(path, start);
}

}  // namespace veltrosan::audio::decoding
