// The native FLAC stream an Ogg FLAC file carries, for the FLAC decoder: the packets of its logical
// stream one after the other, the first without the 9 bytes of the mapping's own header, so that the
// stream begins with "fLaC" and STREAMINFO and every later packet is a metadata block or a frame.
// The pages come from the Ogg walk, which checks every page's capture pattern, checksum and page
// number, and names the bytes it passes over; a page the stream state refuses is damage, reported
// with the bytes that follow it.
#pragma once

#include <ogg/ogg.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/ogg_walk.hpp"

namespace veltrosan::audio::decoding {

class OggFlacPackets {
public:
    // The Ogg FLAC file `path` from byte `start` on.
    OggFlacPackets(const std::string& path, std::uint64_t start);
    ~OggFlacPackets();
    OggFlacPackets(const OggFlacPackets&) = delete;
    OggFlacPackets& operator=(const OggFlacPackets&) = delete;

    // Fills `buffer` from the front with the next bytes of the stream and returns how many it gave,
    // 0 at the end of the stream. Damage found ahead of the first byte given goes to `damage`,
    // unless it holds some already; bytes after damage found later are left for the next call.
    // Throws naming the file when it cannot be read, holds streams side by side or chained links.
    std::size_t read(std::span<unsigned char> buffer, std::optional<std::string>& damage);

    // The offset in the file just after the page that completed the packet ending at `position` of
    // the stream; positions come in order, each at the end of a packet read.
    std::uint64_t file_end(std::uint64_t position);

    // At the end of the stream, after `frames` frames that end at `good_end` in the file: throws
    // where the stream breaks off, and adds the warnings of the walk.
    void conclude(std::int64_t frames, std::uint64_t good_end, std::vector<std::string>& warnings) const {
        walk_.conclude(frames, good_end, warnings);
    }

private:
    void note(const char* damage);
    bool next_packet();
    void take(const ogg_packet& packet);
    bool next_page();

    std::string path_;
    OggWalk walk_;
    ogg_stream_state stream_{};
    std::optional<int> serial_;   // of the stream, from its first page
    bool first_ = true;           // no packet taken yet
    std::uint64_t page_end_ = 0;  // in the file, after the last page read
    std::span<const unsigned char> packet_;
    std::size_t at_ = 0;                                        // of packet_
    std::optional<std::string> ahead_;                          // damage ahead of the next packet given
    std::uint64_t stream_end_ = 0;                              // the stream's bytes in the packets taken
    std::deque<std::pair<std::uint64_t, std::uint64_t>> ends_;  // (stream end, page end) per packet
    std::uint64_t last_end_ = 0;
};

}  // namespace veltrosan::audio::decoding
