#include "audio/header_frames.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "audio/decoder.hpp"

namespace veltrosan::audio::decoding {
namespace {

// libsndfile opens no file of more channels.
constexpr std::uint64_t kMostChannels = 1024;

std::uint64_t number(const unsigned char* bytes, std::size_t width, bool big_endian) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= std::uint64_t{bytes[big_endian ? width - 1 - i : i]} << (8 * i);
    }
    return value;
}

std::uint64_t align_up(std::uint64_t at, std::uint64_t alignment) {
    return (at + alignment - 1) / alignment * alignment;
}

bool printable(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// The size field of `width` bytes at `at` showing `value`.
Mend size_mend(std::uint64_t at, std::size_t width, bool big_endian, std::uint64_t value) {
    Mend mend{at, std::vector<unsigned char>(width)};
    for (std::size_t i = 0; i < width; ++i) {
        mend.bytes[big_endian ? width - 1 - i : i] = static_cast<unsigned char>(value >> (8 * i));
    }
    return mend;
}

// A file's bytes from `base` on, where its container begins (after any ID3v2 tags), at offsets from
// there.
class Container {
public:
    Container(std::istream& in, std::uint64_t base, std::uint64_t size) : in_(in), base_(base), size_(size) {}

    std::uint64_t size() const { return size_; }

    // Reads up to `n` bytes at `at` into `out` and returns how many it read: fewer where the file
    // ends, also where it holds fewer bytes than when it was opened (rewritten or cut while it is
    // read). The walk and the search for a chunk read a few bytes at a time, at two places in turn
    // (where they look and where a size leads): those reads come from the two stretches of the file
    // last read.
    std::size_t read(std::uint64_t at, unsigned char* out, std::size_t n) const {
        if (at >= size_) return 0;
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - at));
        if (n > kCached) return read_file(at, out, n);
        Cached* kept = nullptr;
        for (Cached& cached : cached_) {
            if (at >= cached.at && at + n <= cached.at + cached.bytes.size()) kept = &cached;
        }
        if (!kept) {
            kept = cached_[0].used <= cached_[1].used ? &cached_[0] : &cached_[1];
            kept->at = at / kCached * kCached;
            kept->bytes.resize(2 * kCached);
            kept->bytes.resize(read_file(kept->at, kept->bytes.data(), kept->bytes.size()));
            const std::uint64_t held = kept->at + kept->bytes.size();
            n = at < held ? static_cast<std::size_t>(std::min<std::uint64_t>(n, held - at)) : 0;
        }
        kept->used = ++reads_;
        std::copy_n(kept->bytes.begin() + static_cast<std::ptrdiff_t>(at - kept->at), n, out);
        return n;
    }

    std::uint64_t number_at(std::uint64_t at, std::size_t width, bool big_endian) const {
        unsigned char bytes[8]{};
        read(at, bytes, width);
        return number(bytes, width, big_endian);
    }

    // Where the frames after a data size that ends at `end` end, once what writers and taggers append
    // after them is set aside (see Trailers). The trailers are read once, however many places ask.
    std::uint64_t frames_end(std::uint64_t end) const {
        if (!trailers_) {
            trailers_.emplace(0, size_, [this](std::uint64_t at, std::size_t count) {
                std::string bytes(count, '\0');
                bytes.resize(read(at, reinterpret_cast<unsigned char*>(bytes.data()), count));
                return bytes;
            });
        }
        return trailers_->after(end);
    }

private:
    // Reads held from a stretch of the file, and when they were last used.
    static constexpr std::size_t kCached = 4096;
    struct Cached {
        std::uint64_t at = 0;
        std::vector<unsigned char> bytes;
        std::uint64_t used = 0;
    };

    std::size_t read_file(std::uint64_t at, unsigned char* out, std::size_t n) const {
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(base_ + at));
        in_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n));
        return static_cast<std::size_t>(in_.gcount());
    }

    std::istream& in_;
    std::uint64_t base_, size_;
    mutable std::array<Cached, 2> cached_;
    mutable std::uint64_t reads_ = 0;
    mutable std::optional<Trailers> trailers_;
};

// How the chunks of an IFF-like file lie: from byte `first` on, each an identifier (a GUID in Wave64),
// a size and a body, each beginning at a multiple of `alignment` bytes. Two chunks carry audio:
// `data_id`, whose size a file cut short runs past its end, and `file_id`, which begins a whole file
// of the format again (a file joined on). Where the container's header gives the size of the whole
// file, `total` says where: a field of `total.width` bytes at `total.at` that counts the file but
// for its first `total.before` bytes.
struct ChunkLayout {
    std::uint64_t first;
    std::size_t id_width;
    std::size_t size_width;
    bool big_endian;
    std::uint64_t alignment;
    bool size_counts_header;  // Wave64's sizes count the chunk's identifier and size too
    std::string_view data_id;
    std::uint64_t data_lead;  // the bytes a data chunk's body holds ahead of its audio
    std::string_view file_id;
    struct {
        std::uint64_t at = 0;
        std::size_t width = 0;  // 0: the header gives no size of the whole file
        std::uint64_t before = 0;
    } total;
};

// Wave64's GUIDs: its chunks' GUIDs belong to one of two families, told by their last bytes.
constexpr std::string_view kWave64Riff{"riff\x2e\x91\xcf\x11\xa5\xd6\x28\xdb\x04\xc1\x00\x00", 16},
    kWave64Wave{"wave\xf3\xac\xd3\x11\x8c\xd1\x00\xc0\x4f\x8e\xdb\x8a", 16},
    kWave64Fmt{"fmt \xf3\xac\xd3\x11\x8c\xd1\x00\xc0\x4f\x8e\xdb\x8a", 16},
    kWave64Fact{"fact\xf3\xac\xd3\x11\x8c\xd1\x00\xc0\x4f\x8e\xdb\x8a", 16},
    kWave64Data{"data\xf3\xac\xd3\x11\x8c\xd1\x00\xc0\x4f\x8e\xdb\x8a", 16};

// RIFF's little-endian chunks and the big-endian ones of RIFX and AIFF; CAF's; Wave64's. AIFF's SSND
// chunk begins with its offset and block size, CAF's data chunk with its edit count. An RF64 file
// gives its size in its ds64 chunk, a CAF file none.
constexpr ChunkLayout kRiffChunks{12, 4, 4, false, 2, false, "data", 0, "RIFF", {4, 4, 8}},
    kRifxChunks{12, 4, 4, true, 2, false, "data", 0, "RIFX", {4, 4, 8}},
    kRf64Chunks{12, 4, 4, false, 2, false, "data", 0, "RF64", {}},
    kAiffChunks{12, 4, 4, true, 2, false, "SSND", 8, "FORM", {4, 4, 8}},
    kCafChunks{8, 4, 8, true, 1, false, "data", 4, "caff", {}},
    kWave64Chunks{40, 16, 8, false, 8, true, kWave64Data, 0, kWave64Riff, {16, 8, 0}};

std::uint64_t header_size(const ChunkLayout& layout) { return layout.id_width + layout.size_width; }

// The size of a chunk's body as its size field gives it.
std::uint64_t body_size(const ChunkLayout& layout, std::uint64_t size) {
    if (!layout.size_counts_header) return size;
    return size > header_size(layout) ? size - header_size(layout) : 0;
}

// How a warning or refusal names a chunk by its identifier: "its fmt chunk" (or with another
// article), or "a chunk" where the identifier is no name.
std::string chunk_name(std::string_view id, std::string_view article = "its") {
    std::string_view name = id.substr(0, 4);
    if (name.size() < 4 || !printable(name)) return "a chunk";
    while (name.ends_with(' ')) name.remove_suffix(1);
    return std::string(article) + " " + std::string(name) + " chunk";
}

// Whether `head` begins with what names a chunk: four printable characters, in Wave64 a GUID of its
// families.
bool named(const ChunkLayout& layout, const unsigned char* head) {
    const std::string_view id(reinterpret_cast<const char*>(head), layout.id_width);
    return layout.id_width == 4
               ? printable(id)
               : id.ends_with(kWave64Riff.substr(10)) || id.ends_with(kWave64Wave.substr(10));
}

// Whether the bytes `head` at `at` can be a chunk's header: a name, and a size that ends within the
// file, but for the data chunk's, which a file cut short runs past its end. Audio frames seldom pass
// for one.
bool chunk_header(const ChunkLayout& layout, const unsigned char* head, std::uint64_t at,
                  std::uint64_t file_size) {
    const std::uint64_t header = header_size(layout);
    if (!named(layout, head) || at + header > file_size) return false;
    const std::string_view id(reinterpret_cast<const char*>(head), layout.id_width);
    const std::uint64_t size = number(head + layout.id_width, layout.size_width, layout.big_endian);
    return id == layout.data_id || ((!layout.size_counts_header || size >= header) &&
                                    body_size(layout, size) <= file_size - at - header);
}

bool chunk_at(const Container& file, const ChunkLayout& layout, std::uint64_t at) {
    unsigned char head[24];
    const std::uint64_t header = header_size(layout);
    return file.read(at, head, header) == header && chunk_header(layout, head, at, file.size());
}

// Whether a chunk's name stands at `at`, whatever the size after it: in Wave64 a GUID of its families,
// else four letters, digits, blanks or the few marks names take ("(c) ", "_PMX"), which the text and
// markup that chunk bodies hold seldom spell.
bool name_at(const Container& file, const ChunkLayout& layout, std::uint64_t at) {
    unsigned char head[16];
    if (file.read(at, head, layout.id_width) != layout.id_width || !named(layout, head)) return false;
    return layout.id_width != 4 || std::all_of(head, head + 4, [](unsigned char c) {
               return std::isalnum(c) != 0 || c == ' ' || c == '(' || c == ')' || c == '_';
           });
}

// Where the chunk after one that ends at `end` begins: at `end` rounded up to the alignment, or at
// `end` itself where a writer left out the pad byte after a body of an odd size; none where neither
// begins a chunk and the file goes on.
std::optional<std::uint64_t> next_chunk(const Container& file, const ChunkLayout& layout, std::uint64_t end) {
    const std::uint64_t aligned = align_up(end, layout.alignment);
    if (aligned + header_size(layout) > file.size() || chunk_at(file, layout, aligned)) return aligned;
    if (chunk_at(file, layout, end)) return end;
    return std::nullopt;
}

// Whether `size`, the size field of a data chunk, is a mark that a writer which cannot seek back to
// its header (to a pipe) leaves where the size is still unknown: all ones (ffmpeg; RF64's and CAF's
// own mark of a size unknown), Wave64's largest signed number (ffmpeg), and sox's: 0x7FFFF000 in a
// WAVE file, and in an AIFF file 0x7F000000 bytes rounded down to whole frames after the SSND
// chunk's offset and block size, whose frames may be of up to kMostChannels channels of 8 bytes.
bool pipe_mark(const ChunkLayout& layout, std::uint64_t size) {
    constexpr std::uint64_t kSoxWave = 0x7ffff000, kSoxAiff = 0x7f000000 + 8,
                            kLongestFrame = kMostChannels * 8;
    if (size == (layout.size_width == 8 ? ~0ULL : 0xffffffffULL)) return true;
    if (layout.size_counts_header)
        return size == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (layout.data_lead == 8) return size <= kSoxAiff && size > kSoxAiff - kLongestFrame;
    return layout.size_width == 4 && size == kSoxWave;
}

// Whether the size a container's header gives the whole file, `total` in a field of `width` bytes
// that counts the file but for its first `before` bytes, is one a writer that could not seek back to
// its header (to a pipe) or a recorder that stopped left unwritten: 0, all ones, or one that ends
// where the data chunk's header ends, at `data_header_end`.
bool container_size_unwritten(std::uint64_t total, std::size_t width, std::uint64_t before,
                              std::uint64_t data_header_end) {
    const std::uint64_t all_ones = width == 8 ? ~0ULL : 0xffffffffULL;
    return total == 0 || total == 0xffffffffULL || total == all_ones ||
           (data_header_end >= before && total <= data_header_end - before);
}

// What a data chunk's own size says of the chunk.
enum class Placement {
    // Its size leads to the next chunk, or to the end of the file but for trailers; or, in a file cut
    // short, to where the size the container's header gives the whole file says it ends; or it is a
    // writer's mark of a size unknown.
    confirmed,
    // Its size ends within the file where no chunk follows (a recorder that rewrote its header now and
    // then left it short of its frames), or past the file's end where the container's header gives
    // no size of the whole file, one left unwritten, or one that holds more chunks after the data (a
    // file cut short): it may be the data chunk's.
    unconfirmed,
    // Its size runs past the end of the file and past the end the container's header gives it: no
    // data chunk's, or a size too damaged to place its audio by.
    contradicted,
};

// Where the data chunk's size at `at` leads. Text that holds the word "data", and a cue point, which
// names the data chunk, seldom lead anywhere.
Placement data_placement(const Container& file, const ChunkLayout& layout, std::uint64_t at) {
    const std::uint64_t head = header_size(layout);
    const std::uint64_t size = file.number_at(at + layout.id_width, layout.size_width, layout.big_endian);
    const std::uint64_t body = body_size(layout, size);
    if (body <= file.size() - at - head) {
        const std::uint64_t end = at + head + body;
        return next_chunk(file, layout, end) || file.frames_end(end) == end ? Placement::confirmed
                                                                            : Placement::unconfirmed;
    }
    if (pipe_mark(layout, size)) return Placement::confirmed;
    if (layout.total.width == 0) return Placement::unconfirmed;
    const std::uint64_t total = file.number_at(layout.total.at, layout.total.width, layout.big_endian);
    if (container_size_unwritten(total, layout.total.width, layout.total.before, at + head)) {
        return Placement::unconfirmed;
    }
    if (body > ~0ULL - at - head - layout.alignment) return Placement::contradicted;
    const std::uint64_t end = at + head + body, file_end = total + layout.total.before;
    if (file_end == end || file_end == align_up(end, layout.alignment)) return Placement::confirmed;
    return end < file_end ? Placement::unconfirmed : Placement::contradicted;
}

// The most chunks a run of chunks is followed through, so that a file of nothing but tiny chunks is
// walked in its time.
constexpr int kMostChunks = 4096;

// Whether the chunks from `from` on, each where the size of the one before leads, come to `target`.
// Chunks within a chunk (an INFO list's) lead to where the chunk that holds them ends.
bool chunks_lead_to(const Container& file, const ChunkLayout& layout, std::uint64_t from,
                    std::uint64_t target) {
    std::optional<std::uint64_t> at = from;
    for (int step = 0; at && *at < target && step < kMostChunks; ++step) {
        if (!chunk_at(file, layout, *at)) return false;
        const std::uint64_t size =
            file.number_at(*at + layout.id_width, layout.size_width, layout.big_endian);
        const std::uint64_t end = *at + header_size(layout) + body_size(layout, size);
        if (end == target || align_up(end, layout.alignment) == target) return true;
        at = next_chunk(file, layout, end);
    }
    return at == target;
}

// How far into a chunk's body the next chunk is looked for where the chunk's size leads to none.
constexpr std::size_t kChunkSearch = 1 << 20;

// What a search for a chunk takes: any chunk that what follows confirms, or a data chunk alone.
enum class Sought { chunk, data };

// The chunk after the one at `damaged`, whose size leads to no chunk: the first offset from `from` on,
// within kChunkSearch bytes, that stands where a chunk can begin (at the alignment, from the file's
// beginning or from the damaged chunk's) and holds a chunk header that what follows confirms: the
// data chunk where its own size confirms it (see data_placement), any other where its size leads to a
// next chunk or to the end of the file. The fields of the damaged chunk's own body, its text or its
// cue points may pass for a header, but seldom for one so placed. The file is read a piece at a time,
// so that a search costs what it reads up to the chunk it finds.
std::optional<std::uint64_t> find_chunk(const Container& file, const ChunkLayout& layout,
                                        std::uint64_t damaged, std::uint64_t from,
                                        Sought sought = Sought::chunk) {
    const std::size_t header = header_size(layout);
    constexpr std::size_t kPiece = 4096;
    unsigned char bytes[kPiece];
    const std::uint64_t last = from + kChunkSearch;  // the last offset looked at
    for (std::uint64_t piece = from; piece <= last;) {
        const std::size_t got = file.read(piece, bytes, kPiece);
        if (got < header) break;
        const auto places =
            static_cast<std::size_t>(std::min<std::uint64_t>(got - header + 1, last - piece + 1));
        for (std::size_t i = 0; i < places; ++i) {
            const std::uint64_t at = piece + i;
            if (at % layout.alignment != 0 && (at - damaged) % layout.alignment != 0) continue;
            const unsigned char* head = bytes + i;
            if (!chunk_header(layout, head, at, file.size())) continue;
            const std::string_view id(reinterpret_cast<const char*>(head), layout.id_width);
            if (id == layout.data_id) {
                if (data_placement(file, layout, at) == Placement::confirmed) return at;
                continue;
            }
            if (sought == Sought::data) continue;
            const std::uint64_t end =
                at + header +
                body_size(layout, number(head + layout.id_width, layout.size_width, layout.big_endian));
            if (next_chunk(file, layout, end)) return at;
        }
        piece += places;
    }
    return std::nullopt;
}

// The first bytes of a chunk's body that the walk hands over, enough for every field read here (an
// extensible fmt chunk's subformat GUID ends at byte 40).
constexpr std::size_t kBodyBytes = 40;

// Where a header writes its data size, and what that field counts besides the audio: the Wave64
// data chunk's header, the CAF edit count, the offset and block size of an AIFF SSND chunk.
struct SizeField {
    std::uint64_t at = 0;
    std::size_t width = 4;
    bool big_endian = false;
    std::uint64_t extra = 0;
};

// A chunk as the walk read it: where its header begins, and the size of its body.
struct Chunk {
    std::uint64_t at = 0, body = 0;
};

// What a header says of its audio data.
struct AudioData {
    std::uint64_t at = 0;               // where it begins
    std::optional<std::uint64_t> size;  // in bytes; none where the format marks it unknown or it was
                                        // left unwritten
    SizeField field;
    std::optional<std::int64_t> announced;  // a frame count the header gives apart from its data size
    // How the chunks lie, and where the data chunk's header begins; none in AU, which has no chunks.
    std::optional<ChunkLayout> chunks;
    std::uint64_t chunk_at = 0;
    // Where the data the file holds ends, where not at the file's end: before what a writer wrote
    // after data of a size unknown (sox's copy of its Wave64 header).
    std::optional<std::uint64_t> held_to = std::nullopt;
    // The bytes right before `at`, inside the data chunk, that are no audio (sox's copy of its
    // Wave64 header before it), which libsndfile is not shown.
    std::uint64_t skipped = 0;
    // The frame count the header keeps apart from its data size, announced or not (a fact chunk's, an
    // RF64 ds64 chunk's, an AIFF COMM chunk's): where the data size runs on over chunks after the
    // audio, where the audio ends.
    std::optional<std::int64_t> counted = std::nullopt;
};

// A frame count kept in an unsigned field, where it fits the counts kept here.
std::optional<std::int64_t> frame_count(std::uint64_t field) {
    if (field > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(field);
}

// How frames lie in a header's audio data: in blocks of `bytes` bytes of `frames` frames each, one
// frame to a block for PCM, float, A-law and µ-law, many for ADPCM and GSM 6.10. Data in frames of
// their own sizes (MPEG audio, ALAC packets) has no blocks (0 bytes) and is measured in bytes.
struct Blocks {
    std::uint64_t bytes = 0;
    std::uint64_t frames = 1;
};

// How a header describes its frames.
struct Format {
    std::uint64_t channels = 0;
    std::int64_t rate = 0;
    Blocks blocks;
    // The encoding as the header names it, where libsndfile decodes no such encoding.
    std::optional<std::string> undecoded;
    bool mpeg = false;  // MPEG audio, layers I and II or layer III
    // The format tag of the subformat a WAVE_FORMAT_EXTENSIBLE fmt chunk names, which libsndfile reads
    // in Wave64 from the format tag alone.
    std::optional<std::uint64_t> subformat = std::nullopt;
};

// What the walk over a container's header found.
struct Header {
    HeaderFrames out;  // warnings, a refusal or cause found on the way; view and count still unset
    View view;         // the mends of size fields; the spans are laid out once the data is found
    std::optional<Format> format;
    std::optional<AudioData> data;
    // The chunks ahead of the data that libsndfile needs to decode it (its format, RF64's sizes), as
    // the walk read them, in the order libsndfile is to be shown them.
    std::vector<Chunk> described;
    std::optional<std::string> stopped;  // why the walk stopped short of the data, in a refusal's words
    // Where the data chunk was found past a chunk whose size leads to none: that chunk, in a
    // refusal's words, should the data chunk hold no whole frames.
    std::optional<std::string> data_found_past;
    std::string missing = "it has no chunk of audio data";  // what the walk missed, where it found none
    // The chunks whose size leads to no chunk, each read up to the chunk found after it: the first
    // is named in a warning, the others counted in one.
    std::uint64_t damaged_sizes = 0;
};

// Whether the `count` bytes at `at` are all zero bytes.
bool zeros_at(const Container& file, std::uint64_t at, std::size_t count) {
    unsigned char bytes[24]{};
    return file.read(at, bytes, count) == count &&
           std::all_of(bytes, bytes + count, [](unsigned char b) { return b == 0; });
}

// Visits the chunks of `file` up to the data chunk: visit(id, offset, body size, the first kBodyBytes
// of the body, fewer where the file ends) returns true to stop. Stops by itself at the end of the
// file, and sets `header.stopped` to why it stops short of it, if it does, in a refusal's words: the
// file ends inside a chunk or its header, zero bytes stand where a chunk should begin (a recorder that
// died after writing its header into a file it had laid out), or a chunk's size leads to no chunk.
//
// A size that leads to no chunk after it (a damaged size, too large or too small) would hide every
// chunk after it, the data chunk's size among them: the next chunk is looked for from the body's
// beginning on, as libsndfile looks for it, and taken only where what follows confirms it (see
// find_chunk); the chunk is taken to end there, with a warning that names the first such chunk
// (`header.damaged_sizes` counts them all), and libsndfile is shown that size too. Where the size
// leads to a chunk's name but that chunk's own size leads nowhere, it is that chunk whose size is
// damaged where nothing found stands before it but chunks that lead to it (the chunks an INFO list
// holds), and the search it needs has been made. Where nothing is found the walk stops rather than
// read on from bytes that form no chunk. Each stretch of the file is searched once.
//
// A data chunk is checked by its own size however it was reached (see data_placement): one whose size
// runs past the end of the file and past the end the container gives it is the word "data" in what
// another chunk holds (its text, a cue point) where a damaged size led onto it, and a data chunk that
// the file confirms lies further on: that stops the walk, naming what led to it. Else it is the data
// chunk, its own size damaged, and the frames the file holds are read, their count compared with
// that size.
template <typename Visit>
void walk_chunks(const Container& file, const ChunkLayout& layout, Header& header, Visit&& visit) {
    const std::uint64_t head = header_size(layout);
    std::string before = "its header";  // what the chunk at `at` follows, in a refusal's words
    std::string led = before;           // and what leads to it: that chunk's size
    // The last search that found a chunk: where it began, and what it found.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> searched;
    std::uint64_t at = layout.first;
    while (at + head <= file.size()) {
        if (zeros_at(file, at, head)) {
            header.stopped = before + " is followed by zero bytes where a chunk should begin";
            return;
        }
        unsigned char chunk[24 + kBodyBytes]{};
        const std::size_t got = file.read(at, chunk, head + kBodyBytes);
        if (got < head) break;  // the file lost its end while it is read
        const std::string_view id(reinterpret_cast<const char*>(chunk), layout.id_width);
        const std::uint64_t size = number(chunk + layout.id_width, layout.size_width, layout.big_endian);
        if (id == layout.data_id && data_placement(file, layout, at) == Placement::contradicted &&
            find_chunk(file, layout, at, at + head, Sought::data)) {
            header.stopped = led + " leads to " + chunk_name(id, "a") + " whose size of " +
                             std::to_string(size) + " bytes runs past the end of the file and of " +
                             chunk_name(layout.file_id);
            return;
        }
        std::uint64_t body = body_size(layout, size);
        const bool ends_within = body <= file.size() - at - head;
        std::optional<std::uint64_t> next;
        if (ends_within) next = next_chunk(file, layout, at + head + body);
        if (!next && id != layout.data_id) {
            const std::uint64_t from = at + head, end = align_up(from + body, layout.alignment);
            std::optional<std::uint64_t> found;
            if (searched && searched->first <= from && searched->second >= from) {
                found = searched->second;
            } else if ((found = find_chunk(file, layout, at, from))) {
                searched = {from, *found};
            }
            // The size leads to a name whose own size leads nowhere: that chunk's size is the damaged
            // one, unless this chunk's body is empty, or a chunk was found inside that name's header,
            // or where the size leads is inside a chunk found before it.
            const bool damaged_after = ends_within && end > from && name_at(file, layout, end) &&
                                       (!found || *found >= end + head ||
                                        (*found < end && chunks_lead_to(file, layout, *found, end)));
            if (damaged_after) {
                next = end;
            } else if (found) {
                next = found;
                body = *found - from;
                const std::uint64_t mended = body + (layout.size_counts_header ? head : 0);
                header.view.mends.push_back(
                    size_mend(at + layout.id_width, layout.size_width, layout.big_endian, mended));
                if (header.damaged_sizes++ == 0) {
                    header.out.warnings.push_back(
                        "has " + chunk_name(id, "a") + " whose size of " + std::to_string(size) +
                        " bytes leads to no chunk after it: it is read as " + std::to_string(mended) +
                        " bytes long, up to the next chunk");
                }
                unsigned char next_id[16]{};
                file.read(*found, next_id, layout.id_width);
                if (std::string_view(reinterpret_cast<const char*>(next_id), layout.id_width) ==
                    layout.data_id) {
                    header.data_found_past = chunk_name(id) + "'s size of " + std::to_string(size) +
                                             " bytes leads to no chunk after it";
                }
            } else if (ends_within) {
                header.stopped =
                    zeros_at(file, end, head)
                        ? chunk_name(id) + " is followed by zero bytes where a chunk should begin"
                        : chunk_name(id) + "'s size of " + std::to_string(size) +
                              " bytes leads to no chunk after it";
                return;
            }
        }
        if (visit(id, at, body, std::span<const unsigned char>(chunk + head, got - head))) return;
        if (next) {
            at = next.value();
        } else if (ends_within) {
            at = align_up(at + head + body, layout.alignment);
        } else {
            header.stopped = "it ends inside " + chunk_name(id);
            return;
        }
        before = chunk_name(id);
        led = before + "'s size of " + std::to_string(size) + " bytes";
    }
    if (at >= file.size()) return;
    unsigned char id[4]{};
    const std::size_t got = file.read(at, id, sizeof id);
    header.stopped = "it ends inside the header of " +
                     chunk_name(std::string_view(reinterpret_cast<const char*>(id), got));
}

// A GUID as it is written out: "00000003-0000-0010-8000-00AA00389B71".
std::string guid_text(const unsigned char* guid, bool big_endian) {
    char text[37];
    std::snprintf(text, sizeof text, "%08llX-%04llX-%04llX-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned long long>(number(guid, 4, big_endian)),
                  static_cast<unsigned long long>(number(guid + 4, 2, big_endian)),
                  static_cast<unsigned long long>(number(guid + 6, 2, big_endian)), guid[8], guid[9],
                  guid[10], guid[11], guid[12], guid[13], guid[14], guid[15]);
    return text;
}

// The format tag of the subformat that the GUID of an extensible fmt chunk names, where it is one
// libsndfile reads at `bits` bits a sample: PCM of 1 to 32 bits and IEEE float of 32 or 64 (also as
// Ambisonic B-format), A-law and µ-law of 8. Any other GUID, or bits no such sample has (a float GUID
// damaged into µ-law's), would have other bytes read as the samples.
std::optional<std::uint64_t> extensible_subformat(const unsigned char* guid, std::uint64_t bits,
                                                  bool big_endian) {
    constexpr unsigned char kMediaSubtype[] = {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71},
                            kAmbisonic[] = {0x86, 0x44, 0xc8, 0xc1, 0xca, 0x00, 0x00, 0x00};
    const std::uint64_t tag = number(guid, 4, big_endian), second = number(guid + 4, 2, big_endian),
                        third = number(guid + 6, 2, big_endian);
    const bool media = second == 0x0000 && third == 0x0010 && std::equal(guid + 8, guid + 16, kMediaSubtype);
    const bool ambisonic = second == 0x0721 && third == 0x11d3 && std::equal(guid + 8, guid + 16, kAmbisonic);
    const bool readable = (tag == 1 && bits >= 1 && bits <= 32 && (media || ambisonic)) ||
                          (tag == 3 && (bits == 32 || bits == 64) && (media || ambisonic)) ||
                          ((tag == 6 || tag == 7) && bits == 8 && media);
    return readable ? std::optional(tag) : std::nullopt;
}

// The fmt chunk of a WAVE or Wave64 file, from its body. A block align that disagrees with the frame
// size gets a warning: libsndfile reads the frames of the sample formats of one frame per block (PCM,
// float, A-law, µ-law, also inside WAVE_FORMAT_EXTENSIBLE) as their channels times their bytes per
// sample whatever the block align says, and so they are counted here. The ADPCM and GSM 6.10 formats
// give their blocks' frames after the block align, in the chunk's extension; MPEG audio has frames of
// their own sizes. An extensible fmt chunk is read for the subformat its GUID names, and the file is
// refused naming that GUID where it is none that is read at the chunk's bits a sample.
void read_fmt(std::uint64_t size, std::span<const unsigned char> body, bool big_endian, Header& header) {
    constexpr std::uint64_t kPcm = 1, kMsAdpcm = 2, kFloat = 3, kAlaw = 6, kUlaw = 7, kImaAdpcm = 0x11,
                            kGsm = 0x31, kMpeg = 0x50, kMpegLayer3 = 0x55, kExtensible = 0xfffe;
    constexpr std::uint64_t kExtensibleSize = 40;
    if (size < 16) {
        header.out.cause = "its fmt chunk of " + std::to_string(size) + " bytes is shorter than 16 bytes";
        return;
    }
    if (body.size() < 16) return;  // the file ends inside it, which the walk names
    std::uint64_t tag = number(body.data(), 2, big_endian);
    const std::uint64_t channels = number(body.data() + 2, 2, big_endian);
    const std::uint64_t align = number(body.data() + 12, 2, big_endian),
                        bits = number(body.data() + 14, 2, big_endian);
    std::optional<std::uint64_t> subformat;
    if (tag == kExtensible && size >= kExtensibleSize && body.size() >= kExtensibleSize) {
        const unsigned char* guid = body.data() + 24;
        subformat = extensible_subformat(guid, bits, big_endian);
        if (!subformat) {
            header.out.refusal = "its fmt chunk names the subformat " + guid_text(guid, big_endian) + " at " +
                                 std::to_string(bits) + " bits a sample, which is not read";
            return;
        }
        tag = *subformat;
    } else if (tag == kExtensible && size >= 26 && body.size() >= 26) {
        tag = number(body.data() + 24, 2, big_endian);
    }
    Format format{channels, static_cast<std::int64_t>(number(body.data() + 4, 4, big_endian)), {}, {}};
    format.subformat = subformat;
    if (tag == kPcm || tag == kFloat || tag == kAlaw || tag == kUlaw) {
        format.blocks.bytes = channels * ((bits + 7) / 8);
        if (format.blocks.bytes != 0 && align != format.blocks.bytes) {
            header.out.warnings.push_back(
                "has a block align of " + std::to_string(align) + " bytes where its " +
                std::to_string(channels) + (channels == 1 ? " channel" : " channels") + " of " +
                std::to_string(bits) + " bits take " + std::to_string(format.blocks.bytes));
        }
    } else if ((tag == kMsAdpcm || tag == kImaAdpcm || tag == kGsm) && size >= 20 && body.size() >= 20) {
        const std::uint64_t frames = number(body.data() + 18, 2, big_endian);
        if (align != 0 && frames != 0) format.blocks = {align, frames};
    }
    format.mpeg = tag == kMpeg || tag == kMpegLayer3;
    // The format tags libsndfile decodes: PCM, MS ADPCM, float, A-law, µ-law, IMA ADPCM, GSM 6.10,
    // G.721, MPEG layer 3 and NMS VBXADPCM.
    constexpr std::uint64_t kDecoded[] = {1, 2, 3, 6, 7, 0x11, 0x31, 0x40, 0x55, 0x97};
    if (std::ranges::find(kDecoded, tag) == std::end(kDecoded)) {
        char named[16];
        std::snprintf(named, sizeof named, "0x%04llX", static_cast<unsigned long long>(tag));
        format.undecoded = "WAVE format " + std::string(named);
    }
    header.format = std::move(format);
}

// RIFF and RIFX (its big-endian form) WAVE files give their data size in the data chunk, RF64 files
// in their ds64 chunk.
//
// A recorder that stops before closing its file leaves a data size of 0 with a RIFF size of 0,
// 0xFFFFFFFF or one that ends with the data chunk's header: its frames run to the end of the file
// and it announces 0 frames. A RIFF size that holds more than the data chunk's header makes a data
// size of 0 an empty data chunk. A writer that cannot seek back to its header (to a pipe) leaves a
// data size it cannot know, more than the file holds: all ones (ffmpeg, with a RIFF size of all ones;
// RF64's own mark of an unknown size, and ffmpeg leaves ds64's sizes 0 beside it), or 0x7FFFF000
// (sox, with a RIFF size to match); the frames run to the end of the file, and nothing is announced.
// Such a mark beside a RIFF size that is known, in the RIFF header or in ds64, is a damaged data size,
// which announces what it says.
// libsndfile takes an RF64 data size of 0 from the ds64 chunk where the data chunk's own field gives
// the size: such files are shown to it mended.
Header wave_header(const Container& file, std::string_view kind) {
    const bool big_endian = kind == "RIFX", rf64 = kind == "RF64";
    const ChunkLayout& layout = big_endian ? kRifxChunks : rf64 ? kRf64Chunks : kRiffChunks;
    std::uint64_t riff_size = file.number_at(4, 4, big_endian);
    std::optional<Chunk> fmt, data, ds64;
    std::uint64_t ds64_data = 0;
    std::optional<std::int64_t> counted;  // ds64's sample count, else the fact chunk's
    bool fact = false;
    Header header;
    const auto visit = [&](std::string_view id, std::uint64_t at, std::uint64_t size,
                           std::span<const unsigned char> body) {
        if (rf64 && id == "ds64" && size >= 16 && body.size() >= 16 && !ds64) {
            riff_size = number(body.data(), 8, false);
            ds64_data = number(body.data() + 8, 8, false);
            if (size >= 24 && body.size() >= 24) counted = frame_count(number(body.data() + 16, 8, false));
            ds64 = Chunk{at, size};
        } else if (id == "fmt " && !fmt) {
            fmt = Chunk{at, size};
            read_fmt(size, body, big_endian, header);
        } else if (id == "fact" && !fact) {
            fact = true;
            if (!ds64 && size >= 4 && body.size() >= 4)
                counted = frame_count(number(body.data(), 4, big_endian));
        } else if (id == "data" && !data) {
            data = Chunk{at, size};
        }
        return fmt && data;
    };
    walk_chunks(file, layout, header, visit);
    if (!data) {
        header.missing = "it has no data chunk";
        return header;
    }
    if (!fmt) {
        header.out.refusal = "it has a data chunk but no fmt chunk";
        return header;
    }
    if (ds64) header.described.push_back(*ds64);
    header.described.push_back(*fmt);
    if (data->at < fmt->at) header.out.warnings.push_back("has its fmt chunk after its data chunk");

    AudioData audio{data->at + 8, data->body, {data->at + 4, 4, big_endian, 0},
                    std::nullopt, layout,     data->at};
    if (ds64 && ds64_data == 0 && data->body != 0 && data->body != 0xffffffff) {
        // Shown to libsndfile in the ds64 chunk, where it reads the size.
        audio.field = {ds64->at + 16, 8, false, 0};
        header.out.warnings.push_back("has a data size of 0 in its ds64 chunk and of " +
                                      std::to_string(data->body) + " bytes in its data chunk, which is read");
    } else if (ds64) {
        audio.size = ds64_data;
        audio.field = {ds64->at + 16, 8, false, 0};
    }
    const std::uint64_t held = file.size() - std::min(file.size(), audio.at);
    const bool riff_unwritten = container_size_unwritten(riff_size, ds64 ? 8 : 4, 8, data->at + 8);
    if (ds64 && ds64_data == 0 && data->body == 0xffffffff && riff_unwritten) {
        audio.size.reset();  // a writer to a pipe never wrote ds64's sizes beside RF64's mark (ffmpeg)
    } else if (audio.size == 0 && riff_unwritten) {
        audio.size.reset();
        audio.announced = 0;
    } else if (ds64 ? riff_unwritten && audio.size == ~0ULL
                    : pipe_mark(layout, *audio.size) && held < *audio.size &&
                          (riff_unwritten || riff_size == data->at + *audio.size)) {
        audio.size.reset();
    }
    audio.counted = counted;
    header.data = audio;
    return header;
}

// An AIFF sample rate, an 80-bit IEEE extended number, in whole hertz.
std::int64_t extended_rate(const unsigned char* bytes) {
    const int exponent = ((bytes[0] & 0x7f) << 8 | bytes[1]) - 16383;
    const std::uint64_t mantissa = number(bytes + 2, 8, true);
    std::int64_t hertz = 0;
    if (exponent > 62) {
        hertz = std::numeric_limits<std::int64_t>::max();
    } else if (exponent >= 0) {
        hertz = static_cast<std::int64_t>(mantissa >> (63 - exponent));
    }
    return (bytes[0] & 0x80) != 0 ? -hertz : hertz;
}

// AIFF and AIFC files keep their frame count itself in their COMM chunk, announced for AIFF and the
// AIFC compression types of one frame per fixed number of bytes, whose frames libsndfile counts alike;
// their audio data is the SSND chunk's, after its offset and block size. An SSND size too small to
// hold those is one a writer left unwritten, which libsndfile reads to the end of the file, and a
// frame count of 0 beside it was left unwritten too (ffmpeg, to a pipe). sox, to a pipe, leaves the
// count and size of 0x7F000000 bytes of whole frames, more than the file holds, with a FORM size to
// match: neither is known, and the frames run to the end of the file; beside a FORM size that is
// known, that SSND size is damaged and the COMM chunk's count stands. IMA ADPCM ("ima4") comes in blocks of
// 34 bytes a channel that hold 64 frames, which libsndfile counts in the SSND chunk rather than by the COMM
// chunk's count (of blocks, by most writers).
Header aiff_header(const Container& file, bool aifc) {
    // Bytes per sample of the compression types of one frame per fixed number of bytes; 0 where the
    // sample size gives them.
    static constexpr std::pair<std::string_view, std::uint64_t> kFrameTypes[] = {
        {"NONE", 0}, {"sowt", 0}, {"twos", 0}, {"raw ", 0}, {"in24", 3}, {"in32", 4}, {"fl32", 4},
        {"FL32", 4}, {"fl64", 8}, {"FL64", 8}, {"ulaw", 1}, {"ULAW", 1}, {"alaw", 1}, {"ALAW", 1}};
    Header header;
    std::optional<Chunk> comm;
    std::optional<std::int64_t> frames;
    std::optional<std::uint64_t> ssnd_at, ssnd_size;
    std::uint64_t ssnd_offset = 0;
    const auto visit = [&](std::string_view id, std::uint64_t at, std::uint64_t size,
                           std::span<const unsigned char> body) {
        const std::uint64_t needed = aifc ? 22 : 18;
        if (id == "COMM" && !comm) {
            comm = Chunk{at, size};
            if (size < needed) {
                header.out.cause = "its COMM chunk of " + std::to_string(size) + " bytes is shorter than " +
                                   std::to_string(needed) + " bytes";
            } else if (body.size() >= needed) {
                const std::uint64_t channels = number(body.data(), 2, true),
                                    bits = number(body.data() + 6, 2, true);
                const std::string_view type =
                    aifc ? std::string_view(reinterpret_cast<const char*>(body.data()) + 18, 4) : "NONE";
                Format format{channels, extended_rate(body.data() + 8), {}, {}};
                const auto known =
                    std::ranges::find(kFrameTypes, type, &std::pair<std::string_view, std::uint64_t>::first);
                if (known != std::end(kFrameTypes)) {
                    format.blocks.bytes = channels * (known->second != 0 ? known->second : (bits + 7) / 8);
                    frames = static_cast<std::int64_t>(number(body.data() + 2, 4, true));
                } else if (type == "ima4") {
                    constexpr std::uint64_t kImaBlock = 34, kImaFrames = 64;
                    format.blocks = {kImaBlock * channels, kImaFrames};
                }
                header.format = format;
            }
        } else if (id == "SSND" && !ssnd_at) {
            ssnd_at = at;
            ssnd_size = size;
            if (body.size() >= 4) ssnd_offset = number(body.data(), 4, true);
            if (body.size() < 8) return true;
        }
        return comm && ssnd_at;
    };
    walk_chunks(file, kAiffChunks, header, visit);
    if (!ssnd_at || !comm) {
        header.missing = ssnd_at ? "it has an SSND chunk but no COMM chunk" : "it has no SSND chunk";
        return header;
    }
    if (*ssnd_at + 16 > file.size()) {
        header.out.refusal = "it ends inside the header of its SSND chunk";
        return header;
    }
    std::optional<std::uint64_t> size;
    if (*ssnd_size >= 8) {
        if (ssnd_offset > *ssnd_size - 8) {
            header.out.refusal = "its SSND chunk's offset of " + std::to_string(ssnd_offset) +
                                 " bytes lies beyond the chunk's end";
            return header;
        }
        size = *ssnd_size - 8 - ssnd_offset;
    }
    header.described.push_back(*comm);
    const std::uint64_t at = *ssnd_at + 16 + ssnd_offset;
    const std::uint64_t block = header.format ? header.format->blocks.bytes : 0;
    const std::uint64_t form_size = file.number_at(4, 4, true);
    const bool form_unknown =
        form_size == 0 || form_size == 0xffffffff || align_up(*ssnd_at + 8 + *ssnd_size, 2) == form_size + 8;
    if (size && block != 0 && pipe_mark(kAiffChunks, *ssnd_size) && *size % block == 0 &&
        file.size() - std::min(file.size(), at) < *size && form_unknown) {
        size.reset();
        frames.reset();
    } else if (!size && frames == 0) {
        frames.reset();
    }
    header.data =
        AudioData{at, size, {*ssnd_at + 4, 4, true, 8 + ssnd_offset}, frames, kAiffChunks, *ssnd_at};
    header.data->counted = frames;
    return header;
}

// CAF files begin with their desc chunk and keep their audio in a data chunk of a 64-bit size that
// begins with an edit count of 4 bytes; a size of -1 is CAF's mark for a recording of unknown length.
// Packets of a fixed size (linear PCM, float, A-law and µ-law, one frame a packet) are the data's
// blocks; packets of sizes of their own (ALAC) are not.
Header caf_header(const Container& file) {
    Header header;
    std::optional<std::uint64_t> data_at, data_size;
    const auto visit = [&](std::string_view id, std::uint64_t at, std::uint64_t size,
                           std::span<const unsigned char> body) {
        if (id == "desc" && !header.format && !header.out.cause) {
            header.described.push_back({at, size});
            if (size < 32) {
                header.out.cause =
                    "its desc chunk of " + std::to_string(size) + " bytes is shorter than 32 bytes";
            } else if (body.size() >= 32) {
                const double rate = std::bit_cast<double>(number(body.data(), 8, true));
                Format format{number(body.data() + 24, 4, true), 0, {}, {}};
                if (!std::isfinite(rate)) {
                    header.out.refusal = "its sample rate is not a finite number";
                } else {
                    constexpr double kBeyond = 0x1p63;
                    format.rate = rate >= kBeyond    ? std::numeric_limits<std::int64_t>::max()
                                  : rate <= -kBeyond ? std::numeric_limits<std::int64_t>::min()
                                                     : std::llrint(rate);
                }
                const std::uint64_t packet_bytes = number(body.data() + 16, 4, true),
                                    packet_frames = number(body.data() + 20, 4, true);
                if (packet_bytes != 0 && packet_frames != 0) format.blocks = {packet_bytes, packet_frames};
                header.format = format;
            }
        } else if (id == "data") {
            data_at = at;
            data_size = size;
            return true;
        }
        return false;
    };
    walk_chunks(file, kCafChunks, header, visit);
    if (!data_at) {
        header.missing = "it has no data chunk";
        return header;
    }
    if (*data_at + 16 > file.size()) {
        header.out.refusal = "it ends inside the header of its data chunk";
        return header;
    }
    std::optional<std::uint64_t> size;
    if (*data_size != ~0ULL) size = *data_size > 4 ? *data_size - 4 : 0;
    header.data =
        AudioData{*data_at + 16, size, {*data_at + 4, 8, true, 4}, std::nullopt, kCafChunks, *data_at};
    return header;
}

// AU files give the offset and size of their data in their header, 0xFFFFFFFF for an unknown size.
Header au_header(const Container& file, bool big_endian) {
    constexpr std::uint64_t kHeader = 24;
    const std::uint64_t offset = file.number_at(4, 4, big_endian), size = file.number_at(8, 4, big_endian);
    const std::uint64_t encoding = file.number_at(12, 4, big_endian),
                        channels = file.number_at(20, 4, big_endian);
    // Bytes per sample of the encodings of one frame per fixed number of bytes: µ-law, 8-, 16-, 24-
    // and 32-bit PCM, float, double (1 to 7), and A-law (27).
    constexpr std::uint64_t kSampleBytes[] = {0, 1, 1, 2, 3, 4, 4, 8};
    const std::uint64_t sample = encoding == 27                       ? 1
                                 : encoding < std::size(kSampleBytes) ? kSampleBytes[encoding]
                                                                      : 0;
    Header header;
    header.format = Format{
        channels, static_cast<std::int64_t>(file.number_at(16, 4, big_endian)), {channels * sample, 1}, {}};
    // Besides those, libsndfile decodes G.721 and G.723 ADPCM (23, 25 and 26).
    if (sample == 0 && encoding != 23 && encoding != 25 && encoding != 26) {
        header.format->undecoded = "AU encoding " + std::to_string(encoding);
    }
    if (offset < kHeader) {
        header.out.refusal = "its data offset of " + std::to_string(offset) + " bytes lies inside its header";
        return header;
    }
    header.data = AudioData{offset,
                            size == 0xffffffff ? std::nullopt : std::optional(size),
                            {8, 4, big_endian, 0},
                            std::nullopt,
                            std::nullopt};
    return header;
}

// A Wave64 file's header up to its audio, as a writer that cannot seek back to it (to a pipe) writes it
// again: its length, and where its fact chunk keeps its count, if it has one.
struct Wave64Header {
    std::uint64_t length = 0;
    std::optional<std::uint64_t> fact_count;
};

// Whether the bytes at `at` are a copy of the file's header, but for the counts writers rewrite: the
// riff chunk's size (bytes 16 to 24), the fact chunk's count and the data chunk's size (the last 8
// bytes).
bool wave64_header_copy_at(const Container& file, std::uint64_t at, const Wave64Header& header) {
    constexpr std::size_t kPiece = 4096;
    const std::uint64_t length = header.length;
    if (at < length || at + length > file.size()) return false;
    const auto rewritten = [&](std::uint64_t offset) {
        return (offset >= 16 && offset < 24) || offset + 8 >= length ||
               (header.fact_count && offset >= *header.fact_count && offset < *header.fact_count + 8);
    };
    unsigned char original[kPiece], copy[kPiece];
    for (std::uint64_t done = 0; done < length; done += kPiece) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, length - done));
        if (file.read(done, original, n) != n || file.read(at + done, copy, n) != n) return false;
        for (std::size_t i = 0; i < n; ++i) {
            if (!rewritten(done + i) && original[i] != copy[i]) return false;
        }
    }
    return true;
}

// Where the copy of the header that ends the data of a Wave64 file written to a pipe begins: the copy
// after `from` that only trailers and a writer's padding follow (see Container::frames_end), which
// therefore ends at most that padding before the trailers begin.
std::optional<std::uint64_t> wave64_end_copy(const Container& file, std::uint64_t from,
                                             const Wave64Header& header) {
    const std::uint64_t trailers = file.frames_end(from), reach = kWriterPadding + header.length;
    if (trailers < from + header.length) return std::nullopt;
    const std::uint64_t first = std::max(from, trailers - std::min(trailers, reach));
    std::string bytes(static_cast<std::size_t>(trailers - first), '\0');
    bytes.resize(file.read(first, reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()));
    for (std::size_t at = bytes.size();
         at > 0 && (at = bytes.rfind(kWave64Riff, at - 1)) != std::string::npos;) {
        const std::uint64_t begins = first + at, ends = begins + header.length;
        if (ends <= trailers && file.frames_end(ends) == ends &&
            wave64_header_copy_at(file, begins, header)) {
            return begins;
        }
    }
    return std::nullopt;
}

// Sony Wave64 files are WAVE files of GUID-named chunks with 64-bit sizes that count the chunk's
// header, each chunk beginning at a multiple of 8 bytes. A writer that cannot seek back (to a pipe)
// leaves the data size at the largest signed number (ffmpeg, with a riff size of all ones), or below
// the chunk's own header (sox, with a riff size of 0): both mark a size unknown, and the audio is read
// to the end of the file; the latter with a warning. A mark beside a riff size that is known is a
// damaged data size, which announces what it says. sox, through libsndfile, also writes its header
// again, its counts apart, at the beginning of the data and at its end: data that begins with such a
// copy is that writer's, whatever sizes it leaves (below the chunk's header, or libsndfile's large
// stand-ins in ADPCM), and its audio lies between the copies, the one at its end standing before any
// trailers and padding. libsndfile reads an extensible fmt chunk as PCM whatever its subformat: it is
// shown the subformat's tag in its place.
Header wave64_header(const Container& file) {
    Header header;
    std::optional<Chunk> fmt;
    std::optional<std::uint64_t> data_at, fact_count;
    std::optional<std::int64_t> counted;
    const auto visit = [&](std::string_view id, std::uint64_t at, std::uint64_t size,
                           std::span<const unsigned char> body) {
        if (id == kWave64Fmt && !fmt) {
            fmt = Chunk{at, size};
            read_fmt(size, body, false, header);
        } else if (id == kWave64Fact && !fact_count) {
            fact_count = at + 24;
            if (size >= 8 && body.size() >= 8) counted = frame_count(number(body.data(), 8, false));
        } else if (id == kWave64Data && !data_at) {
            data_at = at;
        }
        return fmt && data_at;
    };
    walk_chunks(file, kWave64Chunks, header, visit);
    if (!fmt || !data_at) {
        header.missing = data_at ? "it has a data chunk but no fmt chunk" : "it has no data chunk";
        return header;
    }
    header.described.push_back(*fmt);
    constexpr std::uint64_t kHeader = 24, kPcm = 1;
    if (header.format && header.format->subformat && *header.format->subformat != kPcm) {
        header.view.mends.push_back(size_mend(fmt->at + kHeader, 2, false, *header.format->subformat));
    }
    const std::uint64_t size = file.number_at(*data_at + 16, 8, false);
    const std::uint64_t audio_at = *data_at + kHeader;
    const Wave64Header copied{audio_at, fact_count};
    const bool piped = wave64_header_copy_at(file, audio_at, copied);
    const bool unknown = piped || size < kHeader ||
                         (pipe_mark(kWave64Chunks, size) &&
                          container_size_unwritten(file.number_at(16, 8, false), 8, 0, audio_at));
    AudioData data{audio_at,
                   unknown ? std::nullopt : std::optional(size - kHeader),
                   {*data_at + 16, 8, false, kHeader},
                   std::nullopt,
                   kWave64Chunks,
                   *data_at};
    data.counted = counted;
    std::string read_to = "to the end of the file";
    if (piped) {
        data.at += audio_at;
        data.skipped = audio_at;
        read_to = "from after the copy of its header that begins its data " + read_to;
        if ((data.held_to = wave64_end_copy(file, data.at, copied))) {
            read_to = "between the copies of its header that begin and end its data";
        }
    }
    if (size < kHeader) {
        header.out.warnings.push_back("has a data size of " + std::to_string(size) +
                                      " bytes, less than its data chunk's own header: its audio is read " +
                                      read_to);
    } else if (piped) {
        header.out.warnings.push_back("has a data size of " + std::to_string(size) +
                                      " bytes beside a copy of its header at the beginning of its data, as a "
                                      "writer to a pipe leaves them: its audio is read " +
                                      read_to);
    }
    header.data = data;
    return header;
}

// The frames in the whole blocks of `bytes` bytes of data with blocks; none beyond what a count holds.
std::optional<std::int64_t> frames_in(std::uint64_t bytes, const Blocks& blocks) {
    constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t whole = bytes / blocks.bytes;
    if (whole > kMost / blocks.frames) return std::nullopt;
    return static_cast<std::int64_t>(whole * blocks.frames);
}

// How much audio `bytes` bytes of data hold, in a warning's words: "N frames" in whole blocks, or
// "N bytes" where the data has no blocks.
std::string amount(std::uint64_t bytes, const Blocks& blocks) {
    if (blocks.bytes == 0) return std::to_string(bytes) + " bytes";
    return std::to_string(frames_in(bytes, blocks).value_or(std::numeric_limits<std::int64_t>::max())) +
           " frames";
}

// The warning for data after a data size that a recorder rewrote now and then and last before its
// final frames: what the data size announces is processed.
std::string after_data_size(std::uint64_t announced, std::uint64_t following, const Blocks& blocks) {
    const std::string unit = blocks.bytes == 0 ? " bytes" : " frames";
    const auto count = [&](std::uint64_t bytes) {
        return blocks.bytes == 0 ? bytes : static_cast<std::uint64_t>(frames_in(bytes, blocks).value_or(0));
    };
    return "announces " + std::to_string(count(announced)) + unit + " in its data size with " +
           std::to_string(count(announced + following) - count(announced)) +
           " more after them outside any chunk, which are not processed";
}

// The chunks after the data that ends at `end` that carry audio (a second data chunk, a whole file
// joined on), each named in a warning with what it holds, which is not processed; the chunks that
// carry none (a LIST of tags, a cue list) are passed over in silence.
void name_audio_chunks_after(const Container& file, const ChunkLayout& layout, std::uint64_t end,
                             const Blocks& blocks, Header& header) {
    const std::uint64_t head = header_size(layout);
    std::optional<std::uint64_t> at = next_chunk(file, layout, end);
    for (int visited = 0; at && *at + head <= file.size() && visited < kMostChunks; ++visited) {
        unsigned char chunk[24];
        file.read(*at, chunk, head);
        const std::string_view id(reinterpret_cast<const char*>(chunk), layout.id_width);
        const std::uint64_t body =
            std::min(body_size(layout, number(chunk + layout.id_width, layout.size_width, layout.big_endian)),
                     file.size() - *at - head);
        if (id == layout.data_id || id == layout.file_id) {
            header.out.warnings.push_back("holds " + chunk_name(id, "another") + " of " +
                                          (id == layout.data_id
                                               ? amount(body - std::min(body, layout.data_lead), blocks)
                                               : amount(body, Blocks{})) +
                                          " after its audio data, which is not processed");
        }
        at = next_chunk(file, layout, *at + head + body);
    }
}

// Where the size a container's header gives the whole file says the file ends, where it gives one
// that was written.
std::optional<std::uint64_t> container_end(const Container& file, const AudioData& data) {
    const ChunkLayout& layout = *data.chunks;
    if (layout.total.width == 0) return std::nullopt;
    const std::uint64_t total = file.number_at(layout.total.at, layout.total.width, layout.big_endian);
    if (container_size_unwritten(total, layout.total.width, layout.total.before,
                                 data.chunk_at + header_size(layout))) {
        return std::nullopt;
    }
    return total + layout.total.before;
}

// Whether the chunks from `at` on, each where the size of the one before leads, end where the file ends
// but for trailers and a writer's padding (see Container::frames_end), or where the container's own
// size says it ends. `known` keeps what was found of every place a walk passed through, so that the
// chunks of a search are each walked once.
bool chunks_end_file(const Container& file, const ChunkLayout& layout, std::uint64_t at,
                     std::optional<std::uint64_t> container, std::unordered_map<std::uint64_t, bool>& known) {
    std::vector<std::uint64_t> passed;
    bool ends = false;
    for (std::optional<std::uint64_t> next = at; next && passed.size() < kMostChunks;) {
        if (const auto found = known.find(*next); found != known.end()) {
            ends = found->second;
            break;
        }
        passed.push_back(*next);
        if (!chunk_at(file, layout, *next)) break;
        const std::uint64_t from = *next + header_size(layout);
        const std::uint64_t body =
            body_size(layout, file.number_at(*next + layout.id_width, layout.size_width, layout.big_endian));
        if (body > file.size() - from) break;  // a data chunk's size, which chunk_at lets run past the end
        const std::uint64_t end = from + body, aligned = align_up(end, layout.alignment);
        if (end == container || aligned == container || file.frames_end(end) == end ||
            (aligned <= file.size() && file.frames_end(aligned) == aligned)) {
            ends = true;
            break;
        }
        next = next_chunk(file, layout, end);
    }
    for (const std::uint64_t place : passed) known[place] = ends;
    return ends;
}

// The first of the chunks that follow audio data beginning at `audio` whose size runs on over them: the
// earliest offset after `audio`, from `from` back and within kChunkSearch bytes, where a chunk can begin
// (at the alignment, from the file's beginning or from the audio's) and chunks begin that end the file
// (see chunks_end_file). Audio frames seldom pass for a chunk's header, and never for the first of
// chunks that lead exactly to the end.
std::optional<std::uint64_t> chunks_after_audio(const Container& file, const ChunkLayout& layout,
                                                std::uint64_t audio, std::uint64_t from,
                                                std::optional<std::uint64_t> container) {
    constexpr std::size_t kPiece = 4096;
    const std::size_t header = header_size(layout);
    if (from <= audio) return std::nullopt;
    const std::uint64_t lowest = from - std::min<std::uint64_t>(from - audio - 1, kChunkSearch);
    std::unordered_map<std::uint64_t, bool> known;
    std::optional<std::uint64_t> first;
    unsigned char bytes[kPiece + 24];
    for (std::uint64_t top = from + 1; top > lowest;) {
        const std::uint64_t piece = top - std::min<std::uint64_t>(top - lowest, kPiece);
        const std::size_t got = file.read(piece, bytes, static_cast<std::size_t>(top - piece) + header - 1);
        for (std::uint64_t at = top; at-- > piece;) {
            if (at - piece + header > got) continue;
            if (at % layout.alignment != 0 && (at - audio) % layout.alignment != 0) continue;
            if (!chunk_header(layout, bytes + (at - piece), at, file.size())) continue;
            if (chunks_end_file(file, layout, at, container, known)) first = at;
        }
        top = piece;
    }
    return first;
}

// Where the bytes of audio data that the file holds end: where the trailers after them begin (see
// Container::frames_end), which are never audio, where the data size is unknown or runs on into them;
// else at the file's end, or where a writer's copy of its header ends the data (AudioData::held_to).
// A data size that runs on over chunks after the audio (damaged, or counting a chunk of levels after
// the audio, as ffmpeg's RF64 with peaks does) would have those chunks read as samples: where chunks
// that end the file (see chunks_end_file) begin where the header's own frame count says the audio
// ends, or where the data size leads to no chunk and a search back from where it leads finds the first
// of them (see chunks_after_audio), the audio ends there.
std::uint64_t audio_end(const Container& file, const AudioData& data, const Blocks& blocks) {
    const std::uint64_t held_to = std::min(file.size(), data.held_to.value_or(file.size()));
    // The trailers are read only where a size does not settle where the audio ends.
    const auto trailers = [&] { return std::max(data.at, file.frames_end(data.at)); };
    if (!data.size) return std::min(held_to, trailers());
    const std::uint64_t end = data.at + std::min<std::uint64_t>(*data.size, ~0ULL - data.at);
    const auto short_of_trailers = [&] { return end > trailers() ? std::min(held_to, trailers()) : held_to; };
    if (!data.chunks) return short_of_trailers();
    const ChunkLayout& layout = *data.chunks;
    const std::optional<std::uint64_t> container = container_end(file, data);
    std::unordered_map<std::uint64_t, bool> known;
    if (data.counted > 0 && blocks.bytes != 0) {
        const auto counted = static_cast<std::uint64_t>(*data.counted);
        const std::uint64_t whole_blocks = counted / blocks.frames + (counted % blocks.frames != 0 ? 1 : 0);
        if (whole_blocks <= (end - data.at) / blocks.bytes && data.at + whole_blocks * blocks.bytes < end) {
            const std::uint64_t counted_end = data.at + whole_blocks * blocks.bytes;
            for (const std::uint64_t at : {counted_end, align_up(counted_end, layout.alignment)}) {
                if (at < trailers() && chunks_end_file(file, layout, at, container, known))
                    return counted_end;
            }
        }
    }
    if (end <= file.size() && (next_chunk(file, layout, end) || file.frames_end(end) == end)) return held_to;
    if (const auto first = chunks_after_audio(file, layout, data.at, std::min(end, trailers()), container)) {
        return *first;
    }
    return short_of_trailers();
}

// Compares what a header's data size says with what the file holds, alike for every container and
// every encoding: in whole blocks where the data has them, else in bytes. A data size beyond the file
// is announced as frames, or named in a warning where the data has no blocks, so that a file cut
// short shows; libsndfile, which some formats make refuse such a size, is shown the whole blocks the
// file holds, as it is where the size is unknown (a block cut short would be read as a whole one).
// Where the size is unknown, a file that ends inside a block was cut short there, which is named.
// Where the data ends before the file does, libsndfile, which in some formats (Wave64) takes what
// follows for frames, is shown the file to the end of the data; what follows is named in a warning
// unless it is chunks that carry no audio or a known trailer. Returns the bytes of data shown.
std::uint64_t compare_data_size(const Container& file, const AudioData& data, const Blocks& blocks,
                                Header& header) {
    const std::uint64_t held_to = audio_end(file, data, blocks);
    const std::uint64_t held = held_to > data.at ? held_to - data.at : 0;
    const std::uint64_t largest = data.field.width == 8 ? ~0ULL : 0xffffffff;
    std::uint64_t shown = std::min(data.size.value_or(held), held);
    if (blocks.bytes != 0) {
        shown = shown / blocks.bytes * blocks.bytes;
        header.out.shown_frames = frames_in(shown, blocks);
        header.out.frames_per_block = blocks.frames;
    }
    const std::uint64_t field = std::min(shown + data.field.extra, largest);
    if (file.number_at(data.field.at, data.field.width, data.field.big_endian) != field) {
        header.view.mends.push_back(size_mend(data.field.at, data.field.width, data.field.big_endian, field));
    }

    if (data.announced) {
        header.out.announced = data.announced;
    } else if (data.size && blocks.bytes != 0 && frames_in(*data.size, blocks)) {
        header.out.announced = frames_in(*data.size, blocks);
    } else if (data.size && *data.size == 0) {
        header.out.announced = 0;
    } else if (data.size && *data.size > held) {
        header.out.warnings.push_back("ends after " + std::to_string(held) + " of the " +
                                      std::to_string(*data.size) +
                                      " bytes of audio data its data size announces");
    }

    if (!data.size && blocks.bytes != 0 && held % blocks.bytes != 0) {
        const std::int64_t frames = frames_in(shown, blocks).value_or(0);
        header.out.warnings.push_back(blocks.frames == 1 ? ending_inside_frame(frames)
                                                         : "ends in the middle of a block after " +
                                                               std::to_string(frames) + " frames");
    }
    if (!data.size || *data.size >= held) return shown;
    const std::uint64_t end = data.at + *data.size;
    if (!data.chunks) header.view.spans.push_back({0, end});
    if (data.chunks && next_chunk(file, *data.chunks, end)) {
        name_audio_chunks_after(file, *data.chunks, end, blocks, header);
        return shown;
    }
    const std::uint64_t following = file.frames_end(end) - end;
    if (following > 0 &&
        (blocks.bytes == 0 || frames_in(*data.size + following, blocks) != frames_in(*data.size, blocks))) {
        header.out.warnings.push_back(after_data_size(*data.size, following, blocks));
    }
    return shown;
}

// How libsndfile is shown a container of chunks: its header, the chunks that describe the audio, as
// the walk read them, and the data chunk up to the `shown` bytes of its audio, without the bytes
// ahead of the audio that are none (AudioData::skipped), and nothing else. Its parser reads every
// chunk it meets by rules of its own, and refuses a file for a chunk that carries no audio (a PEAK or
// smpl chunk one byte short, a fact chunk of 3 bytes, a LIST size off by one), or reads past a chunk
// a byte off where the walk does not.
std::vector<View::Span> described_view(const Container& file, const Header& header, std::uint64_t shown) {
    const ChunkLayout& layout = *header.data->chunks;
    std::vector<View::Span> spans{{0, layout.first}};
    for (const Chunk& chunk : header.described) {
        const std::uint64_t length = align_up(header_size(layout) + chunk.body, layout.alignment);
        spans.push_back({chunk.at, std::min(length, file.size() - chunk.at)});
    }
    const AudioData& data = *header.data;
    spans.push_back({data.chunk_at, data.at - data.skipped - data.chunk_at});
    spans.push_back({data.at, shown});
    return spans;
}

// What a walk found, checked the same way for every container: the channels and the rate of its
// format, before libsndfile is asked, and its data size. A container whose walk found no audio data
// is refused, rather than left to libsndfile, which would read what it finds without its size being
// compared: the end of the file inside a chunk, or what is wrong in the header, explains why.
HeaderFrames checked(const Container& file, Header header) {
    HeaderFrames& out = header.out;
    if (header.damaged_sizes > 1) {
        out.warnings.push_back("has " + std::to_string(header.damaged_sizes - 1) +
                               " more chunks whose sizes lead to no chunk after them, each read up to the "
                               "next chunk");
    }
    if (!header.data && !out.cause) out.cause = header.stopped;
    if (!out.refusal && header.format) {
        const Format& format = *header.format;
        if (format.channels == 0) {
            out.refusal = "its header gives it no channels";
        } else if (format.channels > kMostChannels) {
            out.refusal = "its header gives it " + std::to_string(format.channels) +
                          " channels, more than the " + std::to_string(kMostChannels) + " libsndfile reads";
        } else {
            out.refusal = rate_refusal(format.rate);
        }
        if (!out.cause && format.undecoded) {
            out.cause = "its audio is in " + *format.undecoded + ", which libsndfile does not decode";
        }
    }
    if (out.refusal) return out;
    if (!header.data) {
        out.refusal = out.cause.value_or(header.missing);
        return out;
    }
    const AudioData& data = *header.data;
    const Blocks blocks = header.format ? header.format->blocks : Blocks{};
    if (header.data_found_past && blocks.frames == 1 && blocks.bytes != 0 && data.size &&
        *data.size % blocks.bytes != 0 && *data.size <= file.size() - std::min(file.size(), data.at)) {
        // A data chunk found past a damaged size that holds no whole frames is no data chunk. A size
        // past the end of the file (a file cut short, a writer's mark beside a known size) is compared
        // with the frames the file holds instead.
        out.refusal = header.data_found_past;
        return out;
    }
    const std::uint64_t shown = compare_data_size(file, data, blocks, header);
    if (header.format && header.format->mpeg) {
        out.mpeg_audio = MpegAudio{{data.at, shown}, header.format->rate, header.format->channels};
        return out;
    }
    if (data.chunks) {
        header.view.spans = described_view(file, header, shown);
        // libsndfile reads through every mend at every read: those of chunks it is not shown (a
        // thousand damaged sizes ahead of the data) are left out.
        std::erase_if(header.view.mends, [&](const Mend& mend) {
            return std::ranges::none_of(header.view.spans, [&](const View::Span& span) {
                return mend.at < span.at + span.length && span.at < mend.at + mend.bytes.size();
            });
        });
    }
    if (!header.view.spans.empty() || !header.view.mends.empty()) out.view = std::move(header.view);
    return out;
}

// What the header of the container `file` holds says of its frames; nothing for a container
// other than those read here.
HeaderFrames container_frames(const Container& file) {
    unsigned char magic[40]{};
    const std::size_t got = file.read(0, magic, sizeof magic);
    const std::string_view head(reinterpret_cast<const char*>(magic), got);
    const std::string_view kind = head.substr(0, 4), form = head.substr(std::min<std::size_t>(8, got), 4);

    // The fixed part of each container's header: a file that ends inside it holds no audio.
    const bool wave = kind == "RIFF" || kind == "RIFX" || kind == "RF64",
               au = kind == ".snd" || kind == "dns.";
    const std::size_t fixed = wave || kind == "FORM" ? 12
                              : kind == "caff"       ? 8
                              : au                   ? 24
                              : kind == "riff"       ? 40
                                                     : 0;
    if (fixed == 0) return {};
    Header header;
    if (got < fixed) {
        header.out.refusal = "it ends inside its header";
        return header.out;
    }
    if (wave && form == "WAVE") {
        header = wave_header(file, kind);
    } else if (kind == "FORM" && (form == "AIFF" || form == "AIFC")) {
        header = aiff_header(file, form == "AIFC");
    } else if (kind == "caff") {
        header = caf_header(file);
    } else if (au) {
        header = au_header(file, kind == ".snd");
    } else if (head.starts_with(kWave64Riff) && head.substr(24, 16) == kWave64Wave) {
        header = wave64_header(file);
    } else {
        return {};
    }
    return checked(file, std::move(header));
}

}  // namespace

HeaderFrames header_frames(const std::string& path, std::uint64_t start) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    std::ifstream in(path, std::ios::binary);
    if (error || !in || start >= size) return {};
    const Container file(in, start, size - start);
    HeaderFrames out = container_frames(file);
    if (out.mpeg_audio) out.mpeg_audio->data.at += start;
    if (start > 0 && !out.refusal && !out.mpeg_audio) {
        // libsndfile skips an ID3v2 tag ahead of a few formats only, and of a WAVE file only where its
        // sizes are written: it is shown the file from the container's beginning on, whatever the
        // container.
        View view = out.view.value_or(View{});
        if (view.spans.empty()) view.spans.push_back({0, size - start});
        for (View::Span& span : view.spans) span.at += start;
        for (Mend& mend : view.mends) mend.at += start;
        out.view = std::move(view);
    }
    return out;
}

}  // namespace veltrosan::audio::decoding
