#include "audio/decoder.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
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
// How far past the end its ID3v2 tags state a FLAC stream is looked for: a writer may leave bytes
// of its own between the tags and the stream.
constexpr std::uint64_t kFlacSearch = 1 << 16;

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

// Where the FLAC stream of a file that begins with ID3v2 tags starts: after every tag in a row, or,
// where a tag's size misleads, a little further on, as libsndfile would otherwise read the stream
// without the checks of the FLAC decoder.
std::optional<std::uint64_t> flac_behind_id3v2(std::ifstream& in) {
    std::vector<std::uint64_t> lengths = id3v2_lengths(bytes_at(in, 0, kId3v2Header));
    if (lengths.empty()) return std::nullopt;
    std::uint64_t at = 0;
    while (!lengths.empty()) {
        // The first length the stream or another tag follows; the one stated where none does.
        std::uint64_t next = at + lengths.front();
        std::vector<std::uint64_t> after;
        for (const std::uint64_t length : lengths) {
            const std::string head = bytes_at(in, at + length, kId3v2Header);
            if (head.starts_with("fLaC")) return at + length;
            after = id3v2_lengths(head);
            if (!after.empty()) {
                next = at + length;
                break;
            }
        }
        at = next;
        lengths = std::move(after);
    }
    return find_flac_stream(in, kId3v2Header, at + kFlacSearch);
}

}  // namespace

std::uint64_t id3v2_length(std::string_view head) {
    const std::vector<std::uint64_t> lengths = id3v2_lengths(head);
    return lengths.empty() ? 0 : lengths.front();
}

[[noreturn]] void fail(const std::string& path, const std::string& reason) {
    throw Refusal("cannot read audio file " + path + ": " + reason);
}

[[noreturn]] void broken(const std::string& path, std::int64_t frames, std::uintmax_t bytes_left,
                         const std::string& reason) {
    throw Refusal("audio file " + path + " breaks off after " + std::to_string(frames) + " frames (" + reason +
                  ") with " + std::to_string(bytes_left) + " bytes left");
}

std::string without_end_of_stream(std::int64_t frames) {
    return "ends without its end-of-stream page after " + std::to_string(frames) + " frames";
}

std::uintmax_t size_of(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) fail(path, error.message());
    return size;
}

// The decoder for a file by its first bytes, never by its name: FLAC (native or behind ID3v2 tags)
// and Ogg (also behind an ID3v2 tag) go to their own libraries; every other file to libsndfile,
// which also names what it cannot open.
std::unique_ptr<Decoder> open_decoder(const std::string& path, Pass pass) {
    char head[kId3v2Header];
    std::ifstream in(path, std::ios::binary);
    in.read(head, sizeof head);
    const std::string_view bytes(head, static_cast<std::size_t>(in.gcount()));
    if (bytes.starts_with("fLaC")) return open_flac(path, FlacContainer::native, 0, pass);
    // Before the search for a FLAC stream behind tags, which would find the one inside Ogg FLAC.
    const std::uint64_t ogg_start = id3v2_length(bytes);
    if (bytes_at(in, ogg_start, 4) == "OggS") return open_ogg(path, ogg_start, pass);
    if (const std::optional<std::uint64_t> start = flac_behind_id3v2(in)) {
        return open_flac(path, FlacContainer::native, *start, pass);
    }
    return open_sndfile(path);
}

}  // namespace veltrosan::audio::decoding
