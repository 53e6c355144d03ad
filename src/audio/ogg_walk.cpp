#include "audio/ogg_walk.hpp"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>

namespace veltrosan::audio::decoding {
namespace {

using namespace std::string_view_literals;

constexpr long kReadSize = 1 << 16;

int byte_at(std::string_view bytes, std::size_t at) {
    return at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : 0;
}

// A kind of logical stream by the bytes its first packet begins with, and the channel count its
// header gives (0 where it gives none this reads).
struct Kind {
    std::string_view magic;
    OggCodec codec;
    std::string_view name;
    int (*channels)(std::string_view first_packet);
};

constexpr Kind kKinds[] = {
    {"\001vorbis"sv, OggCodec::vorbis, "Vorbis", [](std::string_view p) { return byte_at(p, 11); }},
    {"OpusHead"sv, OggCodec::opus, "Opus", [](std::string_view p) { return byte_at(p, 9); }},
    // The mapping's own 9 bytes, "fLaC", a block header, then STREAMINFO with the channel count
    // less one in bits 1 to 3 of its byte 12.
    {"\177FLAC"sv, OggCodec::flac, "FLAC",
     [](std::string_view p) { return p.size() > 29 ? ((byte_at(p, 29) >> 1) & 7) + 1 : 0; }},
    {"Speex   "sv, OggCodec::unread_audio, "Speex", [](std::string_view p) { return byte_at(p, 48); }},
    {"CELT    "sv, OggCodec::unread_audio, "CELT", nullptr},
    {"PCM     "sv, OggCodec::unread_audio, "PCM", nullptr},
    {"fishead\0"sv, OggCodec::not_audio, "Skeleton", nullptr},
    {"\200theora"sv, OggCodec::not_audio, "Theora", nullptr},
    {"\200kate\0\0\0"sv, OggCodec::not_audio, "Kate", nullptr},
    {"\200daala"sv, OggCodec::not_audio, "Daala", nullptr},
    {"BBCD\0"sv, OggCodec::not_audio, "Dirac", nullptr},
    {"OVP80"sv, OggCodec::not_audio, "VP8", nullptr},
    {"CMML\0\0\0\0"sv, OggCodec::not_audio, "CMML", nullptr},
};

std::string serial_named(std::uint32_t serial) { return "serial number " + std::to_string(serial); }

std::uint32_t serial_of(const ogg_page& page) { return static_cast<std::uint32_t>(ogg_page_serialno(&page)); }

// The break where pages are missing (the end of a link cut short before the next, a page inside a
// link), as libvorbisfile names a missing page.
constexpr const char* kGap = "a gap in the data";

// Where the first pages of a later link are lost (its first page, or a page of its headers), the
// link cannot begin, nor anything after it be placed in time; the links before it are whole.
constexpr const char* kLinkWithoutHeaders = "a chained link whose first pages are lost";

// The packets a link begins with before its audio, for which the pages of a later link are held
// back, so that no codec library is shown a link that cannot begin. A later Ogg FLAC link is not
// read: the FLAC decoder refuses it as it begins.
int header_packets(OggCodec codec) {
    switch (codec) {
        case OggCodec::vorbis:
            return 3;  // identification, comment and setup
        case OggCodec::opus:
            return 2;  // OpusHead and OpusTags
        default:
            return 0;
    }
}

}  // namespace

OggWalk::OggWalk(const std::string& path, std::uint64_t start)
    : path_(path),
      start_(start),
      size_(size_of(path)),
      file_(std::fopen(path.c_str(), "rb")),
      offset_(start),
      read_to_(start) {
    if (!file_ || fseeko(file_.get(), static_cast<off_t>(start), SEEK_SET) != 0) {
        fail(path, std::strerror(errno));
    }
    read_ends_.emplace_back(0, start);
    while (!finished_ && !reading_has_data_) advance();
    check();
    if (!reading_) {
        std::string streams;
        for (const Stream& stream : dropped_) streams += (streams.empty() ? "" : "; ") + stream.description;
        fail(path, streams.empty() ? "it holds no whole Ogg page"
                                   : "it holds no Ogg audio stream (" + streams + ")");
    }
}

OggWalk::Piece* OggWalk::next() {
    while (pieces_.empty() && !finished_) advance();
    if (pieces_.empty()) return nullptr;
    given_ = std::move(pieces_.front());
    pieces_.pop_front();
    given_at_ = 0;
    return &given_;
}

// Called by codec libraries, which an exception must not pass through: what stops the read is kept
// for check().
std::size_t OggWalk::read(std::span<unsigned char> into) {
    std::size_t done = 0;
    try {
        while (done < into.size()) {
            if (given_at_ == given_.bytes.size()) {
                if (!next()) break;
                read_so_far_ += given_.bytes.size();
                read_ends_.emplace_back(read_so_far_, given_.file_end);
            }
            const std::size_t n = std::min(into.size() - done, given_.bytes.size() - given_at_);
            std::memcpy(into.data() + done, given_.bytes.data() + given_at_, n);
            done += n;
            given_at_ += n;
        }
    } catch (...) {
        failure_ = std::current_exception();
        finished_ = true;
        pieces_.clear();
    }
    return done;
}

std::uint64_t OggWalk::file_offset(std::uint64_t position) {
    while (read_ends_.size() > 1 && read_ends_.front().first < position) read_ends_.pop_front();
    const auto [end, file_end] = read_ends_.front();
    return file_end - (end - position);
}

void OggWalk::check() const {
    if (failure_) std::rethrow_exception(failure_);
    if (refusal_) fail(path_, *refusal_);
}

void OggWalk::opened(bool ok, const std::string& failure) const {
    check();
    if (ok) return;
    if (break_) break_off(0, start_, *break_);
    const std::uint64_t unplaced = unplaced_before_ + unplaced_among_ + unplaced_since_page_;
    fail(path_, unplaced == 0
                    ? failure
                    : failure + ", and " + std::to_string(unplaced) + " of its bytes form no Ogg page");
}

void OggWalk::conclude(std::int64_t frames, std::uint64_t good_end,
                       std::vector<std::string>& warnings) const {
    check();
    if (break_) break_off(frames, good_end, *break_);
    // Bytes before the audio stream's first page or among the pages may have held audio of the call
    // (a first link whose every page is damaged among them); after the last page, after the stream
    // ended, those that begin a page (damaged, or cut off by the end of the file) and any that are
    // more than the tags and padding writers append (a link whose every page start is damaged), while
    // a stream cut short is told by its missing end-of-stream page. Tags and padding alone after the
    // last page hold no audio.
    const std::string not_processed = ", which are not processed";
    if (unplaced_before_ > 0) {
        warnings.push_back("begins with " + std::to_string(unplaced_before_) +
                           " bytes that form no Ogg page" + not_processed);
    }
    if (unplaced_among_ > 0) {
        warnings.push_back("holds " + std::to_string(unplaced_among_) +
                           " bytes among its Ogg pages that form no page" + not_processed);
    }
    if (reading_ended_ && page_since_page_) {
        warnings.push_back("ends with " + std::to_string(unplaced_since_page_) +
                           " bytes that begin an Ogg page but form none" + not_processed);
    } else if (reading_ended_ && !trailers_since_page_) {
        warnings.push_back("ends with " + std::to_string(unplaced_since_page_) +
                           " bytes that form no Ogg page" + not_processed);
    }
    if (shared_serial_) {
        warnings.push_back("holds chained Ogg links that share the serial number " +
                           std::to_string(*shared_serial_));
    }
    // The links before one that could not begin are read, as a file cut short is.
    if (before_link_) {
        warnings.push_back("breaks off after " + std::to_string(frames) + " frames (" + kLinkWithoutHeaders +
                           "); the " + std::to_string(size_ - good_end) +
                           " bytes after them are not processed");
    } else if (!reading_ended_) {
        warnings.push_back(without_end_of_stream(frames));
    }
    // A file cut where a link ends reads as whole links, and one cut where a page ends as a stream
    // without its end: only the size the file had when it was opened tells that it lost its end.
    if (file_read_ && read_to_ < size_) warnings.push_back(cut_while_read(frames, read_to_, size_));
}

void OggWalk::break_off(std::int64_t frames, std::uint64_t good_end, const std::string& reason) const {
    broken(path_, frames, size_ - good_end, reason);
}

// Takes the next page from the file, or passes over the bytes up to it.
void OggWalk::advance() {
    ogg_sync_state& sync = sync_.state;
    const unsigned char* from = sync.data + sync.returned;
    ogg_page page;
    const long n = ogg_sync_pageseek(&sync, &page);
    if (n > 0) {
        offset_ += static_cast<std::uint64_t>(n);
        (reading_ ? unplaced_among_ : unplaced_before_) += unplaced_since_page_;
        unplaced_since_page_ = 0;
        page_since_page_ = false;
        Piece piece{std::vector<unsigned char>(page.header, page.header + page.header_len), page.header_len,
                    offset_};
        piece.bytes.insert(piece.bytes.end(), page.body, page.body + page.body_len);
        follow(std::move(piece));
    } else if (n < 0) {  // bytes that begin no page with a valid checksum
        pass_over(from, static_cast<std::size_t>(-n));
    } else if (!file_read_) {
        char* buffer = ogg_sync_buffer(&sync, kReadSize);
        if (buffer == nullptr) throw std::bad_alloc();
        const std::size_t got = std::fread(buffer, 1, kReadSize, file_.get());
        if (got == 0 && std::ferror(file_.get())) fail(path_, std::strerror(errno));
        read_to_ += got;
        file_read_ = got == 0;
        ogg_sync_wrote(&sync, static_cast<long>(got));
    } else if (sync.returned < sync.fill) {
        // libogg waits for the rest of a page whose lengths run past the end of the file (a file cut
        // inside it, or lengths damaged), and for enough bytes to tell whether the last few begin a
        // page. At the end of the file there are no more: the bytes are passed over as libogg passes
        // over a page whose checksum fails, up to the next byte where a page may begin.
        const unsigned char* end = sync.data + sync.fill;
        const unsigned char* next = std::find(from + 1, end, 'O');
        sync.returned = static_cast<int>(next - sync.data);
        sync.headerbytes = sync.bodybytes = 0;
        pass_over(from, static_cast<std::size_t>(next - from));
    } else {
        at_end_of_file();
    }
}

// Bytes that form no page are counted, never kept: a file of a first page and hundreds of megabytes
// that hold none is walked in the memory of one read.
void OggWalk::pass_over(const unsigned char* from, std::size_t count) {
    offset_ += count;
    unplaced_since_page_ += count;
    page_since_page_ = page_since_page_ || (count >= 4 && std::memcmp(from, "OggS", 4) == 0);
}

// Follows the streams through one page: the audio stream's pages are passed on, those of streams of
// another kind dropped; where streams are side by side or a link breaks off, the walk stops.
void OggWalk::follow(Piece piece) {
    const ogg_page page = piece.page();
    const std::uint32_t serial = serial_of(page);
    const bool reading = reading_ && !reading_ended_;
    if (ogg_page_bos(&page)) {
        Stream stream = identified(page);
        if (stream.codec == OggCodec::not_audio) {
            dropped_.push_back(std::move(stream));
            return;
        }
        std::erase_if(dropped_, [&](const Stream& other) { return other.serial == serial; });
        if (!reading) {
            begin_link(std::move(stream), std::move(piece));
        } else if (serial == reading_->serial) {  // a link begins under its number before it ended
            stop_at_gap();
        } else {
            beside_.push_back(std::move(stream));
        }
        return;
    }
    if (std::ranges::find(dropped_, serial, &Stream::serial) != dropped_.end()) return;
    if (!beside_.empty()) {
        // A stream that began while the one read went on is beside it where they began together or
        // the one read goes on; else the one read was cut short and the other is the next link.
        // Streams that begin together give all their header pages before any audio: where the one read
        // is a later link held for its headers, a page of audio (past granule position 0) of the other
        // before any page of its own after its first tells that its first pages are lost and the other
        // is the next link. Until then either may be.
        const bool begun_beside = std::ranges::find(beside_, serial, &Stream::serial) != beside_.end();
        if (begun_beside && reading_has_data_) {
            stop_at_gap();
        } else if (begun_beside && !held_.empty()) {
            if (ogg_page_granulepos(&page) > 0) stop_before_link();
        } else {
            stop_side_by_side(begun_beside || serial == reading_->serial ? std::nullopt
                                                                         : std::optional(serial));
        }
    } else if (reading && serial == reading_->serial) {
        // A page lost or damaged beyond its checksum leaves a gap in the page numbers, which some
        // codec libraries reading a stream pass over without a word.
        if (ogg_page_pageno(&page) != next_page_number_) {
            stop_at_gap();
            return;
        }
        ++next_page_number_;
        reading_has_data_ = true;
        reading_ended_ = ogg_page_eos(&page) != 0;
        pass(std::move(piece));
    } else if (reading) {
        stop_side_by_side(serial);
    } else if (reading_) {  // the next link without its first page
        stop_before_link();
    } else {
        refusal_ =
            "it begins inside an Ogg logical stream (" + serial_named(serial) + "), without its first page";
        finished_ = true;
    }
}

void OggWalk::begin_link(Stream stream, Piece piece) {
    const ogg_page piece_page = piece.page();
    if (!reading_) {
        codec_ = stream.codec;
        description_ = stream.description;
        shown_ = stream.serial;
    } else if (stream.codec != reading_->codec) {
        stop_at_break("a chained stream of another codec");
        return;
    } else {
        // A codec library takes a link under the serial number it showed for the link before as
        // that link going on after a gap: the link is shown under a number of its own.
        if (stream.serial == reading_->serial && !shared_serial_) shared_serial_ = stream.serial;
        shown_ = stream.serial == shown_ ? shown_ + 1 : stream.serial;
        headers_due_ = header_packets(stream.codec);
    }
    reading_ = std::move(stream);
    reading_has_data_ = reading_ended_ = false;
    next_page_number_ = ogg_page_pageno(&piece_page) + 1;
    pass(std::move(piece));
}

void OggWalk::pass(Piece piece) {
    ogg_page page = piece.page();
    if (shown_ != reading_->serial) {
        for (std::size_t i = 0; i < 4; ++i) {
            piece.bytes[14 + i] = static_cast<unsigned char>(shown_ >> (8 * i));
        }
        ogg_page_checksum_set(&page);
    }
    if (headers_due_ <= 0) {
        pieces_.push_back(std::move(piece));
    } else {
        headers_due_ -= ogg_page_packets(&page);
        held_.push_back(std::move(piece));
        if (headers_due_ > 0) {
            if (reading_ended_) stop_before_link();  // a link that ends before its headers do
            return;
        }
        std::ranges::move(held_, std::back_inserter(pieces_));
        held_.clear();
    }
    unplaced_among_given_ = unplaced_among_;
}

// At the end of the file, the bytes after the last page that begin no page are judged once: tags
// and padding, or bytes that may have held audio. Streams begun beside the one read that showed no
// page after their first are judged as at a page of theirs: side by side where they began with it,
// else the next link.
void OggWalk::at_end_of_file() {
    finished_ = true;
    if (unplaced_since_page_ > 0 && !page_since_page_) {
        const std::uint64_t last_page_end = offset_ - unplaced_since_page_;
        const auto bytes_at = [this](std::uint64_t at, std::size_t count) {
            return read_at(file_.get(), path_, at, count);
        };
        trailers_since_page_ = trailers_begin(last_page_end, offset_, bytes_at) == last_page_end;
    }
    if (beside_.empty()) return;
    if (reading_has_data_) {
        stop_at_gap();
    } else {
        stop_side_by_side(std::nullopt);
    }
}

void OggWalk::stop_side_by_side(std::optional<std::uint32_t> unbegun) {
    std::string streams = reading_->description;
    for (const Stream& other : beside_) streams += "; " + other.description;
    if (unbegun) streams += "; " + serial_named(*unbegun) + ": its first page missing";
    refusal_ =
        "it holds more than one Ogg logical stream at once (" + streams + "), which is not read as one call";
    finished_ = true;
}

// Pages missing before a later link's headers are whole leave that link unable to begin; pages
// missing inside a link that began, or at the end of one cut short, break the stream.
void OggWalk::stop_at_gap() {
    if (held_.empty()) {
        stop_at_break(kGap);
    } else {
        stop_before_link();
    }
}

void OggWalk::stop_at_break(std::string reason) {
    break_ = std::move(reason);
    finished_ = true;
}

// The pages of a link that cannot begin are not given, and the bytes among them that form no page
// are not counted apart: they are among the bytes after the links before, which the warning names.
void OggWalk::stop_before_link() {
    held_.clear();
    unplaced_among_ = unplaced_among_given_;
    before_link_ = true;
    finished_ = true;
}

OggWalk::Stream OggWalk::identified(const ogg_page& page) {
    const std::uint32_t serial = serial_of(page);
    const std::string_view packet(reinterpret_cast<const char*>(page.body),
                                  static_cast<std::size_t>(page.body_len));
    for (const Kind& kind : kKinds) {
        if (!packet.starts_with(kind.magic)) continue;
        std::string description = serial_named(serial) + ": " + std::string(kind.name);
        const int channels = kind.channels ? kind.channels(packet) : 0;
        if (channels > 0) {
            description += ", " + std::to_string(channels) + (channels == 1 ? " channel" : " channels");
        }
        return {serial, kind.codec, std::move(description)};
    }
    return {serial, OggCodec::unknown, serial_named(serial) + ": an unknown codec"};
}

std::size_t WalkedDecoder::took(long got, const std::string& error, std::size_t link_channels, int link_rate,
                                std::uint64_t good_end) {
    walk_.check();
    if (got < 0) break_off(error);
    if (got == 0) {
        if (!ended_) walk_.conclude(decoded_, good_end_, warnings);
        ended_ = true;
        return 0;
    }
    if (link_channels != channels || link_rate != rate) {
        break_off("a chained stream of another channel count or rate");
    }
    decoded_ += got;
    good_end_ = good_end;
    return static_cast<std::size_t>(got);
}

// Which decoder reads an Ogg file is known from the first page of its audio stream.
std::unique_ptr<Decoder> open_ogg(const std::string& path, std::uint64_t start, Pass pass) {
    const OggWalk walk(path, start);
    switch (walk.codec()) {
        case OggCodec::vorbis:
            return open_vorbis(path, start);
        case OggCodec::opus:
            return open_opus(path, start);
        case OggCodec::flac:
            return open_flac(path, FlacContainer::ogg, start, pass);
        default:
            fail(path, "its Ogg logical stream is of a codec that is not read (" + walk.description() + ")");
    }
}

}  // namespace veltrosan::audio::decoding
