#include "audio/decoder.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "console/error.hpp"

namespace veltrosan::audio::decoding {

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

[[noreturn]] void fail(const std::string& path, const std::string& reason) {
    throw Refusal("cannot read audio file " + path + ": " + reason);
}

[[noreturn]] void broken(const std::string& path, std::int64_t frames, std::uintmax_t bytes_left,
                         const std::string& reason) {
    throw Refusal("audio file " + path + " breaks off after " + std::to_string(frames) +
                             " frames (" + reason + ") with " + std::to_string(bytes_left) + " bytes left");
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

// The decoder for a file by its first bytes, never by its name: FLAC (native, behind an ID3v2 tag or
// in Ogg) and Ogg Vorbis go to their own libraries; every other file (an Ogg of Opus among them) to
// libsndfile, which also names what it cannot open.
std::unique_ptr<Decoder> open_decoder(const std::string& path, Pass pass) {
    char head[27 + 255 + 7];  // an Ogg page header with the longest segment table, and 7 bytes more
    std::ifstream in(path, std::ios::binary);
    in.read(head, sizeof head);
    const std::string_view bytes(head, static_cast<std::size_t>(in.gcount()));
    if (bytes.starts_with("fLaC")) return open_flac(path, FlacContainer::native, 0, pass);
    if (const std::uint64_t tag = id3v2_length(bytes); tag > 0) {
        char magic[4];
        in.clear();
        if (in.seekg(static_cast<std::streamoff>(tag)).read(magic, sizeof magic) &&
            std::string_view(magic, sizeof magic) == "fLaC") {
            return open_flac(path, FlacContainer::native, tag, pass);
        }
    }
    if (bytes.starts_with("OggS") && bytes.size() > 26) {
        // The first packet of an Ogg Vorbis stream is its identification header; that of an Ogg
        // FLAC stream begins with 0x7F "FLAC".
        const std::size_t packet = 27 + static_cast<unsigned char>(bytes[26]);
        const std::string_view first = bytes.substr(std::min(packet, bytes.size()));
        if (first.starts_with("\x01vorbis")) return open_vorbis(path);
        if (first.starts_with("\177FLAC")) return open_flac(path, FlacContainer::ogg, 0, pass);
    }
    return open_sndfile(path);
}

}  // namespace veltrosan::audio::decoding
