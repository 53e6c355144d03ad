// The decoders behind AudioReader, one for each library that reads a family of formats: FLAC
// (native, in Ogg) through libFLAC, Ogg Vorbis through libvorbisfile, Ogg Opus through libopus,
// MPEG audio (MP3) through libmpg123 and every other format through libsndfile; an Ogg file's pages
// come to them through one walk whatever the codec (ogg_walk.hpp). Each makes one pass over a
// file's frames, from where its container begins after any ID3v2 tags. Used by the audio module
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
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

// The warning for a stream whose last bytes begin a frame that the file's end cuts off.
std::string ending_inside_frame(std::int64_t frames);

// The warning for a stream read to the end of its file, which came at byte `end`, before the `size`
// bytes the file held when it was opened: another process cut it, or rewrote it in place, while it
// was read. A cut where a frame, a page or a link ends leaves the stream looking whole.
std::string cut_while_read(std::int64_t frames, std::uintmax_t end, std::uintmax_t size);

// A file is decoded once to count its frames and find what is wrong with it, then again for each
// column asked for; what only the first pass reports need not be worked out again.
enum class Pass { first, again };

std::uintmax_t size_of(const std::string& path);

// Up to `count` bytes of a file from byte `at` on, fewer at its end.
using ReadBytes = std::function<std::string(std::uint64_t at, std::size_t count)>;

// Up to `count` bytes of the open `file` (at `path`) from byte `at` on, fewer at its end; a read
// that fails ends in fail().
std::string read_at(std::FILE* file, const std::string& path, std::uint64_t at, std::size_t count);

// The zero bytes a writer pads its audio with, at most; more are silence recorded.
inline constexpr std::uint64_t kWriterPadding = 1 << 16;

// What writers and taggers leave after a stream's audio, in bytes [from, end) of a file that
// `read_bytes` reads: ID3v1 tags (128 bytes at the end that begin "TAG"), APEv2 tags (a 32-byte footer
// "APETAGEX" at the end, or before an ID3v1 tag, gives the tag's size, its header included where its
// flags say it has one) and Lyrics3 tags (version 2 ends with the size of what it holds from its
// "LYRICSBEGIN" on, in 6 digits, then "LYRICS200"; version 1 runs from "LYRICSBEGIN" to "LYRICSEND"
// before an ID3v1 tag), in any order, each taken only where the size it states leads to where it
// begins; and before them up to 64 KiB of zero bytes of a writer's padding (more is silence
// recorded). They are read once, from the end back, a window of the file at a time, so that where the
// audio ends can be asked of them again and again at the cost of a look-up.
class Trailers {
public:
    Trailers(std::uint64_t from, std::uint64_t end, const ReadBytes& read_bytes);

    // Where what follows audio that ends at `at` (within [from, end]) begins: `at` where nothing else
    // follows it; else where the trailers after it begin.
    std::uint64_t after(std::uint64_t at) const;

private:
    // Where a trailer begins (or the stream ends), and where the zero bytes right before it begin,
    // looked for no further back than a writer pads.
    struct Boundary {
        std::uint64_t at = 0;
        std::uint64_t zeros_from = 0;
    };
    std::vector<Boundary> boundaries_;  // from `end` back
};

// Where the trailers after audio that ends at `from` begin (see Trailers): `from` where nothing else
// follows it.
std::uint64_t trailers_begin(std::uint64_t from, std::uint64_t end, const ReadBytes& bytes_at);

// Why a file of `rate` Hz is not read, where it is not: a damaged rate field would make a few
// kilobytes hours of audio once resampled to the working rate (no telephone or studio recorder
// writes below 1000 Hz), or give a rate that no decoder holds.
std::optional<std::string> rate_refusal(std::int64_t rate);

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

// The decoder for a file by the bytes its container begins with (after any ID3v2 tags), never by
// its name.
std::unique_ptr<Decoder> open_decoder(const std::string& path, Pass pass);

// Each decoder reads its file from byte `start` on, where its container begins after any ID3v2
// tags, as if the bytes before were not there.
// Where a FLAC stream is kept: the file itself, or the packets of an Ogg file.
enum class FlacContainer { native, ogg };
std::unique_ptr<Decoder> open_flac(const std::string& path, FlacContainer container, std::uint64_t start,
                                   Pass pass);
// An Ogg file, by the codec of its audio stream.
std::unique_ptr<Decoder> open_ogg(const std::string& path, std::uint64_t start, Pass pass);
// An MPEG audio stream, read to byte `end` (the file's end, where the stream is the file).
std::unique_ptr<Decoder> open_mp3(const std::string& path, std::uint64_t start, std::uint64_t end, Pass pass);
// The containers libsndfile reads, but for MPEG audio in a WAVE file, which goes to open_mp3.
std::unique_ptr<Decoder> open_sndfile(const std::string& path, std::uint64_t start, Pass pass);

// The longest MPEG audio frame: layer II at 8 kHz and 160 kbit/s, 2880 bytes and a padding byte. A
// free-format frame is taken to be no longer (lame writes 2880 bytes at most, at 640 kbit/s and
// 32 kHz).
inline constexpr std::size_t kLongestMpegFrame = 2881;
// The bytes of a stream mpeg_audio_at is shown to find a run of `frames` frames: all of them whole,
// and the header after them, which a run in free format needs.
constexpr std::size_t mpeg_audio_probe(std::size_t frames) { return frames * kLongestMpegFrame + 4; }

// A run of MPEG audio frames: the length of its first frame, and the longest of its frames as it
// would be padded, which a copy that begins inside a frame of the stream holds less of.
struct MpegRun {
    std::size_t first = 0;
    std::size_t longest = 0;
};

// Where `head`, the next mpeg_audio_probe(frames) bytes of a stream (fewer only where the stream ends
// sooner), begins with a run of MPEG audio frames, that run: `frames` frame headers of one stream
// (the sync code, and a version, layer, bit rate and rate that are no reserved values; the version,
// layer, rate, mono and free format or not the same), each where the frame before ends, or fewer
// whole frames that end with the stream. A free-format frame (bit rate index 0) does not state its
// length: it lasts to the next header of its stream, and one header more, at that length but for
// the padding, confirms it. One header alone is four bytes that any data holds now and then: speech
// in 16-bit PCM holds a run of two about every 25 KB, of three about every 500 KB.
std::optional<MpegRun> mpeg_audio_at(std::string_view head, std::size_t frames);

}  // namespace veltrosan::audio::decoding
