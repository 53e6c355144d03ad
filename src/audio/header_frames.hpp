// What the header of a WAVE (RIFF, RIFX, RF64) or AIFF file says of its frames, read here because
// libsndfile does not pass it on: the count a file cut short announces, and the data size a recorder
// left unwritten. For the libsndfile decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veltrosan::audio::decoding {

// Bytes of a file that a library is shown other than they are stored.
struct Mend {
    std::uint64_t at = 0;
    std::vector<unsigned char> bytes;
};

// What a file's header says of its frames, where the header keeps a count that libsndfile does not
// pass on: libsndfile takes no more frames than the file holds, so a file cut short would never show.
struct HeaderFrames {
    std::optional<std::int64_t> announced;
    std::optional<Mend> mend;  // the data size a recorder left unwritten, as the rest of the file
};

// What the header of a WAVE or AIFF file says of its frames; nothing for other files, and nothing for
// a file that cannot be read, which libsndfile then names.
HeaderFrames header_frames(const std::string& path);

}  // namespace veltrosan::audio::decoding
