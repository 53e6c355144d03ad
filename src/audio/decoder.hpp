// The decoders behind AudioReader, one for each library that reads a family of formats: FLAC
// (native, behind ID3v2 tags, in Ogg) through libFLAC, Ogg Vorbis through libvorbisfile, Ogg Opus
// through libopusfile and every other format through libsndfile; an Ogg file's pages come to them
// through one walk whatever the codec (ogg_walk.hpp). Each makes one pass over a file's frames.
// Used by the audio module only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrosan::audio::decoding {

// Throws a Refusal "cannot read audio file <path>: <reason>".
[[noreturn]] void fail(const std::string& path, const std::string& reason);

// Data after a break in a stream cannot be placed in time, so the file is refused rather than
// read as a call shorter or longer than it was.
[[noreturn]] void broken(const std::string& path, std::int64_t frames, std::uintmax_t bytes_left,
                         const std::string& reason);

// The warning for an Ogg stream that ends where the file was cut rather than with its end-of-stream
// page.
std::string without_end_of_stream(std::int64_t frames);

// A file is decoded once to count its frames and find what is wrong with it, then again for each
// column asked for; what only the first pass reports need not be worked out again.
enum class Pass { first, again };

std::uintmax_t size_of(const std::string& path);

// The bytes an ID3v2 tag at the front of `head` takes as its header states them (header, frames and
// the footer of version 4), 0 when it begins with none.
std::uint64_t id3v2_length(std::string_view head);

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// One pass over a file's frames, interleaved, as float32 at full scale 1.0.
class Decoder {
public:
    virtual ~Decoder() = default;
    // Fills `block` (whole frames) from the front with the next frames and returns how many it
    // gave; 0 at the end of the stream. Throws naming the file where the stream breaks.
    virtual std::size_t read(std::span<float> block) = 0;

    int rate = 0;
    std::size_t channels = 0;
    std::optional<std::int64_t> announced;  // the frame count the header gives, if any
    std::vector<std::string> warnings;      // what AudioReader::warnings() reports, once read through
};

// The decoder for a file by its first bytes, never by its name.
std::unique_ptr<Decoder> open_decoder(const std::string& path, Pass pass);

// Where a FLAC stream is kept: the file itself from byte `start` on, or the packets of an Ogg file.
enum class FlacContainer { native, ogg };
std::unique_ptr<Decoder> open_flac(const std::string& path, FlacContainer container, std::uint64_t start,
                                   Pass pass);
// An Ogg file from byte `start` on, by the codec of its audio stream.
std::unique_ptr<Decoder> open_ogg(const std::string& path, std::uint64_t start, Pass pass);
std::unique_ptr<Decoder> open_sndfile(const std::string& path);

}  // namespace veltrosan::audio::decoding
