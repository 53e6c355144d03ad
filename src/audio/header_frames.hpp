// What the header of a WAVE (RIFF, RIFX, RF64), AIFF, CAF, AU or Sony Wave64 file says of its frames,
// read here because libsndfile does not pass it on or misreads it: the count a file cut short
// announces, the data size a recorder left unwritten or too small, a header libsndfile fails to parse
// although the audio behind it is whole, and what is wrong with a header libsndfile cannot open. For
// the libsndfile decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veltrosan::audio::decoding {

// Bytes shown in place of the file's own, at `at` in the file.
struct Mend {
    std::uint64_t at = 0;
    std::vector<unsigned char> bytes;
};

// A file as a library is shown it: the file's bytes of `spans` (offset, length) one after the
// other, the whole file when there are none, with `mends` laid over them.
struct View {
    struct Span {
        std::uint64_t at = 0;
        std::uint64_t length = 0;
    };
    std::vector<Span> spans;
    std::vector<Mend> mends;
};

// MPEG audio in a WAVE file: its data, and the rate and channel count the fmt chunk gives them, which
// a data chunk of no frame keeps.
struct MpegAudio {
    View::Span data;
    std::int64_t rate = 0;
    std::uint64_t channels = 0;
};

// What a file's header says of its frames, where the header keeps a count that libsndfile does not
// pass on: libsndfile takes no more frames than the file holds, so a file cut short would never show.
struct HeaderFrames {
    std::optional<std::int64_t> announced;
    // The frames in the whole blocks of data libsndfile is shown, which it is to give no more of:
    // it reads a block cut short, and in some encodings one more, as a whole block.
    std::optional<std::int64_t> shown_frames;
    // The frames of each block of the data (one for PCM, float, A-law and µ-law; many for ADPCM and
    // GSM 6.10), where the header gives them.
    std::uint64_t frames_per_block = 1;
    std::optional<View> view;            // how libsndfile is to be shown the file, when not as it is
    std::vector<std::string> warnings;   // what is unusual in the header, each as AudioReader words it
    std::optional<std::string> refusal;  // why the file cannot be read, before libsndfile is asked
    // What the header shows wrong, to be named where libsndfile cannot open the file: libsndfile's
    // own words name its parser's state rather than the file's fault.
    std::optional<std::string> cause;
    // Where a WAVE file's data is MPEG audio (format 0x50 or 0x55), which libsndfile decodes through a
    // libmpg123 of its own settings: the data, for the program's MPEG decoder, with its size compared
    // as every container's is.
    std::optional<MpegAudio> mpeg_audio;
};

// What the header of a WAVE, AIFF, CAF, AU or Wave64 container that begins at byte `start` of the
// file (after any ID3v2 tags) says of its frames; for other containers only, where the file begins
// with tags, the view that shows libsndfile the file from `start` on.
HeaderFrames header_frames(const std::string& path, std::uint64_t start);

}  // namespace veltrosan::audio::decoding
