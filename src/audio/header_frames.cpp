#include "audio/header_frames.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include "audio/decoder.hpp"

namespace veltrosan::audio::decoding {
namespace {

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

// The size field of `width` bytes at `at` showing `value`.
Mend size_mend(std::uint64_t at, std::size_t width, bool big_endian, std::uint64_t value) {
    Mend mend{at, std::vector<unsigned char>(width)};
    for (std::size_t i = 0; i < width; ++i) {
        mend.bytes[big_endian ? width - 1 - i : i] = static_cast<unsigned char>(value >> (8 * i));
    }
    return mend;
}

// A file's bytes from `base` on, where its container begins (after an ID3v2 tag), at offsets from
// there.
class Container {
public:
    Container(std::istream& in, std::uint64_t base, std::uint64_t size) : in_(in), base_(base), size_(size) {}

    std::uint64_t size() const { return size_; }

    // Reads up to `n` bytes at `at` into `out` and returns how many it read.
    std::size_t read(std::uint64_t at, unsigned char* out, std::size_t n) const {
        if (at >= size_) return 0;
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(base_ + at));
        in_.read(reinterpret_cast<char*>(out),
                 static_cast<std::streamsize>(std::min<std::uint64_t>(n, size_ - at)));
        return static_cast<std::size_t>(in_.gcount());
    }

    std::uint64_t number_at(std::uint64_t at, std::size_t width, bool big_endian) const {
        unsigned char bytes[8]{};
        read(at, bytes, width);
        return number(bytes, width, big_endian);
    }

private:
    std::istream& in_;
    std::uint64_t base_, size_;
};

// How the chunks of an IFF-like file lie: from byte `first` on, each an identifier, a size of
// `size_width` bytes and a body, padded to an even length in the formats that pad.
struct ChunkLayout {
    std::uint64_t first;
    std::size_t size_width;
    bool big_endian;
    bool padded;
};

// The first bytes of a chunk's body that the walk hands over, enough for every field read here.
constexpr std::size_t kBodyBytes = 32;

// Visits the chunks of `file`: visit(id, offset, body size, first kBodyBytes of the body, zeros past
// the end of the file) returns true to stop. Stops by itself at the end of the file.
template <typename Visit>
void walk_chunks(const Container& file, const ChunkLayout& layout, Visit&& visit) {
    const std::uint64_t header = 4 + layout.size_width;
    for (std::uint64_t at = layout.first; at + header <= file.size();) {
        unsigned char chunk[12 + kBodyBytes]{};
        file.read(at, chunk, header + kBodyBytes);
        const std::uint64_t size = number(chunk + 4, layout.size_width, layout.big_endian);
        if (visit(std::string_view(reinterpret_cast<const char*>(chunk), 4), at, size, chunk + header))
            return;
        if (size > file.size() - at - header) return;
        at += header + size + (layout.padded ? size & 1 : 0);
    }
}

// Whether a chunk begins at `at`: an identifier of printable characters and a 32-bit size that
// ends within the file. Audio frames seldom pass for one.
bool chunk_at(const Container& file, std::uint64_t at, bool big_endian) {
    unsigned char head[8];
    if (file.read(at, head, sizeof head) < sizeof head) return false;
    const auto printable = [](unsigned char c) { return c >= 0x20 && c <= 0x7e; };
    return std::all_of(head, head + 4, printable) && number(head + 4, 4, big_endian) <= file.size() - at - 8;
}

// The warning for whole frames after a data size that a recorder rewrote now and then and last
// before its final frames: what the data size announces is processed.
std::string frames_after_data(std::uint64_t announced, std::uint64_t following) {
    return "announces " + std::to_string(announced) + " frames in its data size with " +
           std::to_string(following) + " more after them outside any chunk, which are not processed";
}

// RIFF and RIFX (its big-endian form) WAVE files announce their frames as the data chunk's size over
// the frame size, RF64 files with the data size of their ds64 chunk; counted so for the sample
// formats of one frame per block (PCM, float, A-law, µ-law, also inside WAVE_FORMAT_EXTENSIBLE),
// whose frames libsndfile reads as their channels times their bytes per sample whatever the block
// align says, while libsndfile's count stands for formats of many frames per block.
//
// A recorder that stops before closing its file leaves a data size of 0 with a RIFF size of 0,
// 0xFFFFFFFF or one that ends with the data chunk's header: its frames run to the end of the file,
// and libsndfile is shown that data size. A RIFF size that holds more than the data chunk's header
// makes a data size of 0 an empty data chunk. An RF64 data size of all ones is the mark of an
// unknown size, read to the end of the file as libsndfile reads a 32-bit one. libsndfile reads no
// data chunk ahead of the fmt chunk, and takes an RF64 data size of 0 from the ds64 chunk where the
// data chunk's own field gives the size: such files are shown to it mended.
HeaderFrames wave_frames(const Container& file, std::string_view kind) {
    const bool big_endian = kind == "RIFX", rf64 = kind == "RF64";
    std::uint64_t riff_size = file.number_at(4, 4, big_endian);
    struct Chunk {
        std::uint64_t at = 0, size = 0;
    };
    std::optional<Chunk> fmt, data;
    std::optional<std::uint64_t> ds64_at;
    std::uint64_t ds64_data = 0, format = 0, channels = 0, align = 0, bits = 0;
    const auto visit = [&](std::string_view id, std::uint64_t at, std::uint64_t size,
                           const unsigned char* body) {
        if (rf64 && id == "ds64" && size >= 16 && !ds64_at) {
            riff_size = number(body, 8, false);
            ds64_data = number(body + 8, 8, false);
            ds64_at = at;
        } else if (id == "fmt " && !fmt) {
            fmt = Chunk{at, size};
            if (size < 16) return false;
            format = number(body, 2, big_endian);
            channels = number(body + 2, 2, big_endian);
            align = number(body + 12, 2, big_endian);
            bits = number(body + 14, 2, big_endian);
            if (format == 0xfffe && size >= 26) format = number(body + 24, 2, big_endian);
        } else if (id == "data" && !data) {
            data = Chunk{at, size};
        }
        return fmt && data;
    };
    walk_chunks(file, {12, 4, big_endian, true}, visit);
    if (!data) return {};
    HeaderFrames out;
    if (!fmt) {
        out.refusal = "it has a data chunk but no fmt chunk";
        return out;
    }
    View view;
    // The data size and its field: in the data chunk's header, or for RF64 in the ds64 chunk.
    std::uint64_t data_size = data->size, field = data->at + 4;
    std::size_t width = 4;
    if (ds64_at && ds64_data == 0 && data->size != 0 && data->size != 0xffffffff) {
        view.mends.push_back(size_mend(*ds64_at + 16, 8, false, data->size));
        out.warnings.push_back("has a data size of 0 in its ds64 chunk and of " + std::to_string(data->size) +
                               " bytes in its data chunk, which is read");
    } else if (ds64_at) {
        data_size = ds64_data;
        field = *ds64_at + 16;
        width = 8;
    }

    constexpr std::uint64_t kPcm = 1, kFloat = 3, kAlaw = 6, kUlaw = 7;
    const bool one_frame_per_block = format == kPcm || format == kFloat || format == kAlaw || format == kUlaw;
    const std::uint64_t frame = one_frame_per_block ? channels * ((bits + 7) / 8) : 0;
    if (frame != 0 && align != frame) {
        out.warnings.push_back("has a block align of " + std::to_string(align) + " bytes where its " +
                               std::to_string(channels) + (channels == 1 ? " channel" : " channels") +
                               " of " + std::to_string(bits) + " bits take " + std::to_string(frame));
    }
    if (data_size == 0) {
        out.announced = 0;
    } else if (frame != 0) {
        out.announced = frames_of(data_size, frame);
    }

    const std::uint64_t start = data->at + 8;
    const std::uint64_t rest = file.size() > start ? file.size() - start : 0;
    const bool riff_unwritten = riff_size == 0 || riff_size == 0xffffffff || riff_size <= start - 8;
    if (data_size == 0 && riff_unwritten && rest > 0) {
        const std::uint64_t largest = width == 8 ? ~0ULL : 0xffffffff;
        view.mends.push_back(size_mend(field, width, big_endian, std::min(rest, largest)));
    } else if (width == 8 && data_size == ~0ULL && rest > 0) {
        view.mends.push_back(size_mend(field, width, false, rest));
    } else if (frame != 0 && data_size < rest) {
        const std::uint64_t following = rest / frame - data_size / frame;
        const std::uint64_t end = start + data_size;
        if (following > 0 && !chunk_at(file, end, big_endian) &&
            !(data_size % 2 == 1 && chunk_at(file, end + 1, big_endian))) {
            out.warnings.push_back(frames_after_data(data_size / frame, following));
        }
    }

    if (data->at < fmt->at) {
        // The fmt chunk is shown just ahead of the data chunk, the rest in the file's order.
        const std::uint64_t fmt_end = std::min(file.size(), fmt->at + 8 + fmt->size + fmt->size % 2);
        view.spans = {{0, data->at},
                      {fmt->at, fmt_end - fmt->at},
                      {data->at, fmt->at - data->at},
                      {fmt_end, file.size() - fmt_end}};
        out.warnings.push_back("has its fmt chunk after its data chunk");
    }
    if (!view.spans.empty() || !view.mends.empty()) out.view = std::move(view);
    return out;
}

// AIFF and AIFC files keep their frame count itself in their COMM chunk; taken for AIFF and the AIFC
// compression types of one frame per fixed number of bytes, whose frames libsndfile counts alike.
HeaderFrames aiff_frames(const Container& file, bool aifc) {
    static constexpr std::string_view kFrameTypes[] = {"NONE", "sowt", "twos", "raw ", "in24",
                                                       "in32", "fl32", "FL32", "fl64", "FL64",
                                                       "ulaw", "ULAW", "alaw", "ALAW"};
    HeaderFrames out;
    walk_chunks(file, {12, 4, true, true},
                [&](std::string_view id, std::uint64_t, std::uint64_t size, const unsigned char* body) {
                    if (id != "COMM") return false;
                    const std::string_view type(reinterpret_cast<const char*>(body) + 18, 4);
                    if (size >= 18 && (!aifc || (size >= 22 && std::ranges::find(kFrameTypes, type) !=
                                                                   std::end(kFrameTypes)))) {
                        out.announced = static_cast<std::int64_t>(number(body + 2, 4, true));
                    }
                    return true;
                });
    return out;
}

// CAF files keep their audio in a data chunk of a 64-bit size that begins with an edit count of 4
// bytes; a size of -1 is CAF's mark for a recording of unknown length, which runs to the end of the
// file. libsndfile refuses that mark and a data chunk cut short as malformed: it is shown the size
// of what the file holds. Frames are announced for linear PCM, float, A-law and µ-law, one frame per
// packet of a fixed size.
HeaderFrames caf_frames(const Container& file) {
    std::uint64_t per_frame = 0;
    std::optional<std::uint64_t> data_at, data_size;
    walk_chunks(file, {8, 8, true, false},
                [&](std::string_view id, std::uint64_t at, std::uint64_t size, const unsigned char* body) {
                    if (id == "desc" && size >= 32) {
                        const std::string_view format(reinterpret_cast<const char*>(body) + 8, 4);
                        if ((format == "lpcm" || format == "ulaw" || format == "alaw") &&
                            number(body + 20, 4, true) == 1) {
                            per_frame = number(body + 16, 4, true);
                        }
                    } else if (id == "data") {
                        data_at = at;
                        data_size = size;
                        return true;
                    }
                    return false;
                });
    if (!data_at) return {};
    HeaderFrames out;
    const std::uint64_t start = *data_at + 12;
    const std::uint64_t held = file.size() > start ? file.size() - start : 0;
    const bool unknown = *data_size == ~0ULL;
    if (unknown || *data_size > held) out.view = View{{}, {size_mend(*data_at + 4, 8, true, held)}};
    if (!unknown && per_frame != 0 && *data_size >= 4) out.announced = frames_of(*data_size - 4, per_frame);
    return out;
}

// AU files give the offset and size of their data in their header, 0xFFFFFFFF for an unknown size
// that libsndfile reads to the end of the file; their frames are counted as libsndfile counts them.
HeaderFrames au_frames(const Container& file, bool big_endian) {
    const std::uint64_t offset = file.number_at(4, 4, big_endian), size = file.number_at(8, 4, big_endian);
    const std::uint64_t encoding = file.number_at(12, 4, big_endian),
                        channels = file.number_at(20, 4, big_endian);
    // Bytes per sample of the encodings of one frame per fixed number of bytes: µ-law, 8-, 16-, 24-
    // and 32-bit PCM, float, double (1 to 7), and A-law (27).
    constexpr std::uint64_t kSampleBytes[] = {0, 1, 1, 2, 3, 4, 4, 8};
    const std::uint64_t sample = encoding == 27                       ? 1
                                 : encoding < std::size(kSampleBytes) ? kSampleBytes[encoding]
                                                                      : 0;
    const std::uint64_t frame = channels * sample;
    HeaderFrames out;
    if (frame == 0 || size == 0xffffffff || offset > file.size()) return out;
    const std::uint64_t rest = file.size() - offset;
    if (size < rest && rest / frame > size / frame) {
        out.warnings.push_back(frames_after_data(size / frame, rest / frame - size / frame));
    }
    return out;
}

}  // namespace

HeaderFrames header_frames(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    std::ifstream in(path, std::ios::binary);
    char head[10]{};
    if (error || !in.read(head, sizeof head)) return {};
    const std::uint64_t tag = id3v2_length(std::string_view(head, sizeof head));
    if (tag >= size) return {};
    const Container file(in, tag, size - tag);
    unsigned char magic[12]{};
    if (file.read(0, magic, sizeof magic) < sizeof magic) return {};
    const std::string_view kind(reinterpret_cast<const char*>(magic), 4),
        form(reinterpret_cast<const char*>(magic) + 8, 4);

    HeaderFrames out;
    if ((kind == "RIFF" || kind == "RIFX" || kind == "RF64") && form == "WAVE") {
        out = wave_frames(file, kind);
    } else if (kind == "FORM" && (form == "AIFF" || form == "AIFC")) {
        out = aiff_frames(file, form == "AIFC");
    } else if (kind == "caff") {
        out = caf_frames(file);
    } else if (kind == ".snd" || kind == "dns.") {
        out = au_frames(file, kind == ".snd");
    } else {
        return {};
    }
    if (tag > 0) {
        // libsndfile skips an ID3v2 tag ahead of a few formats only, and of a WAVE file only where its
        // sizes are written: it is shown the file from the end of the tag on.
        View view = out.view.value_or(View{});
        if (view.spans.empty()) view.spans.push_back({0, size - tag});
        for (View::Span& span : view.spans) span.at += tag;
        for (Mend& mend : view.mends) mend.at += tag;
        out.view = std::move(view);
    }
    return out;
}

}  // namespace veltrosan::audio::decoding
