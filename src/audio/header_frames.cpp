#include "audio/header_frames.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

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

}  // namespace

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
}  // namespace veltrosan::audio::decoding
