#include "audio/decoder.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "console/error.hpp"

namespace veltrosan::audio::decoding {
namespace {

constexpr std::size_t kId3v2Header = 10;
// "fLaC", a metadata block header and the 34 bytes of STREAMINFO.
constexpr std::size_t kFlacHead = 4 + 4 + 34;
// How far past the end of an ID3v2 tag zero padding, or where no known container follows the tags a
// FLAC stream, is looked for: a writer may leave bytes of its own between the tags and the stream.
constexpr std::uint64_t kPastTagsSearch = 1 << 16;
// The bytes read to tell a container by its beginning.
constexpr std::size_t kContainerHead = 16;

// Up to `count` bytes of `in` from `at` on, fewer at its end.
std::string bytes_at(std::ifstream& in, std::uint64_t at, std::size_t count) {
    std::string bytes(count, '\0');
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

// The bytes an ID3v2 tag at the front of `head` may take, the length its header states first
// (header, frames and the footer version 4 flags), none when `head` begins no tag. Writers get the
// size wrong in two ways: as a plain 32-bit number rather than in 7-bit bytes, and with the
// footer flagged but left out; those lengths follow.
std::vector<std::uint64_t> id3v2_lengths(std::string_view head) {
    if (head.size() < kId3v2Header || !head.starts_with("ID3")) return {};
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
    if (byte(3) == 0xff || byte(4) == 0xff) return {};
    std::uint64_t syncsafe = 0, plain = 0;  // 28 bits, 7 in each byte; 32 bits
    bool is_syncsafe = true;
    for (std::size_t i = 6; i < kId3v2Header; ++i) {
        is_syncsafe = is_syncsafe && (byte(i) & 0x80) == 0;
        syncsafe = syncsafe << 7 | (byte(i) & 0x7f);
        plain = plain << 8 | byte(i);
    }
    const std::uint64_t footer = byte(3) == 4 && (byte(5) & 0x10) != 0 ? 10 : 0;
    std::vector<std::uint64_t> lengths;
    for (const std::uint64_t size : {syncsafe, plain}) {
        if (size == syncsafe && !is_syncsafe) continue;
        for (const std::uint64_t length : {kId3v2Header + size + footer, kId3v2Header + size}) {
            if (std::find(lengths.begin(), lengths.end(), length) == lengths.end()) lengths.push_back(length);
        }
    }
    return lengths;
}

// Whether `head` begins with "fLaC" and a STREAMINFO block that could be one: the block of its
// type and length, a largest block size of at least 16 samples and a smallest one that is no
// larger, a sample rate and at least 4 bits a sample.
bool opens_flac_stream(std::string_view head) {
    if (head.size() < kFlacHead || !head.starts_with("fLaC")) return false;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
    const auto number = [&](std::size_t from, std::size_t count) {
        std::uint32_t n = 0;
        for (std::size_t i = from; i < from + count; ++i) n = n << 8 | byte(i);
        return n;
    };
    if ((byte(4) & 0x7f) != 0 || number(5, 3) != kFlacHead - 8) return false;
    const std::uint32_t min_block = number(8, 2), max_block = number(10, 2);
    const std::uint32_t rate = number(18, 3) >> 4, bits = ((number(20, 2) >> 4) & 0x1f) + 1;
    return min_block > 0 && max_block >= 16 && min_block <= max_block && rate > 0 && bits >= 4;
}

// The containers told by their first bytes, each read by a decoder of its own.
enum class Container { flac, ogg, mpeg_audio, sndfile, unknown };

Container container_of(std::string_view head) {
    if (head.starts_with("fLaC")) return Container::flac;
    if (head.starts_with("OggS")) return Container::ogg;
    // WAVE (RIFF, RIFX, RF64), Sony Wave64, AIFF and AIFC, CAF, AU of either byte order.
    for (const std::string_view magic : {"RIFF", "RIFX", "RF64", "riff", "FORM", "caff", ".snd", "dns."}) {
        if (head.starts_with(magic)) return Container::sndfile;
    }
    if (opens_mpeg_audio(head)) return Container::mpeg_audio;
    return Container::unknown;
}

// The offset after the zero bytes from `from` on, which some writers leave as padding after ID3v2
// tags, outside the size the tags state; `from` where none follow.
std::uint64_t past_padding(std::ifstream& in, std::uint64_t from) {
    if (bytes_at(in, from, 1) != std::string(1, '\0')) return from;
    const std::string gap = bytes_at(in, from, kPastTagsSearch);
    return from + std::min(gap.find_first_not_of('\0'), gap.size());
}

// Where the container of a file begins: after every ID3v2 tag in a row at its front and the padding
// after each, 0 for a file without one. A tag's size may mislead (see id3v2_lengths): of the lengths
// it may take, the first that another tag or a known container follows is taken, else the length
// its header states.
std::uint64_t after_id3v2_tags(std::ifstream& in) {
    std::uint64_t at = 0;
    std::vector<std::uint64_t> lengths = id3v2_lengths(bytes_at(in, 0, kId3v2Header));
    while (!lengths.empty()) {
        std::uint64_t next = at + lengths.front();
        std::vector<std::uint64_t> after;
        for (const std::uint64_t length : lengths) {
            const std::uint64_t end = past_padding(in, at + length);
            const std::string head = bytes_at(in, end, kContainerHead);
            after = id3v2_lengths(head);
            if (!after.empty() || container_of(head) != Container::unknown) {
                next = end;
                break;
            }
        }
        at = next;
        lengths = std::move(after);
    }
    return at;
}

// The first offset in [from, to) of `in` where a FLAC stream opens.
std::optional<std::uint64_t> find_flac_stream(std::ifstream& in, std::uint64_t from, std::uint64_t to) {
    constexpr std::size_t kChunk = 1 << 16;
    for (std::uint64_t at = from; at < to; at += kChunk) {
        const std::string chunk = bytes_at(in, at, kChunk + kFlacHead - 1);
        const std::string_view view(chunk);
        for (std::size_t i = view.find("fLaC"); i < kChunk && at + i < to; i = view.find("fLaC", i + 1)) {
            if (opens_flac_stream(view.substr(i))) return at + i;
        }
        if (chunk.size() < kChunk + kFlacHead - 1) break;
    }
    return std::nullopt;
}

}  // namespace

[[noreturn]] void fail(const std::string& path, const std::string& reason) {
    throw Refusal("cannot read audio file " + path + ": " + reason);
}

[[noreturn]] void broken(const std::string& path, std::int64_t frames, std::uintmax_t bytes_left,
                         const std::string& reason) {
    throw Refusal("audio file " + path + " breaks off after " + std::to_string(frames) + " frames (" +
                  reason + ") with " + std::to_string(bytes_left) + " bytes left");
}

std::string without_end_of_stream(std::int64_t frames) {
    return "ends without its end-of-stream page after " + std::to_string(frames) + " frames";
}

std::string ending_inside_frame(std::int64_t frames) {
    return "ends in the middle of a frame after " + std::to_string(frames) + " frames";
}

std::optional<std::string> rate_refusal(std::int64_t rate) {
    constexpr std::int64_t kLowest = 1000, kHighest = std::numeric_limits<int>::max();
    const auto refusal = [rate](std::string_view side, std::int64_t bound) {
        return "its sample rate of " + std::to_string(rate) + " Hz is " + std::string(side) + " " +
               std::to_string(bound) + " Hz";
    };
    if (rate < kLowest) return refusal("below", kLowest);
    if (rate > kHighest) return refusal("above", kHighest);
    return std::nullopt;
}

std::uintmax_t size_of(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) fail(path, error.message());
    return size;
}

// The decoder for a file by the bytes its container begins with, never by its name, after every
// ID3v2 tag at its front: FLAC, Ogg (of any codec) and MPEG audio go to decoders of their own, the
// containers libsndfile reads to it. Each decoder is handed that offset and reads the file from
// there. Where
// tags are followed by no known container, a FLAC stream is looked for a little further on, so that
// it is read with the checks of the FLAC decoder; every other file goes to libsndfile, which also
// names what it cannot open.
std::unique_ptr<Decoder> open_decoder(const std::string& path, Pass pass) {
    std::ifstream in(path, std::ios::binary);
    const std::uint64_t start = after_id3v2_tags(in);
    const std::string head = bytes_at(in, start, kContainerHead);
    switch (container_of(head)) {
        case Container::flac:
            return open_flac(path, FlacContainer::native, start, pass);
        case Container::ogg:
            return open_ogg(path, start, pass);
        case Container::mpeg_audio:
            return open_mp3(path, start, size_of(path), pass);
        case Container::sndfile:
            return open_sndfile(path, start, pass);
        case Container::unknown:
            break;
    }
    if (start > 0) {
        if (const std::optional<std::uint64_t> flac = find_flac_stream(in, start, start + kPastTagsSearch)) {
            return open_flac(path, FlacContainer::native, *flac, pass);
        }
    }
    return open_sndfile(path, start, pass);
}

}  // namespace veltrosan::audio::decoding
