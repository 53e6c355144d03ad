// The native FLAC stream an Ogg FLAC file carries, for the FLAC decoder: the packets of its logical
// stream one after the other, the first without the 9 bytes of the mapping's own header, so that the
// stream begins with "fLaC" and STREAMINFO and every later packet is a metadata block or a frame.
// libogg checks every page's capture pattern and checksum; the bytes it skips and a gap in the page
// sequence are damage, reported with the bytes that follow them.
#pragma once

#include <ogg/ogg.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace veltrosan::audio::decoding {

class OggFlacPackets {
public:
    OggFlacPackets(const std::string& path, std::FILE* file);
    ~OggFlacPackets();
    OggFlacPackets(const OggFlacPackets&) = delete;
    OggFlacPackets& operator=(const OggFlacPackets&) = delete;

    // Fills `buffer` from the front with the next bytes of the stream and returns how many it gave,
    // 0 at the end of the file. Damage found ahead of the first byte given goes to `damage`, unless
    // it holds some already; bytes after damage found later are left for the next call. Throws
    // naming the file when it cannot be read or holds another logical stream.
    std::size_t read(std::span<unsigned char> buffer, std::optional<std::string>& damage);

    // The offset in the file just after the page that completed the packet ending at `position` of
    // the stream; positions come in order, each at the end of a packet read.
    std::uint64_t file_end(std::uint64_t position);

    // Whether the stream's last page read carries the end-of-stream flag.
    bool ended() const { return ended_; }

private:
    void note(const char* damage);
    bool next_packet();
    void take(const ogg_packet& packet);
    bool next_page();

    std::string path_;
    std::FILE* file_;
    ogg_sync_state sync_{};
    ogg_stream_state stream_{};
    std::optional<int> serial_;  // of the stream, from its first page
    bool first_ = true;          // no packet taken yet
    bool ended_ = false;
    std::uint64_t offset_ = 0;    // in the file, after the last page or skipped bytes
    std::uint64_t page_end_ = 0;  // in the file, after the last page read
    std::span<const unsigned char> packet_;
    std::size_t at_ = 0;                                        // of packet_
    std::optional<std::string> ahead_;                          // damage ahead of the next packet given
    std::uint64_t stream_end_ = 0;                              // the stream's bytes in the packets taken
    std::deque<std::pair<std::uint64_t, std::uint64_t>> ends_;  // (stream end, page end) per packet
    std::uint64_t last_end_ = 0;
};

}  // namespace veltrosan::audio::decoding
