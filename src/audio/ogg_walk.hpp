// One walk over the pages of an Ogg file, whatever its codec, for the decoders of the audio module.
// Each logical stream is known by its first page: an audio stream (Vorbis, Opus, FLAC, Speex...),
// a stream of another kind (a Skeleton track, Theora video, Kate text...), whose pages are dropped,
// or a stream of an unknown codec, taken for audio. The pages of the one audio stream are handed on
// as the file holds them, link after link of a chained file; a file with audio streams side by
// side is refused rather than read as one of them, and a link that ends without its end-of-stream
// page before the next is a break. A later link is handed on once its header pages are whole: where
// they are lost, the links before it end the audio, with a warning. Bytes that form no page (a page
// damaged beyond its checksum, one whose lengths run past the end of the file, anything else) are
// passed over and counted, never kept, and named in a warning wherever they may have held audio.
#pragma once

#include <ogg/ogg.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/decoder.hpp"

namespace veltrosan::audio::decoding {

// What a logical stream carries, as its first packet tells.
enum class OggCodec { vorbis, opus, flac, unread_audio, unknown, not_audio };

class OggWalk {
public:
    // Opens `path` and reads its pages from byte `start` on as far as the first data page of the
    // first audio stream. Throws naming the file where it holds no audio stream, or audio streams
    // side by side from their first pages on.
    OggWalk(const std::string& path, std::uint64_t start);

    // The codec of the audio stream of the first link, and that stream as a refusal names it
    // ("serial number 4097: Vorbis, 1 channel").
    OggCodec codec() const { return codec_; }
    const std::string& description() const { return description_; }

    // A page of the audio stream, its serial number as the codec library must see it.
    struct Piece {
        std::vector<unsigned char> bytes;
        long header_length = 0;
        std::uint64_t file_end = 0;  // in the file, after the page

        ogg_page page() {
            return {bytes.data(), header_length, bytes.data() + header_length,
                    static_cast<long>(bytes.size()) - header_length};
        }
    };

    // The next page, null at the end of the audio: the end of the file or where the walk stopped.
    // Valid until the next call.
    Piece* next();

    // The pages one after the other as a stream of bytes, for a codec library's read callback.
    std::size_t read(std::span<unsigned char> into);
    // The offset in the file of byte `position` of read()'s stream; positions come in order.
    std::uint64_t file_offset(std::uint64_t position);

    // Throws the refusal of what the walk stopped at (streams side by side), if it did.
    void check() const;
    // After a codec library tried to open the stream (`ok`), reading its headers and, for some, the
    // first data page: throws the refusal the walk stopped at; where the library failed, the break
    // the walk stopped at before it (a page lost among the first) as one after no frame, else
    // `failure` with the bytes passed over that form no page.
    void opened(bool ok, const std::string& failure) const;
    // At the end of the audio, after `frames` frames whose pages end at `good_end` in the file:
    // throws where the stream breaks off after them, and adds the warnings for what the walk found
    // unusual (bytes that form no page, links that share a serial number, an end without the
    // end-of-stream page, a later link that could not begin, a file that held fewer bytes than when
    // it was opened).
    void conclude(std::int64_t frames, std::uint64_t good_end, std::vector<std::string>& warnings) const;
    // Throws that the stream breaks off for `reason` after `frames` frames ending at `good_end`.
    [[noreturn]] void break_off(std::int64_t frames, std::uint64_t good_end, const std::string& reason) const;

private:
    struct Stream {
        std::uint32_t serial;
        OggCodec codec;
        std::string description;
    };

    void advance();
    void pass_over(const unsigned char* from, std::size_t count);
    void follow(Piece piece);
    void begin_link(Stream stream, Piece piece);
    void pass(Piece piece);
    void at_end_of_file();
    void stop_side_by_side(std::optional<std::uint32_t> unbegun);
    void stop_at_gap();
    void stop_at_break(std::string reason);
    void stop_before_link();
    static Stream identified(const ogg_page& page);

    struct SyncState {
        SyncState() { ogg_sync_init(&state); }
        ~SyncState() { ogg_sync_clear(&state); }
        SyncState(const SyncState&) = delete;
        SyncState& operator=(const SyncState&) = delete;
        ogg_sync_state state{};
    };

    std::string path_;
    std::uint64_t start_;  // in the file, of the first page
    std::uintmax_t size_;
    std::unique_ptr<std::FILE, FileCloser> file_;
    SyncState sync_;
    std::uint64_t offset_;           // in the file, of the next byte the sync state gives
    std::uint64_t read_to_;          // in the file, after the last byte read from it
    bool file_read_ = false;         // every byte of the file handed to the sync state
    bool finished_ = false;          // at the end of the file, or stopped
    std::deque<Piece> pieces_;       // to give
    std::deque<Piece> held_;         // of a later link, until its header pages are whole
    Piece given_;                    // the last piece given
    std::size_t given_at_ = 0;       // of given_, passed on by read()
    std::uint64_t read_so_far_ = 0;  // bytes passed on by read()
    std::deque<std::pair<std::uint64_t, std::uint64_t>> read_ends_;  // (read()'s end, file end) per piece

    std::optional<Stream> reading_;  // the audio stream of the link being read
    bool reading_has_data_ = false;  // a page of it after its first
    bool reading_ended_ = false;     // its end-of-stream page passed
    long next_page_number_ = 0;      // the page number its next page takes
    int headers_due_ = 0;            // its header packets not yet whole, while its pages are held
    std::uint32_t shown_ = 0;        // its serial number as the codec library sees it
    std::vector<Stream> beside_;     // audio streams begun while it goes on
    std::vector<Stream> dropped_;    // the streams of another kind
    OggCodec codec_ = OggCodec::unknown;
    std::string description_;
    std::optional<std::uint32_t> shared_serial_;  // of links one after the other
    // Bytes that form no page: before the first page of the audio stream, after it among the pages
    // of the file, and since the last page (so far; at the end, after the last page), whether those
    // since the last page begin a page, damaged or cut off, and, at the end, whether those that begin
    // none are only what writers and taggers append (see trailers_begin).
    std::uint64_t unplaced_before_ = 0;
    std::uint64_t unplaced_among_ = 0;
    std::uint64_t unplaced_among_given_ = 0;  // of those among the pages, before the last page given
    std::uint64_t unplaced_since_page_ = 0;
    bool page_since_page_ = false;
    bool trailers_since_page_ = true;
    std::exception_ptr failure_;          // what stopped read()
    std::optional<std::string> refusal_;  // what the walk stopped at, for fail()
    std::optional<std::string> break_;    // what the stream breaks off at, for broken()
    bool before_link_ = false;            // stopped where a later link could not begin
};

// What the decoders of the walk's pages share: the frames decoded, where their pages end in the
// file, and what ends the stream.
class WalkedDecoder : public Decoder {
protected:
    WalkedDecoder(const std::string& path, std::uint64_t start) : walk_(path, start), good_end_(start) {}

    // After a read that gave `got` frames (0 at the end of the stream, below 0 for the codec
    // library's error `error`) of a link of `link_channels` channels at `link_rate`, from pages that
    // end at byte `good_end` of the file: throws where the file is refused or the stream breaks off,
    // and returns the frames.
    std::size_t took(long got, const std::string& error, std::size_t link_channels, int link_rate,
                     std::uint64_t good_end);
    // Throws that the stream breaks off for `reason` after the frames taken so far.
    [[noreturn]] void break_off(const std::string& reason) const {
        walk_.break_off(decoded_, good_end_, reason);
    }

    OggWalk walk_;

private:
    std::int64_t decoded_ = 0;
    std::uint64_t good_end_;  // in the file, the byte after the last page that gave frames
    bool ended_ = false;
};

// The decoders the walk hands the pages of Ogg Vorbis and Ogg Opus to; Ogg FLAC goes to open_flac.
std::unique_ptr<Decoder> open_vorbis(const std::string& path, std::uint64_t start);
std::unique_ptr<Decoder> open_opus(const std::string& path, std::uint64_t start);

}  // namespace veltrosan::audio::decoding
