#include "audio/decoder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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
// How far zero padding after an ID3v2 tag, or audio where the tags are followed by none, is looked
// for: from the end of the tags, or from the header of a tag whose size leads to no audio, this many
// bytes on. A writer may leave bytes of its own between the tags and the stream, and a stream
// captured from its middle begins inside a frame.
constexpr std::uint64_t kPastTagsSearch = 1 << 16;
// The MPEG audio frames in a run that make bytes MPEG audio (see mpeg_audio_at): where a container
// begins, a frame and the next, which is what libmpg123 checks itself; where frames are looked for
// through a stretch of other bytes, four, which no PCM speech tried held.
constexpr std::size_t kFramesWhereExpected = 2, kFramesWhereSought = 4;
// The bytes read to tell a container by its beginning, or to find one.
constexpr std::size_t kContainerHead = std::max(kFlacHead, mpeg_audio_probe(kFramesWhereSought));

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
// (header, frames and the footer version 4 flags), none when `head` begins no tag header. Writers
// get the size wrong in two ways: as a plain 32-bit number rather than in 7-bit bytes, and with the
// footer flagged but left out; those lengths follow. A header whose version or size bytes break the
// rules is still a tag's, damaged: its lengths may lead nowhere.
std::vector<std::uint64_t> id3v2_lengths(std::string_view head) {
    if (head.size() < kId3v2Header || !head.starts_with("ID3")) return {};
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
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

// What the first bytes of a stretch of a file begin: an ID3v2 tag, or a container read by a decoder
// of its own.
enum class Container { id3v2, flac, ogg, mpeg_audio, sndfile, unknown };

// `head`: the next kContainerHead bytes, fewer only where the file ends.
Container container_of(std::string_view head) {
    if (!id3v2_lengths(head).empty()) return Container::id3v2;
    if (head.starts_with("fLaC")) return Container::flac;
    if (head.starts_with("OggS")) return Container::ogg;
    // WAVE (RIFF, RIFX, RF64), Sony Wave64, AIFF and AIFC, CAF, AU of either byte order; and the
    // formats of a magic of their own that libsndfile alone reads: VOC, NIST SPHERE, PAF of either
    // byte order, PVF, XI, AVR, WVE, MATLAB 5 and IRCAM of its versions and byte orders.
    using namespace std::string_view_literals;
    for (const std::string_view magic : {"RIFF"sv,
                                         "RIFX"sv,
                                         "RF64"sv,
                                         "riff"sv,
                                         "FORM"sv,
                                         "caff"sv,
                                         ".snd"sv,
                                         "dns."sv,
                                         "Creative Voice File"sv,
                                         "NIST_1A"sv,
                                         " paf"sv,
                                         "fap "sv,
                                         "PVF1"sv,
                                         "Extended Instrument:"sv,
                                         "2BIT"sv,
                                         "ALaw\x1aSoundFile"sv,
                                         "MATLAB 5.0 MAT-file"sv,
                                         "\x64\xa3\x01\x00"sv,
                                         "\x64\xa3\x02\x00"sv,
                                         "\x64\xa3\x03\x00"sv,
                                         "\x64\xa3\x04\x00"sv,
                                         "\x00\x01\xa3\x64"sv,
                                         "\x00\x02\xa3\x64"sv,
                                         "\x00\x03\xa3\x64"sv,
                                         "\x00\x04\xa3\x64"sv}) {
        if (head.starts_with(magic)) return Container::sndfile;
    }
    if (mpeg_audio_at(head, kFramesWhereExpected)) return Container::mpeg_audio;
    return Container::unknown;
}

// The same where a container is looked for rather than expected: "fLaC" then only with a STREAMINFO
// block that could be one, MPEG audio only as a longer run of frames.
Container container_found(std::string_view head) {
    const Container container = container_of(head);
    if ((container == Container::flac && !opens_flac_stream(head)) ||
        (container == Container::mpeg_audio && !mpeg_audio_at(head, kFramesWhereSought))) {
        return Container::unknown;
    }
    return container;
}

// The offset after the zero bytes from `from` on, which some writers leave as padding after ID3v2
// tags, outside the size the tags state; `from` where none follow.
std::uint64_t past_padding(std::ifstream& in, std::uint64_t from) {
    if (bytes_at(in, from, 1) != std::string(1, '\0')) return from;
    const std::string gap = bytes_at(in, from, kPastTagsSearch);
    return from + std::min(gap.find_first_not_of('\0'), gap.size());
}

// The ID3v2 tags in a row from byte `from` of a file on.
struct Tags {
    std::uint64_t end = 0;              // where what follows them (and the padding after each) begins
    std::optional<std::uint64_t> last;  // where the last of them begins; none where no tag begins
};

// A tag's size may mislead (see id3v2_lengths): of the lengths it may take, the first that another
// tag or a known container follows is taken, else the length its header states.
Tags id3v2_tags(std::ifstream& in, std::uint64_t from) {
    Tags tags{from, std::nullopt};
    std::vector<std::uint64_t> lengths = id3v2_lengths(bytes_at(in, from, kId3v2Header));
    while (!lengths.empty()) {
        tags.last = tags.end;
        std::uint64_t next = tags.end + lengths.front();
        std::vector<std::uint64_t> after;
        for (const std::uint64_t length : lengths) {
            const std::uint64_t end = past_padding(in, *tags.last + length);
            const Container container = container_of(bytes_at(in, end, kContainerHead));
            if (container != Container::unknown) {
                next = end;
                if (container == Container::id3v2) after = id3v2_lengths(bytes_at(in, end, kId3v2Header));
                break;
            }
        }
        tags.end = next;
        lengths = std::move(after);
    }
    return tags;
}

// Where the audio of a file begins, in which container, and what is unusual in how it was found.
struct Placed {
    std::uint64_t at = 0;
    Container container = Container::unknown;
    std::vector<std::string> warnings;
};

// The first offset in [from, from + kPastTagsSearch) of `in` where `wanted` holds for the container
// found there.
template <typename Wanted>
std::optional<Placed> find_container(std::ifstream& in, std::uint64_t from, Wanted&& wanted) {
    const std::string window = bytes_at(in, from, kPastTagsSearch + kContainerHead - 1);
    const std::string_view view(window);
    for (std::size_t i = 0; i < kPastTagsSearch && i < view.size(); ++i) {
        const Container container = container_found(view.substr(i));
        if (wanted(container)) return Placed{from + i, container, {}};
    }
    return std::nullopt;
}

// Whether `end`, where the size of the tag that begins at `tag` says it ends, falls inside an MPEG
// audio frame that ends at `run`, where the frames found after the tag begin: the size is then too
// large, and the audio begins before it.
bool inside_frame_before(std::ifstream& in, std::uint64_t tag, std::uint64_t end, std::uint64_t run) {
    const std::uint64_t first =
        std::max(tag + kId3v2Header, run - std::min<std::uint64_t>(run, kLongestMpegFrame));
    const std::string bytes = bytes_at(in, first, static_cast<std::size_t>(run - first) + kContainerHead);
    for (std::uint64_t at = first; at < end; ++at) {
        const std::optional<MpegRun> frames =
            mpeg_audio_at(std::string_view(bytes).substr(at - first), kFramesWhereSought);
        if (frames && frames->first == run - at) return true;
    }
    return false;
}

// The warning for the bytes from `from`, where the tags and the padding after them end, to `run`,
// where MPEG audio frames were found, unless they are fewer than a stream captured from its middle
// holds of the frame it begins inside: any more may have held frames of the call.
std::optional<std::string> passed_over(std::ifstream& in, std::uint64_t from, std::uint64_t run) {
    const std::optional<MpegRun> frames =
        mpeg_audio_at(bytes_at(in, run, kContainerHead), kFramesWhereSought);
    if (!frames || run - from < frames->longest) return std::nullopt;
    return "holds " + std::to_string(run - from) +
           " bytes after its ID3v2 tags that form no MPEG audio frames, which are not processed";
}

// Where the audio of a file begins: after every ID3v2 tag in a row at its front, where a known
// container follows them. Where none does, the first MPEG audio frames or FLAC stream within reach
// after the tags is read, as a stream captured from its middle and then tagged, or bytes a writer
// left between the tags and the frames, need; bytes before MPEG audio frames beyond what a capture
// leaves of a frame are named in a warning. Where the last tag's size runs past the end of the
// file, ends inside a frame of those, or leads to nothing found, what follows the tag's header is
// looked for instead, with a warning; where nothing is found the file is refused. A file with tags
// is never shown whole to libsndfile, which reads tags and MPEG audio with libraries of its own.
Placed place_audio(const std::string& path, std::ifstream& in, std::uint64_t size) {
    std::vector<std::string> warnings;
    for (std::uint64_t from = 0;;) {
        const Tags tags = id3v2_tags(in, from);
        const Container container = container_of(bytes_at(in, tags.end, kContainerHead));
        if (container != Container::unknown || !tags.last) return {tags.end, container, warnings};
        const auto stream = [](Container c) { return c == Container::mpeg_audio || c == Container::flac; };
        if (tags.end < size) {
            const std::optional<Placed> found = find_container(in, tags.end, stream);
            if (found && found->container == Container::flac) return {found->at, found->container, warnings};
            if (found && !inside_frame_before(in, *tags.last, tags.end, found->at)) {
                if (const auto passed = passed_over(in, tags.end, found->at)) warnings.push_back(*passed);
                return {found->at, found->container, warnings};
            }
        }
        const std::string refusal = tags.end >= size ? "it ends inside its ID3v2 tag"
                                                     : "its ID3v2 tags are followed by no audio that is read";
        // Past the header of one tag whose size leads nowhere the search goes once: the tags found
        // there are taken as they are.
        if (!warnings.empty()) fail(path, refusal);
        const std::optional<Placed> found = find_container(
            in, *tags.last + kId3v2Header, [](Container c) { return c != Container::unknown; });
        if (!found) fail(path, refusal);
        warnings.push_back("has an ID3v2 tag at byte " + std::to_string(*tags.last) + " whose size " +
                           (tags.end >= size ? "runs past its end" : "leads to no audio") +
                           "; it is read from byte " + std::to_string(found->at));
        if (found->container != Container::id3v2) return {found->at, found->container, warnings};
        from = found->at;
    }
}

// Whether `head` begins with the sync code of an MPEG audio frame header, which libsndfile takes for
// MPEG audio and hands to a libmpg123 of its own settings.
bool begins_mpeg_sync(std::string_view head) {
    return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xff &&
           (static_cast<unsigned char>(head[1]) & 0xe0) == 0xe0;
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

std::string cut_while_read(std::int64_t frames, std::uintmax_t end, std::uintmax_t size) {
    return "ends after " + std::to_string(frames) + " frames at byte " + std::to_string(end) + " of the " +
           std::to_string(size) + " bytes it held when it was opened: it was cut while it was read";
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

Trailers::Trailers(std::uint64_t from, std::uint64_t end, const ReadBytes& read_bytes) {
    constexpr std::uint64_t kId3v1 = 128, kApeFooter = 32, kApeHasHeader = 0x80000000;
    // The trailers are looked at from the end back, a few bytes at a time: those reads come from a
    // window of the file that ends where the last read it missed ends, so that thousands of small
    // trailers stacked on one another cost a read of each window rather than one of each trailer. A
    // read gives what a read of the file would: fewer bytes where the file ends.
    constexpr std::uint64_t kWindow = 1 << 16;
    std::uint64_t window_at = end;
    std::string window;
    const auto bytes_at = [&](std::uint64_t at, std::size_t count) -> std::string {
        if (at < window_at || at + count > window_at + window.size()) {
            if (count > kWindow) return read_bytes(at, count);
            const std::uint64_t stop = at + count;
            window_at = stop - std::min(stop - from, kWindow);
            window = read_bytes(window_at, static_cast<std::size_t>(stop - window_at));
        }
        return at - window_at < window.size() ? window.substr(at - window_at, count) : std::string();
    };
    // A Lyrics3 tag begins "LYRICSBEGIN". Version 2 ends with its size from there in 6 digits and
    // "LYRICS200"; version 1, which an ID3v1 tag always follows, ends "LYRICSEND" after at most 5100
    // bytes of lyrics.
    constexpr std::string_view kLyricsBegin = "LYRICSBEGIN", kLyrics2End = "LYRICS200",
                               kLyrics1End = "LYRICSEND";
    constexpr std::uint64_t kLyrics2Size = 6, kLyrics1Most = 5100;
    const auto little_endian = [](std::string_view bytes) {
        std::uint32_t n = 0;
        for (auto i = bytes.size(); i-- > 0;) n = n << 8 | static_cast<unsigned char>(bytes[i]);
        return n;
    };
    // The bytes of a Lyrics3 tag of version 1 that ends at `stop`, 0 where none does.
    const auto lyrics3v1_before = [&](std::uint64_t stop) -> std::uint64_t {
        const std::uint64_t reach =
            std::min(stop - from, kLyricsBegin.size() + kLyrics1Most + kLyrics1End.size());
        if (reach < kLyricsBegin.size() + kLyrics1End.size() ||
            bytes_at(stop - kLyrics1End.size(), kLyrics1End.size()) != kLyrics1End) {
            return 0;
        }
        const std::string tag = bytes_at(stop - reach, static_cast<std::size_t>(reach));
        const std::size_t begin = tag.rfind(kLyricsBegin);
        return tag.size() == reach && begin != std::string::npos ? reach - begin : 0;
    };
    // The bytes of the trailer that ends at `stop`, 0 where none does: each is known by what it
    // states of itself, its size leading to where it begins. A Lyrics3 tag of version 1 is looked
    // for only right before an ID3v1 tag.
    const auto trailer_before = [&](std::uint64_t stop, bool before_id3v1) -> std::uint64_t {
        const std::uint64_t room = stop - from;
        if (before_id3v1) {
            if (const std::uint64_t length = lyrics3v1_before(stop)) return length;
        }
        if (room >= kId3v1 && bytes_at(stop - kId3v1, 3) == "TAG") return kId3v1;
        if (room >= kApeFooter) {
            const std::string footer = bytes_at(stop - kApeFooter, kApeFooter);
            if (footer.size() == kApeFooter && footer.starts_with("APETAGEX")) {
                const bool has_header = (little_endian(footer.substr(20, 4)) & kApeHasHeader) != 0;
                const std::uint64_t length =
                    little_endian(footer.substr(12, 4)) + (has_header ? kApeFooter : 0);
                if (length >= kApeFooter && length <= room) return length;
            }
        }
        const std::uint64_t lyrics2_tail = kLyrics2Size + kLyrics2End.size();
        if (room >= kLyricsBegin.size() + lyrics2_tail) {
            const std::string tail = bytes_at(stop - lyrics2_tail, lyrics2_tail);
            const std::string_view digits = std::string_view(tail).substr(0, kLyrics2Size);
            if (tail.size() == lyrics2_tail && tail.ends_with(kLyrics2End) &&
                digits.find_first_not_of("0123456789") == std::string_view::npos) {
                const std::uint64_t size = std::stoull(std::string(digits));
                if (size >= kLyricsBegin.size() && size + lyrics2_tail <= room &&
                    bytes_at(stop - lyrics2_tail - size, kLyricsBegin.size()) == kLyricsBegin) {
                    return size + lyrics2_tail;
                }
            }
        }
        return 0;
    };
    // Where the zero bytes that end at `stop` begin, looked for back to `from` and no further than
    // the padding a writer leaves and one byte more.
    const auto zeros_before = [&](std::uint64_t stop) {
        constexpr std::uint64_t kPiece = 4096;
        const std::uint64_t bound = stop - std::min(stop - from, kWriterPadding + 1);
        std::uint64_t at = stop;
        while (at > bound) {
            const std::uint64_t piece = std::min(kPiece, at - bound);
            const std::string bytes = bytes_at(at - piece, static_cast<std::size_t>(piece));
            const std::size_t last = bytes.find_last_not_of('\0');
            if (bytes.size() != piece) return at;
            if (last != std::string::npos) return at - piece + last + 1;
            at -= piece;
        }
        return at;
    };
    std::uint64_t stop = end;
    bool before_id3v1 = false;
    for (;;) {
        boundaries_.push_back({stop, zeros_before(stop)});
        const std::uint64_t length = trailer_before(stop, before_id3v1);
        if (length == 0) break;
        before_id3v1 = length == kId3v1 && bytes_at(stop - kId3v1, 3) == "TAG";
        stop -= length;
    }
}

std::uint64_t Trailers::after(std::uint64_t at) const {
    // The trailer boundary nearest after `at`: the trailers that lie wholly after it.
    const auto past = std::partition_point(boundaries_.begin(), boundaries_.end(),
                                           [at](const Boundary& boundary) { return boundary.at >= at; });
    if (past == boundaries_.begin()) return at;  // past the end: nothing follows
    const Boundary& nearest = *std::prev(past);
    if (nearest.at - at > kWriterPadding || at < nearest.zeros_from) return nearest.at;
    return at;
}

std::uint64_t trailers_begin(std::uint64_t from, std::uint64_t end, const ReadBytes& bytes_at) {
    return Trailers(from, end, bytes_at).after(from);
}

std::string read_at(std::FILE* file, const std::string& path, std::uint64_t at, std::size_t count) {
    std::string bytes(count, '\0');
    if (fseeko(file, static_cast<off_t>(at), SEEK_SET) != 0) fail(path, std::strerror(errno));
    bytes.resize(std::fread(bytes.data(), 1, count, file));
    if (std::ferror(file)) fail(path, std::strerror(errno));
    return bytes;
}

std::uintmax_t size_of(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) fail(path, error.message());
    return size;
}

// The decoder for a file by the bytes its container begins with, never by its name, after every
// ID3v2 tag at its front: FLAC, Ogg (of any codec) and MPEG audio go to decoders of their own, the
// containers libsndfile reads to it. Each decoder is handed the offset where its container begins
// and reads the file from there. A file that begins with no known container goes to libsndfile,
// which also names what it cannot open, unless it begins with what libsndfile would take for MPEG
// audio: MPEG audio is read by the program's own decoder, or not at all.
std::unique_ptr<Decoder> open_decoder(const std::string& path, Pass pass) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be read goes to libsndfile, which names why.
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    const Placed audio = place_audio(path, in, error ? 0 : size);
    std::unique_ptr<Decoder> decoder;
    switch (audio.container) {
        case Container::flac:
            decoder = open_flac(path, FlacContainer::native, audio.at, pass);
            break;
        case Container::ogg:
            decoder = open_ogg(path, audio.at, pass);
            break;
        case Container::mpeg_audio:
            decoder = open_mp3(path, audio.at, size, pass);
            break;
        case Container::sndfile:
            decoder = open_sndfile(path, audio.at, pass);
            break;
        case Container::id3v2:
        case Container::unknown:
            const std::string head = bytes_at(in, audio.at, kId3v2Header);
            if (head.starts_with("ID3")) fail(path, "it ends inside its ID3v2 tag");
            if (begins_mpeg_sync(head)) {
                fail(path,
                     "it begins with an MPEG audio sync code, but no run of MPEG audio frames begins there");
            }
            decoder = open_sndfile(path, audio.at, pass);
            break;
    }
    decoder->warnings.insert(decoder->warnings.begin(), audio.warnings.begin(), audio.warnings.end());
    return decoder;
}

}  // namespace veltrosan::audio::decoding
